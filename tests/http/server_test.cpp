#include "http/server.hpp"

#include "http/compression.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "platform/file.hpp"
#include "support/test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using testsupport::Request;
namespace asio = http::asio;

// A real server on an ephemeral loopback port with a few test routes.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.use(http::Recovery(log));
    router.use(http::Gzip({http::DefaultGzipExcludedExtensions(), {"/download_file"}}));
    router.handle("GET", "/hello", {[](http::Context& ctx) -> asio::awaitable<void> {
                    co_await ctx.json(200, R"({"a":1})");
                  }});
    router.handle("GET", "/big", {[](http::Context& ctx) -> asio::awaitable<void> {
                    std::string chunk(1000, 'x');
                    ctx.writer->header().set("Content-Type", "text/plain");
                    for (int i = 0; i < 200; ++i) co_await ctx.writer->write(chunk);
                  }});
    router.handle("GET", "/empty", {[](http::Context& ctx) -> asio::awaitable<void> {
                    ctx.writer->writeHeader(204);
                    co_return;
                  }});
    router.handle("GET", "/throw", {[](http::Context&) -> asio::awaitable<void> {
                    throw std::runtime_error("boom");
                    co_return;
                  }});
    router.handle("GET", "/download_file/:p/*f", {[this](http::Context& ctx) -> asio::awaitable<void> {
                    auto opened = platform::OpenRead(file);
                    if (!opened) throw std::runtime_error(opened.error().text());
                    ctx.writer->header().set("Content-Length", std::to_string(fileContent.size()));
                    co_await ctx.writer->sendFile(opened->handle(), 0, fileContent.size());
                  }});
    router.handle("POST", "/echo", {[](http::Context& ctx) -> asio::awaitable<void> {
                    auto body = co_await ctx.readBody(1u << 20);
                    std::string out = body ? *body : "error";
                    co_await ctx.send(200, "text/plain", out);
                  }});
    router.handle("GET", "/slow", {[](http::Context& ctx) -> asio::awaitable<void> {
                    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(400));
                    co_await t.async_wait(asio::use_awaitable);
                    co_await ctx.send(200, "text/plain", "done");
                  }});
    router.handle("GET", "/blocking", {[this](http::Context& ctx) -> asio::awaitable<void> {
                    // The work owns a reference; it must be released exactly once.
                    auto work = [held = held] { return *held + 1; };
                    int v = co_await ctx.runBlocking(std::move(work));
                    co_await ctx.send(200, "text/plain", std::to_string(v));
                  }});
    fileContent = std::string(300000, 'f');
    file = (dir.path() / "data.bin").string();
    testsupport::WriteFile(file, fileContent);
    server = testsupport::StartLoopbackServer([this](http::Context& ctx) { return router.serve(ctx); }, &port);
    ASSERT_TRUE(server);
  }
  void TearDown() override { (void)server->shutdown(std::chrono::seconds(2)); }

  testsupport::TempDir dir;
  std::string file, fileContent;
  std::shared_ptr<int> held = std::make_shared<int>(41);
  std::ostringstream log;
  http::Router router;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

TEST_F(ServerTest, SmallAnswerHasLengthAndNoGzipWithoutAcceptEncoding) {
  auto r = Request(port, "GET", "/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, R"({"a":1})");
  EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->header("Content-Length"), "7");
  EXPECT_FALSE(r->has("Content-Encoding"));
}

