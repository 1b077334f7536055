/*
 * Translates between the program's conventions and those of Win32: text encoding, path form, error
 * codes and file times. Win32Path builds on Widen, and LastErrno passes the thread's last error
 * through ErrnoFromWin32. The functions keep no state of their own, so they can be called in any
 * order, except that LastErrno depends on what the thread called before it.
 */
#include "platform/win32/wide.hpp"

#include "platform/fs.hpp"

#include <windows.h>

#include <cerrno>

// mingw-w64 10's winerror.h lacks it.
#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif

namespace platform::win32 {

std::wstring Widen(std::string_view utf8) {
  // A zero length makes MultiByteToWideChar fail, so empty input is answered here. Otherwise one
  // call measures and a second fills; with an explicit length no terminator is counted, so "é" (2
  // bytes) gives n = 1.
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

bool isSep(wchar_t c) { return c == L'/' || c == L'\\'; }

bool isLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

}  // namespace

std::wstring Win32Path(std::string_view path) {
  // The long form takes "." and ".." literally: clean an absolute path first.
  std::wstring w = Widen(IsAbsPath(path) ? CleanPath(path) : std::string(path));
  // Must precede the prefix tests below, which compare against backslashes; the long form does not
  // accept "/" as a separator either.
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  // Already a device or long form: the caller meant it.
  if (w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) return w;
  // The separator is required: "C:foo" is relative to the drive's current directory and stays
  // unprefixed.
  if (w.size() >= 3 && isLetter(w[0]) && w[1] == L':' && isSep(w[2])) return L"\\\\?\\" + w;
  // The two leading backslashes give way to the prefix: "\\server\share" becomes
  // "\\?\UNC\server\share".
  if (w.size() >= 3 && w[0] == L'\\' && w[1] == L'\\' && !isSep(w[2])) return L"\\\\?\\UNC\\" + w.substr(2);
  return w;
}

int ErrnoFromWin32(uint32_t error) {
  switch (error) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_NOT_READY:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return ENAMETOOLONG;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    case ERROR_CANT_RESOLVE_FILENAME:
    case 681:  // ERROR_STOPPED_ON_SYMLINK, missing from mingw-w64 10
      return ELOOP;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    // End of file counts as no error, so callers cannot tell it from ERROR_SUCCESS by this result.
    case ERROR_HANDLE_EOF:
      return 0;
    default:
      return EIO;
  }
}

// Call it straight after the failing call, since another Win32 call on this thread may overwrite
// the code.
int LastErrno() { return ErrnoFromWin32(GetLastError()); }

namespace {
// Between 1601-01-01 and 1970-01-01, in 100 ns intervals.
constexpr int64_t kEpochDelta = 116444736000000000LL;
}  // namespace

// One second after the epoch, kEpochDelta + 10,000,000 intervals, gives 1,000,000,000.
int64_t UnixNanosFromFileTime(uint64_t fileTime) { return (static_cast<int64_t>(fileTime) - kEpochDelta) * 100; }

// Division drops what is below 100 ns, towards zero: 199 becomes one interval and reads back as
// 100.
uint64_t FileTimeFromUnixNanos(int64_t nanos) { return static_cast<uint64_t>(nanos / 100 + kEpochDelta); }

}  // namespace platform::win32
