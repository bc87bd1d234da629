/*
 * Turns the settings compiled into the program into the facts that the accessors return.
 * LoadBuildFacts begins with the link-time values and their defaults, then lets the decoded JSON
 * configuration replace some of them. Facts keeps one result in a function-local static, which
 * kReadAtStart forces during static initialization, so a bad configuration ends the process with
 * code 2 ahead of main. The accessors hand out references into that one object.
 */
#include "addon-tool/global/global.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "addon-tool/platform/env.h"
#include "addon-tool/platform/stop.h"
#include "common/encoding/base64.h"
#include "addon-tool/utils/random.h"
#include "common/boundedjson/bounded_json.h"

namespace yub::addon::global {
namespace {

// Standard base64 with "=" fill; line breaks are passed over.
errors::Result<std::string> DecodeBase64(std::string_view in) {
  auto decoded = common::encoding::Base64Decode(in, {.skip_line_breaks = true});
  if (!decoded) {
    return std::unexpected(
        errors::Foreign(fmt::format("illegal base64 data at input byte {}", decoded.error())));
  }
  return std::move(*decoded);
}

// An empty setting counts as not set, so a link-time value cannot be used to make a fact empty;
// only the configuration can.
std::string OrDefault(const std::string& value, const char* fallback) {
  return value.empty() ? fallback : value;
}

[[noreturn]] void FailAtStart(const errors::Error& err) {
  platform::Env::Default().WriteConsole(
      platform::Console::kErr,
      fmt::format("Unable to read built-in configuration '{}'\n", err.Plain()));
  platform::ExitNow(2);
}

// The local static is built on the first call, even if that comes from another file's initializer,
// and the language makes that first call thread-safe.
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
  // Drawn anew on each call, so two loads of the same settings differ here; the identifier of the
  // run is the one held by Facts.
  f.ExecutionId = utils::PseudoRandomString(12);
  f.Version = OrDefault(s.version, "HEAD");
  f.Environment = OrDefault(s.environment, "Development");
  f.ExecutionContext = OrDefault(s.execution_context, "cli");
  f.VendorCertificatePath = s.vendor_certificate_path;
  if (s.config.empty()) return f;

  auto bytes = DecodeBase64(s.config);
  if (!bytes) return std::unexpected(bytes.error());
  nlohmann::json doc = common::boundedjson::ParseOrDiscarded(*bytes);
  if (doc.is_discarded()) {
    return std::unexpected(errors::Foreign("the configuration is not valid JSON"));
  }
  if (!doc.is_object()) {
    return std::unexpected(errors::Foreign("the configuration is not a JSON object"));
  }
  // Checks members that are not used below as well, so {"other":null} is refused. It must come
  // before the reads, whose get<std::string>() throws on another type.
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) {
      return std::unexpected(
          errors::Foreign(fmt::format("member \"{}\" of the configuration is not a text", key)));
    }
  }
  // Presence decides, not content: {"version":""} replaces a link-time "3.0" with an empty text.
  if (doc.contains("version")) f.Version = doc["version"].get<std::string>();
  if (doc.contains("releaseNotes")) {
    std::string notes = doc["releaseNotes"].get<std::string>();
    auto decoded = DecodeBase64(notes);
    // Notes may be base64 or plain text. "Fixed: crash on start" does not decode, because of its
    // colon, and is kept as written.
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

// Clang is asked about first because it defines __GNUC__ too and would otherwise be reported as
// gcc.
const std::string& RuntimeVersion() {
#if defined(__clang__)
  static const std::string v = "clang " __clang_version__;
#elif defined(__GNUC__)
  static const std::string v = "gcc " __VERSION__;
#else
  static const std::string v = "unknown";
#endif
  return v;
}

const std::string& OsPlatform() {
#if defined(_WIN32)
  static const std::string v = "windows";
#elif defined(__APPLE__)
  static const std::string v = "darwin";
#else
  static const std::string v = "linux";
#endif
  return v;
}

const std::string& OsArch() {
#if defined(__x86_64__) || defined(_M_X64)
  static const std::string v = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  static const std::string v = "arm64";
#else
  static const std::string v = "unknown";
#endif
  return v;
}

}  // namespace yub::addon::global
