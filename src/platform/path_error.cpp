/*
 * Builds the error value that file operations return and turns it into a message. MakePathError
 * stores the code and copies of the operation and path; the text is put together only when text()
 * is called, which gets the path from DisplayPath and the reason from ErrnoText.
 */
#include "platform/path_error.hpp"

#include "platform/host.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// The texts the program reports are the same on every system: the C
// library's own are for its own console, and Windows' differ or are missing
// for several of these.
const char* fixedText(int err) {
  switch (err) {
    case ENOENT: return "no such file or directory";
    case EACCES: return "permission denied";
    case EEXIST: return "file exists";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case EINVAL: return "invalid argument";
    case ENXIO: return "no such device or address";
    case ELOOP: return "too many levels of symbolic links";
    case EMLINK: return "too many links";
    case EXDEV: return "invalid cross-device link";
    case ENAMETOOLONG: return "file name too long";
    case ENOSPC: return "no space left on device";
    case EBUSY: return "device or resource busy";
    case EIO: return "input/output error";
    case ENOSYS: return "function not implemented";
    case EBADF: return "bad file descriptor";
    case EMFILE: return "too many open files";
    case ENOMEM: return "cannot allocate memory";
    case EPERM: return "operation not permitted";
    case EROFS: return "read-only file system";
    default: return nullptr;
  }
}

}  // namespace

std::string ErrnoText(int err) {
  // Codes missing from the table fall through to the C library's text.
  if constexpr (kWindows) {
    if (const char* t = fixedText(err)) return t;
  }
  std::string t = std::strerror(err);
  // Lowers a leading capital, so "No such file or directory" starts with "no", but leaves a text
  // whose second letter is also a capital, since that is likely an acronym.
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z'))
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

std::string DisplayPath(std::string_view path) {
  std::string out(path);
  if constexpr (kWindows) std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string PathError::text() const {
  std::string out;
  // The 40 spare bytes cover the separators and a typical reason; a longer one just makes the
  // string grow.
  out.reserve(op.size() + path.size() + 40);
  out.append(op).append(" ").append(DisplayPath(path)).append(": ").append(ErrnoText(code));
  return out;
}

PathError MakePathError(std::string_view op, std::string_view path, int code) {
  // The last value is `outside`: a caller that detects a path leaving its directory has to set the
  // flag itself.
  return PathError{code, std::string(op), std::string(path), false};
}

}  // namespace platform
