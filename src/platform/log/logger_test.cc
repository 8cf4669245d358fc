/*
 * Tests records from the logger call to the bytes that reach an output. Most tests build a Logger
 * on a TestEnv with a fixed clock and zone, point it at a writer with SetOutput, log, and compare
 * the exact text. The in-memory StringWriter stands in for files and standard output, and
 * TeeWriter joins it to the capped-file or journal writer under test. GatedWriter and the
 * non-blocking tests use threads and atomics to show who waits for whom. Writers and descriptors
 * belong to the test, which must keep them usable for as long as it logs through them.
 */
#include "platform/log/logger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "platform/env/env.h"
#include "platform/sync/mutex.h"
#include "platform/testing/fd_capture.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/test_env.h"
#include "platform/testing/wait.h"
#include "platform/textform/textform.h"

namespace dulm::log {
namespace {

// Collects the lines written to it; fails every write while `fail` is set.
class StringWriter : public Writer {
 public:
  // The failure check comes first, so a failed write leaves `text` untouched and a test can tell
  // from it which records arrived.
  absl::Status Write(std::string_view line) override {
    if (fail) return absl::InternalError("write /x/dulm.log: no space left on device");
    text.append(line);
    return absl::OkStatus();
  }
  // Has no lock of its own: read it only once the threads that log are joined, and leave it to the
  // logger to keep concurrent writes apart.
  std::string text;
  bool fail = false;
};

using dulm::testing::FdCapture;

// The clock on the wall reads 10:00:00 in each zone, so the instants differ: at +08:00 it is
// 02:00:00 UTC. That lets the cases share one date and time and vary only in the offset.
absl::Time At(absl::TimeZone zone) {
  return absl::FromCivil(absl::CivilSecond(2026, 12, 30, 10, 0, 0), zone);
}

// The clock stands 900 ms past the second, yet 10:00:00 is expected: the fraction is dropped, not
// rounded up. An empty message leaves out the msg key altogether, and the error text is quoted
// because of its colon and space. The offset -(3 * 3600 + 30 * 60) is -12600 seconds, written
// -03:30.
TEST(LoggerTest, LineFormatAndTimeZones) {
  const struct {
    absl::TimeZone zone;
    const char* time;
  } kCases[] = {
      {absl::UTCTimeZone(), R"(time="2026-12-30T10:00:00Z")"},
      {absl::FixedTimeZone(8 * 3600), R"(time="2026-12-30T10:00:00+08:00")"},
      {absl::FixedTimeZone(-(3 * 3600 + 30 * 60)), R"(time="2026-12-30T10:00:00-03:30")"},
  };
  for (const auto& c : kCases) {
    testing::TestEnv env;
    env.SetClock([&] { return At(c.zone) + absl::Milliseconds(900); });
    env.SetZone(c.zone);
    Logger log(&env);
    StringWriter w;
    log.SetOutput(&w);
    log.Info("Exit");
    log.Info("");
    log.Errorf("GetBlackList: %+v", absl::UnavailableError("post: timeout"));
    std::string t = c.time;
    EXPECT_EQ(t + " level=info msg=Exit\n" + t + " level=info\n" + t +
                  " level=error msg=\"GetBlackList: post: timeout\"\n",
              w.text);
  }
}

// A value stays bare when it is empty or made of letters, digits and -._/@^+ alone; one other
// character puts the whole value in quotes. Inside quotes, control characters and a byte that is
// not UTF-8 are escaped, while valid Chinese text is quoted but kept as it is.
TEST(LoggerTest, BareOrQuoted) {
  const struct {
    std::string value;
    const char* want;
  } kCases[] = {
      {"", "k="},
      {"Exit", "k=Exit"},
      {"aZ09-._/@^+", "k=aZ09-._/@^+"},
      {"two words", R"(k="two words")"},
      {"a=b", R"(k="a=b")"},
      {"a:b", R"(k="a:b")"},
      {"a,b", R"(k="a,b")"},
      {"say \"hi\"\\", R"(k="say \"hi\"\\")"},
      {"err\nstack\r\t", R"(k="err\nstack\r\t")"},
      {std::string("\x01\x7f", 2), R"(k="\u0001\u007f")"},
      {"bad\xff", R"(k="bad\xff")"},
      {"检测完成", "k=\"检测完成\""},
  };
  for (const auto& c : kCases) {
    std::string line;
    AppendKeyValue(&line, "k", c.value);
    EXPECT_EQ(c.want, line) << c.value;
  }
}

TEST(LoggerTest, Levels) {
  // The position in this list is the numeric value of the level, from the most severe at 0 to the
  // least at 6, so the order of the enum matters here.
  const char* kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(kNames[i], LevelName(static_cast<Level>(i)));

  testing::TestEnv env;
  env.SetClock([] { return At(absl::UTCTimeZone()); });
  env.SetZone(absl::UTCTimeZone());
  Logger log(&env);
  StringWriter w;
  log.SetOutput(&w);
  // No level has been set yet, so these two show that the default hides trace while the info
  // record after them passes.
  log.Trace("hidden");
  log.Tracef("hidden %d", 1);
  // A space goes only between two neighbours that are both not strings: "a", 1, 2, "b" becomes "a1
  // 2b", with the one space between 1 and 2.
  log.Info("a", 1, 2, "b");
  log.SetLevel(Level::kTrace);
  log.Tracef("shown %d", 2);
  // A level admits itself and what is more severe, and a change counts from the next record on:
  // info is now hidden and error still written.
  log.SetLevel(Level::kError);
  log.Info("hidden");
  log.Error("err");
  const char* t = R"(time="2026-12-30T10:00:00Z")";
  EXPECT_EQ(std::string(t) + " level=info msg=\"a1 2b\"\n" + t + " level=trace msg=\"shown 2\"\n" +
                t + " level=error msg=err\n",
            w.text);
}

TEST(LoggerTest, CallerKeys) {
  testing::TestEnv env;
  env.SetClock([] { return At(absl::UTCTimeZone()); });
  env.SetZone(absl::UTCTimeZone());
  Logger log(&env);
  StringWriter w;
  log.SetOutput(&w);
  log.SetReportCaller(true);
  // The two log calls must stay directly below this statement, each on its own line with nothing
  // put between them, not even a comment. The wanted positions are computed as __LINE__ + 1 for
  // the first and one more for the second.
  int line = __LINE__ + 1;
  log.Infof("x=%d", 1);
  log.Info("");
  // TestBody is the method that the TEST macro generates, in a class named after suite and test,
  // so renaming either changes this string. Both caller values hold colons and are therefore
  // quoted.
  std::string want_func = R"(func="dulm::log::{anonymous}::LoggerTest_CallerKeys_Test::TestBody")";
  std::string want_file = "file=\"" + std::string(__FILE__) + ":";
  EXPECT_EQ(R"(time="2026-12-30T10:00:00Z" level=info msg="x=1" )" + want_func + " " + want_file +
                std::to_string(line) + "\"\n" + R"(time="2026-12-30T10:00:00Z" level=info )" +
                want_func + " " + want_file + std::to_string(line + 1) + "\"\n",
            w.text);
}

// What has to go is the return type, the parameter list, the "[with ...]" note and a lambda
// suffix. The map case has spaces inside its template arguments, so the first space is not the end
// of the return type; the constructor has no return type to remove.
TEST(LoggerTest, QualifiedName) {
  const struct {
    const char* sig;
    const char* want;
  } kCases[] = {
      {"int main(int, char**)", "main"},
      {"void dulm::app::CheckLocation()", "dulm::app::CheckLocation"},
      {"std::map<int, std::basic_string<char> > dulm::x::F(int)", "dulm::x::F"},
      {"void dulm::x::G(T) [with T = int]", "dulm::x::G"},
      {"dulm::http::Server::Server()", "dulm::http::Server::Server"},
      {"dulm::app::Run()::<lambda()>", "dulm::app::Run"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.want, QualifiedName(c.sig)) << c.sig;
}

TEST(LoggerTest, TeeAndWriteFailures) {
  // The tee writes `file` first and `out` second, and the order shows in the failures: when the
  // first fails the second is not tried, while a failure of the second leaves the record in the
  // first.
  StringWriter file, out;
  TeeWriter tee(&file, &out);
  testing::TestEnv env;
  env.SetClock([] { return At(absl::UTCTimeZone()); });
  env.SetZone(absl::UTCTimeZone());
  Logger log(&env);
  log.SetOutput(&tee);

  // Starts before the first record, so the four messages below are all that standard error
  // received: one for each of "two" to "five", and none for "one".
  FdCapture err(STDERR_FILENO);
  log.Info("one");
  file.fail = true;
  log.Info("two");
  file.fail = false;
  out.fail = true;
  log.Info("three");
  // A null first writer counts as a failed write, reported as "invalid argument". `out` works
  // again by then, but still gets nothing, since the tee stops at the first failure.
  TeeWriter absent(nullptr, &out);
  out.fail = false;
  log.SetOutput(&absent);
  log.Info("four");
  ClosedWriter closed("/h/logs/dulm.log");
  TeeWriter after_close(&closed, &out);
  log.SetOutput(&after_close);
  log.Info("five");

  const char* t = R"(time="2026-12-30T10:00:00Z")";
  EXPECT_EQ(std::string(t) + " level=info msg=one\n" + t + " level=info msg=three\n", file.text);
  // Only "one" arrived: "three" met the failure of `out` itself, and the other records were
  // stopped by the first writer.
  EXPECT_EQ(std::string(t) + " level=info msg=one\n", out.text);
  EXPECT_EQ("Failed to write to log, write /x/dulm.log: no space left on device\n"
            "Failed to write to log, write /x/dulm.log: no space left on device\n"
            "Failed to write to log, invalid argument\n"
            "Failed to write to log, write /h/logs/dulm.log: file already closed\n",
            err.Take());
}

// Writing to a descriptor not open for writing fails with EBADF. A pipe has no name, so the path
// in the message can only be the one given to the constructor.
TEST(LoggerTest, FdWriterErrorNamesTheFile) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  ::close(fds[1]);
  FdWriter w(fds[0], "/h/logs/dulm.log");  // the read end cannot be written
  EXPECT_EQ("write /h/logs/dulm.log: bad file descriptor", w.Write("x\n").message());
  ::close(fds[0]);
}

TEST(LoggerTest, ConcurrentRecordsStayWhole) {
  // Appending to this string from several threads is a data race unless the logger lets one record
  // through at a time, which is what the test relies on.
  StringWriter w;
  Logger log;
  log.SetOutput(&w);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Infof("task %d record %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // The logger runs on the real clock here, so the time is matched by pattern. regex_match must
  // cover the whole line, so two records run together or one torn apart fail.
  std::regex line(R"re(time="[^"]+" level=info msg="task \d record \d+")re");
  size_t count = 0, start = 0;
  for (size_t end; (end = w.text.find('\n', start)) != std::string::npos; start = end + 1) {
    ASSERT_TRUE(std::regex_match(w.text.substr(start, end - start), line));
    ++count;
  }
  // 4 threads with 200 records each; a lost record would show only in this count.
  EXPECT_EQ(800u, count);
}

// Holds the first write until the test lets it go.
class GatedWriter : public Writer {
 public:
  // The line is stored before `entered_` is set, so whoever sees `entered_` finds the line
  // counted. Wait gives up the mutex while it sleeps, which is what lets WaitEntered, Release and
  // Count in meanwhile.
  absl::Status Write(std::string_view line) override {
    sync::MutexLock lock(&mu_);
    lines_.emplace_back(line);
    entered_ = true;
    cv_.SignalAll();
    while (!released_) cv_.Wait();
    return absl::OkStatus();
  }
  // Gives up after 10 seconds, so a record that never reaches the writer fails the test instead of
  // hanging it.
  bool WaitEntered() {
    sync::MutexLock lock(&mu_);
    return env::Env::Default()->AwaitFor(
        cv_,
        [this] {
          // The lambda is analysed as a function of its own, so this tells the thread-safety
          // analysis that the lock is held.
          mu_.AssertHeld();
          return entered_;
        },
        absl::Seconds(10));
  }
  // Opens the gate for good: `released_` is not set back, so later writes pass without waiting.
  void Release() {
    sync::MutexLock lock(&mu_);
    released_ = true;
    cv_.SignalAll();
  }
  size_t Count() {
    sync::MutexLock lock(&mu_);
    return lines_.size();
  }

 private:
  sync::Mutex mu_;
  // Bound to `mu_` and declared after it, so it is destroyed first.
  sync::CondVar cv_{&mu_};
  bool entered_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// An output that is replaced may go as soon as SetOutput returns: a record being written to it
// holds SetOutput back, and later records go to the new output only.
TEST(LoggerTest, SetOutputWaitsForTheRecordBeingWrittenAndTheOldOutputGetsNothingAfter) {
  Logger log;
  GatedWriter old;
  StringWriter next;
  log.SetOutput(&old);
  std::thread first([&log] { log.Info("first"); });
  // The replacement may start only once "first" is inside Write. Otherwise SetOutput could win the
  // race and the record would go to `next`.
  ASSERT_TRUE(old.WaitEntered());
  std::atomic<bool> replaced{false};
  std::thread replace([&] {
    log.SetOutput(&next);
    replaced.store(true);
  });
  // The wait is expected to run out: 200 ms pass with SetOutput still held back by the gate.
  EXPECT_FALSE(dulm::testing::WaitFor([&] { return replaced.load(); }, absl::Milliseconds(200)))
      << "SetOutput returned while a record was being written to the old output";
  old.Release();
  first.join();
  replace.join();
  log.Info("second");
  EXPECT_EQ(1u, old.Count());
  EXPECT_NE(std::string::npos, next.text.find("msg=second")) << next.text;
}

// A log file written through CappedFileWriter by a logger, with a cap of 1000 bytes and 500
// kept.
class CappedLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With O_APPEND each write lands at the current end of the file, so after a truncation from
    // outside new records start at offset 0 and leave no gap of zero bytes.
    fd_ = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
    writer_ = std::make_unique<CappedFileWriter>(fd_, path_, 1000, 500);
    log_.SetOutput(writer_.get());
    env_.SetClock([] { return At(absl::UTCTimeZone()); });
    env_.SetZone(absl::UTCTimeZone());
  }
  void TearDown() override { ::close(fd_); }
  std::string Text() const { return dulm::testing::ReadFile(path_); }

  // The order of these members matters: `path_` is built from `dir_` and `log_` takes `env_`, so
  // each must come after what it uses.
  dulm::testing::TempDir dir_{"dulm-log"};
  const std::string path_ = dir_.path() + "/dulm.log";
  int fd_ = -1;
  std::unique_ptr<CappedFileWriter> writer_;
  dulm::testing::TestEnv env_;
  Logger log_{&env_};
};

// Each record is 55 bytes: time="2026-12-30T10:00:00Z" level=info msg=rNNNNNNNNNN
TEST_F(CappedLogTest, PastTheCapTheNewestWholeLinesWithinKeepRemainAndWritingGoesOn) {
  for (int i = 0; i < 1000; ++i) {
    log_.Infof("r%010d", i);
    const std::string text = Text();
    // At 55 bytes a record, 18 make 990 bytes and a 19th would pass the cap of 1000; 9 make 495,
    // the most that fits in 500.
    ASSERT_LE(text.size(), 1000u) << i;
    // The newest records, whole and in order, at least the 9 that fit in 500 bytes.
    const size_t lines = text.size() / 55;
    ASSERT_EQ(lines * 55, text.size()) << i;
    // The minimum with i + 1 covers the start, when fewer than 9 records exist.
    ASSERT_GE(lines, std::min<size_t>(9, i + 1)) << i;
    for (size_t k = 0; k < lines; ++k) {
      // The last line must be record i and the ones before it count back: with i = 18 and 9 lines,
      // k = 0 is record 10 and k = 8 is record 18.
      ASSERT_EQ(textform::Sprintf(R"(time="2026-12-30T10:00:00Z" level=info msg=r%010d)",
                                  i - static_cast<int>(lines - 1 - k)) + "\n",
                text.substr(k * 55, 55));
    }
  }
}

TEST_F(CappedLogTest, CutFallsBetweenLinesWhateverTheirLengths) {
  // Lines of 60 to 300 bytes: after every record the file is a run of whole records, the
  // newest last, within the cap.
  for (int i = 0; i < 200; ++i) {
    // 37 and 240 share no factor, so the 200 messages all differ in length; i = 7 gives 10 + 259 %
    // 240 = 29 characters. The letter changes too, so neighbours differ in content.
    log_.Info(std::string(10 + (i * 37) % 240, 'a' + i % 26));
    const std::string text = Text();
    ASSERT_LE(text.size(), 1000u);
    size_t lines = 0;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1, ++lines) {
      // A cut inside a record would leave the file starting with the tail of a line instead of
      // "time=".
      ASSERT_EQ(0, text.compare(at, 5, "time=")) << i << " at " << at;
    }
    ASSERT_GE(lines, 1u);
  }
}

TEST_F(CappedLogTest, TruncationFromOutsideIsNoticed) {
  for (int i = 0; i < 15; ++i) log_.Infof("r%010d", i);  // 825 bytes
  ASSERT_EQ(0, ::ftruncate(fd_, 0));                     // as copytruncate rotation does
  for (int i = 15; i < 30; ++i) log_.Infof("r%010d", i);
  // Without a fresh look the writer would take 1650 bytes to be there and cut to 495.
  EXPECT_EQ(825u, Text().size());
}

// A record of 740 KB (the upload body of a check with thousands of findings) among others, in
// the log file with the agent's cap and keep: the file keeps the first 64 KiB of its message,
// never half a character, with how much more there was, so that the cut past the cap keeps
// the newest whole lines; standard output gets every record whole.
TEST(LoggerTest, LongMessagesAreCutInTheLogFileOnly) {
  dulm::testing::TempDir dir{"dulm-log"};
  const std::string path = dir.path() + "/dulm.log";
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Without a cap and keep the constructor uses its defaults, checked below through kCap.
  CappedFileWriter file(fd, path);
  StringWriter out;
  TeeWriter tee(&file, &out);
  testing::TestEnv env;
  env.SetClock([] { return At(absl::UTCTimeZone()); });
  env.SetZone(absl::UTCTimeZone());
  Logger log(&env);
  log.SetOutput(&tee);

  // "界" (3 bytes) begins one byte before the cut.
  std::string body = "body: " + std::string(kMaxKeptMessage - 7, 'a') + "界";
  // The 6 bytes of "body: " and the run of 'a' make kMaxKeptMessage - 1 bytes, so a plain cut
  // would keep one byte of the three. The character is dropped whole, and with 64 KiB kept at
  // most, 65535 bytes stay and 740000 - 65535 = 674465 are reported as more.
  body += std::string(740000 - body.size(), 'b');
  const std::string kept = body.substr(0, kMaxKeptMessage - 1) +
                           textform::Sprintf("... (%d bytes more)", body.size() + 1 - kMaxKeptMessage);
  const std::string t = R"(time="2026-12-30T10:00:00Z" level=info msg=)";
  for (int i = 0; i < 20; ++i) {
    log.Info(body);
    log.Infof("after %d", i);
  }
  log.Info(std::string(kMaxKeptMessage, 'c'));  // as long as is kept: whole

  const std::string text = dulm::testing::ReadFile(path);
  EXPECT_LE(text.size(), static_cast<size_t>(CappedFileWriter::kCap));
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 9u) << "the cut kept " << text.size() << " bytes";
  EXPECT_EQ(t + std::string(kMaxKeptMessage, 'c'), lines.back());
  for (size_t k = 0; k + 1 < lines.size(); ++k) {
    // The newest records, whole and in order, back from the last "after".
    const int i = 19 - static_cast<int>(lines.size() - 2 - k) / 2;
    // The last line is the 'c' record, so distance is counted from the one before it. Distance 0
    // is "after 19", 1 is the body logged before it, 2 is "after 18": even means "after", odd
    // means body, and half the distance is taken from 19.
    if ((lines.size() - 2 - k) % 2 == 0) {
      EXPECT_EQ(t + textform::Sprintf("\"after %d\"", i), lines[k]) << k;
    } else {
      EXPECT_EQ(t + "\"" + kept + "\"", lines[k]) << k;
    }
  }
  std::string whole;
  for (int i = 0; i < 20; ++i) {
    whole += t + "\"" + body + "\"\n" + t + textform::Sprintf("\"after %d\"\n", i);
  }
  whole += t + std::string(kMaxKeptMessage, 'c') + "\n";
  // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both strings on failure,
  // nearly 15 MB each.
  EXPECT_TRUE(out.text == whole) << "standard output: " << out.text.size() << " bytes";
  ::close(fd);
}

// A logger whose tee writes the log file plainly and the journal with priorities.
TEST(JournalTest, EachRecordOnTheJournalCarriesItsPriorityAndTheFileDoesNot) {
  dulm::testing::TempDir dir("dulm-journal");
  const std::string path = dir.path() + "/stdout";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  testing::TestEnv env;
  env.SetClock([] { return At(absl::UTCTimeZone()); });
  env.SetZone(absl::UTCTimeZone());
  Logger log(&env);
  // Lets the least severe records through, as the table below goes down to trace.
  log.SetLevel(Level::kTrace);
  StringWriter file;
  JournalWriter journal(fd, path);
  TeeWriter tee(&file, &journal);
  log.SetOutput(&tee);
  const struct {
    Level level;
    const char* prefix;
  } kCases[] = {
      {Level::kPanic, "<2>"}, {Level::kFatal, "<2>"}, {Level::kError, "<3>"},
      {Level::kWarning, "<4>"}, {Level::kInfo, "<6>"}, {Level::kDebug, "<7>"},
      {Level::kTrace, "<7>"},
  };
  std::string want_file, want_journal;
  for (const auto& c : kCases) {
    // Logf only writes the record, at panic and fatal too, so the loop goes on past them. Seven
    // levels share five priorities: panic with fatal, and debug with trace.
    log.Logf(c.level, "%s", "m");
    const std::string line = std::string(R"(time="2026-12-30T10:00:00Z" level=)") +
                             std::string(LevelName(c.level)) + " msg=m\n";
    want_file += line;
    want_journal += c.prefix + line;
  }
  ::close(fd);
  EXPECT_EQ(want_file, file.text);
  EXPECT_EQ(want_journal, dulm::testing::ReadFile(path));
}

TEST(JournalTest, JournalStreamNamesTheDeviceAndInodeOfTheDescriptor) {
  dulm::testing::TempDir dir("dulm-journal");
  const std::string path = dir.path() + "/stream";
  // An ordinary file will do, since the check compares only the device and inode numbers of the
  // descriptor with the "device:inode" value.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(0, ::fstat(fd, &st));
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  const struct {
    const char* what;
    std::string value;
    bool journal;
  } kCases[] = {
      {"its own", dev + ":" + ino, true},
      {"another inode", dev + ":" + std::to_string(st.st_ino + 1), false},
      {"another device", std::to_string(st.st_dev + 1) + ":" + ino, false},
      {"trailing bytes", dev + ":" + ino + "x", false},
      {"no inode", dev + ":", false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.journal, IsJournalStream(fd, c.value.c_str())) << c.what << ": " << c.value;
  }
  // Null is what getenv gives for a variable that is not set.
  EXPECT_FALSE(IsJournalStream(fd, nullptr));
  ::close(fd);
  // The value is still the right one, but the closed descriptor has no device and inode to
  // compare. Nothing may be opened between the close and this call, or the number could be in use
  // again.
  EXPECT_FALSE(IsJournalStream(fd, (dev + ":" + ino).c_str())) << "closed descriptor";
}

// Everything readable on `fd` now, without waiting.
std::string ReadAvailable(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Reading ends when the buffer is empty (EAGAIN) or at end of file. The descriptor stays
  // non-blocking afterwards, which touches only the reader's end of the pipe or socket pair.
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// Standard output that nobody reads, a pipe or a socket (the journal's), never holds the
// writer: lines that do not go at once are dropped, never a part of one, and once the reader
// has taken what went, the next line comes after one that says how many were dropped.
TEST(NonBlockingWriterTest, UnreadOutputDropsWholeLinesAndSaysHowMany) {
  // Each line is 1010 bytes and carries its number, so the text read back shows which lines went
  // and in what order.
  const auto line = [](int i) {
    return textform::Sprintf(R"(time="2026-12-30T10:00:00Z" level=info msg=r%05d)", i) +
           std::string(960, '.') + "\n";
  };
  const std::string last = "time=\"2026-12-30T10:00:09Z\" level=info msg=last\n";
  constexpr int kLines = 2000;  // 2 MB: more than any pipe or socket buffer takes
  for (const char* kind : {"pipe", "socket"}) {
    SCOPED_TRACE(kind);
    int fds[2];
    if (std::string(kind) == "pipe") {
      ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    } else {
      ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    }
    NonBlockingWriter w(fds[1], "/dev/stdout");
    std::atomic<bool> done{false};
    std::thread writer([&] {
      // Dropping a line is not an error: each Write reports success, also when the buffer is full.
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(w.Write(line(i)).ok());
      done = true;
    });
    const bool returned = dulm::testing::WaitFor([&] { return done.load(); }, absl::Seconds(20));
    while (!done) (void)ReadAvailable(fds[0]);  // lets a waiting writer go, so the test ends
    writer.join();
    // Checked only after the join, because leaving the test with the thread still joinable would
    // end the process.
    ASSERT_TRUE(returned) << "a write waited for the reader";

    // Empties the buffer first, so there is room for the notice and `last` together.
    std::string got = ReadAvailable(fds[0]);
    ASSERT_TRUE(w.Write(last).ok());
    got += ReadAvailable(fds[0]);
    size_t kept = 0;
    size_t at = 0;
    // Counts the whole lines from number 0 on. Part of a line would end the loop and stay in the
    // remainder, where the comparison below fails on it.
    while (at < got.size() && got.compare(at, line(kept).size(), line(kept)) == 0) {
      at += line(kept).size();
      ++kept;
    }
    // Some lines must have gone and some been dropped, or the count in the notice would prove
    // nothing.
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, static_cast<size_t>(kLines));
    // The notice carries the time of the line it precedes, 10:00:09, not that of the dropped ones.
    // If 60 lines had fitted, it would say 1940.
    EXPECT_EQ(got.substr(at),
              textform::Sprintf("time=\"2026-12-30T10:00:09Z\" level=warning msg=\"standard "
                                "output: %d lines dropped, not read in time\"\n",
                                kLines - kept) +
                  last);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// A reader that has gone is a failure, as for a plain writer.
TEST(NonBlockingWriterTest, ReaderGoneIsAnError) {
  int fds[2];
  ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
  ::close(fds[0]);
  // With the read end closed, a write raises SIGPIPE, whose default action ends the process.
  // Ignoring it makes the write return EPIPE instead; the setting is process-wide and stays on
  // after this test.
  NonBlockingWriter w(fds[1], "/dev/stdout");
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ("write /dev/stdout: broken pipe", w.Write("x\n").message());
  ::close(fds[1]);
}

// A newline is added only where the text has none at its end, so "ends\n" still takes one line.
// The time comes from the real clock and is matched by shape alone.
TEST(StderrPrintTest, DateTimePrefix) {
  FdCapture err(STDERR_FILENO);
  StderrPrint("Failed to install: exists");
  StderrPrintf("%s %d", "a", 1);
  StderrPrint("ends\n");
  std::regex want(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to install: exists\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} a 1\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ends\n)");
  std::string got = err.Take();
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

}  // namespace
}  // namespace dulm::log
