// The one error shape of the platform layer's file operations: the errno value,
// the operation and the path, rendered as the operating system's usual text.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The operating system's text for an errno value, lower-case as in "no such file or directory".
[[nodiscard]] std::string ErrnoText(int err);

// `path` as the system's users write it: unchanged here; on Windows, whose
// paths the program keeps with "/" inside, with backslashes.
[[nodiscard]] std::string DisplayPath(std::string_view path);

struct PathError {
  int code = 0;          // errno value
  std::string op;        // "open", "mkdir", "rename", ...
  std::string path;      // the path concerned (both paths, space-separated, for a rename)
  bool outside = false;  // the path would have left the directory that confines it

  // "op path: reason", as in "open /x: no such file or directory".
  [[nodiscard]] std::string text() const;
};

[[nodiscard]] PathError MakePathError(std::string_view op, std::string_view path, int code);

}  // namespace platform
