// SHA-256 as the index files carry it: 64 lower-case hex digits.
#pragma once

#include "platform/file.hpp"
#include "platform/path_error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace client {

// The digest of `data` as hex.
[[nodiscard]] std::string Sha256Hex(std::string_view data);

// The digest of the whole open file `fd` (read by position); `name` names it in errors.
[[nodiscard]] std::expected<std::string, platform::PathError> Sha256OfFd(platform::FileHandle fd, std::string_view name);

}  // namespace client
