#include "project_access.hpp"

#include "clients.hpp"
#include "http/static_file.hpp"
#include "platform/fs.hpp"
#include "platform/host.hpp"
#include "platform/unicode.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace syncsrv {

std::string ProjectError::message() const {
  switch (code) {
    case ProjectErrc::NotFound: return "project not found";
    case ProjectErrc::Ambiguous: return "project name is ambiguous";
    case ProjectErrc::Other: break;
  }
  return text;
}

ProjectDescriptor ParseProjectDescriptor(std::string_view folderName) {
  ProjectDescriptor d;
  d.InternalName = std::string(folderName);
  const size_t n = folderName.size();
  if (n > 0 && folderName.back() == '_') {
    const size_t i = folderName.substr(0, n - 1).rfind('_');
    // Both parts need at least one byte: nothing before the separator ("_w_")
    // or nothing between it and the final "_" ("p__") leaves the name public.
    if (i != std::string_view::npos && i > 0 && i + 2 < n) {
      d.PublicName = std::string(folderName.substr(0, i));
      d.Password = std::string(folderName.substr(i + 1, n - i - 2));
      d.RequiresPassword = true;
      return d;
    }
  }
  d.PublicName = d.InternalName;
  return d;
}

std::string_view FileListProjectName(std::string_view param) {
  if (param.starts_with('/')) param.remove_prefix(1);
  // "Alpha.json" is the index file's own name; a client may ask for it so.
  if (param.size() >= 5 && param.ends_with(".json")) param.remove_suffix(5);
  return param;
}

std::string PublicProjectName(std::string_view name) { return ParseProjectDescriptor(name).PublicName; }

namespace {

// The instance-wide index's file name, which no project's index may take.
constexpr std::string_view kInstanceIndexName = "..json";

// One key for file names that a file system ignoring letter case could take
// for one file: each rune upper-cased, then folded (so "ı", "i" and "I" meet,
// as do "ſ", "s" and "S", and the Kelvin sign and "k").
std::string caseKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const platform::Rune r = platform::DecodeRune(name);
    platform::AppendRune(out, platform::SimpleFold(platform::SimpleUpper(r.cp)));
    name.remove_prefix(r.width);
  }
  return out;
}

// Index file names that are one file in the index folder. Windows folds case
// in file names; elsewhere the folder tells names apart byte for byte, and
// case twins keep index files of their own, as their folders do.
std::string indexNameKey(std::string_view name) {
  if constexpr (platform::kWindows) return caseKey(name);
  return std::string(name);
}

}  // namespace

