#include "reindex.hpp"

#include "project.hpp"
#include "project_access.hpp"
#include "storage.hpp"
#include "platform/fs.hpp"
#include "platform/unicode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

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

namespace {

// The names once each (without regard to case), trimmed, in order.
std::vector<std::string> distinctNames(const std::vector<std::string>& names) {
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string trimmed(platform::TrimSpace(n));
    if (trimmed.empty()) continue;
    if (!seen.insert(platform::ToLower(trimmed)).second) continue;
    unique.push_back(std::move(trimmed));
  }
  std::sort(unique.begin(), unique.end());
  return unique;
}

// `f()` on `pool`, awaited.
template <class F>
auto onPool(boost::asio::any_io_executor pool, F f) -> boost::asio::awaitable<decltype(f())> {
  using R = decltype(f());
  auto task = [fn = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return fn(); };
  co_return co_await boost::asio::co_spawn(pool, std::move(task), boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<void> AsyncReindexProjectsAndNotify(boost::asio::any_io_executor pool,
                                                           std::shared_ptr<InstanceRuntime> inst,
                                                           std::vector<std::string> names) {
  if (!inst || names.empty()) co_return;
  const std::vector<std::string> unique = distinctNames(names);
  std::vector<std::string> changed;
  for (const auto& name : unique) {
    const PathsConfig& paths = inst->Paths;
    // A gone folder's index is dropped on the pool; a build is awaited, so
    // that waiting for one running already holds no thread. Locals, not
    // temporaries, in the co_await expressions (g++ 12).
    auto presentOrDropped = [&paths, &name] {
      if (isDirectory(platform::JoinPath({paths.SyncRoot, name}))) return true;
      dropIndexOf(paths, name);
      return false;
    };
    const bool present = co_await onPool(pool, std::move(presentOrDropped));
    if (present) {
      PathsConfig buildPaths = paths;
      std::string buildName = name;
      const std::expected<void, ProjectError> built =
          co_await AsyncGenerateProjectJSONFor(pool, std::move(buildPaths), std::move(buildName));
      if (!built) continue;
    }
    changed.push_back(PublicProjectName(name));
  }
  if (changed.empty()) co_return;
  PathsConfig allPaths = inst->Paths;
  const std::expected<void, ProjectError> all = co_await AsyncGenerateAllJSONFor(pool, std::move(allPaths));
  if (!all) {
    const std::string line = "instance index build failed for instance=" + inst->ID + ": " + all.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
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
