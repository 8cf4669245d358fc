#include "watch/check_watch.h"

#include <memory>

#include "app/lowercase.h"
#include "app/matcher.h"
#include "gtest/gtest.h"

namespace dulm::watch {
namespace {

TEST(CheckWatchTest, WatchesTheLocalFileSystemsOnly) {
  auto table = mounts::MountTable::Parse(
      "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "22 21 0:5 / /proc rw - proc proc rw\n"
      "23 21 0:6 / /dev rw - devtmpfs udev rw\n"
      "24 21 0:30 / /tmp rw - tmpfs tmpfs rw\n"
      "25 21 0:31 / /home/shared rw - nfs4 srv:/home rw\n"
      "26 21 8:2 / /mnt/usb\\040key rw - vfat /dev/sdb1 rw\n"
      "27 21 0:40 / /mnt/remote rw - fuse.sshfs me@host: rw\n"
      "28 21 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n");
  ASSERT_TRUE(table.ok()) << table.status();
  EXPECT_EQ((std::vector<std::string>{"/", "/tmp", "/mnt/usb key"}), WatchedMountPoints(*table));
}

// The walker's suffix matcher answers the watch's question: may this new name match?
TEST(CheckWatchTest, AnySuffixOfTheLowerCasedName) {
  auto black = std::make_shared<config::BlackList>();
  black->Success = true;
  black->QueryDiskIllegalSoftware.Rows = {{"QQ", "qq.exe,QQGame", "false"},
                                          {"Tool", "bin/tool", "false"},
                                          {"Pair", "a.sh,b.sh", "true"}};
  app::Matcher m(black);
  const struct {
    const char* name;
    bool may_match;
  } kCases[] = {
      {"qq.exe", true},  {"MyQQ.EXE", true}, {"qqgame", true},     {"qq.ex", false},
      {"b.sh", true},    {"tool", false},    {"x/bin/tool", true}, {"", false},
      {"ÄQQ.exe", true}, {"readme", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.may_match, m.AnySuffix(app::Lower(c.name))) << c.name;
  }
  EXPECT_FALSE(app::Matcher(nullptr).AnySuffix("anything"));
}

}  // namespace
}  // namespace dulm::watch
