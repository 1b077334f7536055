#include "http/server.hpp"

#include "http/session.hpp"
#include "platform/host.hpp"
#include "platform/limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <iostream>
#include <thread>

namespace http {

using asio::as_tuple;
using asio::use_awaitable;

namespace {

unsigned defaultIoThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : n;
}

// Connections allowed when none are configured: most of the descriptors, the
// rest kept for the files, watches and index builds the requests need.
size_t defaultMaxConnections() {
  const uint64_t fds = platform::RaiseOpenFileLimit();
  const uint64_t reserve = std::max<uint64_t>(64, fds / 8);
  return static_cast<size_t>(std::max<uint64_t>(16, fds > reserve ? fds - reserve : 0));
}

unsigned ioThreadCount(const ServerOptions& o) { return o.ioThreads ? o.ioThreads : defaultIoThreads(); }

std::vector<std::unique_ptr<asio::io_context>> makeIoContexts(unsigned n) {
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  for (unsigned i = 0; i < n; ++i) iocs.push_back(std::make_unique<asio::io_context>(1));  // one thread each
  return iocs;
}

ServerLimits resolveLimits(ServerLimits l) {
  if (l.maxConnections == 0) l.maxConnections = defaultMaxConnections();
  if (l.maxHeaderBytes == 0) l.maxHeaderBytes = ServerLimits{}.maxHeaderBytes;
  return l;
}

bool outOfResources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

Server::Server(RootHandler root, ServerOptions options)
    : root_(std::move(root)),
      options_(options),
      limits_(resolveLimits(options.limits)),
      iocs_(makeIoContexts(ioThreadCount(options))),
      pool_(options.blockingThreads ? options.blockingThreads : std::max(8u, 4 * defaultIoThreads())),
      acceptEx_(iocs_.front()->get_executor()),
      slotFree_(acceptEx_) {}

Server::~Server() {
  // From here on an ending session wakes no accept loop: the loop's context
  // may already be gone.
  stopping_ = true;
  for (auto& ioc : iocs_) ioc->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  pool_.stop();
  pool_.join();
}

std::expected<tcp::endpoint, std::string> Server::listen(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  std::string host;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return std::unexpected("listen tcp: address " + address + ": missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return std::unexpected("listen tcp: address " + address + ": missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos)
      return std::unexpected("listen tcp: address " + address + ": too many colons in address");
  }
  char* end = nullptr;
  long portNum = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || portNum < 0 || portNum > 65535)
    return std::unexpected("listen tcp: address " + port + ": invalid port");

  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNum));
  } else {
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(addr, static_cast<unsigned short>(portNum));
    } else {
      tcp::resolver resolver(*iocs_.front());
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) return std::unexpected("listen tcp: lookup " + host + ": no such host");
      ep = results.begin()->endpoint();
      for (const auto& r : results)
        if (r.endpoint().address().is_v4()) {
          ep = r.endpoint();
          break;
        }
    }
  }
  acceptor_.emplace(*iocs_.front());
  error_code ec;
  acceptor_->open(ep.protocol(), ec);
  // Linux: a restart may bind while connections of the last run linger in
  // TIME_WAIT. On Windows the same option lets a second program bind the port
  // in use and take over its connections; there an exclusive bind is the default.
  if (!ec && !platform::kWindows) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && host.empty()) acceptor_->set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    acceptor_.reset();
    return std::unexpected(prefix + "socket: " + ec.message());
  }
  acceptor_->bind(ep, ec);
  if (ec) {
    acceptor_.reset();
    // One wording for a port taken, whatever text the system has for it.
    std::string m = ec == asio::error::address_in_use ? "address already in use" : ec.message();
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::unexpected(prefix + "bind: " + m);
  }
  acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.reset();
    return std::unexpected(prefix + "listen: " + ec.message());
  }
  return acceptor_->local_endpoint();
}

void Server::start() {
  if (acceptor_) asio::co_spawn(acceptEx_, acceptLoop(), asio::detached);
  asio::co_spawn(acceptEx_, sweepLoop(), asio::detached);
  for (auto& ioc : iocs_) threads_.emplace_back([this, &ioc = *ioc] { runIoThread(ioc); });
}

asio::io_context& Server::nextContext() {
  return *iocs_[nextIoc_.fetch_add(1, std::memory_order_relaxed) % iocs_.size()];
}

void Server::runIoThread(asio::io_context& ioc) {
  auto guard = asio::make_work_guard(ioc);
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      // A failure inside a composed operation's step surfaces here, not in the
      // connection's coroutine. The thread goes back to serving.
      std::cerr << "http: io failure: " << e.what() << "\n";
    }
  }
}

asio::awaitable<void> Server::acceptLoop() {
  std::chrono::milliseconds backoff{0};
  asio::steady_timer pause(acceptEx_);
  while (!stopping_) {
    if (active_.load() >= limits_.maxConnections) {
      // Full: new connections wait in the listen backlog until one ends.
      acceptPaused_ = true;
      if (active_.load() >= limits_.maxConnections) {
        slotFree_.expires_at(asio::steady_timer::time_point::max());
        (void)co_await slotFree_.async_wait(as_tuple(use_awaitable));
      }
      acceptPaused_ = false;
      continue;
    }
    auto [ec, socket] = co_await acceptor_->async_accept(nextContext(), as_tuple(use_awaitable));
    if (ec) {
      if (stopping_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      if (outOfResources(ec)) {
        // Out of descriptors or memory: retrying at once would spin; the
        // connections we have keep being served meanwhile.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        pause.expires_after(backoff);
        (void)co_await pause.async_wait(as_tuple(use_awaitable));
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    startSession(std::move(socket));
  }
}

void Server::startSession(tcp::socket socket) {
  error_code nd;
  socket.set_option(tcp::no_delay(true), nd);
  auto session = std::make_shared<Session>(*this, std::move(socket));
  auto ex = session->executor();
  asio::co_spawn(ex, [session]() -> asio::awaitable<void> { co_await session->run(); }, asio::detached);
}

void Server::serveConnection(tcp::socket::native_handle_type fd) {
  tcp::socket socket(nextContext());
  error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) return;
  startSession(std::move(socket));
}

void Server::addSession(Session* s) {
  std::lock_guard lock(mu_);
  sessions_.insert(s);
  ++active_;
}

void Server::removeSession(Session* s) {
  std::lock_guard lock(mu_);
  sessions_.erase(s);
  --active_;
  // A stop cancels slotFree_ itself and ends the loop.
  if (acceptPaused_ && !stopping_) asio::post(acceptEx_, [this] { slotFree_.cancel(); });
  cv_.notify_all();
}

std::vector<std::shared_ptr<Session>> Server::liveSessions() {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard lock(mu_);
  live.reserve(sessions_.size());
  for (Session* s : sessions_) {
    if (auto self = s->weak_from_this().lock()) live.push_back(std::move(self));
  }
  return live;
}

}  // namespace http
