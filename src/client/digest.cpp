#include "client/digest.hpp"

#include "platform/crypto.hpp"
#include "platform/file.hpp"
#include "platform/hex.hpp"

#include <array>
#include <vector>

namespace client {

struct Sha256::State {
  platform::Sha256 digest;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) { state_->digest.update(data); }

std::string Sha256::hexFinal() { return platform::HexEncode(state_->digest.finish()); }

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
