#include "db/recover.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "leveldb/db.h"
#include "leveldb/env.h"
#include "platform/env/env.h"
#include "platform/testing/fd_capture.h"
#include "platform/testing/files.h"

namespace dulm::db {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The first file of `dir` whose name starts with `prefix` or whose extension is `prefix`.
std::string FileOf(const std::string& dir, const std::string& prefix) {
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 || e.path().extension() == prefix) return e.path();
  }
  return "";
}

class RecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/dulm-recover-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    home_ = pattern;
    dir_ = home_ + "/db/info.db";
    config::Get().Log.SetOutput(nullptr);  // standard error
    config::Get().Log.SetLevel(log::Level::kInfo);
  }
  void TearDown() override { fs::remove_all(home_); }

  // A store with table files (many records, compacted) and "warning" in its log file.
  void MakeStore() {
    fs::create_directories(dir_);
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* db = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, dir_, &db).ok());
    for (int i = 0; i < 2000; i++) {
      ASSERT_TRUE(db->Put({}, "k" + std::to_string(i), std::string(1000, 'x')).ok());
    }
    db->CompactRange(nullptr, nullptr);
    leveldb::Status put = db->Put({}, "warning", "found");
    ASSERT_TRUE(put.ok()) << put.ToString();
    delete db;
  }
  // OpenRecovering with what it logged.
  absl::StatusOr<std::shared_ptr<Store>> Open(std::string* logged, leveldb::Env* env = nullptr) {
    dulm::testing::FdCapture capture(STDERR_FILENO);
    absl::StatusOr<std::shared_ptr<Store>> store = OpenRecovering(dir_, clock_, env);
    *logged = capture.Take();
    return store;
  }

  // The clock stands still, so that two stores set aside come within one second.
  class FixedClock : public env::EnvWrapper {
   public:
    FixedClock() : EnvWrapper(env::Env::Default()) {}
    absl::Time Now() override { return absl::FromUnixSeconds(1798620312); }
    absl::TimeZone LocalZone() override { return absl::FixedTimeZone(3600); }
  };

  std::string home_, dir_;
  FixedClock clock_;
};

// A damaged store is repaired once and opens; what was in it is kept as far as it survives.
TEST_F(RecoverTest, DamagedStoreIsRepaired) {
  const struct {
    const char* what;
    std::function<void(const std::string& dir)> damage;
    const char* error;
  } kCases[] = {
      {"garbled CURRENT",
       [](const std::string& dir) { dulm::testing::WriteFile(dir + "/CURRENT", "garbage"); },
       "Corruption: CURRENT file does not end with newline"},
      {"zeroed MANIFEST",
       [](const std::string& dir) {
         std::string manifest = FileOf(dir, "MANIFEST");
         dulm::testing::WriteFile(manifest, std::string(fs::file_size(manifest), '\0'));
       },
       "Corruption: "},
      {"deleted table file", [](const std::string& dir) { fs::remove(FileOf(dir, ".ldb")); },
       "Corruption: 1 missing files"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_ + "/db");
    MakeStore();
    c.damage(dir_);
    std::string logged;
    absl::StatusOr<std::shared_ptr<Store>> store = Open(&logged);
    ASSERT_TRUE(store.ok()) << store.status();
    EXPECT_THAT(logged, HasSubstr("level=error msg=\"dulm leveldb connect: " +
                                  std::string(c.error)));
    EXPECT_THAT(logged, HasSubstr("level=error msg=\"dulm leveldb repaired: " + dir_ + "\"\n"));
    EXPECT_THAT(logged, Not(HasSubstr("moved aside")));
    EXPECT_EQ("found", (*store)->Get("warning").value_or(""));
    EXPECT_TRUE((*store)->Insert("inc", "t").ok());
    for (const auto& e : fs::directory_iterator(home_ + "/db")) {
      EXPECT_EQ(dir_, e.path().string()) << "nothing beside the store";
    }
  }
}

// Makes reading CURRENT fail as corrupt while the store directory holds a file named BAD: a
// damage that repair does not mend.
class UnrepairableEnv : public leveldb::EnvWrapper {
 public:
  UnrepairableEnv() : EnvWrapper(leveldb::Env::Default()) {}
  leveldb::Status NewSequentialFile(const std::string& name,
                                    leveldb::SequentialFile** out) override {
    const std::string dir = name.substr(0, name.rfind('/'));
    if (name.size() > 8 && name.compare(name.size() - 8, 8, "/CURRENT") == 0 &&
        fs::exists(dir + "/BAD")) {
      return leveldb::Status::Corruption("injected", name);
    }
    return target()->NewSequentialFile(name, out);
  }
};

