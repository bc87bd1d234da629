// The support bundle: a zip of the request's parameters, the configuration without its secrets,
// the log files of a date range and a dump of the middleware's migration history. Collect runs
// on the task of its RPC call; it shares nothing with other calls except the output folder.
#pragma once

#include <string>
#include <string_view>

#include "keeper/service/db.h"
#include "keeper/service/registry.h"

namespace yub::keeper::service {

class ConfigService;
class DBService;

// What a collection reads: the keeper's own files below its working directory `path`.
struct SupportSources {
  std::string config_file;  // "<Path>/conf/halvek-zomi.conf"
  std::string log_dir;      // "<Path>/log"
};
SupportSources SupportSourcesOf(const std::string& path);
// Where the keeper writes its bundles: "<Path>/support", whatever folder a caller names.
std::string SupportOutDir(const std::string& path);

// One collection: the dates come from the request; bundle_dir is set by the first step.
struct Support {
  std::string start;
  std::string end;
  std::string out;
  std::string bundle_dir;

  // Builds "<out>/yub-support-bundle-<time>.zip" and removes the folder it was built in. The
  // first failing step ends it with that step's text; what was built so far stays on disk.
  // `db` may be null: the dump then says why it is missing. The database read ends at `limit`
  // (a time-out or a caller gone is written into the dump in place of the table).
  Status Collect(ConfigService& config, DBService* db, const SupportSources& sources,
                 const QueryLimit& limit = {});
};

// A configuration line that must not leave the appliance: "<key> = <value>" of a secret, a
// token, the master or database key, or a certificate fingerprint or signature.
bool IsProtected(std::string_view line);

// Whether a log file of this base name belongs to the range [start, end] (dates as
// "YYYY-MM-DD"): names without a date always do.
bool LogSelected(std::string_view base_name, std::string_view start, std::string_view end);

// Copies source into destination (created or emptied, mode 0640); the bytes copied.
Result<long long> CopyFile(const std::string& destination, const std::string& source);

}  // namespace yub::keeper::service
