/*
 * Finds and streams single files of an OVA package, held either as a tar archive or as a folder,
 * and reads the virtual systems from its descriptor. Load picks the form from the path and opens
 * nothing yet; FindEntry then searches from the start on each call and hands the open file over to
 * the entry it returns. GetEnvelop is shared by both forms: it finds the descriptor through
 * FindEntry, reads it within a size limit, parses it and keeps the result only on success.
 */
#include "addon-tool/ova/ova.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "addon-tool/utils/files.h"
#include "addon-tool/utils/limits.h"
#include "addon-tool/utils/text.h"

namespace yub::addon::ova {
namespace {

// Names what was looked for and where, after the text every caller knows.
errors::Error NotFound(std::string_view wanted, const std::string& path) {
  // An empty wanted, the default of FindEntry, reads as "no matching file in <path>".
  return errors::Newf("unable to find file in ova: no {} in {}", wanted.empty() ? "matching file" : wanted, path);
}

// "ovf:VirtualSystem" gives "VirtualSystem"; a name without a colon comes back whole. The result
// is a view into the argument.
std::string_view LocalName(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// libarchive pulls the archive's bytes through this, from the entry's own platform file.
struct ArchiveSource {
  // Borrowed: the file is owned by FindEntry during the search and by the entry afterwards. Moving
  // the owning pointer leaves this address valid.
  platform::SequentialFile* file = nullptr;
  errors::Error error;
  // libarchive works directly on these bytes until it asks for the next block, so the source must
  // outlive the reader.
  char buffer[64 * 1024];
};

// Returning 0 at the end of the file is also how libarchive learns that the input is over.
la_ssize_t ReadSource(struct archive* a, void* data, const void** out) {
  auto* src = static_cast<ArchiveSource*>(data);
  auto n = src->file->Read(src->buffer, sizeof src->buffer);
  if (!n) {
    // Kept beside libarchive's own text so that ArchiveError can return the original error object.
    src->error = n.error();
    archive_set_error(a, EIO, "%s", n.error().Plain().c_str());
    return -1;
  }
  *out = src->buffer;
  return static_cast<la_ssize_t>(*n);
}

// The archive's failure, or the file's when a read of the file caused it.
errors::Error ArchiveError(struct archive* a, const ArchiveSource& src) {
  // Must run before the reader is freed, since the text belongs to it. In FindEntry this holds
  // because the argument of fail is evaluated before fail frees anything.
  if (src.error) return errors::Wrap(src.error);
  const char* text = archive_error_string(a);
  return errors::Wrap(errors::Foreign(text ? text : "damaged archive"));
}

class tarApplianceEntry final : public ApplianceEntry {
 public:
  tarApplianceEntry(std::unique_ptr<platform::SequentialFile> file, std::unique_ptr<ArchiveSource> src,
                    struct archive* tr, std::string name, int64_t size)
      : file_(std::move(file)), src_(std::move(src)), tr_(tr), name_(std::move(name)), size_(size) {}
  // Frees the reader while src_ and file_ still exist; the members are destroyed only after this
  // body.
  ~tarApplianceEntry() override { (void)Close(); }

  const std::string& Name() const override { return name_; }
  errors::Result<std::uint64_t> Size() override { return static_cast<std::uint64_t>(size_); }
  errors::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (tr_ == nullptr) return std::unexpected(errors::Newf("ova entry {} is closed", name_));
    // Gives 0 at the end of this entry, not of the archive. The reader stands at this entry's
    // data, so no seeking is needed.
    la_ssize_t got = archive_read_data(tr_, buf, n);
    if (got < 0) return std::unexpected(ArchiveError(tr_, *src_));
    return static_cast<std::size_t>(got);
  }
  errors::Status Close() override {
    // A null tr_ marks the entry as closed: a repeated Close succeeds without effect, and Read
    // refuses.
    if (tr_ == nullptr) return {};
    archive_read_free(tr_);
    tr_ = nullptr;
    return file_->Close();
  }

 private:
  std::unique_ptr<platform::SequentialFile> file_;
  std::unique_ptr<ArchiveSource> src_;
  struct archive* tr_;
  std::string name_;
  int64_t size_;
};

class dirApplianceEntry final : public ApplianceEntry {
 public:
  dirApplianceEntry(std::unique_ptr<platform::SequentialFile> file, std::string name, std::uint64_t size)
      : file_(std::move(file)), name_(std::move(name)), size_(size) {}
  ~dirApplianceEntry() override { (void)Close(); }

