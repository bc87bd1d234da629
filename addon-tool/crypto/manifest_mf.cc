#include "addon-tool/crypto/manifest_mf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace yub::addon::crypto {
namespace {

constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";

// Reads a file line by line: a line ends at a line feed, a carriage return just before it is
// dropped, the last line needs none.
class LineReader {
 public:
  explicit LineReader(std::FILE* f) : f_(f) {}

  enum class Status { kLine, kEnd, kTooLong, kError };

  Status Next(std::string& line) {
    line.clear();
    std::size_t bytes = 0;
    for (;;) {
      int c = std::getc(f_);
      if (c == EOF) {
        if (std::ferror(f_)) return Status::kError;
        if (bytes == 0) return Status::kEnd;
        break;
      }
      if (++bytes > kMaxManifestLine) return Status::kTooLong;
      if (c == '\n') break;
      line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Status::kLine;
  }

 private:
  std::FILE* f_;
};

struct EntryLine {
  std::string name;
  std::string value;
};

std::optional<EntryLine> ParseEntry(const std::string& line) {
  static constexpr std::string_view kOpen = "SHA256(";
  static constexpr std::string_view kClose = ")= ";
  auto open = line.find(kOpen);
  if (open == std::string::npos) return std::nullopt;
  auto name_at = open + kOpen.size();
  auto close = line.rfind(kClose);
  if (close == std::string::npos || close <= name_at) return std::nullopt;
  return EntryLine{line.substr(name_at, close - name_at), line.substr(close + kClose.size())};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes pairs of hexadecimal digits up to the first other character or a lone last digit.
Bytes LenientHex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

Result<void> ManifestMf::Load(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected(New("open " + path + ": " + std::strerror(errno)));
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};

  LineReader reader(f);
  std::string line;
  auto read_error = [&](LineReader::Status s) {
    return std::unexpected(
        New(s == LineReader::Status::kTooLong ? "read " + path + ": line too long"
                                              : "read " + path + ": " + std::strerror(errno)));
  };
  for (;;) {
    auto status = reader.Next(line);
    if (status == LineReader::Status::kEnd) return {};
    if (status != LineReader::Status::kLine) return read_error(status);
    auto entry = ParseEntry(line);
    if (!entry) break;
    if (encoding_.empty()) {
      entries_[entry->name] = LenientHex(entry->value);
    } else if (encoding_ == "none") {
      entries_[entry->name] = Bytes(entry->value.begin(), entry->value.end());
    } else {
      return std::unexpected(New("not supported encoding: " + encoding_));
    }
  }

  // `line` ends the entries; a certificate text starts with it or not at all.
  if (line.find(kBeginCertificate) == std::string::npos) return {};
  std::string text = line + "\n";
  for (;;) {
    auto status = reader.Next(line);
    if (status == LineReader::Status::kLine) {
      text += line;
      text += '\n';
      continue;
    }
    if (status == LineReader::Status::kError) return read_error(status);
    break;  // the end, or a line over the limit that ends the text there
  }
  certificate_ = std::move(text);
  return {};
}

}  // namespace yub::addon::crypto
