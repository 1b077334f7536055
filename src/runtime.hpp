// Running instances and the routing of each request to one of them by Host.
#pragma once

#include "changefeed.hpp"
#include "clients.hpp"
#include "config.hpp"
#include "project_access.hpp"
#include "storage.hpp"
#include "http/context.hpp"

#include <boost/asio/thread_pool.hpp>

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace syncsrv {

struct InstanceRuntime {
  std::string ID;
  std::vector<std::string> Hosts;
  PathsConfig Paths;
  std::shared_ptr<changeFeed> ChangeFeed;
  std::shared_ptr<ClientStore> Clients;
  std::shared_ptr<ProjectListing> Projects;  // the sync root's listing, kept while unchanged
  std::shared_ptr<IndexValidators> IndexFiles;  // the index files' tags, kept while unchanged
  // Change counters of the sync root (0) and the index folder (1), once both exist.
  std::shared_ptr<const platform::ChangeEpochs> Folders;
  // This run's upload tag on record in the index folder; uploads wait for it.
  std::shared_ptr<UploadRunRecord> Uploads;
  // The registry's commits (pings, deletions, noted headers) run on a thread
  // of their own: they never wait for a free thread of the worker pool, which
  // index builds and other long disk work may fill.
  std::shared_ptr<http::asio::thread_pool> Registry;

  [[nodiscard]] http::asio::any_io_executor registryExecutor() const { return Registry->get_executor(); }

  // Starts watching the sync root and the index folder, so that answers about
  // them can skip the stat while nothing there changes. Call once, before serving.
  void watchFolders();
};

class Runtime {
 public:
  // The instance serving `host`, else the default instance, else null.
  [[nodiscard]] std::shared_ptr<InstanceRuntime> ResolveByHost(std::string_view host) const;
  // All instances in ascending id order.
  [[nodiscard]] std::vector<std::shared_ptr<InstanceRuntime>> Instances() const;
  [[nodiscard]] std::shared_ptr<InstanceRuntime> Default() const;

 private:
  friend std::expected<std::shared_ptr<Runtime>, std::string> NewRuntime(const Config& cfg);
  std::map<std::string, std::shared_ptr<InstanceRuntime>> instances_;
  std::map<std::string, std::string> hostToID_;
  std::string defaultID_;
  std::vector<std::string> sortedIDs_;
};

// Validates the instances, creates each one's client store and change feed, maps hosts.
[[nodiscard]] std::expected<std::shared_ptr<Runtime>, std::string> NewRuntime(const Config& cfg);

// First middleware of every request: stores the instance under "sync_instance" or answers 404.
http::Handler InstanceRoutingMiddleware(std::shared_ptr<Runtime> rt);

// The request's instance; when there is none, answers 500 and returns null.
http::asio::awaitable<std::shared_ptr<InstanceRuntime>> requireInstance(http::Context& ctx);

// The instance InstanceRoutingMiddleware chose for the request; null without one.
[[nodiscard]] std::shared_ptr<InstanceRuntime> instanceFromContext(const http::Context& ctx);

inline constexpr std::string_view kInstanceKey = "sync_instance";

}  // namespace syncsrv
