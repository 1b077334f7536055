// Propagation of one change to many watching clients. N clients (default 1000)
// run the sync client's own watch loop on one io_context, each into its own
// folder below a scratch directory. Once every client holds the project, one
// file in the server's sync root is rewritten, and the time until each client
// holds the new content is taken: p50, p99 and the last client.
//
// Usage: bench_client_propagation URL PROJECT SYNC_FILE REL_PATH
//            [--clients N] [--host NAME] [--timeout SECONDS] [--anonymous] [--keep]
//   SYNC_FILE  the file in the server's sync root to rewrite (same machine)
//   REL_PATH   its path in the file list, such as content/shared.txt
//   --anonymous  send no client id, so the server's registry is not written
//                for every file-list request (its cost shows without it)
// bench/client/run.sh starts a server with a fitting configuration and runs this.
#include "client/sync.hpp"
#include "platform/limits.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> pos;
  int clients = 1000;
  int timeoutSeconds = 120;
  std::string host;
  bool anonymous = false;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--clients" && i + 1 < argc) clients = std::stoi(argv[++i]);
    else if (a == "--timeout" && i + 1 < argc) timeoutSeconds = std::stoi(argv[++i]);
    else if (a == "--host" && i + 1 < argc) host = argv[++i];
    else if (a == "--anonymous") anonymous = true;
    else if (a == "--keep") keep = true;
    else pos.push_back(a);
  }
  if (pos.size() != 4 || clients < 1) {
    std::fprintf(stderr, "usage: %s URL PROJECT SYNC_FILE REL_PATH [--clients N] [--host NAME] [--timeout S] "
                         "[--anonymous] [--keep]\n", argv[0]);
    return 2;
  }
  (void)platform::RaiseOpenFileLimit();
  auto address = client::ParseServerUrl(pos[0]);
  if (!address) {
    std::fprintf(stderr, "%s\n", address.error().c_str());
    return 2;
  }
  const fs::path scratch = fs::temp_directory_path() / ("syncsrv-propagation-" + std::to_string(std::random_device{}()));
  std::vector<client::SyncFolder> folders;
  folders.reserve(clients);
  for (int i = 0; i < clients; ++i) {
    auto f = client::SyncFolder::Open((scratch / std::to_string(i)).string());
    if (!f) {
      std::fprintf(stderr, "%s\n", f.error().c_str());
      return 2;
    }
    folders.push_back(std::move(*f));
  }
  auto remote = client::Remote::Make(*address, host, "", client::TransferLimits{});
  if (!remote) {
    std::fprintf(stderr, "%s\n", remote.error().c_str());
    return 2;
  }
  std::vector<client::SyncSettings> settings(clients);
  for (int i = 0; i < clients; ++i) {
    auto& s = settings[i];
    s.remote = *remote;
    s.project = pos[1];
    s.clientId = anonymous ? "" : "bench-" + std::to_string(i);
    s.watch = true;
    s.jobs = 1;
  }
  client::Progress quiet(stderr, false, 80, true);
  const std::string newContent = "changed at " + std::to_string(Clock::now().time_since_epoch().count()) + "\n";
  const fs::path syncFile = pos[2];
  const std::string rel = pos[3];

  boost::asio::io_context io;
  const auto started = Clock::now();
  std::optional<Clock::time_point> changedAt;
  std::vector<std::optional<Clock::duration>> latency(clients);
  std::vector<bool> ready(clients, false);
  int readyCount = 0;
  int doneCount = 0;
  int failedSyncs = 0;
  for (int i = 0; i < clients; ++i) {
    auto onReport = [&, i](const client::SyncReport& r) {
      if (!r.error.empty() || !r.clean()) ++failedSyncs;
      if (!ready[i] && r.error.empty()) {
        ready[i] = true;
        ++readyCount;
      }
      if (changedAt && !latency[i] && readAll(scratch / std::to_string(i) / rel) == newContent) {
        latency[i] = Clock::now() - *changedAt;
        if (++doneCount == clients) io.stop();
      }
    };
    boost::asio::co_spawn(io, client::Watch(settings[i], folders[i], quiet, onReport), boost::asio::detached);
  }
  Clock::duration readyAfter{};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(io);
        const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
        while (readyCount < clients && Clock::now() < deadline) {
          t.expires_after(std::chrono::milliseconds(20));
          co_await t.async_wait(boost::asio::use_awaitable);
        }
        readyAfter = Clock::now() - started;
        std::ofstream(syncFile, std::ios::binary | std::ios::trunc) << newContent;
        changedAt = Clock::now();
        t.expires_at(changedAt.value() + std::chrono::seconds(timeoutSeconds));
        co_await t.async_wait(boost::asio::use_awaitable);
        io.stop();
      },
      boost::asio::detached);
  io.run();

  std::vector<double> got;
  for (const auto& l : latency) {
    if (l) got.push_back(ms(*l));
  }
  std::sort(got.begin(), got.end());
  auto pct = [&](double p) {
    if (got.empty()) return 0.0;
    return got[std::min(got.size() - 1, static_cast<size_t>(p * static_cast<double>(got.size() - 1) + 0.5))];
  };
  std::printf("clients %d (%s), all holding the project after %.0f ms\n", clients,
              anonymous ? "anonymous" : "with client ids", ms(readyAfter));
  std::printf("propagation of one change: p50 %.1f ms  p99 %.1f ms  last %.1f ms  (%zu of %d got it, %d syncs not clean)\n",
              pct(0.5), pct(0.99), got.empty() ? 0.0 : got.back(), got.size(), clients, failedSyncs);
  folders.clear();
  if (!keep) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }
  return got.size() == static_cast<size_t>(clients) ? 0 : 1;
}
