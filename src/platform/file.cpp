// The parts of file.hpp that every system shares: the regular-file check on
// an open file and how a failed file operation reads to a client.
#include "platform/file.hpp"

#include <cerrno>

namespace platform {

std::expected<OpenedFile, PathError> OpenRegular(const std::string& path) {
  auto file = OpenRead(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return RegularOnly(std::move(*file), path);
}

std::expected<OpenedFile, PathError> RegularOnly(File file, std::string_view path) {
  auto info = FileStat(file.handle(), path);
  if (!info) return std::unexpected(std::move(info.error()));
  if (info->type != EntryType::Regular) {
    return std::unexpected(MakePathError("open", path, info->type == EntryType::Directory ? EISDIR : ENXIO));
  }
  return OpenedFile{std::move(file), *info};
}

FileErrorKind FileErrorKindOf(const PathError& e) {
  switch (e.code) {
    case ENOENT:
    case EISDIR:  // refused as no regular file
    case ENXIO:
      return FileErrorKind::NotExist;
    case EACCES:
    case EPERM:
      return FileErrorKind::Permission;
    default:
      return FileErrorKind::Other;
  }
}

}  // namespace platform
