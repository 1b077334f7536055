// Cost of the client registry's size on the requests that touch it, in one run:
// the median latency of a ping (each answered after its journal write) and of
// an admin POST /mkdir while 16 connections ping without pause, with 10 and
// with 100,000 registered ids. The real route table runs in process on
// loopback ports with the program's thread counts; every client is a blocking
// keep-alive connection of its own.
//
//   bench_clients [--large N] [--pings N] [--mkdirs N] [--rounds N]
//
// Each of --rounds rounds (3) starts three servers, each on a fresh logs
// directory under $BENCH_DIR (default /tmp/syncsrv-bench-clients) whose
// clients.json is written before it starts, and their requests take turns, so
// that outside load and the disk's other work fall on all alike (for /mkdir,
// 16 connections ping each server meanwhile). Each figure is the median over
// all rounds.
// Goals: ping <= 1.5x and /mkdir <= 1.2x of the 10-id figure. The control
// column is a second 10-id server: its ratio is the noise of the machine.
#include "clients.hpp"
#include "config.hpp"
#include "api/routes.hpp"
#include "http/server.hpp"
#include "platform/file.hpp"
#include "runtime.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kPingers = 16;

// One keep-alive connection; each call sends a request and reads its answer.
class Conn {
 public:
  explicit Conn(unsigned short port) : sock_(ioc_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // The status; 0 when the exchange failed.
  unsigned post(const std::string& target, const std::string& body) {
    beast::http::request<beast::http::string_body> req{beast::http::verb::post, target, 11};
    req.set(beast::http::field::host, "localhost");
    req.set(beast::http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    beast::error_code ec;
    beast::http::write(sock_, req, ec);
    if (ec) return 0;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(sock_, buf_, res, ec);
    return ec ? 0 : res.result_int();
  }

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string id(int i) { return "client-" + std::to_string(i); }

// A registry of `n` ids as sync clients leave it: version, platform, language,
// address and two series each, last seen spread over a day.
std::string registryText(int n) {
  std::map<std::string, syncsrv::clientInfo> clients;
  const int64_t t0 = 1'700'000'000LL * 1'000'000'000;
  for (int i = 0; i < n; ++i) {
    const int64_t seen = t0 + static_cast<int64_t>(i) * 864'000'000'000LL / n;
    clients[id(i)] = {.FirstSeen = seen, .LastSeen = seen, .Version = "2.4.1", .Platform = "linux",
                      .Language = "de", .Count = 42, .IP = "10.0.0.1", .AutoSyncEnabled = true,
                      .AutoSyncSeries = {"series-a", "series-b"}, .Configured = true};
  }
  return syncsrv::EncodeClients(clients);
}

// Writes and syncs a fixture, so that its write-back does not fall into the measurements.
void writeDurably(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  auto f = platform::OpenAppendRegular(path.string(), 0644);
  if (!f || !platform::SyncData(f->file.handle(), path.string())) {
    std::cerr << "cannot sync " << path << "\n";
    std::exit(1);
  }
}

// The registry's own work per ping, without the disk: the store in process
// with its files on tmpfs, where a sync costs nothing. Median microseconds.
double storeOnlyPingMicros(const fs::path& dir, int ids, int pings) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  writeDurably(dir / "clients.json", registryText(ids));
  auto store = syncsrv::NewClientStore(dir.string());
  if (!store) {
    std::cerr << store.error() << "\n";
    std::exit(1);
  }
  std::mt19937 rng(ids);
  std::vector<double> us;
  for (int i = 0; i < pings; ++i) {
    const syncsrv::clientPingReq req{.ClientID = id(static_cast<int>(rng() % static_cast<unsigned>(ids))),
                                     .Version = "2.4.2"};
    const auto t = Clock::now();
    if (!(*store)->Ping("10.0.0.2", req)) std::exit(1);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  fs::remove_all(dir);
  return median(us);
}

struct Figures {
  std::vector<double> ping, mkdir;
};

// One instance's server on a fresh logs directory whose clients.json holds `ids` clients.
class Instance {
 public:
  Instance(const fs::path& base, const std::string& name, int ids) : ids_(ids) {
    const fs::path dir = base / name;
    fs::remove_all(dir);
    fs::create_directories(dir / "root" / "P" / "content");
    fs::create_directories(dir / "logs");
    writeDurably(dir / "logs" / "clients.json", registryText(ids));
    syncsrv::Config cfg;
    syncsrv::InstanceConfig ic;
    ic.Hosts = {"localhost"};
    ic.Paths = {(dir / "root").string(), (dir / "json").string(), (dir / "logs").string()};
    cfg.Instances = {ic};
    auto config = std::make_shared<const syncsrv::Config>(cfg);
    auto rt = syncsrv::NewRuntime(*config);
    if (!rt) {
      std::cerr << rt.error() << "\n";
      std::exit(1);
    }
    router_ = syncsrv::NewRouter(*rt, config, log_);
    server_ = std::make_unique<http::Server>([this](http::Context& ctx) { return router_->serve(ctx); },
                                             http::ServerOptions{});
    auto ep = server_->listen("127.0.0.1:0");
    if (!ep) {
      std::cerr << ep.error() << "\n";
      std::exit(1);
    }
    server_->start();
    port_ = ep->port();
  }
  ~Instance() { (void)server_->shutdown(std::chrono::seconds(5)); }

  unsigned short port() const { return port_; }
  std::string someID(std::mt19937& rng) const { return id(static_cast<int>(rng() % static_cast<unsigned>(ids_))); }

  // Pings without pause on `n` connections of their own until stopPingers().
  void startPingers(int n) {
    for (int p = 0; p < n; ++p) {
      pingers_.emplace_back([this, p] {
        Conn c(port_);
        std::mt19937 r(p);
        while (!stop_) {
          if (c.post("/client_ping", R"({"client_id":")" + someID(r) + "\"}") != 204) ++failures;
        }
      });
    }
  }
  void stopPingers() {
    stop_ = true;
    for (auto& t : pingers_) t.join();
    pingers_.clear();
  }

  std::atomic<unsigned> failures = 0;

 private:
  int ids_;
  std::ostringstream log_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> pingers_;
};

// One round: the three servers up at once (10 ids, 10 ids again as a control
// that shows how far two equal servers differ here, and the large registry),
// their requests taking turns in a rotating order, so that whatever else the
// machine and its disk do falls on all alike.
void round(const fs::path& base, int large, int pings, int mkdirs, std::array<Figures, 3>& figures) {
  Instance a(base, "small", 10), control(base, "control", 10), b(base, "large", large);
  Instance* all[] = {&a, &control, &b};
  std::mt19937 rng(large);
  auto turns = [](int i) { return std::array<int, 3>{i % 3, (i + 1) % 3, (i + 2) % 3}; };
  {
    std::vector<std::unique_ptr<Conn>> conns;
    for (Instance* in : all) conns.push_back(std::make_unique<Conn>(in->port()));
    for (int i = 0; i < 20; ++i) {  // warm-up
      for (int k = 0; k < 3; ++k) (void)conns[k]->post("/client_ping", R"({"client_id":")" + all[k]->someID(rng) + "\"}");
    }
    for (int i = 0; i < pings; ++i) {
      for (int k : turns(i)) {
        const std::string body = R"({"client_id":")" + all[k]->someID(rng) + R"(","version":"2.4.2"})";
        const auto t = Clock::now();
        if (conns[k]->post("/client_ping", body) != 204) ++all[k]->failures;
        figures[k].ping.push_back(msSince(t));
      }
    }
  }
  for (Instance* in : all) in->startPingers(kPingers);
  {
    std::vector<std::unique_ptr<Conn>> conns;
    for (Instance* in : all) conns.push_back(std::make_unique<Conn>(in->port()));
    for (int i = 0; i < mkdirs; ++i) {
      for (int k : turns(i)) {
        const std::string body = R"({"path":"P/content","dirname":"d)" + std::to_string(i) + "\"}";
        const auto t = Clock::now();
        if (conns[k]->post("/mkdir", body) / 100 != 2) ++all[k]->failures;
        figures[k].mkdir.push_back(msSince(t));
      }
    }
  }
  for (Instance* in : all) in->stopPingers();
  const unsigned failures = a.failures + control.failures + b.failures;
  if (failures != 0) {
    std::cerr << "unexpected answers: " << failures << "\n";
    std::exit(1);
  }
}

