// Read-only access to an open file: open, metadata of the open descriptor and
// positional reads, with failures sorted into the kinds that callers answer
// differently (missing, denied, anything else).
#pragma once

#include "platform/path_error.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

namespace platform {

// An open file descriptor, closed when the object goes away.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens `path` for reading (close-on-exec); the error is the errno as a system error_code.
[[nodiscard]] std::expected<File, std::error_code> OpenRead(const std::string& path);

struct FileInfo {
  uint64_t size = 0;
  int64_t mtimeNanos = 0;  // since 1970-01-01T00:00:00Z
  bool isDir = false;
  bool isRegular = false;
};

// A regular file opened for reading with its metadata.
struct OpenedFile {
  File file;
  FileInfo info;
};

// Opens `path` for reading without ever blocking (close-on-exec, non-blocking):
// a pipe, a device or a directory is refused (EISDIR for a directory, ENXIO for
// the others) before anything is read.
[[nodiscard]] std::expected<OpenedFile, PathError> OpenRegular(const std::string& path);

// The same check on a descriptor just opened with O_NONBLOCK; `path` names it in errors.
[[nodiscard]] std::expected<OpenedFile, PathError> RegularOnly(File file, std::string_view path);

// Metadata of an open descriptor.
[[nodiscard]] std::expected<FileInfo, std::error_code> FileStat(int fd);

// Reads up to buf.size() bytes at `offset` without moving the file position;
// fewer only at the end of the file (0 there). Retries interrupted reads.
[[nodiscard]] std::expected<size_t, std::error_code> PRead(int fd, std::span<char> buf, uint64_t offset);

// How a failed file operation is reported to a client.
enum class FileErrorKind { NotExist, Permission, Other };
[[nodiscard]] FileErrorKind FileErrorKindOf(std::error_code ec);
// The same for a path error; a directory or other non-regular file that
// Root::openRead refused reads as missing.
[[nodiscard]] FileErrorKind FileErrorKindOf(const PathError& e);

}  // namespace platform

namespace platform {

// Sets the permission bits of an open file.
[[nodiscard]] std::expected<void, std::error_code> ChmodFd(int fd, unsigned mode);
[[nodiscard]] std::expected<void, std::error_code> ChmodPath(const std::string& path, unsigned mode);

}  // namespace platform
