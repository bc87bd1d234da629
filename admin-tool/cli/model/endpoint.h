// The tool's endpoint record: the values of one endpoint of the appliance, its kind text, and
// the block of value lines the endpoint and configuration commands print. The record is made by
// one command for one run.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "admin-tool/cli/model/errors.h"

namespace messages {
class EndpointConfig;
}

namespace yub::admin::model {

class Server;

// Kind texts, mapped exactly (case and blanks count) onto the contract's endpoint types.
inline constexpr char kKindYub[] = "YUB Endpoint";
inline constexpr char kKindDatabase[] = "Database";
inline constexpr char kKindPellory[] = "Pellory";
inline constexpr char kKindCloudianAdmin[] = "Cloudian Admin";
inline constexpr char kKindCloudianS3[] = "Cloudian S3";
inline constexpr char kKindCloudianConsole[] = "Cloudian Console";
inline constexpr char kKindCloudianIAM[] = "Cloudian IAM";
inline constexpr char kKindECSAdmin[] = "ECS Admin";
inline constexpr char kKindECSS3[] = "ECS S3";
inline constexpr char kKindECSConsole[] = "ECS Console";

inline constexpr char kErrUnknownType[] = "Unknown type";

// Show orders of the platform groups.
const std::vector<std::string>& CloudianKindList();
const std::vector<std::string>& ECSKindList();

// Line labels, shared with the platform blocks.
inline constexpr char tURL[] = "URL";
inline constexpr char tUsername[] = "username";
inline constexpr char tPassword[] = "password";
inline constexpr char tRegion[] = "region";
inline constexpr char tToken[] = "api token";
inline constexpr char tAccessKey[] = "Access Key";
inline constexpr char tSecretKey[] = "Secret Key";
inline constexpr char tSslModel[] = "SSL mode";
inline constexpr char tSslCert[] = "SSL cert";

// Kind text <-> type number; anything else is "Unknown type".
std::expected<int, std::string> GetEndpointType(const std::string& kind);
std::expected<std::string, std::string> GetEndpointEkind(int type);

// "\t%-30s: %s\n".
std::string ValueLine(const std::string& label, const std::string& value);
// The line of a block without a URL: a tab, "N/A" and a line feed.
inline constexpr char kEmptyBlockLine[] = "\tN/A\n";

// The parser's message for a text that is not a JSON document (empty when it is one).
std::string JsonErrorText(const std::string& text);

// n characters drawn at random from "YUB*MASK".
std::string GetMaskString(size_t n);
// Appends the database URL lines: the URL without its query, then "SSL mode" and "SSL cert".
void PrintDBUrl(std::string& text, const std::string& url);
// The appliance URL with its scheme's port made explicit and one trailing "/" removed; a text
// that does not parse comes back unchanged.
std::string FormatURL(const std::string& text);

struct Endpoint {
  std::string URL, Username, Password, Region, Token;
  std::string Kind;
  bool ShowPassword = false;

  // Stores the endpoint with SetEndpointConfig and builds the confirmation block; a 401 answer
  // comes back as a kWarningEndpoint error that carries the block as its output.
  std::expected<std::string, Error> Set(Server& server);
  // Fetches the stored endpoint of the record's kind and builds its block.
  std::expected<std::string, Error> Get(Server& server);
  // The certificate summary to accept; empty when the endpoint presents the recorded one. A
  // failed call and an answer without a summary (nothing could be fetched) are errors.
  std::expected<std::string, Error> IsSameCert(Server& server);

  // Reads the keeper's endpoint document into the five values (Kind and ShowPassword stay).
  std::expected<void, std::string> ReadDocument(const std::string& json);
};

using EndpointOption = std::function<void(Endpoint&)>;
Endpoint NewEndpoint(std::string kind, const std::vector<EndpointOption>& options = {});
EndpointOption WithURL(std::string v);
EndpointOption WithUsername(std::string v);
EndpointOption WithPassword(std::string v);
EndpointOption WithToken(std::string v);
EndpointOption WithShowPassword(bool v);

// The value lines of a stored endpoint (after the title): URL lines, user (and password when
// shown), region, token (masked unless shown).
std::string EndpointLines(const Endpoint& e, bool show_secret);

// Uploads the database's CA file (ImportCert, type DB): the path under which the keeper stored
// it; another code than 200 fails with its number as the text.
std::expected<std::string, Error> ImportDBCert(Server& server, const std::string& body);
// Stores the appliance endpoint (SetSystemEndpoint) and builds the confirmation block; another
// code than 200 fails with its number; an answer that is not a JSON object is a decode error
// whose text starts with the block's first line (the keeper has stored the endpoint).
std::expected<std::string, Error> SetSystemEndpoint(Server& server, const std::string& url,
                                                    const std::string& region);

// The block of an endpoint already at hand, titled "[ %s ]".
std::expected<std::string, Error> FormatEndpoint(const messages::EndpointConfig& endpoint,
                                                 bool show_secret);

}  // namespace yub::admin::model
