#include "db/recover.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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
    ASSERT_TRUE(db->Put({}, "warning", "found").ok());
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
