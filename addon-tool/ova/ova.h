// OVA packages, read-only: a tar archive (the .ova file) or the same files unpacked into a
// folder. FindEntry streams one file of the package chosen by a test on its name; GetEnvelop
// reads the package's OVF descriptor for the virtual systems it declares. Every file access goes
// through the platform Env.
//
//   auto ova = ova::Load(path);
//   auto envelope = (*ova)->GetEnvelop();   // envelope->VirtualSystems[0].Id
//
// An Appliance holds only its path and the cached envelope. Each FindEntry opens a file handle
// and an archive reader of its own, so entries of one package may be read at the same time on
// different threads, one reader each. GetEnvelop fills its cache without a lock: one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"

namespace yub::addon::ova {

struct VirtualSystem {
  std::string Id;
};

// Only the root's direct VirtualSystem children, in document order; names compared by their
// local part, namespaces ignored.
struct Envelope {
  std::vector<VirtualSystem> VirtualSystems;
};

// One open file of a package; Read gives 0 at the end of its content. Close releases its file.
class ApplianceEntry : public platform::SequentialFile {
 public:
  // The member name as the archive stores it (it may hold a path), or the file name of a folder.
  virtual const std::string& Name() const = 0;
};

using NameTest = std::function<bool(std::string_view name)>;

class Appliance {
 public:
  virtual ~Appliance() = default;
  // The first entry whose name passes the test, opened; none: "unable to find file in ova: no
  // <wanted> in <package path>".
  virtual errors::Result<std::unique_ptr<ApplianceEntry>> FindEntry(const NameTest& test,
                                                                    std::string_view wanted = {}) = 0;
  // The first descriptor (a name ending in ".ovf", any case), parsed once and then kept; a failure
  // keeps nothing. A descriptor over utils::kMaxOvfDescriptorBytes is refused unread.
  errors::Result<Envelope> GetEnvelop();

 protected:
  // The form's wrapping of a missing descriptor.
  virtual errors::Error DescriptorMissing(errors::Error err) = 0;

 private:
  std::optional<Envelope> ovf_;
};

// The folder form when the path is a folder, else the archive form; a path whose information
// cannot be read fails with that error, wrapped.
errors::Result<std::unique_ptr<Appliance>> Load(const std::string& path, platform::Env* env = nullptr);
// "OVA file '%s' does not exist" unless the path is an existing file that is no folder.
errors::Result<std::unique_ptr<Appliance>> LoadFile(const std::string& path, platform::Env* env = nullptr);
// "OVA directory '%s' does not exist" unless the path is an existing folder.
errors::Result<std::unique_ptr<Appliance>> LoadDir(const std::string& path, platform::Env* env = nullptr);

// The descriptor's XML as an Envelope.
errors::Result<Envelope> ParseEnvelope(std::string_view xml);

// Whether a name, in lower case, ends with ".ovf".
bool IsDescriptorName(std::string_view name);

}  // namespace yub::addon::ova
