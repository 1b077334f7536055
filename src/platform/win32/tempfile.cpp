// Windows: scratch files are always named (there is no file without a name to
// give one later), and copies are reads and writes.
#include "platform/tempfile.hpp"

#include "platform/fs.hpp"
#include "platform/win32/wide.hpp"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

namespace platform {

namespace {

HANDLE asHandle(FileHandle h) { return reinterpret_cast<HANDLE>(h); }

// Each thread seeds its own generator once, so concurrent callers need no lock.
std::string randomName(size_t n) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 rng{std::random_device{}()};
  // The bounds are inclusive and sizeof counts the terminating NUL: 63 - 2 = 61 is the index of
  // the last of the 62 characters.
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string out(n, 'x');
  for (auto& c : out) c = kChars[pick(rng)];
  return out;
}

}  // namespace

// The source gives up both handle and path, so a later remove() on it can't delete the file that
// now belongs to this object.
TempFile::TempFile(TempFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = kNoFile;
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  // Without this test a self-move would delete the object's own file. Otherwise the file held so
  // far is closed and deleted before the other is taken over.
  if (this != &other) {
    remove();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = kNoFile;
    other.path_.clear();
  }
  return *this;
}

// Keeps path_, so remove() can still delete the file afterwards. A second call does nothing.
void TempFile::close() {
  if (fd_ != kNoFile) CloseHandle(asHandle(fd_));
  fd_ = kNoFile;
}

void TempFile::remove() {
  close();
  if (!path_.empty()) DeleteFileW(win32::Win32Path(path_).c_str());
  path_.clear();
}

// Leaves the file on disk: with the path forgotten, a later remove() has nothing to delete.
void TempFile::disown() {
  close();
  path_.clear();
}

// GetTempPathW: %TMP%, else %TEMP%, else the Windows folder's default.
std::string SystemTempDir() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  // On success n excludes the terminator; when the buffer is too small, n is the size needed
  // including it, hence the second call.
  if (n > buf.size()) {
    buf.assign(n, L'\0');
    n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  }
  if (n == 0 || n > buf.size()) return "C:/Windows/Temp";
  buf.resize(n);
  std::string dir = win32::Narrow(buf);
  std::replace(dir.begin(), dir.end(), '\\', '/');
  // The prefix is 8 characters long: "//?/UNC/srv/tmp" becomes "//srv/tmp".
  if (dir.starts_with("//?/UNC/")) {
    dir = "//" + dir.substr(8);
  } else if (dir.starts_with("//?/")) {
    dir.erase(0, 4);
  }
  // "C:/" keeps its separator: "C:" alone names the drive's working directory.
  while (dir.size() > 3 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::expected<TempFile, PathError> CreateTempFile(std::string_view dir, std::string_view prefix) {
  std::string base = dir.empty() ? SystemTempDir() : std::string(dir);
  if (base.back() != '/' && base.back() != '\\') base.push_back('/');
  base.append(prefix);
  for (int attempt = 0;; ++attempt) {
    std::string path = base + randomName(6);
    // CREATE_NEW fails when the name exists, so nothing planted there is reused.
    HANDLE h = CreateFileW(win32::Win32Path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return TempFile(reinterpret_cast<FileHandle>(h), std::move(path));
    const int err = win32::LastErrno();
    // Only a name collision is retried, up to 101 tries in total; other errors return at once.
    if (err != EEXIST || attempt == 100) return std::unexpected(MakePathError("open", path, err));
  }
}

std::expected<TempFile, PathError> CreateUnnamedTempFile(std::string_view dir) {
  // A delete-on-close file could not be given a name later; callers fall back to CreateTempFile.
  return std::unexpected(MakePathError("open", dir.empty() ? SystemTempDir() : std::string(dir), ENOSYS));
}

// Copies exactly length bytes in pieces of at most 1 MiB. On failure, data already written stays
// in dst.
std::expected<void, PathError> CopyFileData(FileHandle src, uint64_t srcOffset, FileHandle dst, uint64_t length,
                                            std::string_view name) {
  std::vector<char> buf(length > 0 ? 1u << 20 : 0);
  uint64_t off = srcOffset;
  while (length > 0) {
    OVERLAPPED ov{};
    // The 64-bit offset is split in halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
    ov.Offset = static_cast<DWORD>(off);
    ov.OffsetHigh = static_cast<DWORD>(off >> 32);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(length, buf.size()));
    if (!ReadFile(asHandle(src), buf.data(), want, &n, &ov)) {
      // With an explicit offset, end of file is reported as a failed read. It becomes n = 0, so a
      // source that ends early yields EIO below.
      if (GetLastError() != ERROR_HANDLE_EOF) return std::unexpected(MakePathError("read", name, win32::LastErrno()));
      n = 0;
    }
    if (n == 0) return std::unexpected(MakePathError("read", name, EIO));
    if (auto w = WriteAll(dst, std::string_view(buf.data(), n), name); !w) return w;
    // Advances by the bytes really read, so a short read just leads to another round.
    off += n;
    length -= n;
  }
  return {};
}

}  // namespace platform
