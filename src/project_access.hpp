// Project folders of a sync root: what a folder name says (public name and
// password), listing and name resolution, and where a project's index file lives.
// The free functions read the sync root afresh on every call; a ProjectListing
// (one per instance) keeps the last listing while the sync root is unchanged.
#pragma once

#include "config.hpp"
#include "platform/change_epoch.hpp"
#include "platform/fs.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace syncsrv {

struct ProjectDescriptor {
  std::string PublicName;    // shown to clients, names the index file
  std::string InternalName;  // the folder name itself
  std::string Password;      // empty when the folder is not protected
  bool RequiresPassword = false;
  // Set by the listing: another listed folder's index file would have the
  // same name, but for letter case. Such names resolve as ambiguous and have
  // no index file, so that one file never holds two projects' lists.
  bool IndexNameShared = false;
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

// The public name ParseProjectDescriptor gives for the folder name `name`.
// Never for a public name: a public name can itself have the protected form.
[[nodiscard]] std::string PublicProjectName(std::string_view name);

// The name of project `d`'s index file: its public name taken as it is (never
// parsed again) followed by ".json". Nothing when the project has none: a
// public name of "." would name the instance-wide "..json", one with a path
// separator is no file name, and a name shared (IndexNameShared) is a conflict.
[[nodiscard]] std::optional<std::string> ProjectIndexFileName(const ProjectDescriptor& d);

// <JSONOutputDir>/<ProjectIndexFileName(d)>, or nothing when d has no index
// file, or when its file would be the client registry's (a logs folder that
// is the index folder).
[[nodiscard]] std::optional<std::string> ProjectJSONPath(const PathsConfig& paths, const ProjectDescriptor& d);

// The project folders of `syncRoot` (directories only, links excluded), one per
// public name without regard to case (the first folder in byte order wins),
// sorted by lower-cased public name, then folder name, with IndexNameShared
// set on folders whose index file names are equal but for case. Fails only
// when the sync root cannot be read.
[[nodiscard]] std::expected<std::vector<ProjectDescriptor>, ProjectError> ListProjectDescriptors(
    std::string_view syncRoot);

// The project that `requested` (trimmed) names: by folder name first, then by
// public name, both without regard to case; NotFound, Ambiguous when two
// different folders answer to the public name or the one chosen shares its
// index file name, or the listing's failure.
[[nodiscard]] std::expected<ProjectDescriptor, ProjectError> ResolveProjectDescriptor(std::string_view syncRoot,
                                                                                     std::string_view requested);

// ResolveProjectDescriptor's choice among an already listed set of projects.
[[nodiscard]] std::expected<ProjectDescriptor, ProjectError> ResolveProjectIn(const std::vector<ProjectDescriptor>& list,
                                                                             std::string_view requested);

// The wall clock as nanoseconds since the Unix epoch; injectable for tests.
using WallClock = std::function<int64_t()>;
[[nodiscard]] int64_t SystemWallNanos();

// Index files this process wrote or removed since it started. Every index write
// counts itself once its rename is done, so that a validator taken before it
// is never trusted after it.
void NoteIndexWritten();
[[nodiscard]] uint64_t IndexWriteCount();

// A watched folder's change counter (platform::ChangeEpochs) combined with
// IndexWriteCount(): a stat taken while this value stood still is still true
// while it stands. 0 when the folder is not watched: stat every time.
struct FolderEpoch {
  std::shared_ptr<const platform::ChangeEpochs> epochs;
  size_t index = 0;
  [[nodiscard]] uint64_t current() const;
};

// A trusted stat is checked again at the latest after this long, whatever the
// counters say: what a notifier cannot see (a parent folder moved, a network
// file system) is then seen as late as a change the listing settles on.
inline constexpr int64_t kSettledNanos = 2'000'000'000;

// The listing of one sync root, kept while the root is unchanged: the list
// depends only on the names and types of the root's entries, and any change to
// those moves the directory's modification time. A listing is reused for the
// same directory (device, inode) and the same modification time, provided that
// time is at least kSettledNanos in the past by `now`, so that a second change
// within the same clock tick cannot have gone unseen. For resolve, while the
// root's folder epoch stands still (and for at most kSettledNanos), even the
// stat of the root is skipped; a name not found is looked up again after a
// fresh stat. list always stats. Thread-safe.
class ProjectListing {
 public:
  static constexpr int64_t kSettledNanos = syncsrv::kSettledNanos;

  explicit ProjectListing(std::string syncRoot, WallClock now = SystemWallNanos);

  // The root's change counter; set before the listing is shared between threads.
  void watchWith(FolderEpoch epoch) { epoch_ = std::move(epoch); }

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
    uint64_t epoch = 0;      // the folder epoch read before the stat that vouched for it
    int64_t checkedAt = 0;   // `now` of that stat
    // The root's mtime was older than the settling time: only then may an
    // equal stat vouch for the list; a younger one is trusted by the counter alone.
    bool settled = false;
  };
  [[nodiscard]] std::expected<Shared, ProjectError> current(bool trustEpoch);
  const std::string syncRoot_;
  const WallClock now_;
  FolderEpoch epoch_;
  std::mutex mu_;               // guards cached_; held only to look up or store
  std::optional<Entry> cached_;
};

// What a /file_list answer says of a project's index file: its stat and the
// entity tag and Last-Modified made of it.
struct IndexValidator {
  platform::PathInfo info;
  std::string etag;
  std::string lastModified;  // empty when the time cannot be written as an HTTP date
};

// The strong tag of an index file: "<size>-<mtime ns>" in hexadecimal, quoted.
[[nodiscard]] std::string FileListETag(int64_t size, int64_t mtimeNanos);

// Index file validators by path, kept while the index folder's epoch stands
// still (and for at most kSettledNanos): this process counts each of its own
// index writes before it announces them, and the folder's notifier covers any
// other writer. Without an epoch every lookup stats. Thread-safe.
class IndexValidators {
 public:
  explicit IndexValidators(WallClock now = SystemWallNanos);
  // The index folder's change counter; set before sharing between threads.
  void watchWith(FolderEpoch epoch) { epoch_ = std::move(epoch); }
  // The validator of the index file at `path` (followed if a link), or its stat's error.
  [[nodiscard]] std::expected<std::shared_ptr<const IndexValidator>, platform::PathError> lookup(
      const std::string& path);

 private:
  struct Entry {
    std::shared_ptr<const IndexValidator> validator;
    uint64_t epoch = 0;
    int64_t checkedAt = 0;
  };
  static constexpr size_t kMaxEntries = 4096;  // index files are one per project folder
  const WallClock now_;
  FolderEpoch epoch_;
  std::mutex mu_;  // guards entries_; held only to look up or store
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace syncsrv
