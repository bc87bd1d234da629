// Chunked uploads of Client: one PUT per chunk through the pipeline, whose retry layer resends
// a chunk's bytes from its start; one chunk at a time in memory, in one buffer.
#include "addon-tool/plr/transfer.h"

#include <algorithm>
#include <istream>

#include <fmt/format.h>

#include "addon-tool/logging/logging.h"
#include "addon-tool/platform/file_stream.h"
#include "addon-tool/plr/client.h"
#include "addon-tool/plr/pipeline.h"

namespace yub::addon::plr {
namespace {

// Sent only for a non-empty org id, and carries just the UUID taken out of it.
constexpr const char* kTenantHeader = "X-HALVEK-NEBRIX-TENANT-CONTEXT";

}  // namespace

// For a start below total the result is above start and at most total, so a loop that feeds each
// end back as the next start finishes exactly at total. With start 0, a total of 52429300 leaves a
// rest of 500, so the end becomes 52429300; a total of 52429824 leaves 1024, which is not under
// the minimum, so the end stays 52428800.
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
  // Refused before the first chunk is even read: a transfer link Pellory hands out is its own.
  if (auto s = CheckOrigin(address); !s) return s;
  // One buffer for every chunk: a fresh one would be zero-filled and faulted in again each time.
  auto body = std::make_shared<std::string>();
  // A size of 0 skips the loop and succeeds without a request.
  for (int64_t start = 0; start < size;) {
    const int64_t end = TransferChunkEnd(start, size);
    // Another holder of the buffer, such as a request still kept somewhere, must not see its bytes
    // change, so the next chunk then gets a new one.
    if (body.use_count() != 1) body = std::make_shared<std::string>();
    const auto want = static_cast<std::size_t>(end - start);
    // The count really read becomes the string's size, so a short read shows up below as a size
    // under want, before that chunk is sent.
    body->resize_and_overwrite(want, [&](char* at, std::size_t n) {
      source.read(at, static_cast<std::streamsize>(n));
      return static_cast<std::size_t>(source.gcount());
    });
    if (body->size() != want) {
      return std::unexpected(errors::Newf("transfer source ended at byte {} of {}",
                                          start + static_cast<int64_t>(body->size()), size));
    }
    detail::HttpRequest req{.method = "PUT", .url = address, .body = body, .upload = true};
    req.header.Set("Accept", HeaderJSONPlusAccept());
    req.header.Set("Content-Type", "application/*+xml;charset=utf-8");
    // The second number is the offset past the last byte, so the next chunk's range starts with
    // the same number.
    req.header.Set("Content-Range", fmt::format("bytes {} - {} / {}", start, end, size));
    if (!org_id.empty()) req.header.Set(kTenantHeader, ExtractUUIDFromFqn(org_id));
    auto r = Do(std::move(req), {});
    if (!r.ok()) return std::unexpected(r.error);
    const int status = r.StatusCode();
    // Do hands back a final bad status as an answer, not as an error, so it has to be checked
    // here. Chunks already accepted are not undone.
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
  platform::FileStream in(**file);
  auto sent = TransferReader(url, org_id, in, static_cast<int64_t>(*size));
  // Closed before any result is looked at, so the file is released on success and on failure
  // alike.
  auto closed = (*file)->Close();
  // A read error reaches TransferReader only as a source that ended early; the stream's own error
  // names the real cause, so it goes first.
  if (!sent && in.error()) return std::unexpected(errors::Wrap(in.error()));
  if (!sent) return sent;
  if (!closed) return std::unexpected(errors::Wrap(closed.error()));
  return {};
}

}  // namespace yub::addon::plr
