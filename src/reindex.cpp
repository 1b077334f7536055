#include "reindex.hpp"

#include "project.hpp"
#include "project_access.hpp"
#include "storage.hpp"
#include "platform/fs.hpp"
#include "platform/unicode.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

namespace syncsrv {

namespace {

bool isDirectory(const std::string& path) {
  auto st = platform::Stat(path);
  return st && st->type == platform::EntryType::Directory;
}

// Removes the index file of a project folder that no longer exists (never the
// instance-wide file, which such a name could map to).
void dropIndexOf(const PathsConfig& paths, const std::string& name) {
  const auto indexPath = ProjectJSONPath(paths, ParseProjectDescriptor(name));
  if (indexPath && platform::Lstat(*indexPath)) (void)platform::Remove(*indexPath);
}

}  // namespace

namespace {

// Rebuilds the instance-wide index after project indexes changed. A failure
// is logged, and the caller still announces the projects: their own indexes
// did change, and clients must hear of it.
std::expected<void, std::string> rebuildInstanceIndex(const InstanceRuntime& inst) {
  auto r = GenerateAllJSONFor(inst.Paths);
  if (r) return {};
  const std::string line = "instance index build failed for instance=" + inst.ID + ": " + r.error().message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return std::unexpected(r.error().message());
}

}  // namespace

std::expected<void, std::string> reindexProject(const PathsConfig& paths, const std::string& name) {
  if (!isDirectory(platform::JoinPath({paths.SyncRoot, name}))) {
    dropIndexOf(paths, name);
    return {};
  }
  if (auto r = GenerateProjectJSONFor(paths, name); !r) return std::unexpected(r.error().message());
  return {};
}

void reindexProjectsAndNotify(const std::shared_ptr<InstanceRuntime>& inst, std::vector<std::string> names) {
  if (!inst || names.empty()) return;
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string trimmed(platform::TrimSpace(n));
    if (trimmed.empty()) continue;
    if (!seen.insert(platform::ToLower(trimmed)).second) continue;
    unique.push_back(std::move(trimmed));
  }
  std::sort(unique.begin(), unique.end());
  std::vector<std::string> changed;
  for (const auto& name : unique) {
    if (reindexProject(inst->Paths, name)) changed.push_back(PublicProjectName(name));
  }
  if (changed.empty()) return;
  (void)rebuildInstanceIndex(*inst);
  for (const auto& p : changed) inst->ChangeFeed->noteProjectChanged(p);
}

std::expected<void, std::string> projectChangedCallback(const InstanceRuntime& inst, const std::string& name) {
  if (auto r = reindexProject(inst.Paths, name); !r) return r;
  auto all = rebuildInstanceIndex(inst);
  inst.ChangeFeed->noteProjectChanged(PublicProjectName(name));
  return all;
}

std::expected<void, std::string> refreshAllCallback(const InstanceRuntime& inst) {
  if (auto r = RefreshAllJSONFor(inst.Paths); !r) return std::unexpected(r.error().message());
  return {};
}

void initialRefreshTask(std::string id, PathsConfig paths) {
  // Half-written uploads a crash left below the content folders go before the
  // first walk can list them.
  (void)RemoveUploadLeftovers(paths.SyncRoot, paths.JSONOutputDir);
  if (auto r = RefreshAllJSONFor(paths); !r) {
    const std::string line = "initial JSON refresh failed for instance=" + id + ": " + r.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace syncsrv
