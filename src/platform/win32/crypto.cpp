#include "platform/crypto.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <new>
#include <random>
#include <utility>

namespace platform {

namespace {

// CNG takes ULONG lengths: longer inputs go in pieces of this size.
constexpr size_t kMaxPiece = ULONG{1} << 30;

bool succeeded(NTSTATUS status) { return status >= 0; }

// The SHA-256 provider, opened once for the process: opening a provider is
// costly (it loads and initialises the algorithm) and a handle may be shared
// by any number of threads. Opened for reusable hashes, so that finish() needs
// no new hash object.
BCRYPT_ALG_HANDLE sha256Algorithm() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_HASH_REUSABLE_FLAG)) &&
        !succeeded(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      h = nullptr;
    }
    return h;
  }();
  if (alg == nullptr) throw std::bad_alloc();
  return alg;
}

}  // namespace

// A hash object whose memory CNG manages itself (no object buffer passed).
// Where reusable hashes are refused, finish() replaces the object instead.
struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool reusable = true;
  State() {
    if (!succeeded(BCryptCreateHash(sha256Algorithm(), &hash, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG))) {
      reusable = false;
      open();
    }
  }
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  void open() {
    if (!succeeded(BCryptCreateHash(sha256Algorithm(), &hash, nullptr, 0, nullptr, 0, 0))) throw std::bad_alloc();
  }
  void feed(const unsigned char* p, size_t n) {
    while (n > 0) {
      const size_t piece = std::min(n, kMaxPiece);
      BCryptHashData(hash, const_cast<PUCHAR>(p), static_cast<ULONG>(piece), 0);
      p += piece;
      n -= piece;
    }
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const unsigned char> data) { state_->feed(data.data(), data.size()); }

void Sha256::update(std::string_view data) {
  state_->feed(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
  if (!state_->reusable) {
    BCryptDestroyHash(std::exchange(state_->hash, nullptr));
    state_->open();
  }
  return out;
}

Sha256Digest Sha256Of(std::string_view data) {
  // One call without a hash object of its own where the input fits one piece.
  Sha256Digest out{};
  if (data.size() <= kMaxPiece &&
      succeeded(BCryptHash(sha256Algorithm(), nullptr, 0,
                           reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()),
                           out.data(), static_cast<ULONG>(out.size())))) {
    return out;
  }
  Sha256 h;
  h.update(data);
  return h.finish();
}

void RandomBytes(std::span<unsigned char> out) {
  unsigned char* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    const size_t piece = std::min(n, kMaxPiece);
    if (!succeeded(BCryptGenRandom(nullptr, p, static_cast<ULONG>(piece), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      // Not expected to happen; the C++ library's source asks the same system
      // generator through another door.
      std::random_device rd;
      for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(rd());
      return;
    }
    p += piece;
    n -= piece;
  }
}

}  // namespace platform
