/*
 * Feeds std::istream from a SequentialFile: underflow refills the buffer for character reads,
 * while xsgetn drains that buffer and then reads straight into the caller's memory. Both keep a
 * failed read in error_, which tells it from a plain end of file.
 */
#include "addon-tool/platform/file_stream.h"

#include <algorithm>

namespace yub::addon::platform {

FileStream::Buf::int_type FileStream::Buf::underflow() {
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

std::streamsize FileStream::Buf::xsgetn(char* s, std::streamsize count) {
  std::streamsize got = 0;
  // What is buffered first, then straight into the caller's memory.
  if (std::streamsize buffered = egptr() - gptr(); buffered > 0) {
    got = std::min(buffered, count);
    std::copy_n(gptr(), got, s);
    // The cast cannot overflow: got is at most the buffer's 65536 bytes.
    gbump(static_cast<int>(got));
  }
  while (got < count && !error_) {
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

}  // namespace yub::addon::platform