TEST_F(ServerTest, GzipWhenAcceptedWithoutLength) {
  for (const char* path : {"/hello", "/big", "/nope"}) {
    SCOPED_TRACE(path);
    auto r = Request(port, "GET", path, {{"Accept-Encoding", "gzip, deflate"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Content-Encoding"), "gzip");
    EXPECT_EQ(r->header("Vary"), "Accept-Encoding");
    EXPECT_FALSE(r->has("Content-Length"));
    auto plain = testsupport::Gunzip(r->body);
    ASSERT_TRUE(plain);
    if (std::string(path) == "/big") {
      EXPECT_EQ(plain->size(), 200000u);
    }
    if (std::string(path) == "/nope") {
      EXPECT_EQ(r->status, 404u);
      EXPECT_EQ(*plain, "404 page not found");
      EXPECT_EQ(r->header("Content-Type"), "text/plain");
    }
  }
}

TEST_F(ServerTest, GzipWithEmptyBodySendsNoBytes) {
  auto r = Request(port, "GET", "/empty", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204u);
  EXPECT_EQ(r->body, "");
}

TEST_F(ServerTest, RequestETagBecomesWeakOnCompressedAnswers) {
  auto r = Request(port, "GET", "/hello", {{"Accept-Encoding", "gzip"}, {"ETag", "\"abc\""}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("ETag"), "W/\"abc\"");
}

TEST_F(ServerTest, LargeAnswerStreamsChunked) {
  auto r = Request(port, "GET", "/big");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body.size(), 200000u);
}

TEST_F(ServerTest, SendFileBypassesBuffersAndIsNeverCompressedForDownloads) {
  auto r = Request(port, "GET", "/download_file/p/x", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has("Content-Encoding"));
  EXPECT_EQ(r->header("Content-Length"), std::to_string(fileContent.size()));
  EXPECT_EQ(r->body, fileContent);
}

// A route's quick answer runs before every middleware and, when it answers,
// instead of the chain; when it declines, the chain answers as before.
TEST_F(ServerTest, QuickAnswerSkipsTheChainOnlyWhenItAnswers) {
  std::atomic<int> quickCalls{0};
  ASSERT_TRUE(router.setQuickAnswer("GET", "/empty", [&](http::Context& ctx, const http::Router::Match&) {
    ++quickCalls;
    if (ctx.req.headerView("X-Quick").empty()) return false;
    ctx.writer->writeHeader(304);
    return true;
  }));
  EXPECT_FALSE(router.setQuickAnswer("GET", "/missing", {}));
  auto quick = Request(port, "GET", "/empty", {{"X-Quick", "1"}, {"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 304u);
  EXPECT_FALSE(quick->has("Content-Encoding"));  // the gzip middleware never ran
  auto chain = Request(port, "GET", "/empty", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->status, 204u);
  EXPECT_EQ(chain->header("Content-Encoding"), "gzip");
  EXPECT_EQ(quickCalls.load(), 2);
}

TEST_F(ServerTest, RecoveryAnswers500AndKeepsServing) {
  auto r = Request(port, "GET", "/throw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500u);
  EXPECT_EQ(r->body, "");
  EXPECT_NE(log.str().find("panic recovered:\nboom\n"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("\n\n\x1b[31m"), std::string::npos);
  auto again = Request(port, "GET", "/hello");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);
}

TEST(Recovery, BrokenPipeReportMasksCredentials) {
  http::Request req;
  req.method = "GET";
  req.target = "/x";
  req.headers.set("X-Admin-Token", "secret1");
  req.headers.set("X-Project-Password", "secret2");
  req.headers.set("Authorization", "Bearer secret3");
  req.headers.set("Accept", "text/plain");
  std::string rep = http::BrokenPipeReport("write: broken pipe", req, 0);
  EXPECT_EQ(rep.find("secret"), std::string::npos) << rep;
  EXPECT_NE(rep.find("X-Admin-Token: *\r\n"), std::string::npos);
  EXPECT_NE(rep.find("Accept: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(rep.find("[Recovery]"), std::string::npos);
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  std::string all = testsupport::RawExchange(port,
      "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  auto first = all.find(R"({"a":1})");
  ASSERT_NE(first, std::string::npos) << all;
  EXPECT_NE(all.find("hello", first), std::string::npos) << all;
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswerThenBody) {
  std::string body(20000, 'b');
  std::string all = testsupport::RawExchange(port, "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: " +
                                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(all.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << all.substr(0, 200);
  EXPECT_TRUE(all.ends_with(body));
}

TEST_F(ServerTest, MalformedRequestGets400) {
  std::string all = testsupport::RawExchange(port, "GARBAGE\r\n\r\n");
  EXPECT_TRUE(all.starts_with("HTTP/1.1 400 Bad Request")) << all;
}

TEST_F(ServerTest, BlockingWorkResumesOnTheRequest) {
  auto r = Request(port, "GET", "/blocking");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "42");
  // The worker drops its copy of the work after handing the result over, so
  // the answer may arrive a moment before that.
  for (int i = 0; i < 200 && held.use_count() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(held.use_count(), 1);
}

TEST_F(ServerTest, ShutdownWaitsForRequestsInProgress) {
  std::optional<testsupport::Response> r;
  std::thread t([&] { r = Request(port, "GET", "/slow"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // An idle keep-alive connection must not hold the shutdown up.
  asio::io_context ioc;
  asio::ip::tcp::socket idle(ioc);
  idle.connect({asio::ip::make_address("127.0.0.1"), port});
  EXPECT_TRUE(server->shutdown(std::chrono::seconds(5)));
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_FALSE(Request(port, "GET", "/hello"));
}

TEST_F(ServerTest, ShutdownReportsDeadline) {
  std::thread t([&] { (void)Request(port, "GET", "/slow"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(server->shutdown(std::chrono::milliseconds(50)));
  t.join();
}

// The liveness probe behind the service watchdog: every io thread must run a
// posted no-op in time. One that a handler blocks makes the server
// unresponsive until the handler returns; a server not yet started is too.
TEST(ServerResponsive, FalseWhileAnIoThreadIsStuck) {
  using namespace std::chrono_literals;
  {
    http::Server idle([](http::Context& ctx) -> asio::awaitable<void> { co_await ctx.send(200, "text/plain", ""); });
    EXPECT_FALSE(idle.responsive(50ms)) << "not started";
  }
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  unsigned short port = 0;
  auto server = testsupport::StartLoopbackServer(
      [&](http::Context& ctx) -> asio::awaitable<void> {
        entered = true;
        released.wait();  // holds its io thread, as a handler that blocks by mistake would
        co_await ctx.send(200, "text/plain", "done");
      },
      &port);
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->responsive(5s)) << "started and idle";
  std::optional<testsupport::Response> r;
  std::thread client([&] { r = Request(port, "GET", "/"); });
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(entered);
  EXPECT_FALSE(server->responsive(200ms)) << "one io thread blocked";
  release.set_value();
  client.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_TRUE(server->responsive(5s)) << "the handler returned";
  EXPECT_TRUE(server->shutdown(2s));
}

// A head may fill the configured limit exactly, and one field may hold as much
// as the field store takes, one byte more of it is answered 431.
TEST(ServerHeadLimits, HeadsAndFieldsUpToTheirBound) {
  http::Router router;
  router.handle("GET", "/hello", {[](http::Context& ctx) -> asio::awaitable<void> {
                  co_await ctx.send(200, "text/plain", "hi");
                }});
  http::ServerLimits limits;
  limits.maxHeaderBytes = 70000;  // room for a field at its own bound
  unsigned short port = 0;
  auto server = testsupport::StartLoopbackServer([&](http::Context& ctx) { return router.serve(ctx); }, &port, limits);
  ASSERT_TRUE(server);

  constexpr size_t kFieldBound = 65533;  // name or value bytes the field store holds
  const std::string start = "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n";
  // A head of exactly `n` bytes, its closing blank line included.
  auto head = [&](size_t n) {
    const std::string first = "X-A: " + std::string(30000, 'a') + "\r\n";
    return start + first + "X-B: " + std::string(n - start.size() - first.size() - 9, 'b') + "\r\n\r\n";
  };
  auto value = [&](size_t n) { return start + "X-V: " + std::string(n, 'v') + "\r\n\r\n"; };
  // A head of exactly `n` bytes whose request line takes 40,000 of them.
  auto longLine = [&](size_t n) {
    const std::string line = "GET /hello?" + std::string(40000 - 22, 'q') + " HTTP/1.1\r\n";
    const std::string rest = "Host: a\r\nConnection: close\r\n";
    return line + rest + "X-B: " + std::string(n - line.size() - rest.size() - 9, 'b') + "\r\n\r\n";
  };
  auto name = [&](size_t n) { return start + "X" + std::string(n - 1, 'n') + ": v\r\n\r\n"; };
  struct Case {
    const char* name;
    std::string raw;
    std::string wantStart;
  };
  const Case cases[] = {
      {"head at the limit", head(70000), "HTTP/1.1 200 "},
      {"head one byte over", head(70001), "HTTP/1.1 431 "},
      // The request line counts towards the head: a long one leaves less room for fields.
      {"long request line, head one byte over", longLine(70001), "HTTP/1.1 431 "},
      {"long request line, head at the limit", longLine(70000), "HTTP/1.1 200 "},
      {"field value at its bound", value(kFieldBound), "HTTP/1.1 200 "},
      {"field value one byte over", value(kFieldBound + 1), "HTTP/1.1 431 "},
      {"field name at its bound", name(kFieldBound), "HTTP/1.1 200 "},
      {"field name one byte over", name(kFieldBound + 1), "HTTP/1.1 431 "},
      // The parser takes a finished request line out of the buffer: what is
      // left of an over-long head may hold no line end at all.
      {"first field of 130 KiB", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(130 * 1024, 'b') + "\r\nHost: a\r\n\r\n",
       "HTTP/1.1 431 "},
      {"request line alone over the limit", "GET /" + std::string(70001, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 414 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = testsupport::RawExchange(port, c.raw);
    EXPECT_TRUE(got.starts_with(c.wantStart)) << got.substr(0, 200);
  }
  EXPECT_TRUE(server->shutdown(std::chrono::seconds(2)));
}

// The bytes a client reads until the server closes, and when the close came
// (from `since`, or from the moment the answer's last byte `answerEnd` arrived).
struct UntilClose {
  std::string got;
  std::chrono::steady_clock::duration after{};
};
UntilClose readUntilClose(asio::ip::tcp::socket& sock, std::string_view answerEnd = {}) {
  UntilClose r;
  auto since = std::chrono::steady_clock::now();
  bool answered = answerEnd.empty();
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) {
    const size_t n = sock.read_some(asio::buffer(buf), ec);
    r.got.append(buf, n);
    if (!answered && r.got.ends_with(answerEnd)) {
      answered = true;
      since = std::chrono::steady_clock::now();
    }
  }
  r.after = std::chrono::steady_clock::now() - since;
  return r;
}

// The head timeout and the keep-alive timeout are told apart: a new connection
// and a begun head have the head's time, a connection between requests the
// keep-alive time.
TEST(ServerTimeouts, HeadAndKeepAliveTimeoutsCloseEachAtItsOwnTime) {
  using namespace std::chrono_literals;
  http::Router router;
  router.handle("GET", "/hello", {[](http::Context& ctx) -> asio::awaitable<void> {
                  co_await ctx.send(200, "text/plain", "hi");
                }});
  http::ServerLimits limits;
  limits.headerTimeout = 200ms;
  limits.keepAliveTimeout = 1000ms;
  limits.bodyIdleTimeout = limits.sendIdleTimeout = 5s;
  unsigned short port = 0;
  auto server = testsupport::StartLoopbackServer([&](http::Context& ctx) { return router.serve(ctx); }, &port, limits);
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::string sent;
    std::string answerEnd;  // the close is timed from the answer's end, if any
    std::chrono::milliseconds atLeast, below;
  };
  const Case cases[] = {
      {"new connection, nothing sent", "", "", 150ms, 700ms},
      {"head begun", "GET /hello HTTP/1.1\r\n", "", 150ms, 700ms},
      {"between requests", "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n", "\r\n\r\nhi", 800ms, 1700ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    if (!c.sent.empty()) asio::write(sock, asio::buffer(c.sent));
    const UntilClose r = readUntilClose(sock, c.answerEnd);
    if (!c.answerEnd.empty()) {
      EXPECT_TRUE(r.got.ends_with(c.answerEnd)) << r.got;
    }
    EXPECT_GE(r.after, c.atLeast);
    EXPECT_LT(r.after, c.below);
  }
  EXPECT_TRUE(server->shutdown(2s));
}

// The answers in a stream of them, each framed by its Content-Length.
struct Answer {
  std::string head, body;
};
std::vector<Answer> splitAnswers(std::string_view got) {
  std::vector<Answer> out;
  while (!got.empty()) {
    const size_t end = got.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    Answer a{std::string(got.substr(0, end + 4)), {}};
    got.remove_prefix(end + 4);
    const size_t cl = a.head.find("\r\nContent-Length: ");
    const size_t n = cl == std::string::npos ? 0 : std::stoul(a.head.substr(cl + 18));
    a.body = std::string(got.substr(0, n));
    got.remove_prefix(std::min(n, got.size()));
    out.push_back(std::move(a));
  }
  return out;
}

// Never ready: only its deadline, a minute away, or a stop ends its wait.
class NeverReady final : public http::DeferredAnswer {
 public:
  std::chrono::steady_clock::time_point deadline() const override { return deadline_; }
  bool arm(const std::shared_ptr<Timer>&) override { return true; }
  void disarm() override {}
  asio::awaitable<void> answer(http::Context& ctx) override { co_await ctx.send(200, "text/plain", "waited"); }

 private:
  const std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::minutes(1);
};

// At a stop, a client that holds its request back (trickles its body, however
// fast or with whatever length it declares; stops reading the answer; leaves
// its head half sent) is closed within about a second, while a body that
// arrives is read. Work in progress keeps the stop's limit and gets its
// answer, and so does a request that has already arrived behind it or behind a
// long poll: only the last answer says that it is the last.
TEST(ServerStop, StalledClientsDoNotHoldTheStop) {
  using namespace std::chrono_literals;
  std::atomic<int> entered{0};
  http::Router router;
  router.handle("GET", "/hello", {[&](http::Context& ctx) -> asio::awaitable<void> {
                  co_await ctx.send(200, "text/plain", "hi");
                }});
  // Reads the body to its end, whatever its length, and answers its length.
  router.handle("POST", "/sink", {[&](http::Context& ctx) -> asio::awaitable<void> {
                  ++entered;
                  std::vector<char> buf(64 * 1024);
                  uint64_t total = 0;
                  for (;;) {
                    auto n = co_await ctx.body().readSome(std::span<char>(buf.data(), buf.size()));
                    if (!n) co_return;
                    if (*n == 0) break;
                    total += *n;
                  }
                  const std::string out = std::to_string(total);
                  co_await ctx.send(200, "text/plain", out);
                }});
  router.handle("GET", "/huge", {[&](http::Context& ctx) -> asio::awaitable<void> {
                  ++entered;
                  std::string chunk(64 * 1024, 'h');
                  for (int i = 0; i < 1024; ++i)
                    if (co_await ctx.writer->write(chunk)) co_return;
                }});
  router.handle("GET", "/slow", {[&](http::Context& ctx) -> asio::awaitable<void> {
                  ++entered;
                  asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
                  co_await t.async_wait(asio::use_awaitable);
                  co_await ctx.send(200, "text/plain", "done");
                }});
  // A long poll waiting in its handler, and one left to the connection.
  router.handle("GET", "/poll", {[&](http::Context& ctx) -> asio::awaitable<void> {
                  ++entered;
                  auto slot = ctx.longWait();
                  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::minutes(1));
                  (void)co_await t.async_wait(asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
                  co_await ctx.send(200, "text/plain", "waited");
                }});
  router.handle("GET", "/deferred", {[&](http::Context& ctx) -> asio::awaitable<void> {
                  ++entered;
                  ctx.defer(std::make_unique<NeverReady>());
                  co_return;
                }});
  enum class Client {
    Trickles,         // one byte every `every`
    Silent,           // sends nothing more, reads nothing
    Reads,            // reads until the close
    SendsRestOnStop,  // sends `rest` once the stop began, then reads until the close
  };
  struct Case {
    const char* name;
    std::string sent;
    Client client;
    std::chrono::milliseconds every{};
    std::string rest{};
    std::vector<std::string> bodies{};  // for a client that reads: the answers' bodies, in order
  };
  const std::string post100 = "POST /sink HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\na";
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";
  const Case cases[] = {
      {"body trickled, a byte every 1.5 s", post100, Client::Trickles, 1500ms},
      {"body trickled, a byte every 0.4 s", post100, Client::Trickles, 400ms},
      {"body of 100 MB declared, trickled a byte every 0.4 s",
       "POST /sink HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\na", Client::Trickles, 400ms},
      {"chunked body trickled, a byte every 0.4 s",
       "POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\na", Client::Trickles, 400ms},
      {"body stalled", post100, Client::Silent},
      {"body sent in full once the stop began", post100, Client::SendsRestOnStop, {}, std::string(99, 'b'), {"100"}},
      {"answer not read", "GET /huge HTTP/1.1\r\nHost: a\r\n\r\n", Client::Silent},
      {"head half sent", "GET /hello HTTP/1.1\r\nHost: a\r\n", Client::Silent},
      {"work in progress", slow, Client::Reads, {}, "", {"done"}},
      {"request pipelined behind work in progress", slow + hello, Client::Reads, {}, "", {"done", "hi"}},
      {"request pipelined behind a long poll", "GET /poll HTTP/1.1\r\nHost: a\r\n\r\n" + hello, Client::Reads, {}, "",
       {"waited", "hi"}},
      {"requests pipelined behind a deferred answer", "GET /deferred HTTP/1.1\r\nHost: a\r\n\r\n" + hello + hello,
       Client::Reads, {}, "", {"waited", "hi", "hi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entered = 0;
    unsigned short port = 0;
    // Default limits: each idle timeout is far longer than the stop may take.
    auto server = testsupport::StartLoopbackServer([&](http::Context& ctx) { return router.serve(ctx); }, &port);
    ASSERT_TRUE(server);
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    sock.set_option(asio::socket_base::receive_buffer_size(4096));
    asio::write(sock, asio::buffer(c.sent));
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    auto client = std::async(std::launch::async, [&]() -> std::string {
      if (c.client == Client::Reads) return readUntilClose(sock).got;
      if (c.client == Client::SendsRestOnStop) {
        for (int i = 0; i < 2000 && !server->stopping(); ++i) std::this_thread::sleep_for(1ms);
        asio::write(sock, asio::buffer(c.rest));
        return readUntilClose(sock).got;
      }
      std::unique_lock lock(mu);
      while (c.client == Client::Trickles && !cv.wait_for(lock, c.every, [&] { return stopped; })) {
        boost::system::error_code ec;
        asio::write(sock, asio::buffer("b", 1), ec);
        if (ec) break;
      }
      return {};
    });
    // A head not yet complete reaches no handler: the connection is enough.
    const bool handled = c.sent.find("\r\n\r\n") != std::string::npos;
    for (int i = 0; i < 400 && (handled ? entered == 0 : server->connections() == 0); ++i)
      std::this_thread::sleep_for(5ms);
    if (handled) {
      EXPECT_EQ(entered.load(), 1) << "the request never reached its handler";
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server->shutdown(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    cv.notify_all();
    const std::string got = client.get();
    if (c.bodies.empty()) continue;
    const std::vector<Answer> answers = splitAnswers(got);
    if (answers.size() != c.bodies.size()) {
      ADD_FAILURE() << answers.size() << " answers, want " << c.bodies.size() << ": " << got;
      continue;
    }
    for (size_t i = 0; i < answers.size(); ++i) {
      EXPECT_TRUE(answers[i].head.starts_with("HTTP/1.1 200 ")) << got;
      EXPECT_EQ(answers[i].body, c.bodies[i]) << got;
      const bool last = i + 1 == answers.size();
      EXPECT_EQ(answers[i].head.find("\r\nConnection: close\r\n") != std::string::npos, last) << "answer " << i << ": " << got;
    }
  }
}

// A server with short limits: stalled connections are closed, a long wait is not.
// Wakes the deferred answers armed on it, as a change feed does.
struct Bell {
  std::mutex mu;
  std::vector<std::shared_ptr<asio::steady_timer>> armed;
  bool rung = false;
  void ring() {
    std::lock_guard lock(mu);
    rung = true;
    for (auto& t : armed) asio::post(t->get_executor(), [t] { t->cancel(); });
    armed.clear();
  }
  size_t waiting() {
    std::lock_guard lock(mu);
    return armed.size();
  }
};

// Waits for the bell or one second, longer than every timeout, with its chain gone.
class BellAnswer final : public http::DeferredAnswer {
 public:
  explicit BellAnswer(Bell& bell) : bell_(bell), deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(1)) {}
  std::chrono::steady_clock::time_point deadline() const override { return deadline_; }
  bool arm(const std::shared_ptr<Timer>& timer) override {
    std::lock_guard lock(bell_.mu);
    if (bell_.rung) return false;
    bell_.armed.push_back(timer);
    mine_ = timer.get();
    return true;
  }
  void disarm() override {
    std::lock_guard lock(bell_.mu);
    std::erase_if(bell_.armed, [this](const auto& t) { return t.get() == mine_; });
  }
  asio::awaitable<void> answer(http::Context& ctx) override {
    bool rung;
    {
      std::lock_guard lock(bell_.mu);
      rung = bell_.rung;
    }
    co_await ctx.send(200, "text/plain", rung ? "rung" : "waited");
  }

 private:
  Bell& bell_;
  const std::chrono::steady_clock::time_point deadline_;
  const Timer* mine_ = nullptr;
};

// Keeps what the server reports of each answer, with the target its note kept.
class RecordingObserver final : public http::AnswerObserver {
 public:
  struct Seen {
    http::AnswerRecord record;
    std::string target;
  };
  struct TargetNote final : Note {
    std::string target;
  };
  std::unique_ptr<Note> begin(const http::Request& req) override {
    auto n = std::make_unique<TargetNote>();
    n->target = req.target;
    return n;
  }
  void answered(const http::AnswerRecord& r, Note* note) noexcept override {
    std::lock_guard lock(mu);
    seen.push_back({r, note ? static_cast<TargetNote*>(note)->target : "no note"});
  }
  std::vector<Seen> taken() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
  std::mutex mu;
  std::vector<Seen> seen;
};

class LimitedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.handle("GET", "/hello", {[](http::Context& ctx) -> asio::awaitable<void> {
                    co_await ctx.send(200, "text/plain", "hi");
                  }});
    router.handle("POST", "/echo", {[](http::Context& ctx) -> asio::awaitable<void> {
                    auto body = co_await ctx.readBody(1u << 20);
                    const std::string out = body ? *body : "error";  // no temporaries in a co_await (g++ 12)
                    co_await ctx.send(200, "text/plain", out);
                  }});
    router.handle("GET", "/huge", {[](http::Context& ctx) -> asio::awaitable<void> {
                    std::string chunk(64 * 1024, 'h');
                    for (int i = 0; i < 1024; ++i)
                      if (co_await ctx.writer->write(chunk)) co_return;
                  }});
    // Waits a second, longer than every timeout, as a long poll does.
    router.handle("GET", "/poll", {[](http::Context& ctx) -> asio::awaitable<void> {
                    auto slot = ctx.longWait();
                    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(1));
                    (void)co_await t.async_wait(asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
                    co_await ctx.send(200, "text/plain", ctx.clientGone() ? "gone" : "waited");
                  }});
    // The same, left to the connection.
    router.handle("GET", "/deferred", {[this](http::Context& ctx) -> asio::awaitable<void> {
                    ctx.defer(std::make_unique<BellAnswer>(bell));
                    co_return;
                  }});
    // Takes bodies of up to 16 bytes, and answers a larger one before it is read.
    router.handle("POST", "/capped", {[](http::Context& ctx) -> asio::awaitable<void> {
                    auto body = co_await ctx.readBody(16);
                    if (!body) {
                      co_await ctx.send(413, "text/plain", "too large");
                      co_return;
                    }
                    const std::string out = *body;
                    co_await ctx.send(200, "text/plain", out);
                  }});
    http::ServerLimits limits;
    limits.headerTimeout = limits.bodyIdleTimeout = limits.sendIdleTimeout = limits.keepAliveTimeout =
        std::chrono::milliseconds(300);
    limits.lingerTime = kLinger;
    limits.maxConnections = 3;
    server = testsupport::StartLoopbackServer([this](http::Context& ctx) { return router.serve(ctx); }, &port, limits,
                                              observer);
    ASSERT_TRUE(server);
  }
  void TearDown() override { (void)server->shutdown(std::chrono::seconds(2)); }

  static constexpr std::chrono::milliseconds kLinger{500};
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();

  // Polls until the server holds `n` connections; false after two seconds.
  bool connectionsBecome(size_t n) {
    for (int i = 0; i < 400 && server->connections() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return server->connections() == n;
  }

  Bell bell;
  http::Router router;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

TEST_F(LimitedServerTest, StalledConnectionsAreClosed) {
  struct Case {
    const char* name;
    std::string sent;  // then the client stalls, reading nothing
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"head unfinished", "GET /hello HTTP/1.1\r\nHost: a\r\n"},
      {"body unfinished", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"},
      {"idle after an answer", "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"answer never read", "GET /huge HTTP/1.1\r\nHost: a\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    sock.set_option(asio::socket_base::receive_buffer_size(4096));
    if (!c.sent.empty()) asio::write(sock, asio::buffer(c.sent));
    ASSERT_TRUE(connectionsBecome(1));
    EXPECT_TRUE(connectionsBecome(0)) << "still open";
  }
}

// An early answer is followed by a lingering close: the client's further bytes
// are read for the linger time, and a client that neither sends nor closes is
// let go when it is over (its deadline found by the next sweep, a quarter of
// the shortest timeout later).
TEST_F(LimitedServerTest, SilentClientIsReleasedWhenTheLingerEnds) {
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(sock, asio::buffer(std::string("POST /capped HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\nabc")));
  // The server shuts its sending side after the answer; the socket stays open.
  const UntilClose r = readUntilClose(sock);
  EXPECT_TRUE(r.got.starts_with("HTTP/1.1 413 ")) << r.got;
  EXPECT_TRUE(r.got.ends_with("\r\n\r\ntoo large")) << r.got;
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(connectionsBecome(0)) << "still open";
  const auto held = std::chrono::steady_clock::now() - answered;
  EXPECT_GE(held, kLinger - std::chrono::milliseconds(100));
  EXPECT_LT(held, kLinger + std::chrono::milliseconds(75) + std::chrono::milliseconds(500));
}

TEST_F(LimitedServerTest, LongWaitOutlivesTimeoutsAndSeesHangUp) {
  // Waiting in the handler, and left to the connection with the chain gone.
  for (const std::string path : {"/poll", "/deferred"}) {
    SCOPED_TRACE(path);
    auto r = Request(port, "GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "waited");

    // Hung up while waiting, or with the request itself (the end of stream
    // arrives before the wait begins): released well before the one-second wait ends.
    for (bool withRequest : {false, true}) {
      SCOPED_TRACE(withRequest);
      asio::io_context ioc;
      auto sock = std::make_unique<asio::ip::tcp::socket>(ioc);
      sock->connect({asio::ip::make_address("127.0.0.1"), port});
      asio::write(*sock, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
      const auto start = std::chrono::steady_clock::now();
      if (withRequest) {
        sock->shutdown(asio::socket_base::shutdown_send);
      } else {
        ASSERT_TRUE(connectionsBecome(1));
        sock.reset();
      }
      EXPECT_TRUE(connectionsBecome(0));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
    }
  }
}

TEST_F(LimitedServerTest, DeferredAnswerIsWrittenWhenWokenAndTheConnectionGoesOn) {
  // Without a body the request waits on its connection with its frame gone;
  // with a body left unread it waits where it is. Either way the answer comes
  // when woken, and the next request on the connection after it.
  for (const std::string head : {"GET /deferred HTTP/1.1\r\nHost: a\r\n\r\n",
                                 "GET /deferred HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"}) {
    SCOPED_TRACE(head);
    bell.rung = false;
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(sock, asio::buffer(head));
    for (int i = 0; i < 400 && bell.waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(bell.waiting(), 1u);
    const auto start = std::chrono::steady_clock::now();
    bell.ring();
    asio::write(sock, asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")));
    std::string all;
    boost::system::error_code ec;
    asio::read(sock, asio::dynamic_buffer(all), ec);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
    EXPECT_NE(all.find("\r\n\r\nrung"), std::string::npos) << all;
    EXPECT_TRUE(all.ends_with("\r\n\r\nhi")) << all;
    EXPECT_EQ(bell.waiting(), 0u);
  }
}

// The observer hears of every answer once: answered at once, unrouted, and
// left to the connection (parked, or waiting in place behind an unread body),
// with the bytes that reached the client and the note its begin() made.
TEST_F(LimitedServerTest, ObserverHearsOfEveryAnswerOnce) {
  const std::string hello = testsupport::RawExchange(port, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  const std::string missing = testsupport::RawExchange(port, "GET /nope HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string waited;
  for (const std::string head : {"GET /deferred HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                                 "GET /deferred HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"}) {
    bell.rung = false;
    auto got = std::async(std::launch::async, [&] { return testsupport::RawExchange(port, head); });
    for (int i = 0; i < 400 && bell.waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bell.ring();
    waited = got.get();
  }
  std::vector<RecordingObserver::Seen> seen;
  for (int i = 0; i < 400 && seen.size() < 4; ++i) {
    for (auto& s : observer->taken()) seen.push_back(std::move(s));
    if (seen.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(seen.size(), 4u);
  struct Want {
    const char* target;
    int route;
    unsigned status;
    size_t bytes;
  };
  const Want want[] = {{"/hello", 0, 200, hello.size()},
                       {"/nope", -1, 404, missing.size()},
                       {"/deferred", 4, 200, waited.size()},
                       {"/deferred", 4, 200, waited.size()}};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(seen[i].target, want[i].target);
    EXPECT_EQ(seen[i].record.route, want[i].route);
    EXPECT_EQ(seen[i].record.status, want[i].status);
    EXPECT_EQ(seen[i].record.bytes, want[i].bytes);
    EXPECT_GT(seen[i].record.durationNs, 0);
    if (i >= 2) {
      EXPECT_GE(seen[i].record.durationNs, 50'000'000);  // the time it waited for the bell
    }
  }
}

TEST_F(LimitedServerTest, ClientThatStopsSendingMidBodyIsAnsweredAndClosed) {
  // The end of stream is read once; nothing waits for a second one.
  const auto start = std::chrono::steady_clock::now();
  const std::string all =
      testsupport::RawExchange(port, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 50\r\n\r\nabc", true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));  // before any timeout
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
  EXPECT_TRUE(all.ends_with("error")) << all;
}

TEST_F(LimitedServerTest, ConnectionsOverTheLimitWaitInTheBacklog) {
  asio::io_context ioc;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 3; ++i) {
    held.emplace_back(ioc);
    held.back().connect({asio::ip::make_address("127.0.0.1"), port});
  }
  ASSERT_TRUE(connectionsBecome(3));
  auto waiting = std::async(std::launch::async, [this] { return Request(port, "GET", "/hello"); });
  // Accepted by the kernel, not yet served.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  held.clear();  // the keep-alive timeout would free them too; closing is faster
  auto r = waiting.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi");
}

}  // namespace