// A store that repair does not mend is moved aside, never deleted, and a fresh one made; a
// second one within the same second gets a name of its own.
TEST_F(RecoverTest, UnrepairableStoreIsMovedAsideAndReplaced) {
  UnrepairableEnv env;
  const std::string aside = dir_ + ".corrupt-20261230-094512";
  for (const std::string& expected : {aside, aside + "-2"}) {
    SCOPED_TRACE(expected);
    MakeStore();
    dulm::testing::WriteFile(dir_ + "/BAD", "");
    std::string logged;
    absl::StatusOr<std::shared_ptr<Store>> store = Open(&logged, &env);
    ASSERT_TRUE(store.ok()) << store.status();
    EXPECT_THAT(logged, ContainsRegex("level=error msg=\"dulm leveldb connect: Corruption: "
                                      "[^\n]*injected[^\n]*\"\n[^\n]*level=error msg=\"dulm "
                                      "leveldb repair failed: Corruption: [^\n]*injected"));
    EXPECT_THAT(logged, HasSubstr("level=error msg=\"dulm leveldb moved aside: " + expected +
                                  "\"\n"));
    EXPECT_TRUE(fs::exists(expected + "/BAD"));
    EXPECT_FALSE((*store)->Has("warning").value_or(true));  // a fresh store
    EXPECT_TRUE((*store)->Insert("warning", "x").ok());
  }
}

// The entries beside the store in its parent directory.
std::vector<std::string> Beside(const std::string& parent) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(parent)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A damaged store on a full disk (a small tmpfs in a mount namespace of the test's own) stays
// where it is, unrepaired: a repair that runs out of space moves the logs, and with them the
// newest records, out of the store. Once there is room again it is repaired with them.
TEST_F(RecoverTest, FullDiskLeavesTheStoreForALaterStart) {
  // A mount namespace is the calling thread's: LevelDB's compaction thread, once started by
  // an earlier test of this process, would write beside the mount. ctest runs tests alone.
  if (std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()) > 1) {
    GTEST_SKIP() << "other threads of this process would not see the test's mount";
  }
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  const std::string disk = home_ + "/db";
  fs::create_directories(disk);
  ASSERT_EQ(0, ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m"));
  MakeStore();
  dulm::testing::WriteFile(dir_ + "/CURRENT", "garbage");
  {
    const int fd = ::open((disk + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 16, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(ENOSPC, errno);
    ::close(fd);
  }

  std::string logged;
  absl::StatusOr<std::shared_ptr<Store>> store = Open(&logged);
  EXPECT_EQ("repair " + dir_ + ": no space left on device", store.status().message());
  EXPECT_THAT(logged, HasSubstr("level=error msg=\"dulm leveldb connect: Corruption: "));
  EXPECT_THAT(logged, Not(HasSubstr("moved aside")));
  EXPECT_EQ("garbage", dulm::testing::ReadFile(dir_ + "/CURRENT"));
  EXPECT_EQ((std::vector<std::string>{"fill", "info.db"}), Beside(disk));

  fs::remove(disk + "/fill");
  store = Open(&logged);
  ASSERT_TRUE(store.ok()) << store.status();
  EXPECT_THAT(logged, HasSubstr("dulm leveldb repaired: " + dir_));
  EXPECT_EQ("found", (*store)->Get("warning").value_or(""));
  store->reset();
  EXPECT_EQ(std::vector<std::string>{"info.db"}, Beside(disk));
  EXPECT_EQ(0, ::umount2(disk.c_str(), MNT_DETACH));
}

// Fails every file the store would create, as a failing disk does.
class FailingWritesEnv : public leveldb::EnvWrapper {
 public:
  FailingWritesEnv() : EnvWrapper(leveldb::Env::Default()) {}
  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile**) override {
    return leveldb::Status::IOError(name, "Input/output error");
  }
};

// A repair that fails on an I/O error leaves the store where it is: its error is the caller's.
TEST_F(RecoverTest, RepairFailingOnTheDiskLeavesTheStoreInPlace) {
  MakeStore();
  dulm::testing::WriteFile(dir_ + "/CURRENT", "garbage");
  FailingWritesEnv env;
  std::string logged;
  absl::StatusOr<std::shared_ptr<Store>> store = Open(&logged, &env);
  EXPECT_THAT(std::string(store.status().message()),
              ContainsRegex("^repair " + dir_ + ": IO error: [^ ]*: Input/output error$"));
  EXPECT_THAT(logged, HasSubstr("dulm leveldb connect: Corruption: "));
  EXPECT_THAT(logged, Not(HasSubstr("moved aside")));
  EXPECT_EQ(std::vector<std::string>{"info.db"}, Beside(home_ + "/db"));
  EXPECT_EQ("garbage", dulm::testing::ReadFile(dir_ + "/CURRENT"));
}

// Every other failure is the caller's: nothing is repaired, moved or logged.
TEST_F(RecoverTest, OtherFailuresAreReturnedAndTouchNothing) {
  MakeStore();
  absl::StatusOr<std::shared_ptr<Store>> holder = Store::Open(dir_);  // holds LevelDB's lock
  ASSERT_TRUE(holder.ok());
  std::string logged;
  absl::StatusOr<std::shared_ptr<Store>> store = Open(&logged);
  EXPECT_FALSE(store.ok());
  EXPECT_THAT(std::string(store.status().message()), HasSubstr("lock"));
  EXPECT_THAT(logged, IsEmpty());
  holder->reset();

  fs::remove_all(home_ + "/db");
  fs::create_directories(home_ + "/db");
  dulm::testing::WriteFile(dir_, "a file where the store should be");
  store = Open(&logged);
  EXPECT_FALSE(store.ok());
  EXPECT_THAT(logged, IsEmpty());
  EXPECT_EQ("a file where the store should be", dulm::testing::ReadFile(dir_));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_ + "/db")) entries++;
  EXPECT_EQ(1, entries);
}

}  // namespace
}  // namespace dulm::db
