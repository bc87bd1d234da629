#include "addon-tool/crypto/openssl_util.h"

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
  if (n <= 1) return 0;
  // Rejection sampling keeps every value equally likely.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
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

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;     // sextets in acc
  int padding = 0;  // '=' seen
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '\r' || c == '\n') continue;
    auto bad = [&] {
      return std::unexpected(Plain(fmt::format("illegal base64 data at input byte {}", pos)));
    };
    if (c == '=') {
      // Padding only completes a quantum of two or three sextets.
      if (have < 2 || have + padding >= 4) return bad();
      ++padding;
      continue;
    }
    int v = B64Value(c);
    if (v < 0 || padding > 0) return bad();
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have == 0 && padding == 0) return out;
  if (have + padding != 4) {
    return std::unexpected(Plain(fmt::format("illegal base64 data at input byte {}", text.size())));
  }
  if (have == 2) {
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace yub::addon::crypto
