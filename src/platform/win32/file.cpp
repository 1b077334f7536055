// Windows: files are HANDLEs opened with every share mode, so that a rename or
// a removal elsewhere is never blocked by a reader. There is no zero-copy send
// to a socket here and no corking: the callers' read-and-write paths are used.
#include "platform/file.hpp"

#include "platform/win32/wide.hpp"

#include <windows.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE asHandle(FileHandle h) { return reinterpret_cast<HANDLE>(h); }

FileHandle fromHandle(HANDLE h) { return reinterpret_cast<FileHandle>(h); }

void closeHandle(FileHandle h) {
  if (h != kNoFile) CloseHandle(asHandle(h));
}

bool isDirectory(const std::wstring& wide) {
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

File::~File() { closeHandle(handle_); }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    closeHandle(handle_);
    handle_ = other.handle_;
    other.handle_ = kNoFile;
  }
  return *this;
}

std::expected<File, PathError> OpenRead(const std::string& path) {
  // Backup semantics: a directory opens too, as open(2) would open it.
  HANDLE h = CreateFileW(win32::Win32Path(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(MakePathError("open", path, win32::LastErrno()));
  return File(fromHandle(h));
}

// Windows has no permission bits to give a new file: `mode` is not used.
std::expected<File, PathError> OpenAppend(const std::string& path, unsigned /*mode*/) {
  const std::wstring wide = win32::Win32Path(path);
  // Append data without write data: every write lands at the end of the file.
  HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A directory is refused as "access denied"; say what it is.
    if (err == ERROR_ACCESS_DENIED && isDirectory(wide)) return std::unexpected(MakePathError("open", path, EISDIR));
    return std::unexpected(MakePathError("open", path, win32::ErrnoFromWin32(err)));
  }
  return File(fromHandle(h));
}

std::expected<OpenedFile, PathError> OpenAppendRegular(const std::string& path, unsigned mode) {
  auto file = OpenAppend(path, mode);
  if (!file) return std::unexpected(std::move(file.error()));
  return RegularOnly(std::move(*file), path);
}

std::expected<void, PathError> SyncData(FileHandle fd, std::string_view name) {
  if (!FlushFileBuffers(asHandle(fd))) return std::unexpected(MakePathError("sync", name, win32::LastErrno()));
  return {};
}

std::expected<void, PathError> Truncate(FileHandle fd, uint64_t size, std::string_view name) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(asHandle(fd), FileEndOfFileInfo, &info, sizeof info)) {
    return std::unexpected(MakePathError("truncate", name, win32::LastErrno()));
  }
  return {};
}

std::expected<void, PathError> SyncDirectory(const std::string& dir) {
  // Windows flushes a directory only through a handle with write access, and
  // refuses both that handle and the flush where it is not allowed: the
  // entries are then as durable as the file system makes them, as with any
  // Windows program. A missing folder is still an error.
  const std::wstring wide = win32::Win32Path(dir);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_ACCESS_DENIED) return std::unexpected(MakePathError("open", dir, win32::LastErrno()));
    h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                    nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(MakePathError("open", dir, win32::LastErrno()));
    CloseHandle(h);
    return {};
  }
  const File guard(fromHandle(h));
  if (!FlushFileBuffers(h)) {
    const DWORD err = GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_INVALID_FUNCTION && err != ERROR_INVALID_PARAMETER) {
      return std::unexpected(MakePathError("sync", dir, win32::ErrnoFromWin32(err)));
    }
  }
  return {};
}

std::expected<PathInfo, PathError> FileStat(FileHandle fd, std::string_view name) {
  HANDLE h = asHandle(fd);
  PathInfo info;
  // A pipe, a console or a device: nothing a file operation should read.
  const DWORD fileType = GetFileType(h);
  if (fileType != FILE_TYPE_DISK) {
    if (fileType == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
      return std::unexpected(MakePathError("stat", name, win32::LastErrno()));
    }
    return info;
  }
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!GetFileInformationByHandle(h, &bh)) return std::unexpected(MakePathError("stat", name, win32::LastErrno()));
  info.size = static_cast<int64_t>((static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow);
  info.mtimeNanos = win32::UnixNanosFromFileTime((static_cast<uint64_t>(bh.ftLastWriteTime.dwHighDateTime) << 32) |
                                                 bh.ftLastWriteTime.dwLowDateTime);
  info.device = bh.dwVolumeSerialNumber;
  info.inode = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  info.type = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryType::Directory : EntryType::Regular;
  if ((bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Only a name surrogate (a symbolic link, a junction) leads elsewhere; other
    // reparse points (cloud placeholders, deduplicated files) are the file itself.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
        IsReparseTagNameSurrogate(tag.ReparseTag)) {
      info.type = EntryType::Symlink;
    }
  }
  return info;
}

std::expected<size_t, PathError> PRead(FileHandle fd, std::span<char> buf, uint64_t offset, std::string_view name) {
  size_t got = 0;
  while (got < buf.size()) {
    const uint64_t at = offset + got;
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - got, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(asHandle(fd), buf.data() + got, want, &n, &ov)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return std::unexpected(MakePathError("read", name, win32::LastErrno()));
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::expected<uint64_t, int> SendFileSome(SocketHandle, FileHandle, uint64_t, uint64_t) {
  return std::unexpected(ENOSYS);
}

void StartWriteback(FileHandle, uint64_t, uint64_t) {}

std::expected<size_t, int> SendSome(SocketHandle, std::string_view, bool) { return std::unexpected(EAGAIN); }

FileHandle StandardOutput() { return fromHandle(GetStdHandle(STD_OUTPUT_HANDLE)); }

}  // namespace platform
