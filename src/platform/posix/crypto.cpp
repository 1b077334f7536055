#include "platform/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <new>
#include <random>
#include <utility>

namespace platform {

namespace {

// The digest fetched once: implicit fetches on every init take locks inside
// OpenSSL, which shows when thousands of small files are hashed.
const EVP_MD* sha256Algorithm() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  State() {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, sha256Algorithm(), nullptr) != 1) throw std::bad_alloc();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const unsigned char> data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

void Sha256::update(std::string_view data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  EVP_DigestInit_ex(state_->ctx, sha256Algorithm(), nullptr);
  return out;
}

Sha256Digest Sha256Of(std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, sha256Algorithm(), nullptr);
  return out;
}

void RandomBytes(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  // The generator could not be seeded (no entropy yet): the C++ library's
  // source reads the same kernel device.
  std::random_device rd;
  for (auto& b : out) b = static_cast<unsigned char>(rd());
}

}  // namespace platform
