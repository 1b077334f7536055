/*
 * Wraps POSIX descriptors and the calls on them: opening, syncing, positioned reads and sending to
 * sockets. A File owns its descriptor and closes it, while the free functions borrow a handle and
 * leave it open. Calls that a signal can interrupt are repeated on EINTR. File operations report a
 * PathError with the operation and name; the two socket senders return the bare errno value and
 * may send less than asked, so their callers loop.
 */
#include "platform/file.hpp"

#include "platform/posix/posix_stat.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before it is overwritten, and the source gives up its own, so
    // that each descriptor is closed once. Without the self-check, a move onto itself would close
    // the file it keeps.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = kNoFile;
  }
  return *this;
}

std::expected<File, PathError> OpenRead(const std::string& path) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; O_NOCTTY keeps
    // a terminal from becoming the controlling one.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(MakePathError("open", path, errno));
  return File(fd);
}

std::expected<File, PathError> OpenAppend(const std::string& path, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(MakePathError("open", path, errno));
  return File(fd);
}

std::expected<OpenedFile, PathError> OpenAppendRegular(const std::string& path, unsigned mode) {
  int fd;
  do {
    // With O_NONBLOCK, a FIFO that has no reader fails with ENXIO instead of blocking here.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(MakePathError("open", path, errno));
  return RegularOnly(File(fd), path);
}

std::expected<void, PathError> SyncData(FileHandle fd, std::string_view name) {
  // fdatasync writes the data and the metadata needed to read it back, such as a new size, but may
  // leave out the timestamps.
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(MakePathError("sync", name, errno));
  }
  return {};
}

std::expected<void, PathError> Truncate(FileHandle fd, uint64_t size, std::string_view name) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return std::unexpected(MakePathError("truncate", name, errno));
  }
  return {};
}

std::expected<void, PathError> SyncDirectory(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(MakePathError("open", dir, errno));
  // Closes the descriptor on every return below.
  const File guard(fd);
  // Syncing the directory makes its entries durable, so that a file just created or renamed in it
  // is still found by name after a crash.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(MakePathError("sync", dir, errno));
  }
  return {};
}

std::expected<PathInfo, PathError> FileStat(FileHandle fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(MakePathError("stat", name, errno));
  return PathInfoOf(st);
}

std::expected<size_t, PathError> PRead(FileHandle fd, std::span<char> buf, uint64_t offset, std::string_view name) {
  size_t got = 0;
  while (got < buf.size()) {
    // pread leaves the descriptor's own position alone, so reads at different offsets can share
    // one handle.
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(MakePathError("read", name, errno));
    }
    // End of file: the count returned is then smaller than the buffer, which is not an error.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The most one sendfile call is asked to send. Asked for everything, the
// kernel fills the whole (autotuned, many MiB) send buffer in one call, and the
// pages fall out of the cache before the receiver copies them; steps of 2 MiB
// keep the working set small (a 1 GiB download on loopback: 1.7 -> 1.9-2.5 GB/s).
constexpr uint64_t kSendFileStep = 2u << 20;

std::expected<uint64_t, int> SendFileSome(SocketHandle sockFd, FileHandle fileFd, uint64_t offset, uint64_t length) {
  off_t off = static_cast<off_t>(offset);
  size_t count = static_cast<size_t>(length > kSendFileStep ? kSendFileStep : length);
  for (;;) {
    // The kernel advances the local `off`, not the file's position. A result of 0 for a non-zero
    // count means the file ended at or before the offset.
    ssize_t n = ::sendfile(sockFd, fileFd, &off, count);
    if (n >= 0) return static_cast<uint64_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(errno);
  }
}

// Starts writing the range's dirty pages to disk. This only gets the work going early: the result
// is ignored and nothing here makes the data durable, which takes SyncData.
void StartWriteback(FileHandle fd, uint64_t offset, uint64_t length) {
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

std::expected<size_t, int> SendSome(SocketHandle sockFd, std::string_view data, bool more) {
  // A closed peer gives EPIPE instead of a SIGPIPE, and a full send buffer gives EAGAIN instead of
  // blocking. MSG_MORE lets the kernel hold back a partial packet because more data follows.
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  for (;;) {
    ssize_t n = ::send(sockFd, data.data(), data.size(), flags);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(errno);
  }
}

FileHandle StandardOutput() { return STDOUT_FILENO; }

}  // namespace platform
