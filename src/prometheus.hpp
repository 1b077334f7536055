// The process as monitoring systems scrape it: GET /metrics in the Prometheus
// text format (0.0.4). Request counters by route and status class are kept by
// an observer that the server tells about every answer, in per-thread shards
// without a lock; everything else (instances, index builds, watchers, the
// client registry, the process) is read when a scrape asks.
#pragma once

#include "http/context.hpp"
#include "platform/stats.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace syncsrv {

class Runtime;
class Watcher;

class ServerMetrics final : public http::AnswerObserver {
 public:
  // Routes beyond this many share the "other" series.
  static constexpr size_t kMaxRoutes = 32;

  // `next`, when given, is told about every answer after the counters (an access log).
  explicit ServerMetrics(std::shared_ptr<http::AnswerObserver> next = nullptr);

  // Set-up, done before the server starts and not changed afterwards.
  void setRoutes(std::vector<std::string> patterns);  // by the router's route index
  void setRuntime(std::shared_ptr<Runtime> rt);
  void setOpenConnections(std::function<size_t()> open);
  void addWatcher(std::string instanceID, const Watcher* watcher);
  void setBuildInfo(std::string version, std::string revision);

  std::unique_ptr<Note> begin(const http::Request& req) override;
  void answered(const http::AnswerRecord& record, Note* note) noexcept override;

  // The exposition text of this moment.
  [[nodiscard]] std::string Render() const;

 private:
  void renderRequests(std::string& out) const;
  void renderInstances(std::string& out) const;
  static void renderProcess(std::string& out);

  std::shared_ptr<http::AnswerObserver> next_;
  std::vector<std::string> routes_;
  std::shared_ptr<Runtime> runtime_;
  std::function<size_t()> openConnections_;
  std::vector<std::pair<std::string, const Watcher*>> watchers_;
  std::string version_, revision_;
  platform::ShardedCounters cells_;  // per route slot: status classes, duration buckets, duration sum, bytes
};

}  // namespace syncsrv
