/*
 * Checks what a request leaves behind in the access log. One test feeds RedactedTarget decoded
 * paths and queries straight from a table, another drives AccessLog alone through append, flush,
 * rename and reopen. The last sends raw requests to a loopback server whose observer writes the
 * log, then reads the file back and parses the newest line as JSON. The file is read from disk
 * after a flush, so a test must flush before it looks. Appended lines stay in the file across
 * requests, which is why the last test counts them.
 */
#include "access_log.hpp"

#include "api/routes.hpp"
#include "http/router.hpp"
#include "platform/host.hpp"
#include "runtime.hpp"
#include "support/test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

// Runs without a server: the path is given as already decoded, so blanks and slashes stand here as
// plain characters and no percent escape occurs.
TEST(AccessLog, TargetsLoseTheirSecrets) {
  struct Case {
    const char* path;
    const char* query;
    const char* want;
  };
  // In these rows since and wait keep their values, while another parameter keeps its name and
  // loses its value: "sinc=4" becomes "sinc=***". A part without "=" is masked whole, as its text
  // may itself be the secret, even when it reads "since". An empty part between two "&" stays
  // empty. In a path the password is what stands between the last two underscores of a folder
  // name, so "A_B_s3cret_" gives "A_B_***_", and "plain__" holds nothing to mask.
  const Case cases[] = {
      {"/health", "", "/health"},
      {"/changes", "since=4&wait=25", "/changes?since=4&wait=25"},
      {"/changes", "sinc=4&waits=25&since", "/changes?sinc=***&waits=***&***"},
      {"/changes", "since=4&projects=alpha,beta_pw_&token=abc", "/changes?since=4&projects=***&token=***"},
      {"/changes", "s3cret&&wait=1", "/changes?***&&wait=1"},
      {"/file_list/Design", "", "/file_list/Design"},
      {"/file_list/", "", "/file_list/"},
      {"/file_lists/Design_s3cret_", "", "/file_lists/Design_s3cret_"},  // not the route: left as it is
      {"/file_list", "wait=1", "/file_list?wait=1"},
      {"/file_list/Design_s3cret_", "", "/file_list/Design_***_"},
      {"/file_list/A_B_s3cret_", "", "/file_list/A_B_***_"},
      {"/file_list/plain__", "", "/file_list/plain__"},
      {"/download_file/Design_s3cret_/content/a_b_.txt", "x=1", "/download_file/Design_***_/content/a_b_.txt?x=***"},
      {"/download_file/Design_s3cret_", "", "/download_file/Design_***_"},
      {"/file_chunks/Design_s3cret_/content/big.bin", "", "/file_chunks/Design_***_/content/big.bin"},
      // The form is masked whether or not the segment names a project: with a
      // ".json" ending (any case, more than one, blanks around), or after a
      // blank segment, it still holds the password.
      {"/download_file/Secret_pw1_.json/content/s.txt", "", "/download_file/Secret_***_.json/content/s.txt"},
      {"/file_chunks/Secret_pw1_.json/content/s.bin", "", "/file_chunks/Secret_***_.json/content/s.bin"},
      {"/download_file/Secret_pw1_.JSON/content/s.txt", "", "/download_file/Secret_***_.JSON/content/s.txt"},
      {"/file_list/Secret_pw1_.json.json", "", "/file_list/Secret_***_.json.json"},
      {"/download_file/ Secret_pw1_.json /content/s.txt", "", "/download_file/ Secret_***_.json /content/s.txt"},
      {"/download_file//Secret_pw1_/content/s.txt", "", "/download_file//Secret_***_/content/s.txt"},
      {"/file_chunks/ /Secret_pw1_/content/s.bin", "", "/file_chunks/ /Secret_***_/content/s.bin"},
      {"/download_file/data.json/content/a_b_.txt", "", "/download_file/data.json/content/a_b_.txt"},
      {"/download_file/plain__.json/content/s.txt", "", "/download_file/plain__.json/content/s.txt"},
      {"/clients/c1", "", "/clients/c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(syncsrv::RedactedTarget(c.path, c.query), c.want) << c.path << "?" << c.query;
  }
}

// Lines queued before a rotation land in the moved file, later ones in a new
// file under the configured name.
TEST(AccessLog, ReopensByNameAfterRotation) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "access.log";
  auto log = syncsrv::AccessLog::Open(path.string());
  ASSERT_TRUE(log) << log.error();
  (*log)->append(R"({"n":1})");
  (*log)->flush();
  // The log still has the file open, and a rename does not change what an open file refers to. The
  // second line therefore follows the file to its new name until reopen() opens the configured
  // path again.
  std::filesystem::rename(path, dir.path() / "access.log.1");
  (*log)->append(R"({"n":2})");
  (*log)->flush();
  (*log)->reopen();
  (*log)->append(R"({"n":3})");
  (*log)->flush();
  // Reading directly after flush() relies on flush() returning once the queued lines are in the
  // file.
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "access.log.1"), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(testsupport::ReadFile(path), "{\"n\":3}\n");
  if (!platform::kWindows) {  // Windows files carry no mode bits
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
  }

  // Open does not create the folder above the log; a missing one is an error whose text names the
  // cause.
  auto bad = syncsrv::AccessLog::Open((dir.path() / "missing" / "access.log").string());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("no such file or directory"), std::string::npos) << bad.error();
}

