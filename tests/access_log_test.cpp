#include "access_log.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(AccessLog, TargetsLoseTheirSecrets) {
  struct Case {
    const char* path;
    const char* query;
    const char* want;
  };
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
  std::filesystem::rename(path, dir.path() / "access.log.1");
  (*log)->append(R"({"n":2})");
  (*log)->flush();
  (*log)->reopen();
  (*log)->append(R"({"n":3})");
  (*log)->flush();
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "access.log.1"), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(testsupport::ReadFile(path), "{\"n\":3}\n");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);

  auto bad = syncsrv::AccessLog::Open((dir.path() / "missing" / "access.log").string());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("no such file or directory"), std::string::npos) << bad.error();
}

}  // namespace
