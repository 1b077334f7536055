#include "storage.hpp"

#include "http/forms.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"

#include <algorithm>
#include <cerrno>

namespace syncsrv {

std::expected<std::vector<std::string>, ProjectError> ListProjects(std::string_view syncRoot) {
  auto descriptors = ListProjectDescriptors(syncRoot);
  if (!descriptors) return std::unexpected(std::move(descriptors.error()));
  std::vector<std::string> names;
  names.reserve(descriptors->size());
  for (auto& d : *descriptors) names.push_back(std::move(d.PublicName));
  return names;
}

namespace {

constexpr std::string_view kOutside = "path outside base";

// Removes `path` and everything below it without following links.
std::expected<void, std::string> removeAll(const std::string& path) {
  auto st = platform::Lstat(path);
  if (!st) return st.error().code == ENOENT ? std::expected<void, std::string>{} : std::unexpected(st.error().text);
  if (st->type == platform::EntryType::Directory) {
    auto entries = platform::ReadDirSorted(path);
    if (!entries) return std::unexpected(entries.error().text);
    for (const auto& e : *entries) {
      if (auto r = removeAll(platform::JoinPath({path, e.name})); !r) return r;
    }
  }
  if (auto r = platform::Remove(path); !r && r.error().code != ENOENT) return std::unexpected(r.error().text);
  return {};
}

}  // namespace

std::expected<std::string, std::string> SecureJoin(std::string_view base, std::string_view rel) {
  // No file name holds a NUL: the system call would see the path cut short
  // there, a different file from the one checked here.
  if (base.find('\0') != std::string_view::npos || rel.find('\0') != std::string_view::npos)
    return std::unexpected(std::string(kOutside));
  std::string r(rel);
  std::replace(r.begin(), r.end(), '\\', '/');
  const std::string cleaned = platform::CleanPath(r);
  // A leading separator does not make the request path absolute: it stays below the base.
  const std::string joined = platform::JoinPath({base, cleaned});
  auto absBase = platform::AbsPath(base);
  auto absJoined = platform::AbsPath(joined);
  if (!absBase || absBase->empty() || !absJoined) return std::unexpected(std::string(kOutside));
  const std::string& b = *absBase;
  const std::string& j = *absJoined;
  if (j == b) return j;
  const bool inside = b.ends_with('/') ? j.starts_with(b) : (j.starts_with(b) && j.size() > b.size() && j[b.size()] == '/');
  if (!inside) return std::unexpected(std::string(kOutside));
  return j;
}

std::expected<void, std::string> Mkdir(std::string_view base, std::string_view rel) {
  auto path = SecureJoin(base, rel);
  if (!path) return std::unexpected(path.error());
  return platform::MkdirAll(*path);
}

std::expected<void, std::string> SaveUploadedFile(const http::FilePart& part, const std::string& dest) {
  // A part that the request parser spilled to disk is already a complete file:
  // when it lies on the destination's file system, one rename puts it in place.
  if (part.spilled()) {
    (void)platform::ChmodPath(part.tempPath(), 0644);
    if (part.moveTo(dest)) return {};
  }
  const std::string dir = platform::DirName(dest);
  const std::string name = platform::BaseName(dest);
  auto tmp = platform::CreateExclusiveFile(dir, "." + name + ".", ".upload");
  if (!tmp) return std::unexpected("open " + dest + ": " + platform::ErrnoText(tmp.error().code));
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    (void)platform::CloseFile(tmp->fd, tmp->path);
    (void)platform::Remove(tmp->path);
    return std::unexpected(std::move(text));
  };
  // Uploaded files get the usual permissions of a file created by the server.
  (void)platform::ChmodFd(tmp->fd, 0644);
  if (auto r = part.copyTo(tmp->fd); !r) return fail("write " + dest + ": " + platform::ErrnoText(r.error().value()));
  if (auto r = platform::CloseFile(tmp->fd, dest); !r) {
    (void)platform::Remove(tmp->path);
    return std::unexpected(r.error().text);
  }
  if (auto r = platform::Rename(tmp->path, dest); !r) {
    (void)platform::Remove(tmp->path);
    return std::unexpected(r.error().text);
  }
  return {};
}

std::expected<void, std::string> DeletePath(std::string_view base, std::string_view rel) {
  auto path = SecureJoin(base, rel);
  if (!path) return std::unexpected(path.error());
  // The base itself (an empty path with target ".", say) would take the whole
  // sync root with it: never delete it.
  auto absBase = platform::AbsPath(base);
  if (absBase && *path == *absBase) return std::unexpected(std::string(kOutside));
  auto st = platform::Stat(*path);
  if (!st) return std::unexpected(st.error().text);
  if (st->type == platform::EntryType::Directory) return removeAll(*path);
  if (auto r = platform::Remove(*path); !r) return std::unexpected(r.error().text);
  return {};
}

std::expected<void, std::string> RenamePath(std::string_view base, std::string_view oldRel, std::string_view newRel) {
  auto from = SecureJoin(base, oldRel);
  if (!from) return std::unexpected(from.error());
  auto to = SecureJoin(base, newRel);
  if (!to) return std::unexpected(to.error());
  // Moving the base, or moving something onto it, would replace the whole sync root.
  auto absBase = platform::AbsPath(base);
  if (absBase && (*from == *absBase || *to == *absBase)) return std::unexpected(std::string(kOutside));
  if (auto r = platform::Rename(*from, *to); !r) return std::unexpected(r.error().text);
  return {};
}

}  // namespace syncsrv