std::optional<std::string> ProjectIndexFileName(const ProjectDescriptor& d) {
  if (d.IndexNameShared || d.PublicName.empty()) return std::nullopt;
  if (d.PublicName.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
  std::string name = d.PublicName + ".json";
  if (name == kInstanceIndexName) return std::nullopt;
  return name;
}

std::optional<std::string> ProjectJSONPath(const PathsConfig& paths, const ProjectDescriptor& d) {
  auto name = ProjectIndexFileName(d);
  if (!name) return std::nullopt;
  // Where the client registry shares the folder, a project called "clients"
  // would write its list over the registry, and serve the registry as its list.
  if ((platform::EqualFold(*name, kClientsFile) || platform::EqualFold(*name, kDeletedClientsFile)) &&
      platform::CleanPath(paths.LogsDir) == platform::CleanPath(paths.JSONOutputDir)) {
    return std::nullopt;
  }
  return platform::JoinPath({paths.JSONOutputDir, *name});
}

int64_t SystemWallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ProjectListing::ProjectListing(std::string syncRoot, WallClock now)
    : syncRoot_(std::move(syncRoot)), now_(now ? std::move(now) : WallClock(SystemWallNanos)) {}

namespace {
std::atomic<uint64_t> indexWrites{0};

// A stat vouched for by `epoch` at `checkedAt` may stand in for a new one.
bool stillTrusted(uint64_t cachedEpoch, uint64_t epoch, int64_t checkedAt, int64_t now) {
  return epoch != platform::ChangeEpochs::kUnknown && cachedEpoch == epoch && now >= checkedAt &&
         now - checkedAt < kSettledNanos;
}
}  // namespace

void NoteIndexWritten() { indexWrites.fetch_add(1, std::memory_order_acq_rel); }
uint64_t IndexWriteCount() { return indexWrites.load(std::memory_order_acquire); }

uint64_t FolderEpoch::current() const {
  if (!epochs) return platform::ChangeEpochs::kUnknown;
  const uint64_t folder = epochs->current(index);
  if (folder == platform::ChangeEpochs::kUnknown) return folder;
  // Both only grow, so the sum moves whenever either does (and never reaches 0).
  return folder + IndexWriteCount();
}

std::expected<ProjectListing::Shared, ProjectError> ProjectListing::current(bool trustEpoch) {
  const uint64_t epoch = epoch_.current();  // before the stat it is to vouch for
  if (trustEpoch) {
    const int64_t now = now_();
    std::lock_guard lock(mu_);
    if (cached_ && stillTrusted(cached_->epoch, epoch, cached_->checkedAt, now)) return cached_->list;
  }
  auto st = platform::Stat(syncRoot_);
  const int64_t now = now_();
  const bool settled = st && st->type == platform::EntryType::Directory && now - st->mtimeNanos >= kSettledNanos;
  if (settled) {
    std::lock_guard lock(mu_);
    if (cached_ && cached_->settled && cached_->device == st->device && cached_->inode == st->inode &&
        cached_->mtimeNanos == st->mtimeNanos) {
      cached_->epoch = epoch;
      cached_->checkedAt = now;
      return cached_->list;
    }
  }
  auto list = ListProjectDescriptors(syncRoot_);
  if (!list) return std::unexpected(std::move(list.error()));
  auto shared = std::make_shared<const std::vector<ProjectDescriptor>>(std::move(*list));
  // A root changed within the settling time is kept too when a counter
  // watches it: the counter, read before the listing, moves on any later
  // change, so the list stands until it does (a fresh tree would otherwise be
  // listed again on every request for its first seconds).
  if (settled || (st && epoch != platform::ChangeEpochs::kUnknown)) {
    std::lock_guard lock(mu_);
    cached_ = Entry{st->device, st->inode, st->mtimeNanos, shared, epoch, now, settled};
  }
  return shared;
}

std::expected<std::vector<ProjectDescriptor>, ProjectError> ProjectListing::list() {
  // The listing routes answer with the whole list and its tag: they stat the
  // root every time, so that a folder removed a moment ago is never listed.
  auto listed = current(false);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return **listed;
}

std::expected<ProjectDescriptor, ProjectError> ProjectListing::resolve(std::string_view requested) {
  if (platform::TrimSpace(requested).empty()) return std::unexpected(ProjectError{ProjectErrc::NotFound, {}});
  auto listed = current(true);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto found = ResolveProjectIn(**listed, requested);
  if (found || found.error() != ProjectErrc::NotFound) return found;
  // A folder made a moment ago may not have reached the counter yet: a name
  // that is missing is looked up in the root as it is now.
  listed = current(false);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return ResolveProjectIn(**listed, requested);
}

namespace {
std::string signedHex(int64_t v) {
  char buf[32];
  if (v < 0) {
    std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(0 - static_cast<uint64_t>(v)));
  } else {
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  }
  return buf;
}
}  // namespace

std::string FileListETag(int64_t size, int64_t mtimeNanos) {
  return "\"" + signedHex(size) + "-" + signedHex(mtimeNanos) + "\"";
}

IndexValidators::IndexValidators(WallClock now) : now_(now ? std::move(now) : WallClock(SystemWallNanos)) {}

std::expected<std::shared_ptr<const IndexValidator>, platform::PathError> IndexValidators::lookup(
    const std::string& path) {
  const uint64_t epoch = epoch_.current();  // before the stat it is to vouch for
  if (epoch != platform::ChangeEpochs::kUnknown) {
    const int64_t now = now_();
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(path);
        it != entries_.end() && stillTrusted(it->second.epoch, epoch, it->second.checkedAt, now)) {
      return it->second.validator;
    }
  }
  auto st = platform::Stat(path);
  if (!st) {
    std::lock_guard lock(mu_);
    entries_.erase(path);
    return std::unexpected(std::move(st.error()));
  }
  const int64_t now = now_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end() || it->second.validator->info.size != st->size ||
      it->second.validator->info.mtimeNanos != st->mtimeNanos || it->second.validator->info.inode != st->inode ||
      it->second.validator->info.device != st->device || it->second.validator->info.type != st->type) {
    auto v = std::make_shared<IndexValidator>();
    v->info = *st;
    v->etag = FileListETag(st->size, st->mtimeNanos);
    if (auto mt = http::ModTimeFromUnixNanos(st->mtimeNanos)) v->lastModified = http::FormatHTTPDate(*mt);
    if (it == entries_.end()) {
      if (entries_.size() >= kMaxEntries) entries_.clear();
      it = entries_.emplace(path, Entry{}).first;
    }
    it->second.validator = std::move(v);
  }
  it->second.epoch = epoch;
  it->second.checkedAt = now;
  return it->second.validator;
}

