#include "db/store.h"

#include <stdio.h>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "leveldb/env.h"
#include "platform/testing/temp_dir.h"

// LevelDB's memory table is read without locks while a write goes on, by design, through
// atomics the thread sanitizer cannot see in the system's uninstrumented library; its
// background compaction thread hands work over the same way.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libleveldb.so\nrace:libleveldb.so\n";
}

namespace dulm::db {
namespace {

using ::testing::HasSubstr;


// Makes every file write fail while `fail` is set, and counts the writes tried.
class FaultyEnv : public leveldb::EnvWrapper {
 public:
  FaultyEnv() : EnvWrapper(leveldb::Env::Default()) {}

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** out) override {
    leveldb::WritableFile* base = nullptr;
    leveldb::Status s = target()->NewWritableFile(name, &base);
    if (s.ok()) *out = new File(base, this);
    return s;
  }

  std::atomic<bool> fail{false};
  std::atomic<int> appends{0};

 private:
  class File : public leveldb::WritableFile {
   public:
    File(leveldb::WritableFile* base, FaultyEnv* env) : base_(base), env_(env) {}
    ~File() override { delete base_; }
    leveldb::Status Append(const leveldb::Slice& data) override {
      env_->appends++;
      if (env_->fail) return leveldb::Status::IOError("injected write failure");
      return base_->Append(data);
    }
    leveldb::Status Close() override { return base_->Close(); }
    leveldb::Status Flush() override { return base_->Flush(); }
    leveldb::Status Sync() override { return base_->Sync(); }

   private:
    leveldb::WritableFile* base_;
    FaultyEnv* env_;
  };
};

TEST(StoreTest, OpenCreatesTheDirectoryAndMissingParents) {
  dulm::testing::TempDir home("dulm-db");
  std::string dir = home.path() + "/home/db/info.db";
  absl::StatusOr<std::shared_ptr<Store>> store = Store::Open(dir);
  ASSERT_TRUE(store.ok()) << store.status();
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(std::filesystem::exists(dir + "/CURRENT"));
}

TEST(StoreTest, RecordsAreReplacedWholeAndDeleted) {
  dulm::testing::TempDir home("dulm-db");
  std::string dir = home.path() + "/info.db";
  auto store = *Store::Open(dir);

  EXPECT_FALSE(*store->Has("warning"));
  EXPECT_TRUE(absl::IsNotFound(store->Get("warning").status()));

  ASSERT_TRUE(store->Insert("warning", "first, longer value").ok());
  ASSERT_TRUE(store->Insert("warning", "second").ok());
  EXPECT_TRUE(*store->Has("warning"));
  EXPECT_EQ(*store->Get("warning"), "second");

  // Empty bytes are a record of their own: the key exists, the value is empty.
  ASSERT_TRUE(store->Insert("error", "").ok());
  EXPECT_TRUE(*store->Has("error"));
  EXPECT_EQ(*store->Get("error"), "");

  ASSERT_TRUE(store->Delete("warning").ok());
  EXPECT_FALSE(*store->Has("warning"));
  EXPECT_TRUE(store->Delete("warning").ok());
  EXPECT_TRUE(*store->Has("error"));

  // Binary keys and values travel as they are.
  std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(store->Insert(bytes, bytes).ok());
  EXPECT_EQ(*store->Get(bytes), bytes);
}

TEST(StoreTest, RecordsSurviveReopening) {
  dulm::testing::TempDir home("dulm-db");
  std::string dir = home.path() + "/info.db";
  {
    auto store = *Store::Open(dir);
    ASSERT_TRUE(store->Insert("inc", "time bytes").ok());
  }
  auto store = *Store::Open(dir);
  EXPECT_EQ(*store->Get("inc"), "time bytes");
}

TEST(StoreTest, FailedInsertKeepsThePreviousRecord) {
  FaultyEnv env;
  dulm::testing::TempDir home("dulm-db");
  std::string dir = home.path() + "/info.db";
  auto store = *Store::OpenWithEnv(dir, &env);
  ASSERT_TRUE(store->Insert("bl", "old").ok());

  env.fail = true;
  absl::Status s = store->Insert("bl", "new");
  env.fail = false;
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), HasSubstr("injected write failure"));
  EXPECT_EQ(*store->Get("bl"), "old");

  // The store goes on working once the disk does.
  ASSERT_TRUE(store->Insert("bl", "new").ok());
  EXPECT_EQ(*store->Get("bl"), "new");
}

