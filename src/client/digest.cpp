/*
 * Hashes text or an open file with SHA-256 and returns it as hex, reading a file 64 KiB at a time
 * whatever its size.
 */
#include "client/digest.hpp"

#include "platform/crypto.hpp"
#include "platform/file.hpp"
#include "platform/hex.hpp"

#include <array>
#include <vector>

namespace client {

std::string Sha256Hex(std::string_view data) {
  return platform::HexEncode(platform::Sha256Of(data));
}

std::expected<std::string, platform::PathError> Sha256OfFd(platform::FileHandle fd, std::string_view name) {
  platform::Sha256 h;
  std::vector<char> buf(1 << 16);
  uint64_t offset = 0;
  for (;;) {
    auto n = platform::PRead(fd, buf, offset, name);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    h.update(std::string_view(buf.data(), *n));
    // A read may bring less than the buffer holds; only zero bytes ends the loop.
    offset += *n;
  }
  return platform::HexEncode(h.finish());
}

}  // namespace client