namespace {

std::expected<std::vector<ProjectDescriptor>, ProjectError> listFolders(std::string_view syncRoot) {
  auto entries = platform::ReadDirSorted(syncRoot);
  if (!entries) return std::unexpected(ProjectError{ProjectErrc::Other, std::move(entries.error().text())});

  struct Keyed {
    std::string key;  // lower-cased public name
    ProjectDescriptor d;
  };
  std::vector<Keyed> projects;
  // Lower-cased public name -> the folder that claimed it first. Entries come in
  // byte order, so of several folders claiming one public name the first in
  // byte order wins; folders differing only in letter case all stay.
  std::unordered_map<std::string, std::string> claimedBy;
  for (auto& e : *entries) {
    if (e.type != platform::EntryType::Directory) continue;
    ProjectDescriptor d = ParseProjectDescriptor(e.name);
    std::string key = platform::ToLower(d.PublicName);
    auto [it, fresh] = claimedBy.try_emplace(key, d.InternalName);
    if (!fresh) {
      if (!platform::EqualFold(it->second, d.InternalName)) continue;
      it->second = d.InternalName;
    }
    projects.push_back({std::move(key), std::move(d)});
  }
  std::sort(projects.begin(), projects.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.d.InternalName < b.d.InternalName;
  });
  // Index files are named by the public name alone. Two folders kept above
  // may still give one file name ("a_x_" and "a_X_"), or on Windows two names
  // its file system takes for one ("Alpha" and "alpha", or the long s and
  // "s"): neither may have the file, or it would list one project's files
  // under the other's password.
  std::unordered_map<std::string, size_t> byIndexName;  // index name key -> first project with it
  for (size_t i = 0; i < projects.size(); ++i) {
    auto [it, fresh] = byIndexName.try_emplace(indexNameKey(projects[i].d.PublicName), i);
    if (fresh) continue;
    projects[it->second].d.IndexNameShared = true;
    projects[i].d.IndexNameShared = true;
  }
  std::vector<ProjectDescriptor> out;
  out.reserve(projects.size());
  for (auto& p : projects) out.push_back(std::move(p.d));
  return out;
}

}  // namespace

std::expected<std::vector<ProjectDescriptor>, ProjectError> ListProjectDescriptors(std::string_view syncRoot) {
  return listFolders(syncRoot);
}

std::expected<ProjectDescriptor, ProjectError> ResolveProjectDescriptor(std::string_view syncRoot,
                                                                       std::string_view requested) {
  if (platform::TrimSpace(requested).empty()) return std::unexpected(ProjectError{ProjectErrc::NotFound, {}});
  auto list = ListProjectDescriptors(syncRoot);
  if (!list) return std::unexpected(std::move(list.error()));
  return ResolveProjectIn(*list, requested);
}

std::expected<ProjectDescriptor, ProjectError> ResolveProjectIn(const std::vector<ProjectDescriptor>& list,
                                                               std::string_view requested) {
  const std::string_view name = platform::TrimSpace(requested);
  if (name.empty()) return std::unexpected(ProjectError{ProjectErrc::NotFound, {}});
  // A full folder name (password part included) is the most specific request.
  for (const auto& d : list) {
    if (!platform::EqualFold(d.InternalName, name)) continue;
    if (d.IndexNameShared) return std::unexpected(ProjectError{ProjectErrc::Ambiguous, {}});
    return d;
  }
  // Lower-casing (the listing's key) and case folding disagree on a few letters,
  // such as the long s, so two listed folders can both fold to the request.
  const ProjectDescriptor* choice = nullptr;
  for (const auto& d : list) {
    if (!platform::EqualFold(d.PublicName, name)) continue;
    if (choice != nullptr && !platform::EqualFold(d.InternalName, choice->InternalName)) {
      return std::unexpected(ProjectError{ProjectErrc::Ambiguous, {}});
    }
    choice = &d;
  }
  if (choice == nullptr) return std::unexpected(ProjectError{ProjectErrc::NotFound, {}});
  if (choice->IndexNameShared) return std::unexpected(ProjectError{ProjectErrc::Ambiguous, {}});
  return *choice;
}

}  // namespace syncsrv
