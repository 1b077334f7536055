// syncsrv-client: keeps a folder in step with one project of a syncsrv server.
// Wiring only: options, the folder and its state, signals, one io_context.
#include "client/options.hpp"
#include "client/progress.hpp"
#include "client/state.hpp"
#include "client/sync.hpp"
#include "platform/terminal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>

namespace {

// Exit codes, documented in docs/client.md.
constexpr int kOk = 0;
constexpr int kFilesFailed = 1;   // some files failed or were refused
constexpr int kUsage = 2;         // bad arguments, or the folder cannot be used
constexpr int kServer = 3;        // the sync could not run (server away, project unknown, password)
constexpr int kInterrupted = 130;

void printReport(const client::SyncReport& r, bool json) {
  for (const auto& m : r.messages) std::fprintf(stderr, "%s\n", m.c_str());
  if (!r.error.empty()) std::fprintf(stderr, "sync of %s failed: %s\n", r.project.c_str(), r.error.c_str());
  if (json) {
    std::printf("%s\n", client::ReportJson(r).c_str());
  } else if (r.error.empty()) {
    // Bytes received against the bytes of the files they brought, when delta
    // transfer or a resumed download made the two differ.
    std::string bytes = client::FormatBytes(r.bytes);
    if (r.delivered != r.bytes) bytes += " for " + client::FormatBytes(r.delivered);
    std::printf("%s: %lld files, %lld downloaded (%s), %lld deleted, %zu failed, %lld refused, %lld unverified, "
                "revision %llu%s\n",
                r.project.c_str(), static_cast<long long>(r.files), static_cast<long long>(r.downloaded),
                bytes.c_str(), static_cast<long long>(r.deleted), r.failed.size(),
                static_cast<long long>(r.refused.size()) + static_cast<long long>(r.refusedMore),
                static_cast<long long>(r.unverified), static_cast<unsigned long long>(r.revision),
                r.notModified ? " (list unchanged)" : "");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  platform::UseUtf8Console();
  const std::vector<std::string> all = platform::ProgramArguments(argc, argv);
  std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  auto options = client::ParseOptions(args);
  if (!options) {
    std::fprintf(stderr, "syncsrv-client: %s\n%s", options.error().c_str(), client::Usage().c_str());
    return kUsage;
  }
  if (options->help) {
    std::fputs(client::Usage().c_str(), stdout);
    return kOk;
  }
  auto address = client::ParseServerUrl(options->url);
  if (!address) {
    std::fprintf(stderr, "syncsrv-client: %s\n", address.error().c_str());
    return kUsage;
  }
  auto folder = client::SyncFolder::Open(options->dir);
  if (!folder) {
    std::fprintf(stderr, "syncsrv-client: %s\n", folder.error().c_str());
    return kUsage;
  }
  client::State& state = folder->state();
  if (!options->clientId.empty()) {
    state.clientId = options->clientId;
  } else if (state.clientId.empty()) {
    state.clientId = client::NewClientId();
    if (auto s = client::SaveState(folder->stateDir(), state); !s) {
      std::fprintf(stderr, "syncsrv-client: %s\n", s.error().c_str());
      return kUsage;
    }
  }

  auto remote = client::Remote::Make(*address, options->host, options->caFile, options->limits);
  if (!remote) {
    std::fprintf(stderr, "syncsrv-client: %s\n", remote.error().c_str());
    return kUsage;
  }
  client::SyncSettings settings;
  settings.remote = std::move(*remote);
  settings.project = options->project;
  settings.password = options->password;
  settings.clientId = state.clientId;
  settings.version = SYNCSRV_CLIENT_VERSION;
  settings.watch = options->watch;
  settings.deleteExtra = options->deleteExtra;
  settings.delta = options->delta;
  settings.jobs = options->jobs;

  // The bar goes to stderr so that stdout stays the summary (plain or JSON).
  const bool terminal = platform::IsTerminal(2);
  client::Progress progress(stderr, terminal, platform::TerminalColumns(2).value_or(80), false);

  boost::asio::io_context io;
  bool interrupted = false;
  // A stop abandons the transfer in flight: its bytes stay in the state
  // folder for the next run to resume, and the file in place is untouched,
  // since only a verified file is ever renamed over it.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    interrupted = true;
    io.stop();
  });
  int code = kOk;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        if (settings.watch) {
          // The callback as a local: g++ 12 may destroy a temporary inside a
          // co_await expression twice.
          const std::function<void(const client::SyncReport&)> report = [&](const client::SyncReport& r) {
            printReport(r, options->json);
          };
          co_await client::Watch(settings, *folder, progress, report);
        } else {
          client::PingedSync run = co_await client::PingThenSync(settings, *folder, progress, true);
          if (!run.pingError.empty()) std::fprintf(stderr, "syncsrv-client: ping: %s\n", run.pingError.c_str());
          const client::SyncReport& r = run.report;
          printReport(r, options->json);
          code = !r.error.empty() ? kServer : r.clean() ? kOk : kFilesFailed;
        }
        signals.cancel();
      },
      boost::asio::detached);
  io.run();
  if (interrupted) {
    progress.end();
    return settings.watch ? kOk : kInterrupted;
  }
  return code;
}
