/*
 * Wraps OpenSSL's error queue, random source and PEM reader, and adds hexadecimal and Base64
 * conversion. RandomBelow draws its raw numbers through RandomBytes, whose failures carry the text
 * from OpensslErrorText. Reading an error also empties the queue, so an old entry does not show up
 * in a later message.
 */
#include "addon-tool/crypto/openssl_util.h"

#include "common/encoding/base64.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <limits>

namespace yub::addon::crypto {

std::string OpensslErrorText(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  // Some codes have no reason text; those are formatted as a whole below.
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<Bytes> RandomBytes(std::size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return std::unexpected(New(OpensslErrorText("random source failed")));
  }
  return out;
}

Result<std::uint64_t> RandomBelow(std::uint64_t n) {
  // Also keeps zero away from the remainder operations below.
  if (n <= 1) return 0;
  // Rejection sampling keeps every value equally likely.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The largest value for which 0 to limit splits into whole groups of n. For n = 10, max % 10 is
  // 5, so the top 6 values are rejected; for n = 8 none are.
  const std::uint64_t limit = max - (max % n + 1) % n;
  for (;;) {
    auto raw = RandomBytes(sizeof(std::uint64_t));
    if (!raw) return std::unexpected(raw.error());
    std::uint64_t v = 0;
    for (auto b : *raw) v = (v << 8) | b;
    if (v <= limit) return v % n;
  }
}

std::optional<Bytes> NextPemBlock(BIO* in) {
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const auto before = BIO_pending(in);
    if (PEM_read_bio(in, &name, &header, &data, &len) == 1) {
      Bytes out(data, data + len);
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      return out;
    }
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    // A damaged block is skipped only if the reader moved forward; without that test the loop
    // could repeat on the same input forever.
    if (code == 0 || ERR_GET_REASON(code) == PEM_R_NO_START_LINE || BIO_pending(in) >= before) {
      return std::nullopt;
    }
  }
}

std::string HexLower(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string Base64Encode(ByteView data) {
  return common::encoding::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<Bytes> Base64Decode(std::string_view text) {
  auto decoded = common::encoding::Base64Decode(text, {.skip_line_breaks = true});
  if (!decoded) {
    return std::unexpected(Plain(fmt::format("illegal base64 data at input byte {}", decoded.error())));
  }
  return Bytes(decoded->begin(), decoded->end());
}

}  // namespace yub::addon::crypto
