#include "platform/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::error_code lastError() { return std::error_code(errno, std::system_category()); }

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::expected<File, std::error_code> OpenRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(lastError());
  return File(fd);
}

std::expected<OpenedFile, PathError> OpenRegular(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(MakePathError("open", path, errno));
  return RegularOnly(File(fd), path);
}

std::expected<OpenedFile, PathError> RegularOnly(File file, std::string_view path) {
  auto info = FileStat(file.fd());
  if (!info) return std::unexpected(MakePathError("stat", path, info.error().value()));
  if (!info->isRegular) return std::unexpected(MakePathError("open", path, info->isDir ? EISDIR : ENXIO));
  return OpenedFile{std::move(file), *info};
}

std::expected<FileInfo, std::error_code> FileStat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(lastError());
  FileInfo info;
  info.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  info.mtimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.isDir = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  return info;
}

std::expected<size_t, std::error_code> PRead(int fd, std::span<char> buf, uint64_t offset) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(lastError());
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

FileErrorKind FileErrorKindOf(std::error_code ec) {
  if (ec == std::errc::no_such_file_or_directory) return FileErrorKind::NotExist;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return FileErrorKind::Permission;
  return FileErrorKind::Other;
}

FileErrorKind FileErrorKindOf(const PathError& e) {
  if (e.code == EISDIR || e.code == ENXIO) return FileErrorKind::NotExist;
  return FileErrorKindOf(std::error_code(e.code, std::generic_category()));
}

}  // namespace platform

namespace platform {

std::expected<void, std::error_code> ChmodPath(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

std::expected<void, std::error_code> ChmodFd(int fd, unsigned mode) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace platform