// The bytes of the table files in `dir`.
uintmax_t TableBytes(const std::string& dir) {
  uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".ldb") bytes += e.file_size();
  }
  return bytes;
}

// A value of more than kFlushedValue bytes (the blacklist's record) is in a table file when
// Insert returns, so that no copy of it stays in LevelDB's memory table until a later write;
// smaller ones stay where LevelDB keeps them.
TEST(StoreTest, LargeValueIsInATableFileWhenInsertReturns) {
  dulm::testing::TempDir home("dulm-db");
  std::string dir = home.path() + "/info.db";
  auto store = *Store::Open(dir);
  ASSERT_TRUE(store->Insert("inc", "small").ok());
  EXPECT_EQ(0u, TableBytes(dir));
  std::string big(Store::kFlushedValue + 1, '\0');
  uint32_t x = 2463534242u;  // incompressible bytes (xorshift)
  for (char& c : big) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  ASSERT_TRUE(store->Insert("bl", big).ok());
  EXPECT_GE(TableBytes(dir), big.size());
  EXPECT_TRUE(*store->Get("bl") == big);
  EXPECT_EQ(*store->Get("inc"), "small");
}

TEST(StoreTest, DeleteOfAnAbsentKeyWritesNothing) {
  FaultyEnv env;
  dulm::testing::TempDir home("dulm-db");
  std::string dir = home.path() + "/info.db";
  auto store = *Store::OpenWithEnv(dir, &env);
  ASSERT_TRUE(store->Insert("error", "x").ok());

  env.fail = true;
  int before = env.appends;
  EXPECT_TRUE(store->Delete("warning").ok());
  EXPECT_EQ(env.appends, before);

  // A present key is written, and the write's failure comes back with the record kept.
  EXPECT_FALSE(store->Delete("error").ok());
  env.fail = false;
  EXPECT_EQ(*store->Get("error"), "x");
}

TEST(StoreTest, ReadersSeeTheOldOrTheNewRecordDuringInserts) {
  dulm::testing::TempDir home("dulm-db");
  std::string dir = home.path() + "/info.db";
  auto store = *Store::Open(dir);
  const std::string a(300, 'a');
  const std::string b(700, 'b');
  ASSERT_TRUE(store->Insert("warning", a).ok());

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        absl::StatusOr<std::string> v = store->Get("warning");
        if (!v.ok() || (*v != a && *v != b)) bad++;
        reads++;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        EXPECT_TRUE(store->Insert("warning", (i + w) % 2 ? a : b).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

TEST(StoreTest, ASecondProcessGetsTheLockError) {
  dulm::testing::TempDir home("dulm-db");
  std::string dir = home.path() + "/info.db";
  auto store = *Store::Open(dir);

  std::string command = std::string(DB_LOCK_PROBE) + " '" + dir + "'";
  FILE* probe = popen(command.c_str(), "r");
  ASSERT_NE(probe, nullptr);
  std::string got;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, probe)) > 0) got.append(buf, n);
  EXPECT_EQ(pclose(probe), 0);
  EXPECT_THAT(got, HasSubstr("lock " + dir + "/LOCK"));
  EXPECT_THAT(got, HasSubstr("Resource temporarily unavailable"));

  // Once the first process lets go, the directory opens again.
  store.reset();
  EXPECT_TRUE(Store::Open(dir).ok());
}

}  // namespace
}  // namespace dulm::db
