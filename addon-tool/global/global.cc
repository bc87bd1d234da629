#include "addon-tool/global/global.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "addon-tool/platform/env.h"
#include "addon-tool/utils/random.h"

namespace yub::addon::global {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with "=" fill; line breaks are passed over.
errors::Result<std::string> DecodeBase64(std::string_view in) {
  std::string clean;
  std::vector<std::size_t> offset;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' || in[i] == '\n') continue;
    clean += in[i];
    offset.push_back(i);
  }
  auto bad = [&](std::size_t at) {
    return std::unexpected(errors::Foreign(fmt::format(
        "illegal base64 data at input byte {}", at < offset.size() ? offset[at] : in.size())));
  };
  for (std::size_t i = 0; i < clean.size(); ++i) {
    if (clean[i] != '=' && Base64Value(clean[i]) < 0) return bad(i);
  }
  if (clean.size() % 4 != 0) return bad(clean.size() - clean.size() % 4);
  std::string out;
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        if (k == 2 && clean[i + 3] != '=') return bad(i + 3);
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return bad(i + k);
      v[k] = Base64Value(c);
      if (v[k] < 0) return bad(i + k);
    }
    unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((triple >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((triple >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(triple & 0xFF);
  }
  return out;
}

std::string OrDefault(const std::string& value, const char* fallback) {
  return value.empty() ? fallback : value;
}

[[noreturn]] void FailAtStart(const errors::Error& err) {
  platform::Env::Default().WriteConsole(
      platform::Console::kErr,
      fmt::format("Unable to read built-in configuration '{}'\n", err.Plain()));
  std::_Exit(2);
}

const BuildFacts& Facts() {
  static const BuildFacts facts = [] {
    auto loaded = LoadBuildFacts(BuiltInSettings());
    if (!loaded) FailAtStart(loaded.error());
    return *loaded;
  }();
  return facts;
}

// Reads the facts when the program starts, before any command.
const bool kReadAtStart = (Facts(), true);

}  // namespace

errors::Result<BuildFacts> LoadBuildFacts(const BuildSettings& s) {
  BuildFacts f;
  f.ExecutionId = utils::PseudoRandomString(12);
  f.Version = OrDefault(s.version, "HEAD");
  f.Environment = OrDefault(s.environment, "Development");
  f.ExecutionContext = OrDefault(s.execution_context, "cli");
  f.VendorCertificatePath = s.vendor_certificate_path;
  if (s.config.empty()) return f;

  auto bytes = DecodeBase64(s.config);
  if (!bytes) return std::unexpected(bytes.error());
  nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, false);
  if (doc.is_discarded()) {
    return std::unexpected(errors::Foreign("the configuration is not valid JSON"));
  }
  if (!doc.is_object()) {
    return std::unexpected(errors::Foreign("the configuration is not a JSON object"));
  }
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) {
      return std::unexpected(
          errors::Foreign(fmt::format("member \"{}\" of the configuration is not a text", key)));
    }
  }
  if (doc.contains("version")) f.Version = doc["version"].get<std::string>();
  if (doc.contains("releaseNotes")) {
    std::string notes = doc["releaseNotes"].get<std::string>();
    auto decoded = DecodeBase64(notes);
    f.ReleaseNotes = decoded ? *decoded : notes;
  }
  if (doc.contains("environment")) f.Environment = doc["environment"].get<std::string>();
  return f;
}

const std::string& Version() { return Facts().Version; }
const std::string& ReleaseNotes() { return Facts().ReleaseNotes; }
const std::string& Environment() { return Facts().Environment; }
const std::string& ExecutionContext() { return Facts().ExecutionContext; }
const std::string& ExecutionId() { return Facts().ExecutionId; }
const std::string& VendorCertificatePath() { return Facts().VendorCertificatePath; }
bool IsShellExecutionContext() { return ExecutionContext() == "shell"; }

}  // namespace yub::addon::global