int intArg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int large = intArg(argc, argv, "--large", 100'000);
  const int pings = intArg(argc, argv, "--pings", 400);
  const int mkdirs = intArg(argc, argv, "--mkdirs", 60);
  const int rounds = intArg(argc, argv, "--rounds", 3);
  const char* env = std::getenv("BENCH_DIR");
  const fs::path base = env && *env ? env : "/tmp/syncsrv-bench-clients";

  std::array<Figures, 3> figures;  // 10 ids, the control, the large registry
  auto med = [&](int k, bool ping) { return median(ping ? figures[k].ping : figures[k].mkdir); };
  for (int r = 0; r < rounds; ++r) {
    round(base, large, pings, mkdirs, figures);
    std::cerr << "after round " << r + 1 << ": ping " << med(0, true) << " / " << med(1, true) << " / "
              << med(2, true) << " ms, mkdir " << med(0, false) << " / " << med(1, false) << " / " << med(2, false)
              << " ms\n";
  }
  fs::remove_all(base);
  std::printf("%-34s %9s %9s %9s %8s %8s %9s\n", "figure (median, ms)", "10 ids", "control", std::to_string(large).c_str(),
              "ratio", "control", "goal");
  auto row = [&](const char* name, bool ping, double goal) {
    const double ratio = med(2, ping) / med(0, ping);
    std::printf("%-34s %9.3f %9.3f %9.3f %7.2fx %7.2fx %6s%.1fx %s\n", name, med(0, ping), med(1, ping), med(2, ping),
                ratio, med(1, ping) / med(0, ping), "<= ", goal, ratio <= goal ? "met" : "MISSED");
  };
  row("ping", true, 1.5);
  row("/mkdir while 16 connections ping", false, 1.2);
  // Between two folds; the fold itself (the whole file, once the journal has
  // grown as large) is not in these figures.
  const fs::path shm = "/dev/shm/syncsrv-bench-clients";
  const double smallUs = storeOnlyPingMicros(shm, 10, 20'000), largeUs = storeOnlyPingMicros(shm, large, 20'000);
  std::printf("%-34s %9.1f %9s %9.1f %7.2fx   (microseconds, files on tmpfs)\n", "ping, the store's own work", smallUs,
              "", largeUs, largeUs / smallUs);
  return 0;
}
