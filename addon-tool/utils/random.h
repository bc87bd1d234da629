// Random values of the add-on tool, all from one process-wide cryptographically secure source
// (the platform's generator behind OpenSSL). Thread-safe. A failing source is a fault.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace yub::addon::utils {

// The 62 characters random texts are drawn from: a-z, A-Z, 1-9, then 0.
inline constexpr std::string_view kRandomAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

// n characters drawn uniformly from the alphabet.
std::string PseudoRandomString(std::size_t n);
std::string PseudoRandomBytes(std::size_t n);
// Uniform in [0, n); n must be above 0.
std::int64_t PseudoRandomNumber(std::int64_t n);
// Uniform in [min, max], both included; min must not be above max.
std::int64_t PseudoRandomNumberInRange(std::int64_t min, std::int64_t max);

// Permutes the list in place, every order equally likely.
template <class T>
void ShuffleSlice(std::vector<T>& list) {
  for (std::size_t i = list.size(); i > 1; --i) {
    auto j = static_cast<std::size_t>(PseudoRandomNumber(static_cast<std::int64_t>(i)));
    using std::swap;
    swap(list[i - 1], list[j]);
  }
}

}  // namespace yub::addon::utils
