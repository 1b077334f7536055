/*
 * Handles paths as text and asks the operating system about files, the environment and the running
 * process. The lexical helpers funnel into CleanPath, so joined paths and directory names share
 * one normal form; AbsPath adds WorkingDir for relative input. System calls report failure through
 * errno, which is captured as an error code or turned into message text before another call can
 * overwrite it.
 */
#include "platform/fs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

std::string CleanPath(std::string_view path) {
  // One left-to-right pass builds the result in `out`. For "a/b/../c", `out` grows to "a/b", the
  // ".." cuts it back to "a", and the last element makes it "a/c".
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out before this index holds the root or leading ".." that cannot be undone
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // This branch also takes a "." at the very end, so the ".." test that follows can read
      // path[r + 1] within bounds.
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing is left to undo, so a relative path keeps the "..", and moving `dotdot` past it
        // stops a later ".." from removing it: "../../a" stays as it is. After a root the ".." is
        // simply dropped.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // The separator goes in front of an element, never after it, which is why no trailing slash
      // can remain.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::expected<std::string, std::error_code> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  auto wd = WorkingDir();
  if (!wd) return std::unexpected(wd.error());
  return JoinPath({*wd, path});
}

std::string DirName(std::string_view path) {
  // The cut falls just after the last slash, so "a/b" gives "a", "/a" gives "/", and "a/" gives
  // "a" because its last element is empty.
  size_t i = path.size();
  while (i > 0 && path[i - 1] != '/') --i;
  return CleanPath(path.substr(0, i));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::expected<std::string, std::error_code> WorkingDir() {
  struct stat dot {};
  if (::stat(".", &dot) != 0) return std::unexpected(lastError());
  // $PWD is only a claim inherited from the environment; it is used when its device and inode
  // match those of ".".
  if (auto pwd = GetEnv("PWD"); pwd && IsAbsPath(*pwd)) {
    struct stat named {};
    if (::stat(pwd->c_str(), &named) == 0 && named.st_dev == dot.st_dev && named.st_ino == dot.st_ino) {
      return *pwd;
    }
  }
  std::vector<char> buf(256);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return std::unexpected(lastError());
    buf.resize(buf.size() * 2);
  }
}

std::expected<std::string, std::error_code> ExecutablePath() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(lastError());
    // readlink cuts long targets silently and adds no terminator. Only a count below the buffer
    // size proves that the whole path arrived.
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      // The kernel marks a program whose file was replaced or removed while running.
      constexpr std::string_view deleted = " (deleted)";
      if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
      return path;
    }
    buf.resize(buf.size() * 2);  // possibly truncated: try again with more room
  }
}

std::expected<std::string, std::error_code> ResolveSymlinks(std::string_view path) {
  // With a null buffer realpath allocates the result with malloc, hence the deleter that calls
  // free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(std::string(path).c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(lastError());
  return std::string(real.get());
}

std::string HomeDir() {
  if (auto home = GetEnv("HOME"); home && !home->empty()) return *home;
  std::vector<char> buf(4096);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r returns the error number directly instead of setting errno; ERANGE means the buffer
  // was too small for the strings.
  while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return "";
  // The string lives inside `buf`, so it has to be copied before this function returns.
  return found->pw_dir;
}

std::optional<std::string> GetEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

FileKind KindOf(std::string_view path) {
  struct stat st {};
  // Every stat failure counts as Missing, including a denied permission or a dangling link.
  if (::stat(std::string(path).c_str(), &st) != 0) return FileKind::Missing;
  if (S_ISDIR(st.st_mode)) return FileKind::Directory;
  if (S_ISREG(st.st_mode)) return FileKind::Regular;
  return FileKind::Other;
}

std::expected<std::string, std::error_code> ReadFile(std::string_view path) {
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(lastError());
  std::string content;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any bytes arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      // Taken before close, which may change errno.
      auto err = lastError();
      ::close(fd);
      return std::unexpected(err);
    }
    content.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

std::string ErrnoText(int err) {
  std::string t = std::strerror(err);
  // Lowers a leading capital so the text reads on after a colon, "Permission denied" becoming
  // "permission denied"; two leading capitals are kept as they are.
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z'))
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

std::expected<void, std::string> MkdirAll(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected("mkdir " + p + ": " + ErrnoText(ENOTDIR));
  }
  // Parents first; the last element is created below.
  size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') --end;
  // Searching from before the trailing slashes finds the real parent: "/a/b/" yields "/a", not
  // "/a/b". The recursion ends at an existing directory, at the root, or at a relative path with
  // one element.
  size_t slash = p.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(std::string_view(p).substr(0, slash)); !r) return r;
  }
  if (::mkdir(p.c_str(), 0755) != 0) {
    // Saved first because the stat in the next check may overwrite errno.
    int err = errno;
    // Another process (or a racing call) may have created it meanwhile.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected("mkdir " + p + ": " + ErrnoText(err));
  }
  return {};
}

}  // namespace platform

