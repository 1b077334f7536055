#include "client/digest.hpp"

#include "platform/file.hpp"
#include "platform/hex.hpp"

#include <openssl/evp.h>

#include <array>
#include <vector>

namespace client {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  State() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

std::string Sha256::hexFinal() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, md.data(), &len);
  return platform::HexEncode(std::span<const unsigned char>(md.data(), len));
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexFinal();
}

std::expected<std::string, platform::PathError> Sha256OfFd(int fd, std::string_view name) {
  Sha256 h;
  std::vector<char> buf(1 << 16);
  uint64_t offset = 0;
  for (;;) {
    auto n = platform::PRead(fd, buf, offset, name);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    h.update(std::string_view(buf.data(), *n));
    offset += *n;
  }
  return h.hexFinal();
}

}  // namespace client
