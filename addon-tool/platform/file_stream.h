// An input stream over a SequentialFile, for code that reads a platform file (or anything shaped
// like one) through std::istream. The stream does not own the file; the file must outlive it.
// A read failure of the file ends the stream (eof, failbit) and is kept in error(). One reader.
#pragma once

#include <istream>
#include <streambuf>

#include "addon-tool/errors/errors.h"
#include "addon-tool/platform/env.h"

namespace yub::addon::platform {

class FileStream : public std::istream {
 public:
  explicit FileStream(SequentialFile& file) : std::istream(nullptr), buf_(file) { rdbuf(&buf_); }
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // The file's read failure that ended the stream; none when it ended at the file's end.
  const errors::Error& error() const { return buf_.error(); }

 private:
  class Buf final : public std::streambuf {
   public:
    explicit Buf(SequentialFile& file) : file_(file) {}
    const errors::Error& error() const { return error_; }

   protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* s, std::streamsize count) override;

   private:
    SequentialFile& file_;
    errors::Error error_;
    char buffer_[64 * 1024];
  };
  Buf buf_;
};

}  // namespace yub::addon::platform
