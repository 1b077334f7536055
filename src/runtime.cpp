/*
 * Builds the set of running instances from the configuration and picks one of them for each
 * request by its host. NewRuntime fills the lookup tables and returns either a complete Runtime or
 * an error; the lookups here only read them. The middleware stores the chosen instance in the
 * request context, from which instanceFromContext and requireInstance take it back, so it must run
 * before handlers that use them.
 */
#include "runtime.hpp"

#include "json/writer.hpp"

#include <algorithm>
#include <atomic>

namespace syncsrv {

std::expected<std::shared_ptr<Runtime>, std::string> NewRuntime(const Config& cfg) {
  auto built = cfg.BuildInstanceConfigs();
  if (!built) return std::unexpected(built.error());
  if (built->instances.empty()) return std::unexpected(std::string("no instances configured"));

  // 0 or less means the default.
  ClientStoreOptions clientLimits;
  if (cfg.Limits.MaxClients > 0) clientLimits.MaxClients = static_cast<size_t>(cfg.Limits.MaxClients);
  if (cfg.Limits.MaxClientRecordBytes > 0) {
    clientLimits.MaxRecordBytes = static_cast<size_t>(cfg.Limits.MaxClientRecordBytes);
  }
  auto rt = std::make_shared<Runtime>();
  for (const auto& [id, ic] : built->instances) {
    auto store = NewClientStore(ic.Paths.LogsDir, nullptr, clientLimits);
    if (!store) return std::unexpected("instance " + id + ": init clients store failed: " + store.error());
    auto inst = std::make_shared<InstanceRuntime>();
    inst->ID = id;
    inst->Hosts = ic.Hosts;
    inst->Paths = ic.Paths;
    inst->ChangeFeed = newChangeFeed();
    inst->Clients = *store;
    // One thread: one committer at a time runs for a store anyway.
    inst->Registry = std::make_shared<http::asio::thread_pool>(1);
    inst->Projects = std::make_shared<ProjectListing>(inst->Paths.SyncRoot);
    inst->IndexFiles = std::make_shared<IndexValidators>();
    inst->Uploads = std::make_shared<UploadRunRecord>(inst->Paths.JSONOutputDir);
    rt->instances_.emplace(id, inst);
    rt->sortedIDs_.push_back(id);
  }
  std::sort(rt->sortedIDs_.begin(), rt->sortedIDs_.end());
  // Hosts are claimed in id order, so a conflict names the same pair each time: if "a" and "b"
  // both list one host, "a" holds it and "b" is refused.
  for (const auto& id : rt->sortedIDs_) {
    for (const auto& h : rt->instances_[id]->Hosts) {
      std::string host = canonicalHost(h);
      if (host.empty()) continue;
      // emplace keeps the first owner. A host repeated within one instance, or spelled differently
      // but canonically equal, is harmless; only a second instance makes it an error.
      auto [it, inserted] = rt->hostToID_.emplace(host, id);
      if (!inserted && it->second != id)
        return std::unexpected("host " + host + " mapped to multiple instances (" + it->second + ", " + id + ")");
    }
  }
  rt->defaultID_ = built->defaultID;
  return rt;
}

void InstanceRuntime::watchFolders() {
  // The order of this list fixes the numbers passed below: 0 is the sync root, 1 the index folder.
  Folders = std::make_shared<const platform::ChangeEpochs>(std::vector<std::string>{Paths.SyncRoot, Paths.JSONOutputDir});
  Projects->watchWith(FolderEpoch{Folders, 0});
  IndexFiles->watchWith(FolderEpoch{Folders, 1});
}

std::shared_ptr<InstanceRuntime> Runtime::ResolveByHost(std::string_view host) const {
  auto it = hostToID_.find(canonicalHost(host));
  // The id is always found, since NewRuntime maps hosts only to ids it has put into instances_.
  if (it != hostToID_.end()) return instances_.at(it->second);
  return Default();
}

std::shared_ptr<InstanceRuntime> Runtime::Default() const {
  if (defaultID_.empty()) return nullptr;
  auto it = instances_.find(defaultID_);
  return it == instances_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<InstanceRuntime>> Runtime::Instances() const {
  std::vector<std::shared_ptr<InstanceRuntime>> out;
  for (const auto& id : sortedIDs_) out.push_back(instances_.at(id));
  return out;
}

http::Handler InstanceRoutingMiddleware(std::shared_ptr<Runtime> rt) {
  // The coroutine reads rt from the closure, so the handler object must outlive every request
  // suspended in it.
  return [rt](http::Context& ctx) -> http::asio::awaitable<void> {
    auto inst = rt ? rt->ResolveByHost(ctx.req.host) : nullptr;
    if (!inst) {
      co_await ctx.abortWithError(404, "no instance matched host and no routing.default_instance configured");
      co_return;
    }
    ctx.set(std::string(kInstanceKey), inst);
    co_await ctx.next();
  };
}

std::shared_ptr<InstanceRuntime> instanceFromContext(const http::Context& ctx) {
  if (const std::any* v = ctx.get(kInstanceKey)) {
    // any_cast matches the exact type, so the middleware must store this same shared_ptr type;
    // anything else yields null.
    if (auto p = std::any_cast<std::shared_ptr<InstanceRuntime>>(v)) return *p;
  }
  return nullptr;
}

http::asio::awaitable<std::shared_ptr<InstanceRuntime>> requireInstance(http::Context& ctx) {
  auto inst = instanceFromContext(ctx);
  // The error response is already made when null is returned; the caller should just stop.
  if (!inst) co_await ctx.abortWithError(500, "instance not available");
  co_return inst;
}

}  // namespace syncsrv
