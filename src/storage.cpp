#include "storage.hpp"

#include "clients.hpp"
#include "http/forms.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"

#include <algorithm>
#include <cctype>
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

std::unexpected<std::string> refused(const platform::PathError& e) { return std::unexpected(StorageErrorText(e)); }

}  // namespace

std::string RootRelative(std::string_view rel) {
  std::string r(rel);
  std::replace(r.begin(), r.end(), '\\', '/');
  return platform::CleanPath(r);
}

std::string StorageErrorText(const platform::PathError& e) { return e.outside ? std::string(kOutside) : e.text(); }

std::expected<std::string, std::string> SecureJoin(std::string_view base, std::string_view rel) {
  // No file name holds a NUL: the system call would see the path cut short
  // there, a different file from the one checked here.
  if (base.find('\0') != std::string_view::npos || rel.find('\0') != std::string_view::npos)
    return std::unexpected(std::string(kOutside));
  const std::string cleaned = RootRelative(rel);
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
  auto root = platform::Root::Open(base);
  if (!root) return refused(root.error());
  if (auto r = root->mkdirAll(RootRelative(rel)); !r) return refused(r.error());
  return {};
}

std::expected<void, platform::PathError> SaveUploadedFile(const platform::Root& root, const http::FilePart& part,
                                                          std::string_view rel) {
  constexpr unsigned kMode = 0644;  // the usual permissions of a file the server creates
  // A part that the request parser spilled to disk is already a complete file:
  // when it lies on the destination's file system, one rename puts it in place.
  if (part.spilled()) {
    auto moved = part.moveTo(root, rel, kMode);
    if (moved || moved.error().code != EXDEV || moved.error().outside) return moved;
  }
  const std::string name = platform::BaseName(rel);
  platform::Root::ReplaceOptions options{kMode, "." + name + ".", ".upload"};
  return root.replace(rel, options, [&](int fd) -> std::expected<void, platform::PathError> {
    return part.copyTo(fd, root.full(rel));
  });
}

std::expected<void, std::string> DeletePath(std::string_view base, std::string_view rel) {
  auto path = SecureJoin(base, rel);
  if (!path) return std::unexpected(path.error());
  // The base itself (an empty path with target ".", say) would take the whole
  // sync root with it: never delete it.
  auto absBase = platform::AbsPath(base);
  if (absBase && *path == *absBase) return std::unexpected(std::string(kOutside));
  auto root = platform::Root::Open(base);
  if (!root) return refused(root.error());
  const std::string r = RootRelative(rel);
  // The path itself must lie inside; what a link at its end points to is only
  // looked at to report a dangling link as missing, as a plain stat would.
  auto self = root->lstat(r);
  if (!self) {
    if (self.error().outside) return refused(self.error());
    self.error().op = "stat";
    return refused(self.error());
  }
  if (self->type == platform::EntryType::Symlink) {
    if (auto target = root->stat(r); !target && !target.error().outside) return refused(target.error());
  }
  if (auto removed = root->removeAll(r); !removed) return refused(removed.error());
  return {};
}

namespace {

// True when `name` ends in "." followed by 1 to 10 digits, then `suffix`.
bool endsWithNumberAnd(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return false;
  name.remove_suffix(suffix.size());
  size_t digits = 0;
  while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[name.size() - 1 - digits]))) ++digits;
  return digits >= 1 && digits <= 10 && name.size() > digits + 1 && name[name.size() - 1 - digits] == '.';
}

}  // namespace

bool IsWriterTempName(std::string_view name) {
  return endsWithNumberAnd(name, ".tmp") || name == std::string(kClientsFile) + ".tmp" ||
         name == std::string(kDeletedClientsFile) + ".tmp";
}

bool IsUploadTempName(std::string_view name) { return name.starts_with('.') && endsWithNumberAnd(name, ".upload"); }

size_t RemoveWriterLeftovers(std::string_view dir) {
  auto root = platform::Root::Open(dir);
  auto entries = platform::ReadDirSorted(dir);
  if (!root || !entries) return 0;
  size_t removed = 0;
  for (const auto& e : *entries) {
    if (e.type == platform::EntryType::Regular && IsWriterTempName(e.name) && root->removeAll(e.name)) ++removed;
  }
  return removed;
}

size_t RemoveUploadLeftovers(std::string_view syncRoot) {
  auto root = platform::Root::Open(syncRoot);
  auto projects = ListProjectDescriptors(syncRoot);
  if (!root || !projects) return 0;
  size_t removed = 0;
  for (const auto& d : *projects) {
    const std::string content = d.InternalName + "/content";
    std::vector<std::string> leftovers;
    platform::WalkNoFollow(root->full(content), [&](std::string_view rel, const platform::PathInfo& info) {
      if (info.type == platform::EntryType::Regular && IsUploadTempName(platform::BaseName(rel))) {
        leftovers.push_back(content + "/" + std::string(rel));
      }
    });
    for (const auto& rel : leftovers) {
      if (root->removeAll(rel)) ++removed;
    }
  }
  return removed;
}

std::expected<void, std::string> RenamePath(std::string_view base, std::string_view oldRel, std::string_view newRel) {
  auto from = SecureJoin(base, oldRel);
  if (!from) return std::unexpected(from.error());
  auto to = SecureJoin(base, newRel);
  if (!to) return std::unexpected(to.error());
  // Moving the base, or moving something onto it, would replace the whole sync root.
  auto absBase = platform::AbsPath(base);
  if (absBase && (*from == *absBase || *to == *absBase)) return std::unexpected(std::string(kOutside));
  auto root = platform::Root::Open(base);
  if (!root) return refused(root.error());
  if (auto r = root->rename(RootRelative(oldRel), RootRelative(newRel)); !r) return refused(r.error());
  return {};
}

}  // namespace syncsrv
