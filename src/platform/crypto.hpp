// SHA-256 and random bytes from the system's cryptography: OpenSSL's libcrypto
// here, the system's CNG on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace platform {

using Sha256Digest = std::array<unsigned char, 32>;

// An incremental SHA-256, reusable: finish() gives the digest of everything
// fed since construction or the last finish() and starts afresh.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const unsigned char> data);
  void update(std::string_view data);
  [[nodiscard]] Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SHA-256 of `data` in one call.
[[nodiscard]] Sha256Digest Sha256Of(std::string_view data);

// Fills `out` with bytes from the system's cryptographic random source.
void RandomBytes(std::span<unsigned char> out);

}  // namespace platform