  const std::string& Name() const override { return name_; }
  // The size found by Stat when the entry was opened; the file is not asked again.
  errors::Result<std::uint64_t> Size() override { return size_; }
  errors::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (closed_) return std::unexpected(errors::Newf("ova entry {} is closed", name_));
    return file_->Read(buf, n);
  }
  errors::Status Close() override {
    if (closed_) return {};
    closed_ = true;
    return file_->Close();
  }

 private:
  std::unique_ptr<platform::SequentialFile> file_;
  std::string name_;
  std::uint64_t size_;
  bool closed_ = false;
};

class tarAppliance final : public Appliance {
 public:
  tarAppliance(std::string path, platform::Env& env) : path_(std::move(path)), env_(env) {}

  errors::Result<std::unique_ptr<ApplianceEntry>> FindEntry(const NameTest& test,
                                                            std::string_view wanted = {}) override {
    auto file = env_.OpenSequential(path_);
    if (!file) return std::unexpected(errors::Wrap(file.error()));
    // On the heap because libarchive keeps its address, which must not change when ownership
    // passes to the entry.
    auto src = std::make_unique<ArchiveSource>();
    src->file = file->get();
    struct archive* tr = archive_read_new();
    // Tar is the only format enabled, and no decompression filter is added.
    archive_read_support_format_tar(tr);
    auto fail = [&](errors::Error err) -> errors::Result<std::unique_ptr<ApplianceEntry>> {
      archive_read_free(tr);
      (void)(*file)->Close();
      return std::unexpected(std::move(err));
    };
    // Without a close callback libarchive leaves the file open, so fail or the entry closes it.
    // There is no skip callback either: passing over a large member reads its bytes.
    if (archive_read_open(tr, src.get(), nullptr, ReadSource, nullptr) != ARCHIVE_OK) {
      return fail(ArchiveError(tr, *src));
    }
    for (;;) {
      struct archive_entry* header = nullptr;
      int r = archive_read_next_header(tr, &header);
      if (r == ARCHIVE_EOF) return fail(NotFound(wanted, path_));
      // Warnings are tolerated and the header is used; only results worse than ARCHIVE_WARN end
      // the search.
      if (r < ARCHIVE_WARN) return fail(ArchiveError(tr, *src));
      const char* name = archive_entry_pathname(header);
      // Checking the type keeps a folder or symbolic link named like a descriptor from being
      // returned.
      if (name == nullptr || archive_entry_filetype(header) != AE_IFREG || !test(name)) continue;
      // The reader, its source and the file move together into the entry, which frees them. The
      // name is copied, since header's memory belongs to the reader.
      return std::make_unique<tarApplianceEntry>(std::move(*file), std::move(src), tr, name,
                                                  archive_entry_size(header));
    }
  }

 protected:
  errors::Error DescriptorMissing(errors::Error err) override { return errors::Wrap(std::move(err)); }

 private:
  std::string path_;
  platform::Env& env_;
};

class dirAppliance final : public Appliance {
 public:
  dirAppliance(std::string path, platform::Env& env) : path_(std::move(path)), env_(env) {}

  errors::Result<std::unique_ptr<ApplianceEntry>> FindEntry(const NameTest& test,
                                                            std::string_view wanted = {}) override {
    auto list = env_.ListDir(path_);
    if (!list) return std::unexpected(errors::Wrap(list.error()));
    for (const auto& e : *list) {
      // A link is not followed, also when its name fits: it may lead out of the folder.
      if (e.kind != platform::FileKind::kRegular || !test(e.name)) continue;
      const std::string full = utils::JoinPath(path_, e.name);
      // Supplies the size, and repeats the type check in case the entry changed after the listing.
      auto info = env_.Stat(full, false);
      if (!info) return std::unexpected(errors::Wrap(info.error()));
      if (info->kind != platform::FileKind::kRegular) continue;
      auto file = env_.OpenSequential(full);
      if (!file) return std::unexpected(errors::Wrap(file.error()));
      return std::make_unique<dirApplianceEntry>(std::move(*file), e.name, info->size);
    }
    return std::unexpected(NotFound(wanted, path_));
  }

