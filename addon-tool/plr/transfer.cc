// Chunked uploads of Client: one PUT per chunk through the pipeline, whose retry layer resends
// a chunk's bytes from its start; one chunk at a time in memory.
#include "addon-tool/plr/transfer.h"

#include <algorithm>
#include <istream>
#include <streambuf>

#include <fmt/format.h>

#include "addon-tool/logging/logging.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/pipeline.h"

namespace yub::addon::plr {
namespace {

constexpr const char* kTenantHeader = "X-HALVEK-NEBRIX-TENANT-CONTEXT";

// An input stream over a platform file.
class FileStreamBuf final : public std::streambuf {
 public:
  explicit FileStreamBuf(platform::SequentialFile& file) : file_(file) {}
  const errors::Error& error() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto n = file_.Read(buffer_, sizeof buffer_);
    if (!n) {
      error_ = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + *n);
    return traits_type::to_int_type(*gptr());
  }
  std::streamsize xsgetn(char* s, std::streamsize count) override {
    std::streamsize got = 0;
    // What is buffered first, then straight into the caller's memory.
    if (std::streamsize buffered = egptr() - gptr(); buffered > 0) {
      got = std::min(buffered, count);
      std::copy_n(gptr(), got, s);
      gbump(static_cast<int>(got));
    }
    while (got < count) {
      auto n = file_.Read(s + got, static_cast<std::size_t>(count - got));
      if (!n) {
        error_ = n.error();
        break;
      }
      if (*n == 0) break;
      got += static_cast<std::streamsize>(*n);
    }
    return got;
  }

 private:
  platform::SequentialFile& file_;
  errors::Error error_;
  char buffer_[64 * 1024];
};

}  // namespace

int64_t TransferChunkEnd(int64_t start, int64_t total) {
  int64_t end = std::min(start + kTransferChunkSize, total);
  if (total - end < kTransferMinRest) end = total;
  return end;
}

void FileType::Describe(utils::RecordBuilder<FileType>& r) {
  r.Field("Name", &FileType::Name, R"(json:"name")");
  r.Field("Id", &FileType::Id, R"(json:"id,omitempty")");
  r.Field("Size", &FileType::Size, R"(json:"size")");
  r.Field("Link", &FileType::Link, R"(json:"link")");
}

errors::Status Client::TransferReader(const std::string& url, const std::string& org_id,
                                      std::istream& source, int64_t size) {
  if (size < 0) return std::unexpected(errors::Newf("invalid transfer size {}", size));
  const std::string address = Url(url);
  for (int64_t start = 0; start < size;) {
    const int64_t end = TransferChunkEnd(start, size);
    auto body = std::make_shared<std::string>();
    body->resize(static_cast<std::size_t>(end - start));
    source.read(body->data(), static_cast<std::streamsize>(body->size()));
    if (source.gcount() != static_cast<std::streamsize>(body->size())) {
      return std::unexpected(errors::Newf("transfer source ended at byte {} of {}",
                                          start + source.gcount(), size));
    }
    detail::HttpRequest req{.method = "PUT", .url = address, .body = std::move(body)};
    req.header.Set("Accept", HeaderJSONPlusAccept());
    req.header.Set("Content-Type", "application/*+xml;charset=utf-8");
    req.header.Set("Content-Range", fmt::format("bytes {} - {} / {}", start, end, size));
    if (!org_id.empty()) req.header.Set(kTenantHeader, ExtractUUIDFromFqn(org_id));
    auto r = Do(std::move(req), {});
    if (!r.ok()) return std::unexpected(r.error);
    const int status = r.StatusCode();
    if (status < 200 || status > 299) {
      return std::unexpected(errors::Newf(
          "write to transfer endpoint returned response with status code {}", status));
    }
    start = end;
  }
  return {};
}

errors::Status Client::TransferWithProgress(const std::string& url, const std::string& org_id,
                                            const std::string& path) {
  logging::Infof("Transferring file {} to url {}\n", path, url);
  platform::Env& env = env_ ? *env_ : platform::Env::Default();
  auto file = env.OpenSequential(path);
  if (!file) return std::unexpected(errors::Wrap(file.error()));
  auto size = (*file)->Size();
  if (!size) {
    (void)(*file)->Close();
    return std::unexpected(errors::Wrap(size.error()));
  }
  FileStreamBuf buf(**file);
  std::istream in(&buf);
  auto sent = TransferReader(url, org_id, in, static_cast<int64_t>(*size));
  auto closed = (*file)->Close();
  if (!sent && buf.error()) return std::unexpected(errors::Wrap(buf.error()));
  if (!sent) return sent;
  if (!closed) return std::unexpected(errors::Wrap(closed.error()));
  return {};
}

}  // namespace yub::addon::plr
