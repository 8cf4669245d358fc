#include "config/allow_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.h"
#include "gtest/gtest.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"

namespace dulm::config {
namespace {

constexpr char kFile[] = "/etc/dulm/allow.list";

TEST(AllowListTest, APathCoversItselfAndADirectoryEntryItsContents) {
  absl::StatusOr<AllowList> list =
      ParseAllowList("# kept on purpose\n\n/srv/a.exe\r\n/opt/tools/\n", kFile);
  ASSERT_TRUE(list.ok()) << list.status();
  EXPECT_EQ(list->entries, (std::vector<std::string>{"/srv/a.exe", "/opt/tools/"}));
  const struct {
    const char* path;
    const char* covered_by;  // null: not covered
  } kCases[] = {
      {"/srv/a.exe", "/srv/a.exe"},  {"/srv/a.exe2", nullptr},
      {"/srv/a.ex", nullptr},        {"/srv/a.exe/x", nullptr},
      {"/SRV/a.exe", nullptr},       {"/opt/tools/x", "/opt/tools/"},
      {"/opt/tools/a/b", "/opt/tools/"}, {"/opt/tools", nullptr},
      {"/opt/tools/", nullptr},      {"/opt/toolsx/y", nullptr},
  };
  for (const auto& c : kCases) {
    const std::string* by = list->Covering(c.path);
    EXPECT_EQ(by == nullptr ? "" : *by, c.covered_by == nullptr ? "" : c.covered_by) << c.path;
  }
}

TEST(AllowListTest, EveryErrorNamesItsLine) {
  const std::string text =
      "/ok\n"
      "srv/a\n"
      " /srv/lead\n"
      "/\n"
      "/srv//a\n"
      "/srv/./a\n"
      "/srv/../etc/\n"
      "//\n"
      "/srv/a/\n";
  EXPECT_EQ(AllowListErrors(text, kFile),
            (std::vector<std::string>{
                "/etc/dulm/allow.list:2: \"srv/a\" is not an absolute path",
                "/etc/dulm/allow.list:3: \" /srv/lead\" is not an absolute path",
                "/etc/dulm/allow.list:4: \"/\" would cover everything",
                "/etc/dulm/allow.list:5: \"/srv//a\" has an empty, \".\" or \"..\" component",
                "/etc/dulm/allow.list:6: \"/srv/./a\" has an empty, \".\" or \"..\" component",
                "/etc/dulm/allow.list:7: \"/srv/../etc/\" has an empty, \".\" or \"..\" "
                "component",
                "/etc/dulm/allow.list:8: \"//\" has an empty, \".\" or \"..\" component",
            }));
  EXPECT_EQ(ParseAllowList(text, kFile).status().message(),
            "/etc/dulm/allow.list:2: \"srv/a\" is not an absolute path");
}

class AllowListFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0u, ::geteuid()) << "the ownership cases need root (the tests run as root)";
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  }
  std::string Attrs() const {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) return "absent";
    return std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_uid) + ":" +
           std::to_string(st.st_gid);
  }
  dulm::testing::TempDir dir_{"dulm-allow"};
  const std::string path_ = dir_.path() + "/allow.list";
};

TEST_F(AllowListFileTest, AddingKeepsTheFileItsOwnersAndItsModeAndAddsOnce) {
  bool added = false;
  ASSERT_TRUE(AddToAllowList(path_, "/srv/a.exe", &added).ok());  // absent: made, root's
  EXPECT_TRUE(added);
  EXPECT_EQ(Attrs(), std::to_string(0644) + " 0:0");
  EXPECT_EQ(dulm::testing::ReadFile(path_), "/srv/a.exe\n");

  dulm::testing::WriteFile(path_, "# local exceptions\n/opt/tools/");  // no line end
  ASSERT_EQ(0, ::chown(path_.c_str(), 0, 4));
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0640));
  ASSERT_TRUE(AddToAllowList(path_, "/srv/b c.exe", &added).ok());
  EXPECT_TRUE(added);
  ASSERT_TRUE(AddToAllowList(path_, "/opt/tools/", &added).ok());
  EXPECT_FALSE(added);
  EXPECT_EQ(dulm::testing::ReadFile(path_), "# local exceptions\n/opt/tools/\n/srv/b c.exe\n");
  EXPECT_EQ(Attrs(), std::to_string(0640) + " 0:4");
  absl::StatusOr<AllowList> read = ReadAllowListFile(path_);
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(read->entries, (std::vector<std::string>{"/opt/tools/", "/srv/b c.exe"}));

  // What the agent would refuse to read is not written to; neither is a path that is no entry.
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0664));
  EXPECT_EQ(AddToAllowList(path_, "/srv/c").message(),
            path_ + ": writable by group or others (mode 0664)");
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0640));
  EXPECT_EQ(AddToAllowList(path_, "/srv/\nx").message(), path_ + ": \"/srv/\\nx\" holds a line end");
  EXPECT_EQ(dulm::testing::ReadFile(path_), "# local exceptions\n/opt/tools/\n/srv/b c.exe\n");
  std::vector<std::string> names;  // no temporary file left behind
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"allow.list"});
}

// The list comes with the settings, and a bad one keeps the last good settings and list.
TEST_F(AllowListFileTest, ConfigurationReadsItWithTheSettings) {
  Configuration conf(BuildDefaults(), dir_.path() + "/dulm.conf", path_);
  ASSERT_TRUE(conf.Reload().ok());
  EXPECT_TRUE(conf.Current().allow.entries.empty());
  dulm::testing::WriteFile(path_, "/srv/a.exe\n");
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0644));
  ASSERT_TRUE(conf.Reload().ok());
  EXPECT_EQ(conf.Current().allow.entries, std::vector<std::string>{"/srv/a.exe"});
  dulm::testing::WriteFile(path_, "/srv/a.exe\nsrv/b\n");
  EXPECT_EQ(conf.Reload().message(), path_ + ":2: \"srv/b\" is not an absolute path");
  EXPECT_EQ(conf.Current().allow.entries, std::vector<std::string>{"/srv/a.exe"});
}

}  // namespace
}  // namespace dulm::config