 protected:
  // Applied to whatever error FindEntry gave, so an unreadable folder gets the "*.ovf" prefix too.
  errors::Error DescriptorMissing(errors::Error err) override { return errors::Wrap(std::move(err), "*.ovf"); }

 private:
  std::string path_;
  platform::Env& env_;
};

// The appliance keeps a reference to the result, so an Env passed in must outlive it.
platform::Env& EnvOr(platform::Env* env) { return env ? *env : platform::Env::Default(); }

}  // namespace

bool IsDescriptorName(std::string_view name) { return utils::ToLower(name).ends_with(".ovf"); }

errors::Result<Envelope> ParseEnvelope(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return std::unexpected(errors::Wrap(errors::Foreign(parsed.description()), "ovf descriptor"));
  Envelope out;
  // The root's own name is not checked. Systems nested deeper, as in a VirtualSystemCollection,
  // are not visited.
  for (pugi::xml_node child : doc.document_element().children()) {
    if (child.type() != pugi::node_element || LocalName(child.name()) != "VirtualSystem") continue;
    VirtualSystem vs;
    for (pugi::xml_attribute a : child.attributes()) {
      // The first attribute with the local name "id" wins; a system without one is still listed,
      // with an empty Id.
      if (LocalName(a.name()) == "id") {
        vs.Id = a.value();
        break;
      }
    }
    out.VirtualSystems.push_back(std::move(vs));
  }
  return out;
}

errors::Result<Envelope> Appliance::GetEnvelop() {
  if (ovf_) return *ovf_;
  auto entry = FindEntry(IsDescriptorName, "descriptor (*.ovf)");
  if (!entry) return std::unexpected(DescriptorMissing(entry.error()));
  // Its size first: a huge descriptor is refused before it is read or parsed.
  auto xml = utils::ReadWithin(**entry, utils::kMaxOvfDescriptorBytes,
                               fmt::format("OVF descriptor '{}'", (*entry)->Name()));
  (void)(*entry)->Close();
  // Close comes before this test, so the file is released on failure too.
  if (!xml) return std::unexpected(xml.error());
  auto envelope = ParseEnvelope(*xml);
  if (!envelope) return std::unexpected(errors::Wrap(envelope.error()));
  ovf_ = *envelope;
  return *ovf_;
}

errors::Result<std::unique_ptr<Appliance>> Load(const std::string& path, platform::Env* env) {
  // Links are followed here, so a link to a folder loads as a folder. The system's reason for a
  // failure is kept, unlike in LoadFile and LoadDir.
  auto info = EnvOr(env).Stat(path, true);
  if (!info) return std::unexpected(errors::Wrap(info.error()));
  if (info->kind == platform::FileKind::kDirectory) return LoadDir(path, env);
  return LoadFile(path, env);
}

errors::Result<std::unique_ptr<Appliance>> LoadFile(const std::string& path, platform::Env* env) {
  auto info = EnvOr(env).Stat(path, true);
  // The content is not looked at: a damaged archive loads and fails at its first FindEntry.
  if (!info || info->kind == platform::FileKind::kDirectory) {
    return std::unexpected(errors::Newf("OVA file '{}' does not exist", path));
  }
  return std::make_unique<tarAppliance>(path, EnvOr(env));
}

errors::Result<std::unique_ptr<Appliance>> LoadDir(const std::string& path, platform::Env* env) {
  auto info = EnvOr(env).Stat(path, true);
  if (!info || info->kind != platform::FileKind::kDirectory) {
    return std::unexpected(errors::Newf("OVA directory '{}' does not exist", path));
  }
  return std::make_unique<dirAppliance>(path, EnvOr(env));
}

}  // namespace yub::addon::ova
