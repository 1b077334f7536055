// What every Win32 implementation in this folder shares: paths are UTF-8 with
// "/" inside the program and UTF-16 only at the Win32 call, and failures are
// reported as the errno values the rest of the program already tells apart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
[[nodiscard]] std::wstring Widen(std::string_view utf8);
[[nodiscard]] std::string Narrow(std::wstring_view utf16);

// The form a Win32 file call takes for `path` (UTF-8, either separator):
// backslashes, and an absolute path in the long form ("\\?\C:\..." or
// "\\?\UNC\server\share\...") so that neither the 260-character limit nor the
// legacy name rules (trailing dots and blanks dropped, device names) apply.
// Relative paths are only converted.
[[nodiscard]] std::wstring Win32Path(std::string_view path);

// The errno value that stands for a Win32 error code (GetLastError, or an
// NTSTATUS converted with RtlNtStatusToDosError); EIO for anything unlisted.
[[nodiscard]] int ErrnoFromWin32(uint32_t error);

// ErrnoFromWin32(GetLastError()).
[[nodiscard]] int LastErrno();

// 100-nanosecond intervals since 1601-01-01 (FILETIME) to nanoseconds since 1970-01-01.
[[nodiscard]] int64_t UnixNanosFromFileTime(uint64_t fileTime);
[[nodiscard]] uint64_t FileTimeFromUnixNanos(int64_t nanos);

}  // namespace platform::win32
