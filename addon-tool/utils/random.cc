/*
 * Draws random text, bytes and integers from RAND_bytes. Fill is the one place that calls it and
 * throws when it fails; Uniform turns its raw 64-bit values into bounded numbers without bias.
 */
#include "addon-tool/utils/random.h"

#include <openssl/rand.h>

#include <limits>

#include "addon-tool/errors/errors.h"

namespace yub::addon::utils {
namespace {

void Fill(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // RAND_bytes takes its length as an int, so longer requests go in pieces of 2^30 bytes.
    int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) throw errors::Fault("random source failed");
    p += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

// n must not be 0, as it is a divisor. For n = 62 the remainder is 15, so the top 16 values are
// drawn again.
std::uint64_t Uniform(std::uint64_t n) {
  // Rejection sampling: draw below the largest multiple of n.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                              std::numeric_limits<std::uint64_t>::max() % n;
  while (true) {
    std::uint64_t v;
    Fill(&v, sizeof v);
    if (v < limit) return v % n;
  }
}

}  // namespace

std::string PseudoRandomString(std::size_t n) {
  std::string out(n, '\0');
  for (auto& c : out) c = kRandomAlphabet[Uniform(kRandomAlphabet.size())];
  return out;
}

std::string PseudoRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0) Fill(out.data(), n);
  return out;
}

std::int64_t PseudoRandomNumber(std::int64_t n) {
  if (n <= 0) throw errors::Fault("random number bound must be above 0");
  return static_cast<std::int64_t>(Uniform(static_cast<std::uint64_t>(n)));
}

std::int64_t PseudoRandomNumberInRange(std::int64_t min, std::int64_t max) {
  if (min > max) throw errors::Fault("random number range is empty");
  // Unsigned, because the signed difference could overflow. From -5 to 5 the span is 10, and
  // Uniform(11) adds 0 to 10.
  auto span = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
  // Over the full range span + 1 would wrap to 0, so the raw value is taken.
  if (span == std::numeric_limits<std::uint64_t>::max()) {
    std::uint64_t v;
    Fill(&v, sizeof v);
    return static_cast<std::int64_t>(v);
  }
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(min) + Uniform(span + 1));
}

}  // namespace yub::addon::utils
