/*
 * Turns bytes into padded base64 and back by way of a 24-bit number that holds three bytes or four
 * 6-bit indexes. Both decoding paths end in DecodeStrict, which treats a line break as a bad
 * character. When asked to skip breaks, Base64Decode first copies the text without them and
 * remembers where each kept character stood, so that an error still points into the caller's text.
 */
#include "common/encoding/base64.h"

#include <vector>

namespace yub::common::encoding {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes text that holds no line breaks; errors are offsets in text.
std::expected<std::string, std::size_t> DecodeStrict(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Tested before any character of the group is read, so text[i + k] stays in range; "abcde"
    // fails here with 4.
    if (i + 4 > text.size()) return std::unexpected(i);
    int s[4] = {0, 0, 0, 0};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Anywhere else '=' goes on to Sextet, which gives -1, so "Z===" fails at offset 1.
      if (c == '=' && k >= 2 && i + 4 == text.size()) {
        if (k == 2 && text[i + 3] != '=') return std::unexpected(i + 3);
        // Entries of s not reached stay 0: "Zg==" has pad 2, v is 0x660000, and only the top byte,
        // 'f', is written.
        pad = 4 - k;
        break;
      }
      s[k] = Sextet(c);
      if (s[k] < 0) return std::unexpected(i + k);
    }
    unsigned v = static_cast<unsigned>(s[0]) << 18 | static_cast<unsigned>(s[1]) << 12 |
                 static_cast<unsigned>(s[2]) << 6 | static_cast<unsigned>(s[3]);
    out += static_cast<char>(v >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Without the step through unsigned char, a byte such as 0xff could be sign-extended over its
    // neighbours' bits.
    unsigned v = static_cast<unsigned>(static_cast<unsigned char>(data[i])) << 16 |
                 static_cast<unsigned>(static_cast<unsigned char>(data[i + 1])) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) v |= static_cast<unsigned>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, std::size_t> Base64Decode(std::string_view text,
                                                     Base64DecodeOptions options) {
  if (!options.skip_line_breaks || text.find_first_of("\r\n") == std::string_view::npos) {
    return DecodeStrict(text);
  }
  // Decode the text without its line breaks, then map an error back to the original offset.
  std::string clean;
  std::vector<std::size_t> offset;
  clean.reserve(text.size());
  offset.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    clean += text[i];
    // clean and offset grow together: offset[n] is the original place of clean[n]. In
    // "Zm9v\r\nYm!y" the '!' is clean[6] and offset[6] is 8.
    offset.push_back(i);
  }
  auto decoded = DecodeStrict(clean);
  if (!decoded) {
    std::size_t at = decoded.error();
    return std::unexpected(at < offset.size() ? offset[at] : text.size());
  }
  return decoded;
}

}  // namespace yub::common::encoding
