// The error values and byte types of the crypto package. Errors are the tool's own (see
// addon-tool/errors); the helpers below name the three kinds this package makes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "addon-tool/errors/errors.h"

namespace yub::addon::crypto {

using errors::Error;
template <class T>
using Result = errors::Result<T>;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A plain error without a stack, as a library gives it; callers wrap it on the way up.
inline Error Plain(std::string message) { return errors::Foreign(std::move(message)); }
// An error of this package with the caller's stack.
[[gnu::always_inline]] inline Error New(std::string message) { return errors::New(std::move(message)); }
// Wraps an error on the way up; a plain one gains a stack.
[[gnu::always_inline]] inline Error Wrap(Error inner, std::string_view text = {}) {
  return errors::Wrap(std::move(inner), text);
}
// One-line text of an error.
inline std::string ErrorText(const Error& e) { return e.Plain(); }

}  // namespace yub::addon::crypto
