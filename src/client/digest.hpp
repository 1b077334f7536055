// SHA-256 as the index files carry it: 64 lower-case hex digits.
#pragma once

#include "platform/path_error.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace client {

// An incremental SHA-256; fed in pieces as a download arrives or a file is read.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view data);
  // The digest of everything fed so far as hex; the object is spent afterwards.
  [[nodiscard]] std::string hexFinal();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of `data` as hex.
[[nodiscard]] std::string Sha256Hex(std::string_view data);

// The digest of the whole open file `fd` (read by position); `name` names it in errors.
[[nodiscard]] std::expected<std::string, platform::PathError> Sha256OfFd(int fd, std::string_view name);

}  // namespace client
