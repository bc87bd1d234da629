// The error values of the crypto package, kept behind one seam: every error this package makes
// or wraps goes through the four functions below.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yub::addon::crypto {

// Stand-in until the tool's error type is available.
struct Error {
  std::string message;
  bool has_stack = false;
  const std::string& Text() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// An error of this package's own text, without a stack (callers wrap it on the way up).
inline Error Plain(std::string message) { return Error{std::move(message), false}; }
// An error of this package's own text with the caller's stack.
inline Error New(std::string message) { return Error{std::move(message), true}; }
// A library's error taken on board with a stack; an optional text goes in front.
inline Error Wrap(Error inner, std::string_view text = {}) {
  if (!text.empty()) inner.message = std::string(text) + ": " + inner.message;
  inner.has_stack = true;
  return inner;
}
// One-line text of an error.
inline std::string ErrorText(const Error& e) { return e.message; }

}  // namespace yub::addon::crypto
