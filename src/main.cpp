// syncsrv: start-up, serving and graceful stop.
#include "access_log.hpp"
#include "config.hpp"
#include "delta.hpp"
#include "api/routes.hpp"
#include "prometheus.hpp"
#include "host_metrics.hpp"
#include "http/server.hpp"
#include "platform/flags.hpp"
#include "platform/fs.hpp"
#include "platform/limits.hpp"
#include "platform/service.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "project.hpp"
#include "reindex.hpp"
#include "runtime.hpp"
#include "storage.hpp"
#include "version.hpp"  // generated at build time
#include "watcher.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

using namespace syncsrv;

namespace {

// Ends the process without running static destructors: background work that is
// still going (an initial refresh, say) is abandoned, not awaited.
[[noreturn]] void exitNow(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

std::chrono::milliseconds seconds(int64_t s) {
  return std::chrono::milliseconds(s > 0 ? std::min<int64_t>(s, INT64_MAX / 1000) * 1000 : 0);
}

size_t positive(int64_t v) { return v > 0 ? static_cast<size_t>(v) : 0; }

http::ServerOptions serverOptions(const LimitsConfig& l) {
  http::ServerOptions o;
  o.limits.maxHeaderBytes = positive(l.MaxHeaderBytes);  // 0: the server's default
  o.limits.maxConnections = positive(l.MaxConnections);  // 0: derived from the descriptor limit
  o.limits.headerTimeout = seconds(l.HeaderTimeoutSeconds);
  o.limits.bodyIdleTimeout = seconds(l.BodyIdleTimeoutSeconds);
  o.limits.sendIdleTimeout = seconds(l.SendIdleTimeoutSeconds);
  o.limits.keepAliveTimeout = seconds(l.KeepaliveTimeoutSeconds);
  if (l.MaxJSONBodyBytes > 0) o.limits.body.json = static_cast<uint64_t>(l.MaxJSONBodyBytes);
  if (l.MaxFormBodyBytes > 0) o.limits.body.form = static_cast<uint64_t>(l.MaxFormBodyBytes);
  return o;
}

// When the service manager watches the process, a keep-alive every half
// interval, sent only while every io thread still answers: a server whose io
// threads are stuck is restarted instead of being reported alive. The thread
// ends with the process.
std::optional<std::jthread> startWatchdog(http::Server& server) {
  const auto interval = platform::WatchdogInterval();
  if (!interval) return std::nullopt;
  const auto period = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*interval / 2), std::chrono::milliseconds(1));
  return std::jthread([&server, period](std::stop_token stop) {
    std::mutex mu;  // only for the wait; the stop token or the time ends it
    std::condition_variable_any wake;
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      // Half the period for the probe, so that a slow answer still leaves the
      // keep-alive in time.
      if (server.responsive(period / 2)) platform::NotifyWatchdog();
      next += period;
      std::unique_lock lock(mu);
      wake.wait_until(lock, stop, next, [] { return false; });
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the allocator's arenas are settled for all of them
  // (one per core, as many as there are io threads).
  (void)platform::TuneAllocator(std::thread::hardware_concurrency());
  // Before any thread exists, so that only the main thread receives the interrupt.
  platform::BlockStopSignals();
  // Exists before anything else so that the first metrics request has a reference sample.
  auto metrics = newHealthMetricsCollector();

  const std::vector<platform::FlagSpec> flagDefs = {
      {"config", false, "Pfad zum Verzeichnis mit config.yml (Standard: Projekt-Root)", "."},
      {"no-watcher", true, "Watcher deaktivieren", ""},
      {"version", true, "Version ausgeben und beenden", ""},
  };
  platform::UseUtf8Console();
  // Each line on standard error is seen at once, also when it goes to a file:
  // Windows' C library would otherwise hold it back until the buffer fills.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  const std::string program = args.empty() ? "syncsrv" : args.front();
  auto flags = platform::ParseFlags(flagDefs, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (!flags) {
    std::cerr << flags.error() << "\n" << platform::FlagUsage(program, flagDefs);
    exitNow(2);
  }
  if (flags->helpRequested) {
    std::cerr << platform::FlagUsage(program, flagDefs);
    exitNow(0);
  }
  if (flags->values["version"] == "true") {
    std::cout << kVersionText << "\n";
    exitNow(0);
  }

  auto cfg = LoadConfig(flags->values["config"]);
  if (!cfg) {
    std::cerr << "config load failed: " << cfg.error() << "\n";
    exitNow(1);
  }
  auto config = std::make_shared<const Config>(std::move(*cfg));

  auto rt = NewRuntime(*config);
  if (!rt) {
    std::cerr << "runtime init failed: " << rt.error() << "\n";
    exitNow(1);
  }

  for (const auto& inst : (*rt)->Instances()) {
    if (auto r = platform::MkdirAll(inst->Paths.SyncRoot); !r) {
      std::cerr << "create sync root for instance " << inst->ID << ": " << r.error().text() << "\n";
      exitNow(1);
    }
    if (auto r = platform::MkdirAll(inst->Paths.JSONOutputDir); !r) {
      std::cerr << "create json out for instance " << inst->ID << ": " << r.error().text() << "\n";
      exitNow(1);
    }
    inst->watchFolders();
  }

  // One descriptor per connection: take all the system allows.
  (void)platform::RaiseOpenFileLimit();

  // The access log, when configured, hears of every answer after the counters.
  std::shared_ptr<AccessLog> accessLog;
  if (!config->Logging.AccessLog.empty()) {
    auto opened = AccessLog::Open(config->Logging.AccessLog);
    if (!opened) {
      std::cerr << "access log: " << opened.error() << "\n";
      exitNow(1);
    }
    accessLog = std::move(*opened);
  }
  auto serverMetrics = std::make_shared<ServerMetrics>(accessLog ? AccessLogObserver(accessLog) : nullptr);
  serverMetrics->setBuildInfo(kVersion, kGitRevision);

  auto router = NewRouter(*rt, config, std::cerr, metrics, serverMetrics);

  // Temporary files a crash left beside the index files, their chunk lists
  // and the registry go before anything writes there again.
  for (const auto& inst : (*rt)->Instances()) {
    (void)RemoveWriterLeftovers(inst->Paths.JSONOutputDir);
    (void)RemoveWriterLeftovers(inst->Paths.LogsDir);
    (void)RemoveChunkListLeftovers(inst->Paths.JSONOutputDir);
  }
  // This run's upload tag is on record before the first connection: a crash
  // during an upload leaves a name that later starts remove only when its run
  // is recorded. Without the record the server serves, refusing uploads until
  // an upload finds it can be written.
  for (const auto& inst : (*rt)->Instances()) {
    if (auto r = inst->Uploads->ensure(); !r) {
      std::cerr << "upload-runs: instance " << inst->ID << ": " << r.error() << "; uploads are refused until it can be written\n";
    }
  }

  // One watcher per instance turns changes made on disk into re-indexing;
  // made here, started once the server answers.
  std::map<std::string, std::unique_ptr<Watcher>> watchers;  // by instance id
  if (flags->values["no-watcher"] != "true") {
    for (const auto& inst : (*rt)->Instances()) {
      auto w = NewWatcher(
          inst->Paths.SyncRoot, config->Watcher.DebounceSeconds,
          [inst](const std::string& name) { return projectChangedCallback(*inst, name); },
          [inst]() { return refreshAllCallback(*inst); });
      if (!w) continue;  // that instance runs without a watcher
      serverMetrics->addWatcher(inst->ID, w->get());
      watchers.emplace(inst->ID, std::move(*w));
    }
  }

  http::ServerOptions options = serverOptions(config->Limits);
  options.observer = serverMetrics;
  http::Server server([&router](http::Context& ctx) { return router->serve(ctx); }, options);
  serverMetrics->setOpenConnections([&server] { return server.connections(); });

  const std::string address = config->Server.Host + ":" + std::to_string(config->Server.Port);
  auto listening = server.listen(address);
  if (!listening) std::cerr << "listen: " << listening.error() << "\n";
  server.start();
  // Ready means accepting. Without a listener the service manager is told
  // why and never hears READY=1: its start timeout and restart policy apply.
  if (listening) {
    platform::NotifyReady();
  } else {
    platform::NotifyStatus("listen failed: " + listening.error());
  }
  std::optional<std::jthread> watchdog = startWatchdog(server);

  // Index refreshes and the watchers' set-up run in the background, started
  // once the server answers so that they do not delay its first answer on a
  // busy machine; a missing project index is built on demand meanwhile.
  for (const auto& inst : (*rt)->Instances()) {
    std::thread(initialRefreshTask, inst->ID, inst->Paths).detach();
  }
  for (auto& [id, w] : watchers) w->Start(Watcher::StartMode::InBackground);

  // A hang-up (log rotation) opens the access log again by name.
  platform::WaitForStopSignal([&accessLog] {
    if (accessLog) accessLog->reopen();
  });
  platform::NotifyStopping();

  for (auto& [id, w] : watchers) (void)w->Stop();

  if (!server.shutdown(std::chrono::seconds(15))) {
    std::cerr << "server shutdown: context deadline exceeded\n";
    exitNow(1);
  }
  if (accessLog) accessLog->flush();
  // Every answered change is in the journal already; the clients file operators
  // read gets them too.
  for (const auto& inst : (*rt)->Instances()) {
    if (inst->Clients) (void)inst->Clients->FoldNow();  // a failure is reported by the store, once per run of them
  }
  // Every upload has ended: none of this run's temporary names is left.
  for (const auto& inst : (*rt)->Instances()) ForgetUploadRun(inst->Paths.JSONOutputDir);
  exitNow(0);
}
