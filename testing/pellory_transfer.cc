/*
 * Takes chunked uploads into memory. The route hands the path behind the prefix to Put as the
 * file's key; Put tests the chunk against what files_ holds under that key and appends it, and the
 * readers look up the same key. One mutex guards files, refusals and status, so a reader never
 * sees half a chunk. Clear empties the files alone: refusals and the status stay in force.
 */
#include "testing/pellory_transfer.h"

#include <regex>

namespace yub::testsupport {
namespace {

constexpr const char* kTransferPrefix = "/transfer/";

FakeReply BadChunk(const std::string& message) {
  return PelloryFake::ErrorReply(400, "BAD_REQUEST", message);
}

}  // namespace

PelloryTransfer::PelloryTransfer(PelloryFake& fake) : fake_(fake) {
  // The first segment needs at least one character that is no digit: "42/f" does not match,
  // "42a/f" does.
  fake_.https().Route("PUT", "/transfer/[^/]*[^/0-9][^/]*/[^/]+", [this](const FakeRequest& r) {
    if (auto refused = fake_.RequireToken(r)) return *refused;
    return Put(r, r.path.substr(std::string(kTransferPrefix).size()));
  });
}

std::string PelloryTransfer::Link(const std::string& id, const std::string& file) const {
  return fake_.BaseUrl() + kTransferPrefix + id + "/" + file;
}

std::string PelloryTransfer::Bytes(const std::string& id, const std::string& file) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(id + "/" + file);
  return it == files_.end() ? "" : it->second.bytes;
}

std::vector<std::string> PelloryTransfer::Ranges(const std::string& id, const std::string& file) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(id + "/" + file);
  return it == files_.end() ? std::vector<std::string>{} : it->second.ranges;
}

int64_t PelloryTransfer::Size(const std::string& id, const std::string& file) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(id + "/" + file);
  return it == files_.end() ? 0 : static_cast<int64_t>(it->second.bytes.size());
}

bool PelloryTransfer::Complete(const std::string& id, const std::string& file) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(id + "/" + file);
  // The total stays -1 until a chunk is kept, so a file with only rejected chunks is not complete.
  // An empty file completes with "bytes 0 - 0 / 0".
  return it != files_.end() && it->second.total >= 0 &&
         static_cast<int64_t>(it->second.bytes.size()) == it->second.total;
}

void PelloryTransfer::Clear() {
  std::lock_guard lock(mu_);
  files_.clear();
}

void PelloryTransfer::SetStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

void PelloryTransfer::RefuseChunk(int64_t first, Refusal refusal) {
  std::lock_guard lock(mu_);
  refusals_[first] = refusal;
}

FakeReply PelloryTransfer::Put(const FakeRequest& req, const std::string& key) {
  static const std::regex range(R"(bytes (\d+) - (\d+) / (\d+))");
  const std::string header = req.Header("Content-Range");
  std::smatch m;
  if (!std::regex_match(header, m, range)) return BadChunk("bad Content-Range \"" + header + "\"");
  const int64_t first = std::stoll(m[1]), end = std::stoll(m[2]), total = std::stoll(m[3]);
  std::lock_guard lock(mu_);
  // Refusals come before the offset and length checks. A count of 2 refuses two attempts and lets
  // the third through to those checks; a negative count never runs down.
  if (auto it = refusals_.find(first); it != refusals_.end() && it->second.count != 0) {
    if (it->second.count > 0) --it->second.count;
    if (it->second.drop_connection) return {.status = 200, .body = "", .drop_connection = true};
    return PelloryFake::ErrorReply(it->second.status, "REFUSED", "chunk refused");
  }
  File& f = files_[key];
  if (first != static_cast<int64_t>(f.bytes.size())) {
    return BadChunk("chunk starts at " + std::to_string(first) + ", expected " + std::to_string(f.bytes.size()));
  }
  // The end is exclusive: "bytes 0 - 5 / 10" must carry 5 bytes, and the next chunk starts at 5.
  if (end - first != static_cast<int64_t>(req.body.size()) || end > total) {
    return BadChunk("chunk " + header + " carries " + std::to_string(req.body.size()) + " bytes");
  }
  if (f.total >= 0 && f.total != total) return BadChunk("total changed to " + std::to_string(total));
  f.total = total;
  // Room for the whole file at its first chunk: growing by doubling would copy a large file
  // several times over. (A total beyond what a test sends is not believed.)
  constexpr int64_t kMostReserved = int64_t{1} << 30;
  if (f.bytes.empty() && total <= kMostReserved) f.bytes.reserve(static_cast<std::size_t>(total));
  f.bytes += req.body;
  f.ranges.push_back(header);
  // The chunk is already kept here, whatever the status says. After an error status, sending the
  // same chunk again fails the offset check with 400, unless it was empty.
  return {.status = status_, .body = ""};
}

}  // namespace yub::testsupport
