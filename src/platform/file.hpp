// Read-only access to an open file: open (never blocking), metadata of the open
// descriptor, positional reads and the kernel's zero-copy send to a socket,
// with failures sorted into the kinds that callers answer differently
// (missing, denied, anything else).
#pragma once

#include "platform/path_error.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The system's handle of an open file: a descriptor on POSIX systems, a HANDLE
// on Windows; kNoFile when there is none.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// The system's handle of a socket (Asio's native handle fits).
using SocketHandle = std::intptr_t;

// An open file, closed when the object goes away.
class File {
 public:
  File() = default;
  explicit File(FileHandle handle) : handle_(handle) {}
  ~File();
  File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoFile; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] FileHandle handle() const { return handle_; }
  [[nodiscard]] bool isOpen() const { return handle_ != kNoFile; }

 private:
  FileHandle handle_ = kNoFile;
};

// The process's standard output, for writers that may be pointed at it.
[[nodiscard]] FileHandle StandardOutput();

// Opens `path` for reading (close-on-exec, non-blocking, so that a pipe or a
// device cannot hold the caller); whatever it names.
[[nodiscard]] std::expected<File, PathError> OpenRead(const std::string& path);

// Opens (creating with `mode`) `path` for appending, close-on-exec: each write
// lands at the end even while another process, such as log rotation, writes too.
[[nodiscard]] std::expected<File, PathError> OpenAppend(const std::string& path, unsigned mode);

// What an entry is in itself: a link to a directory is a Symlink, not a Directory.
enum class EntryType { Directory, Regular, Symlink, Other };

// What a file or path is, as one stat call tells it.
struct PathInfo {
  EntryType type = EntryType::Other;
  int64_t size = 0;
  int64_t mtimeNanos = 0;  // since 1970-01-01T00:00:00Z
  uint64_t device = 0;     // with inode: the file's identity
  uint64_t inode = 0;
};

// A regular file opened for reading with its metadata.
struct OpenedFile {
  File file;
  PathInfo info;
};

// Opens (creating with `mode`) `path` for appending without ever blocking:
// anything but a regular file is refused (EISDIR for a directory, ENXIO for
// the others). Its metadata as opened.
[[nodiscard]] std::expected<OpenedFile, PathError> OpenAppendRegular(const std::string& path, unsigned mode);

// Makes what was written to `fd` durable (its data and the size that reaches it).
[[nodiscard]] std::expected<void, PathError> SyncData(FileHandle fd, std::string_view name = {});

// Cuts the open file to `size` bytes.
[[nodiscard]] std::expected<void, PathError> Truncate(FileHandle fd, uint64_t size, std::string_view name = {});

// Makes the entries of the directory `dir` durable: a file just created there
// is still there after a crash.
[[nodiscard]] std::expected<void, PathError> SyncDirectory(const std::string& dir);

// Opens `path` for reading without ever blocking: a pipe, a device or a
// directory is refused (EISDIR for a directory, ENXIO for the others) before
// anything is read.
[[nodiscard]] std::expected<OpenedFile, PathError> OpenRegular(const std::string& path);

// The same check on a descriptor just opened with O_NONBLOCK; `path` names it in errors.
[[nodiscard]] std::expected<OpenedFile, PathError> RegularOnly(File file, std::string_view path);

// Metadata of an open descriptor; `name` names it in errors.
[[nodiscard]] std::expected<PathInfo, PathError> FileStat(FileHandle fd, std::string_view name = {});

// Reads up to buf.size() bytes at `offset` without moving the file position;
// fewer only at the end of the file (0 there). Retries interrupted reads.
[[nodiscard]] std::expected<size_t, PathError> PRead(FileHandle fd, std::span<char> buf, uint64_t offset,
                                                     std::string_view name = {});

// One non-blocking zero-copy step from `fileFd` at `offset` to the socket
// `sockFd`: the number of bytes sent, or the errno (EAGAIN when the socket is
// full: the caller waits for room, so this stays a bare errno; ENOSYS where
// the system has no such step: the caller reads and writes instead).
[[nodiscard]] std::expected<uint64_t, int> SendFileSome(SocketHandle sockFd, FileHandle fileFd, uint64_t offset,
                                                        uint64_t length);
// Asks the kernel to start writing `length` bytes at `offset` of `fd` to disk
// now, without waiting: a large file written this way is mostly on disk by the
// time it is synced. Advice only; nothing is reported.
void StartWriteback(FileHandle fd, uint64_t offset, uint64_t length);

// One non-blocking send on a socket; with `more` the bytes are held back until
// the next send, so that a head and the body after it share their first
// segment. The errno on failure (EAGAIN when the send buffer is full, or where
// the system cannot hold bytes back: the caller's ordinary write sends them).
[[nodiscard]] std::expected<size_t, int> SendSome(SocketHandle sockFd, std::string_view data, bool more);

// How a failed file operation is reported to a client. A directory or other
// non-regular file that OpenRegular or Root::openRead refused reads as missing.
enum class FileErrorKind { NotExist, Permission, Other };
[[nodiscard]] FileErrorKind FileErrorKindOf(const PathError& e);

}  // namespace platform
