#include "project_access.hpp"

#include "platform/fs.hpp"
#include "platform/unicode.hpp"

#include <algorithm>
#include <chrono>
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

std::string ProjectJSONPath(const PathsConfig& paths, std::string_view name) {
  return platform::JoinPath({paths.JSONOutputDir, PublicProjectName(name) + ".json"});
}

int64_t SystemWallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ProjectListing::ProjectListing(std::string syncRoot, WallClock now)
    : syncRoot_(std::move(syncRoot)), now_(now ? std::move(now) : WallClock(SystemWallNanos)) {}

std::expected<ProjectListing::Shared, ProjectError> ProjectListing::current() {
  auto st = platform::Stat(syncRoot_);
  const bool settled = st && st->type == platform::EntryType::Directory && now_() - st->mtimeNanos >= kSettledNanos;
  if (settled) {
    std::lock_guard lock(mu_);
    if (cached_ && cached_->device == st->device && cached_->inode == st->inode &&
        cached_->mtimeNanos == st->mtimeNanos)
      return cached_->list;
  }
  auto list = ListProjectDescriptors(syncRoot_);
  if (!list) return std::unexpected(std::move(list.error()));
  auto shared = std::make_shared<const std::vector<ProjectDescriptor>>(std::move(*list));
  if (settled) {
    std::lock_guard lock(mu_);
    cached_ = Entry{st->device, st->inode, st->mtimeNanos, shared};
  }
  return shared;
}

std::expected<std::vector<ProjectDescriptor>, ProjectError> ProjectListing::list() {
  auto listed = current();
  if (!listed) return std::unexpected(std::move(listed.error()));
  return **listed;
}

std::expected<ProjectDescriptor, ProjectError> ProjectListing::resolve(std::string_view requested) {
  if (platform::TrimSpace(requested).empty()) return std::unexpected(ProjectError{ProjectErrc::NotFound, {}});
  auto listed = current();
  if (!listed) return std::unexpected(std::move(listed.error()));
  return ResolveProjectIn(**listed, requested);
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
    if (platform::EqualFold(d.InternalName, name)) return d;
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
  return *choice;
}

}  // namespace syncsrv