// Every spelling by which a request reaches the protected folder "Secret_pw1_"
// (and a few that reach nothing) through the real router and handlers: the
// line in the access log holds the name with its password masked, never the
// password, and never the path as it came over the wire.
TEST(AccessLog, RequestsNamingAProtectedProjectAreLoggedMasked) {
  testsupport::TempDir dir;
  // Only the sync root is laid out beforehand. The folder's public name is "Secret" and its
  // password "pw1", the value the requests below send in their header.
  testsupport::WriteFile(dir.path() / "root" / "Secret_pw1_" / "content" / "a.txt", "a");
  syncsrv::InstanceConfig ic;
  ic.Hosts = {"localhost"};
  ic.Paths = {(dir.path() / "root").string(), (dir.path() / "json").string(), (dir.path() / "logs").string()};
  syncsrv::Config cfg;
  cfg.Instances = {ic};
  auto config = std::make_shared<const syncsrv::Config>(cfg);
  auto rt = syncsrv::NewRuntime(*config);
  ASSERT_TRUE(rt) << rt.error();
  std::ostringstream errors;
  auto router = syncsrv::NewRouter(*rt, config, errors);
  const auto logFile = dir.path() / "access.log";
  auto log = syncsrv::AccessLog::Open(logFile.string());
  ASSERT_TRUE(log) << log.error();
  unsigned short port = 0;
  // The handler refers to the local router, so the router must outlive the server. It does: locals
  // are destroyed in reverse order, and the server is declared later.
  auto server = testsupport::StartLoopbackServer([&](http::Context& ctx) { return router->serve(ctx); }, &port, {},
                                                 syncsrv::AccessLogObserver(*log));
  ASSERT_TRUE(server);

  struct Case {
    const char* name;
    // Sent unchanged up to the HTTP version, which the loop appends; percent escapes, doubled
    // slashes and the absolute form thus reach the server as written.
    std::string requestLine;  // method and target as sent
    unsigned status;
    std::string logged;  // the path (decoded) and query as logged
  };
  // The same correct password header goes with each row, so a 404 here comes from the path or the
  // method. "Secret_pw2_" names no folder and is still masked, since the mask goes by the form of
  // the name and not by what exists. The ".json" ending leads to the project in a file list (200)
  // but not in a download or chunk request (404).
  const Case cases[] = {
      {"folder name", "GET /file_list/Secret_pw1_", 200, "/file_list/Secret_***_"},
      {"index file name", "GET /file_list/Secret_pw1_.json", 200, "/file_list/Secret_***_.json"},
      {"trailing blanks", "GET /file_list/Secret_pw1_%20%20", 200, "/file_list/Secret_***_  "},
      {"blanks before the index ending", "GET /file_list/%09Secret_pw1_%20.json", 200, "/file_list/\tSecret_***_ .json"},
      {"no-break space", "GET /file_list/Secret_pw1_%C2%A0", 200, "/file_list/Secret_***_\u00a0"},
      {"escaped underscores", "GET /file_list/Secret%5Fpw1%5F", 200, "/file_list/Secret_***_"},
      {"escaped password", "GET /file_list/Secret_pw%31_.json", 200, "/file_list/Secret_***_.json"},
      {"other letter case", "GET /file_list/SECRET_PW1_", 200, "/file_list/SECRET_***_"},
      {"other letter case, index file name", "GET /file_list/secret_Pw1_.json", 200, "/file_list/secret_***_.json"},
      {"absolute form", "GET http://localhost/file_list/Secret_pw1_%20", 200, "/file_list/Secret_***_ "},
      {"secret query value", "GET /file_list/Secret_pw1_.json?pw=pw1", 200, "/file_list/Secret_***_.json?pw=***"},
      {"wrong password", "GET /file_list/Secret_pw2_", 404, "/file_list/Secret_***_"},
      {"segments after the name", "GET /file_list/Secret_pw1_/", 404, "/file_list/Secret_***_/"},
      {"empty segment before the name", "GET /file_list//Secret_pw1_.json", 404, "/file_list//Secret_***_.json"},
      {"head is not routed", "HEAD /file_list/Secret_pw1_", 404, "/file_list/Secret_***_"},
      {"download", "GET /download_file/Secret_pw1_/content/a.txt", 200, "/download_file/Secret_***_/content/a.txt"},
      {"download, blanks around", "GET /download_file/%20Secret_pw1_%20%20/content/a.txt", 200,
       "/download_file/ Secret_***_  /content/a.txt"},
      {"download, escaped underscores", "GET /download_file/Secret%5Fpw1%5F/content/a.txt", 200,
       "/download_file/Secret_***_/content/a.txt"},
      {"download, escaped slash", "GET /download_file/Secret_pw1_%2Fcontent%2Fa.txt", 200,
       "/download_file/Secret_***_/content/a.txt"},
      {"download, other letter case", "GET /download_file/sECRET_pW1_/content/a.txt", 200,
       "/download_file/sECRET_***_/content/a.txt"},
      {"download without a file path", "GET /download_file/Secret_pw1_%20", 301, "/download_file/Secret_***_ "},
      {"download by the index file name (no project)", "GET /download_file/Secret_pw1_.json/content/a.txt", 404,
       "/download_file/Secret_***_.json/content/a.txt"},
      {"chunks by the index file name (no project)", "GET /file_chunks/Secret_pw1_.json/content/a.txt", 404,
       "/file_chunks/Secret_***_.json/content/a.txt"},
  };
  // Lines expected in the file so far. The log is not emptied between rows, so after the third
  // request it must hold three.
  size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An answer to HEAD has no body, which the reader of the raw answer has to be told.
    const bool head = c.requestLine.starts_with("HEAD ");
    auto r = testsupport::RawRequest(
        port, c.requestLine + " HTTP/1.1\r\nHost: localhost\r\nX-Project-Password: pw1\r\nConnection: close\r\n\r\n",
        head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // A line is queued just after its answer has gone out: wait for it.
    ++lines;
    std::string all;
    // Up to 500 rounds of 10 ms, about 5 seconds, before the count below fails.
    for (int i = 0; i < 500; ++i) {
      (*log)->flush();
      all = testsupport::ReadFile(logFile);
      if (static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The exact count matters: with a line missing or one too many, the last line would not belong
    // to this request and the checks below would judge the wrong one.
    ASSERT_EQ(static_cast<size_t>(std::count(all.begin(), all.end(), '\n')), lines) << all;
    // Without the final newline, rfind finds the one that ends the line before. In a file of one
    // line it finds none, and npos + 1 wraps to 0, which takes the whole text.
    all.pop_back();
    const std::string line = all.substr(all.rfind('\n') + 1);
    // These search the raw line with all its fields, not just the path, for the password as the
    // folder name and the header spell it, for spellings from the letter-case rows, and for the
    // undecoded form "pw%31".
    EXPECT_EQ(line.find("pw1"), std::string::npos) << line;
    EXPECT_EQ(line.find("Pw1"), std::string::npos) << line;
    EXPECT_EQ(line.find("PW1"), std::string::npos) << line;
    EXPECT_EQ(line.find("pw%31"), std::string::npos) << line;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    // Compared after parsing, so a tab or a no-break space is compared as the character itself,
    // however the log escapes it.
    EXPECT_EQ(v.at("path").as_string(), c.logged) << line;
    EXPECT_EQ(v.at("status").as_int64(), static_cast<int64_t>(c.status)) << line;
  }
  EXPECT_TRUE(server->shutdown(std::chrono::seconds(2)));
}

}  // namespace
