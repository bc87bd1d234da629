// Usage-data reports: one report per command operation, element step, trigger run and agent step,
// sent to the maker's collector by a background task of its own, never changing the outcome of
// the operation. A caller takes the completion from Report, runs the operation, then runs the
// completion once with the final error; the completion returns at once.
//
// A run's collector is the void one until the root command's pre-run step chooses (the report
// collector, or the void one under disable-dorvik); it is chosen on the main thread before any
// command runs. Report and its completion are called from the command's main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"
#include "addon-tool/plr/client.h"

namespace yub::addon::solution {
class SolutionFolder;
}

namespace yub::addon::analytics {

// The object an operation works on: given by element, trigger and agent steps.
struct TargetInfo {
  std::string Name;
  std::string Type;
  std::string ParentName;  // "<vendor>.<name>-<version>" of the add-on
  std::string ParentType;  // "add-on"
};

// The report as sent: one JSON object with its keys in a fixed order.
struct VantrelReport {
  std::string OsPlatform, OsArch, Version, Environment, ExecutionId, ExecutionContext;
  std::string PlrVersion, PlrApiVersion, PlrInstance;
  bool ServiceAccount = false;
  std::string AddOnVendor, AddOnName, AddOnVersion;
  std::string Operation, Status, Error;
  double DurationSeconds = 0;
  std::optional<TargetInfo> Target;

  std::string ToJson() const;
};

using Completion = std::function<void(const errors::Error& err)>;

class Collector {
 public:
  virtual ~Collector() = default;
  // Starts a report of the named operation; target and client may be absent.
  virtual Completion Report(std::string_view operation, const TargetInfo* target,
                            plr::ClientPtr client) = 0;
  virtual errors::Status Submit(const VantrelReport& report) = 0;
};

// Sends reports to "<collector>/api/collectors/plr-ext.v0/instances/<instance id>/batch". The
// collector address is the build's PLR_EXT_COLLECTOR_URL, replaced by the environment variable of
// that name when set; with none, nothing is sent. The add-on of a report is that of the folder's
// manifest (none without a folder).
class VantrelCollector final : public Collector,
                               public std::enable_shared_from_this<VantrelCollector> {
 public:
  VantrelCollector(std::string instance_id, std::string collector_url,
                   solution::SolutionFolder* folder = nullptr);

  Completion Report(std::string_view operation, const TargetInfo* target,
                    plr::ClientPtr client) override;
  errors::Status Submit(const VantrelReport& report) override;

  const std::string& InstanceId() const { return instance_id_; }
  std::string Address() const;

 private:
  std::string instance_id_;
  std::string collector_url_;
  solution::SolutionFolder* folder_;
};

// Does nothing at all.
class VoidCollector final : public Collector {
 public:
  Completion Report(std::string_view, const TargetInfo*, plr::ClientPtr) override;
  errors::Status Submit(const VantrelReport&) override { return {}; }
};

// A report collector for this machine: its instance id is the SHA-256, in lower-case hex, of the
// sorted hardware addresses ("aa:bb:..."), the platform and the architecture; empty when the
// machine has no address.
std::shared_ptr<VantrelCollector> NewVantrelCollector(platform::Env& env, solution::SolutionFolder* folder);
std::string InstanceIdOf(platform::Env& env);
// The built-in collector address, or the environment's.
std::string CollectorUrl(platform::Env& env = platform::Env::Default());

// Seconds rounded to the nearest millisecond, halves away from zero.
double RoundedSeconds(double seconds);

}  // namespace yub::addon::analytics
