// Facts about the build and the run: version, release notes and environment (from the build
// configuration compiled in), how the tool is run, the vendor certificate path of the build and a
// random identifier of this process run. Fixed at process start, before any command, and only
// read afterwards; a malformed built-in configuration stops the program at start.
#pragma once

#include <string>

#include "addon-tool/errors/errors.h"

namespace yub::addon::global {

const std::string& Version();               // "HEAD" unless the build sets one
const std::string& ReleaseNotes();          // empty unless the build sets them
const std::string& Environment();           // "Development" unless the build sets one
const std::string& ExecutionContext();      // "cli", or "shell" inside a host program
const std::string& ExecutionId();           // 12 letters and digits, new for every run
const std::string& VendorCertificatePath(); // empty in an ordinary build

bool IsShellExecutionContext();

// The compiler tool chain that built the tool, as "gcc 12.2.0".
const std::string& RuntimeVersion();
// The operating system and processor architecture of the build, in the usual short names
// ("linux", "windows"; "amd64", "arm64").
const std::string& OsPlatform();
const std::string& OsArch();

// What a build sets: the configuration (standard base64 of a JSON object of texts with the
// members "version", "releaseNotes" and "environment") and the link-time values.
struct BuildSettings {
  std::string config;
  std::string version;
  std::string environment;
  std::string execution_context;
  std::string vendor_certificate_path;
};

struct BuildFacts {
  std::string Version;
  std::string ReleaseNotes;
  std::string Environment;
  std::string ExecutionContext;
  std::string ExecutionId;
  std::string VendorCertificatePath;
};

// The facts for these settings; a configuration that is not base64 of a JSON object of texts
// fails with the reason.
errors::Result<BuildFacts> LoadBuildFacts(const BuildSettings& settings);

// The settings this program was built with.
const BuildSettings& BuiltInSettings();

}  // namespace yub::addon::global
