// Inside the platform layer only: a POSIX stat record as the layer's PathInfo.
#pragma once

#include "platform/file.hpp"

#include <sys/stat.h>

namespace platform {

[[nodiscard]] inline EntryType EntryTypeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

[[nodiscard]] inline PathInfo PathInfoOf(const struct stat& st) {
  return {EntryTypeOfMode(st.st_mode), static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace platform
