#include "platform/path_error.hpp"

#include <cstring>

namespace platform {

std::string ErrnoText(int err) {
  std::string t = std::strerror(err);
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z'))
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

std::string PathError::text() const {
  std::string out;
  out.reserve(op.size() + path.size() + 40);
  out.append(op).append(" ").append(path).append(": ").append(ErrnoText(code));
  return out;
}

PathError MakePathError(std::string_view op, std::string_view path, int code) {
  return PathError{code, std::string(op), std::string(path), false};
}

}  // namespace platform
