// Re-indexing: how a change, made through a write route or seen on disk by
// the watcher, becomes new index files and an entry in the change feed. All of
// it blocks on the disk and runs off the io threads.
#pragma once

#include "config.hpp"
#include "runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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
// change feed; failures are absorbed. The disk work runs on `pool`, and a wait
// for a build that runs already holds no thread.
[[nodiscard]] boost::asio::awaitable<void> AsyncReindexProjectsAndNotify(boost::asio::any_io_executor pool,
                                                                         std::shared_ptr<InstanceRuntime> inst,
                                                                         std::vector<std::string> names);

// The watcher's callbacks for one instance: a project folder changed; all
// projects need a refresh (records nothing in the feed).
[[nodiscard]] std::expected<void, std::string> projectChangedCallback(const InstanceRuntime& inst, const std::string& name);
[[nodiscard]] std::expected<void, std::string> refreshAllCallback(const InstanceRuntime& inst);

// The start-up refresh of one instance's index files, after the upload
// leftovers a crash left below the content folders are gone; a failure is
// reported as a single line on standard error.
void initialRefreshTask(std::string id, PathsConfig paths);

}  // namespace syncsrv
