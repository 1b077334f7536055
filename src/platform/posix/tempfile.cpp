/*
 * Creates temporary files, named or unnamed, and copies byte ranges between descriptors. A
 * TempFile holds a descriptor and a path; an empty path means there is no name to unlink, which is
 * how remove() serves both kinds.
 */
#include "platform/tempfile.hpp"

#include "platform/fs.hpp"

#include <cstdio>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace platform {

namespace {

// Errors that mean "this kernel or file system cannot do it this way", not "the copy failed".
bool unsupported(int err) {
  // EBADF belongs here because copy_file_range also gives it for a target opened for appending,
  // where plain writes still work.
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

}  // namespace

TempFile::TempFile(TempFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // A moved-from string has no guaranteed content, so the path is cleared too; otherwise a later
  // remove() on the source could unlink the file now held here.
  other.fd_ = -1;
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is deleted before the other is taken over; without the self check,
    // assigning an object to itself would delete its own file.
    remove();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

void TempFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TempFile::remove() {
  close();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

void TempFile::disown() {
  // Forgetting the path without unlinking leaves a named file on disk, out of reach of a later
  // remove().
  close();
  path_.clear();
}

std::string SystemTempDir() {
  const char* d = std::getenv("TMPDIR");
  return d && *d ? std::string(d) : std::string("/tmp");
}

std::expected<TempFile, PathError> CreateTempFile(std::string_view dir, std::string_view prefix) {
  std::string path = dir.empty() ? SystemTempDir() : std::string(dir);
  if (path.back() != '/') path.push_back('/');
  path.append(prefix);
  path.append("XXXXXX");
  // mkostemp creates with O_EXCL and mode 0600, so no other user can have planted or read it.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  // mkostemp has replaced the X's in place, so on success `path` is the real name.
  if (fd < 0) return std::unexpected(MakePathError("open", path, errno));
  return TempFile(fd, std::move(path));
}

std::expected<TempFile, PathError> CreateUnnamedTempFile(std::string_view dir) {
  const std::string path = dir.empty() ? SystemTempDir() : std::string(dir);
  const int fd = ::open(path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(MakePathError("open", path, errno));
  return TempFile(fd, {});
}

std::expected<void, PathError> CopyFileData(FileHandle src, uint64_t srcOffset, FileHandle dst, uint64_t length,
                                            std::string_view name) {
  constexpr uint64_t kStep = 1u << 30;
  const PathError shortSource = MakePathError("read", name, EIO);
  auto lastError = [&] { return MakePathError("write", name, errno); };
  auto off = static_cast<off_t>(srcOffset);

  // Three methods are tried in turn, sharing `off` and `length`, so a fallback resumes where the
  // last one stopped. With 3 GiB asked and 1 GiB copied, the next starts 1 GiB further on with 2
  // GiB left. Writes go to the target's current position.
  bool kernelCopy = true;
  while (length > 0 && kernelCopy) {
    ssize_t n = ::copy_file_range(src, &off, dst, nullptr, static_cast<size_t>(std::min(length, kStep)), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!unsupported(errno)) return std::unexpected(lastError());
      kernelCopy = false;
    } else if (n == 0) {
      // End of file before `length` bytes is an error (EIO), never a short success.
      return std::unexpected(shortSource);
    } else {
      length -= static_cast<uint64_t>(n);
    }
  }
  bool sendFile = true;
  while (length > 0 && sendFile) {
    ssize_t n = ::sendfile(dst, src, &off, static_cast<size_t>(std::min(length, kStep)));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!unsupported(errno)) return std::unexpected(lastError());
      sendFile = false;
    } else if (n == 0) {
      return std::unexpected(shortSource);
    } else {
      length -= static_cast<uint64_t>(n);
    }
  }
  std::vector<char> buf(length > 0 ? 1u << 20 : 0);
  while (length > 0) {
    ssize_t n = ::pread(src, buf.data(), static_cast<size_t>(std::min<uint64_t>(length, buf.size())), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(lastError());
    }
    if (n == 0) return std::unexpected(shortSource);
    if (auto w = WriteAll(dst, std::string_view(buf.data(), static_cast<size_t>(n)), name); !w) return w;
    off += n;
    length -= static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace platform
