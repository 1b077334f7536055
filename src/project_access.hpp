// Project folders of a sync root: what a folder name says (public name and
// password), listing and name resolution, and where a project's index file lives.
// The free functions read the sync root afresh on every call; a ProjectListing
// (one per instance) keeps the last listing while the sync root is unchanged.
#pragma once

#include "config.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace syncsrv {

struct ProjectDescriptor {
  std::string PublicName;    // shown to clients, names the index file
  std::string InternalName;  // the folder name itself
  std::string Password;      // empty when the folder is not protected
  bool RequiresPassword = false;
};

// NotFound and Ambiguous are the two failures callers tell apart; Other carries
// a text, such as the operating system's reason why the sync root is unreadable.
enum class ProjectErrc { NotFound, Ambiguous, Other };

struct ProjectError {
  ProjectErrc code = ProjectErrc::Other;
  std::string text;  // only for Other
  // "project not found", "project name is ambiguous", or the carried text.
  [[nodiscard]] std::string message() const;
  friend bool operator==(const ProjectError& e, ProjectErrc c) { return e.code == c; }
};

// Folder-name grammar: "<public>_<password>_" is protected when both parts are
// non-empty and the password holds no "_"; any other name is public as it is.
[[nodiscard]] ProjectDescriptor ParseProjectDescriptor(std::string_view folderName);

// The project name a /file_list request asks for, from its route parameter
// (the path after "/file_list", with its "/"): one leading "/" and one ".json"
// ending removed, nothing trimmed (resolution trims). A view into `param`.
[[nodiscard]] std::string_view FileListProjectName(std::string_view param);

// The public name ParseProjectDescriptor gives for `name`.
[[nodiscard]] std::string PublicProjectName(std::string_view name);

// <JSONOutputDir>/<PublicProjectName(name)>.json, cleaned.
[[nodiscard]] std::string ProjectJSONPath(const PathsConfig& paths, std::string_view name);

// The project folders of `syncRoot` (directories only, links excluded), one per
// public name without regard to case (the first folder in byte order wins),
// sorted by lower-cased public name, then folder name. Fails only when the
// sync root cannot be read.
[[nodiscard]] std::expected<std::vector<ProjectDescriptor>, ProjectError> ListProjectDescriptors(
    std::string_view syncRoot);

// The project that `requested` (trimmed) names: by folder name first, then by
// public name, both without regard to case; NotFound, Ambiguous when two
// different folders answer to the public name, or the listing's failure.
[[nodiscard]] std::expected<ProjectDescriptor, ProjectError> ResolveProjectDescriptor(std::string_view syncRoot,
                                                                                     std::string_view requested);

// ResolveProjectDescriptor's choice among an already listed set of projects.
[[nodiscard]] std::expected<ProjectDescriptor, ProjectError> ResolveProjectIn(const std::vector<ProjectDescriptor>& list,
                                                                             std::string_view requested);

// The wall clock as nanoseconds since the Unix epoch; injectable for tests.
using WallClock = std::function<int64_t()>;
[[nodiscard]] int64_t SystemWallNanos();

// The listing of one sync root, kept while the root is unchanged: the list
// depends only on the names and types of the root's entries, and any change to
// those moves the directory's modification time. A listing is reused for the
// same directory (device, inode) and the same modification time, provided that
// time is at least kSettledNanos in the past by `now`, so that a second change
// within the same clock tick cannot have gone unseen. Read requests resolve a
// project on every call; this keeps that to one stat of the root. Thread-safe.
class ProjectListing {
 public:
  static constexpr int64_t kSettledNanos = 2'000'000'000;

  explicit ProjectListing(std::string syncRoot, WallClock now = SystemWallNanos);

  // ListProjectDescriptors and ResolveProjectDescriptor for this sync root.
  [[nodiscard]] std::expected<std::vector<ProjectDescriptor>, ProjectError> list();
  [[nodiscard]] std::expected<ProjectDescriptor, ProjectError> resolve(std::string_view requested);
  [[nodiscard]] const std::string& syncRoot() const { return syncRoot_; }

 private:
  using Shared = std::shared_ptr<const std::vector<ProjectDescriptor>>;
  struct Entry {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t mtimeNanos = 0;
    Shared list;  // shared, not copied, by every request that resolves a name
  };
  [[nodiscard]] std::expected<Shared, ProjectError> current();
  const std::string syncRoot_;
  const WallClock now_;
  std::mutex mu_;               // guards cached_; held only to look up or store
  std::optional<Entry> cached_;
};

}  // namespace syncsrv
