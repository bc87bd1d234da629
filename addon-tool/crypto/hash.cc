/*
 * Feeds files and streams into one SHA-256 context whose digest can be read between additions.
 * Both adders go through Add, which reads a stream to its end, while Sum finishes a copy of the
 * context. The constructor calls Reset, so a new object can take data at once.
 */
#include "addon-tool/crypto/hash.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "addon-tool/crypto/openssl_util.h"

namespace yub::addon::crypto {
namespace {

class hashStore final : public Hash {
 public:
  hashStore() : ctx_(EVP_MD_CTX_new()) { Reset(); }

  Result<void> AddFiles(std::span<const std::string> paths) override {
    for (const auto& path : paths) {
      std::ifstream in(path, std::ios::binary);
      if (!in) return std::unexpected(New("open " + path + ": " + std::strerror(errno)));
      if (auto r = Add(in); !r) return std::unexpected(Wrap(r.error(), "read " + path));
    }
    return {};
  }

  Result<void> AddReaders(std::span<std::istream* const> readers) override {
    for (auto* in : readers) {
      if (auto r = Add(*in); !r) return std::unexpected(Wrap(r.error()));
    }
    return {};
  }

  void Reset() override { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

  Bytes Sum() const override {
    // EVP_DigestFinal_ex ends the context it is given; finishing ctx_ itself would leave nothing
    // to add to.
    Owned<EVP_MD_CTX> copy(EVP_MD_CTX_new());
    Bytes out(32);
    EVP_MD_CTX_copy_ex(copy.get(), ctx_.get());
    EVP_DigestFinal_ex(copy.get(), out.data(), nullptr);
    return out;
  }

 private:
  Result<void> Add(std::istream& in) {
    char buf[64 * 1024];
    while (in) {
      in.read(buf, sizeof buf);
      // A short last read sets the fail state, but gcount still holds its bytes: 200,000 bytes
      // arrive as three full blocks and 3,392.
      if (in.gcount() > 0) EVP_DigestUpdate(ctx_.get(), buf, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return std::unexpected(Plain("input/output error"));
    return {};
  }

  Owned<EVP_MD_CTX> ctx_;
};

}  // namespace

std::unique_ptr<Hash> NewHash() { return std::make_unique<hashStore>(); }

}  // namespace yub::addon::crypto
