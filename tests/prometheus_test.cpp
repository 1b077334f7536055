/*
 * Starts the real router on a loopback port, sends it requests over HTTP and checks the text that
 * GET /metrics returns. The fixture builds runtime, metrics, router and server in that order, and
 * one metrics object goes to both the router, which serves it, and the server, which reports to
 * it. One test drives a known set of requests, parses the scrape into a map from series to value
 * and compares counts. The other checks which callers the admin token and forwarding header let
 * through. A test has to call start before its first request, since that fills in the port.
 */
#include "prometheus.hpp"

#include "config.hpp"
#include "api/routes.hpp"
#include "platform/host.hpp"
#include "runtime.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using testsupport::Request;

// The real route table behind a real server, with the counters attached as
// the server's observer, as the program wires them.
class MetricsTest : public ::testing::Test {
 protected:
  void start(const std::string& adminToken = "", int64_t maxClients = 0) {
    // The file is 11 bytes long and lies in project Alpha, which the tests request as
    // /file_list/Alpha; the hashed-bytes check relies on that length.
    testsupport::WriteFile(dir.path() / "root" / "Alpha" / "content" / "a.txt", "hello alpha");
    syncsrv::Config cfg;
    cfg.Security.AdminToken = adminToken;
    cfg.Limits.MaxClients = maxClients;
    syncsrv::InstanceConfig ic;
    ic.Hosts = {"localhost"};
    ic.Paths = {(dir.path() / "root").string(), (dir.path() / "json").string(), (dir.path() / "logs").string()};
    cfg.Instances = {ic};
    auto config = std::make_shared<const syncsrv::Config>(cfg);
    auto made = syncsrv::NewRuntime(*config);
    ASSERT_TRUE(made) << made.error();
    rt = *made;
    metrics = std::make_shared<syncsrv::ServerMetrics>();
    metrics->setBuildInfo("1.2.3", "abc");
    router = syncsrv::NewRouter(*made, config, log, nullptr, metrics);
    server = testsupport::StartLoopbackServer([this](http::Context& ctx) { return router->serve(ctx); }, &port, {},
                                              metrics);
    ASSERT_TRUE(server);
    // The callback dereferences server, so it is installed only once the server is known to exist.
    metrics->setOpenConnections([this] { return server->connections(); });
  }
  void TearDown() override {
    // The pointer is still null when start was not reached or failed early. Stopping here ends the
    // serving while the router and the other members that the handler uses are still alive.
    if (server) (void)server->shutdown(std::chrono::seconds(2));
  }

  // The sample values of the exposition by series ("name{labels}"), after
  // checking that every line is a comment or a well-formed sample and that
  // every family announces its type before its first sample.
  std::map<std::string, double> samples(const std::string& text) {
    // The label group is optional and the value is any run of non-space characters, which
    // std::stod later has to accept. Names may hold only lower-case letters and underscores, so a
    // family with a digit in its name would be reported as malformed.
    static const std::regex sampleLine(R"(^([a-z_]+)(\{[^}]*\})? (\S+)$)");
    static const std::regex typeLine(R"(^# TYPE ([a-z_]+) (counter|gauge|histogram)$)");
    std::map<std::string, double> out;
    std::map<std::string, std::string> types;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_match(line, m, typeLine)) {
        EXPECT_FALSE(types.contains(m[1])) << "family announced twice: " << line;
        types[m[1]] = m[2];
        continue;
      }
      if (line.starts_with("# HELP ")) continue;
      if (!std::regex_match(line, m, sampleLine)) {
        ADD_FAILURE() << "malformed line: " << line;
        continue;
      }
      std::string family = m[1];
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        // A histogram is announced under its base name but sampled under suffixed ones:
        // syncsrv_http_request_duration_seconds_count is looked up as
        // syncsrv_http_request_duration_seconds. A name that was announced as it stands keeps its
        // suffix.
        if (!types.contains(family) && family.ends_with(suffix)) family.resize(family.size() - std::strlen(suffix));
      }
      EXPECT_TRUE(types.contains(family)) << "sample before its TYPE: " << line;
      // Without labels the second group is empty, so the key is the bare name.
      out[std::string(m[1]) + std::string(m[2])] = std::stod(m[3]);
    }
    EXPECT_TRUE(text.ends_with("\n"));
    return out;
  }

  // Members are destroyed in reverse order, so the server goes before the router it calls, and the
  // folder goes last.
  testsupport::TempDir dir;
  std::ostringstream log;
  std::shared_ptr<syncsrv::Runtime> rt;
  std::shared_ptr<syncsrv::ServerMetrics> metrics;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

