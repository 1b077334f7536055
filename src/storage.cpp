#include "storage.hpp"

#include "clients.hpp"
#include "http/forms.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"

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
    auto moved = part.moveTo(root, rel, UploadTempOptions(kMode));
    if (moved || moved.error().code != EXDEV || moved.error().outside) return moved;
  }
  return root.replace(rel, UploadTempOptions(kMode), [&](platform::FileHandle fd) -> std::expected<void, platform::PathError> {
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

constexpr std::string_view kUploadPrefix = ".syncsrv.";
constexpr std::string_view kUploadSuffix = ".upload";
// The runs whose uploads may have left names behind, one tag a line, in the
// instance's index directory (no ".json": the stale-index clean-up leaves it).
constexpr std::string_view kUploadRunsFile = "upload-runs";

bool isTag(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The tags recorded in `indexDir`, none without a record. A record that is
// there but cannot be read is an error: writing over it would forget the runs
// it holds.
std::expected<std::vector<std::string>, platform::PathError> readUploadRuns(std::string_view indexDir) {
  std::vector<std::string> tags;
  auto text = platform::ReadWholeFile(platform::JoinPath({indexDir, kUploadRunsFile}));
  if (!text && text.error().code == ENOENT) return tags;
  if (!text) return std::unexpected(text.error());
  std::string_view rest = text->view();
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    if (isTag(line) && std::find(tags.begin(), tags.end(), line) == tags.end()) tags.emplace_back(line);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
  }
  return tags;
}

bool writeUploadRuns(std::string_view indexDir, const std::vector<std::string>& tags) {
  auto root = platform::Root::Open(indexDir);
  if (!root) return false;
  std::string text;
  for (const auto& t : tags) text.append(t).push_back('\n');
  platform::Root::ReplaceOptions options{0600, std::string(kUploadRunsFile) + ".", ".tmp"};
  return root->replace(kUploadRunsFile, options, [&](platform::FileHandle fd) { return platform::WriteAll(fd, text, kUploadRunsFile); })
      .has_value();
}

}  // namespace

bool IsWriterTempName(std::string_view name) {
  return endsWithNumberAnd(name, ".tmp") || name == std::string(kClientsFile) + ".tmp" ||
         name == std::string(kDeletedClientsFile) + ".tmp";
}

const std::string& UploadRunTag() {
  static const std::string tag = [] {
    unsigned char bytes[16];
    platform::RandomBytes(bytes);
    return platform::HexEncode(std::span<const unsigned char>(bytes, sizeof bytes));
  }();
  return tag;
}

platform::Root::ReplaceOptions UploadTempOptions(unsigned mode) {
  // The user's file name is not part of it: a name near the length limit must
  // still be uploadable.
  return platform::Root::ReplaceOptions{mode, std::string(kUploadPrefix) + UploadRunTag() + ".",
                                        std::string(kUploadSuffix)};
}

bool IsUploadTempName(std::string_view name, std::span<const std::string> tags) {
  if (!name.starts_with(kUploadPrefix) || !endsWithNumberAnd(name, kUploadSuffix)) return false;
  name.remove_prefix(kUploadPrefix.size());
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view tag = name.substr(0, dot);
  // Exactly one number after the tag.
  const std::string_view rest = name.substr(dot + 1, name.size() - dot - 1 - kUploadSuffix.size());
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return isTag(tag) && std::find(tags.begin(), tags.end(), tag) != tags.end();
}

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

std::expected<void, std::string> RecordUploadRun(std::string_view indexDir) {
  auto tags = readUploadRuns(indexDir);
  if (!tags) return std::unexpected(tags.error().text());
  if (std::find(tags->begin(), tags->end(), UploadRunTag()) != tags->end()) return {};
  tags->push_back(UploadRunTag());
  if (!writeUploadRuns(indexDir, *tags)) {
    return std::unexpected("write " + platform::JoinPath({indexDir, kUploadRunsFile}) + " failed");
  }
  return {};
}

std::expected<void, std::string> UploadRunRecord::ensure() {
  if (recorded_.load()) return {};
  std::lock_guard lock(mu_);
  if (recorded_.load()) return {};
  auto r = RecordUploadRun(indexDir_);
  if (r) recorded_ = true;
  return r;
}

size_t RemoveUploadLeftovers(std::string_view syncRoot, std::string_view indexDir) {
  auto recorded = readUploadRuns(indexDir);
  if (!recorded) return 0;
  std::vector<std::string> earlier = std::move(*recorded);
  std::erase(earlier, UploadRunTag());
  // Recorded before anything of this run could be left behind, or its
  // leftovers would never be known as the server's.
  std::vector<std::string> all = earlier;
  all.push_back(UploadRunTag());
  if (!writeUploadRuns(indexDir, all)) return 0;
  if (earlier.empty()) return 0;

  // Uploads go to any folder below the sync root, not only to content folders.
  auto root = platform::Root::Open(syncRoot);
  if (!root) return 0;
  std::vector<std::string> leftovers;
  platform::WalkNoFollow(syncRoot, [&](std::string_view rel, const platform::PathInfo& info) {
    if (info.type == platform::EntryType::Regular && IsUploadTempName(platform::BaseName(rel), earlier)) {
      leftovers.emplace_back(rel);
    }
  });
  size_t removed = 0;
  bool allGone = true;
  for (const auto& rel : leftovers) {
    if (root->removeAll(rel)) {
      ++removed;
    } else {
      allGone = false;
    }
  }
  // An earlier run is forgotten only when nothing of it is left.
  if (allGone) (void)writeUploadRuns(indexDir, {UploadRunTag()});
  return removed;
}

void ForgetUploadRun(std::string_view indexDir) {
  auto tags = readUploadRuns(indexDir);
  if (tags && std::erase(*tags, UploadRunTag()) > 0) (void)writeUploadRuns(indexDir, *tags);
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
