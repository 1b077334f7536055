// Re-indexing: how a change, made through a write route or seen on disk by
// the watcher, becomes new index files and an entry in the change feed. All of
// it blocks on the disk and runs off the io threads.
#pragma once

#include "config.hpp"
#include "runtime.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace syncsrv {

// Brings the index of one project folder up to date: rebuilt, or dropped when
// the folder is gone. Blocking.
[[nodiscard]] std::expected<void, std::string> reindexProject(const PathsConfig& paths, const std::string& name);

// Rebuilds the index of each named project folder (or drops it when the folder
// is gone), then the instance-wide index, then records each public name in the
// change feed. Blocking; failures are absorbed.
void reindexProjectsAndNotify(const std::shared_ptr<InstanceRuntime>& inst, std::vector<std::string> names);

// The watcher's callbacks for one instance: a project folder changed; all
// projects need a refresh (records nothing in the feed).
[[nodiscard]] std::expected<void, std::string> projectChangedCallback(const InstanceRuntime& inst, const std::string& name);
[[nodiscard]] std::expected<void, std::string> refreshAllCallback(const InstanceRuntime& inst);

// The start-up refresh of one instance's index files, after the upload
// leftovers a crash left below the content folders are gone; a failure is
// reported as a single line on standard error.
void initialRefreshTask(std::string id, PathsConfig paths);

}  // namespace syncsrv