TEST_F(MetricsTest, CountsAnswersByRouteAndClassAndReportsTheProcess) {
  start("", 1);
  // With room for one client, the second drops the first.
  for (const char* body : {R"({"client_id":"c1"})", R"({"client_id":"c2"})"}) {
    auto ping = Request(port, "POST", "/client_ping", {{"Content-Type", "application/json"}}, body);
    ASSERT_TRUE(ping);
    ASSERT_EQ(ping->status, 204u);
  }
  auto first = Request(port, "GET", "/file_list/Alpha");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200u);
  // Sending the ETag back turns the second request into a 304, so this route ends with one 2xx,
  // one 3xx and a duration count of 2.
  auto again = Request(port, "GET", "/file_list/Alpha", {{"If-None-Match", first->header("ETag")}});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 304u);
  // No route matches this path, so it is expected under route="other" instead of under its own
  // path.
  ASSERT_TRUE(Request(port, "GET", "/nope"));
  ASSERT_TRUE(Request(port, "GET", "/health"));
  // clients.json cannot be rewritten: a non-empty folder in its place.
  std::filesystem::create_directories(dir.path() / "logs" / "clients.json" / "x");
  testing::internal::CaptureStderr();
  // The failed fold has to come before the scrape, which expects the failing gauge at 1 and at
  // least one counted failure.
  EXPECT_FALSE(rt->Instances().front()->Clients->FoldNow());
  (void)testing::internal::GetCapturedStderr();

  // An answer is counted just after its last byte left, so the client may
  // scrape before the last one is in: scrape until it is.
  std::optional<testsupport::Response> got;
  // Up to 200 tries with 10 ms pauses, so about two seconds plus request time. Running out does
  // not fail here; the table below then reports the series that is absent or wrong.
  for (int i = 0; i < 200; ++i) {
    got = Request(port, "GET", "/metrics");
    ASSERT_TRUE(got);
    if (got->body.find(R"(syncsrv_http_requests_total{route="/health",code="2xx"} 1)") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(got->status, 200u) << got->body;
  EXPECT_EQ(got->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(got->header("Cache-Control"), "no-store, must-revalidate, max-age=0");
  const auto s = samples(got->body);

  // The series string is the exact map key, so label order and quoting must match the exposition.
  struct Want {
    const char* series;
    double value;
  };
  const Want wants[] = {
      {R"(syncsrv_build_info{version="1.2.3",revision="abc"})", 1},
      {R"(syncsrv_http_requests_total{route="/file_list/*project",code="2xx"})", 1},
      {R"(syncsrv_http_requests_total{route="/file_list/*project",code="3xx"})", 1},
      {R"(syncsrv_http_requests_total{route="other",code="4xx"})", 1},
      {R"(syncsrv_http_requests_total{route="/health",code="2xx"})", 1},
      {R"(syncsrv_http_request_duration_seconds_count{route="/file_list/*project"})", 2},
      {R"(syncsrv_http_request_duration_seconds_bucket{route="/file_list/*project",le="+Inf"})", 2},
      {R"(syncsrv_changes_waiting{sync_instance="localhost"})", 0},
      {R"(syncsrv_changefeed_revision{sync_instance="localhost"})", 0},
      {R"(syncsrv_clients_registered{sync_instance="localhost"})", 1},
      {R"(syncsrv_clients_evicted_total{sync_instance="localhost"})", 1},
      {R"(syncsrv_clients_fold_failing{sync_instance="localhost"})", 1},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.series);
    ASSERT_TRUE(s.contains(w.series)) << got->body;
    EXPECT_EQ(s.at(w.series), w.value);
  }
  EXPECT_GE(s.at("syncsrv_http_open_connections"), 1) << "the scrape's own";
  EXPECT_GE(s.at(R"(syncsrv_clients_fold_failures_total{sync_instance="localhost"})"), 1);
  // Strictly more than the first body, because the total has to cover more than that one payload.
  EXPECT_GT(s.at(R"(syncsrv_http_sent_bytes_total{route="/file_list/*project"})"), static_cast<double>(first->body.size()));
  EXPECT_GE(s.at("syncsrv_index_builds_total"), 1);
  EXPECT_GE(s.at("syncsrv_index_hashed_bytes_total"), 11);  // a.txt at least
  EXPECT_EQ(s.at(R"(syncsrv_index_build_duration_seconds_bucket{le="+Inf"})"), s.at("syncsrv_index_build_duration_seconds_count"));
  // A process that has not yet used a whole clock tick reports 0 CPU seconds;
  // everything else about the process is above 0 from its start.
  ASSERT_TRUE(s.contains("process_cpu_seconds_total")) << got->body;
  EXPECT_GE(s.at("process_cpu_seconds_total"), 0);
  for (const char* process : {"process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                              "process_start_time_seconds"}) {
    SCOPED_TRACE(process);
    ASSERT_TRUE(s.contains(process)) << got->body;
    // Windows reports the process's handles; wine's count is always 0.
    if (platform::kWindows && std::string_view(process) == "process_open_fds") continue;
    EXPECT_GT(s.at(process), 0);
  }
  // Buckets are cumulative.
  double last = 0;
  // The map sorts by text, so "+Inf" comes before the numeric bounds and neighbours are not in
  // bucket order. Hence each finite bucket is only held to the total of 2, and the largest value
  // must reach it.
  for (const auto& [series, value] : s) {
    if (!series.starts_with(R"(syncsrv_http_request_duration_seconds_bucket{route="/file_list/*project")")) continue;
    if (series.find("+Inf") == std::string::npos) {
      EXPECT_LE(value, 2);
    }
    last = std::max(last, value);
  }
  EXPECT_EQ(last, 2);
}

TEST_F(MetricsTest, SitsBehindTheAdminGuard) {
  start("tok");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    // Null means the body is not compared, as for the successful scrape.
    const char* body;
  };
  // The forwarded case carries the right token and still gets 403, which shows that the token
  // alone is not enough.
  const Case cases[] = {
      {"no token", {}, 401, R"({"error":"invalid admin token"})"},
      {"wrong token", {{"X-Admin-Token", "nope"}}, 401, R"({"error":"invalid admin token"})"},
      {"forwarded from outside", {{"X-Admin-Token", "tok"}, {"X-Forwarded-For", "203.0.113.7"}}, 403,
       R"({"error":"admin endpoint is local-only"})"},
      {"local with token", {{"X-Admin-Token", "tok"}}, 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Request(port, "GET", "/metrics", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.body) {
      EXPECT_EQ(r->body, c.body);
    }
  }
}

}  // namespace
