// The process-wide leveled logger and the standard-error line logger.
//
// A record is one line of key=value items separated by single spaces:
//   time="2026-12-30T10:00:00+08:00" level=info msg=Exit func="dulm::main" file="src/main.cc:10"
// `time` is the local time to the second in RFC 3339 form, always quoted; `msg` is left out when
// empty; `func` and `file` appear only with caller reporting on. A value made only of ASCII
// letters, digits and - . _ / @ ^ + (or empty) is written bare, any other value quoted as
// textform::Quote does.
//
// Thread-safe: one lock is held around the formatting and writing of each record.

#ifndef DULM_PLATFORM_LOG_LOGGER_H_
#define DULM_PLATFORM_LOG_LOGGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/env/env.h"
#include "platform/sync/mutex.h"
#include "platform/textform/textform.h"

namespace dulm::log {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// The most of a record's message that a writer keeping records (the log file) is given: a
// longer message is cut there, never inside a UTF-8 character, and ends with
// "... (N bytes more)". Standard output gets it whole.
inline constexpr size_t kMaxKeptMessage = 64 << 10;

// The syslog priority of a level, as journald reads it from the "<N>" that starts a line:
// 2 (crit) for panic and fatal, 3 error, 4 warning, 6 info, 7 debug and trace.
int SyslogPriority(Level level);

// Where records go. Write gets one whole line, line break included.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual absl::Status Write(std::string_view line) = 0;
  // One record of `level` in two forms: `line` whole, and `kept`, the same record with its
  // message cut to kMaxKeptMessage bytes (`line` itself when the message is not longer). A
  // writer that keeps records writes `kept`; one that shows the level otherwise than in the
  // line (JournalWriter) marks `line` with it; the others, as this default, write `line`.
  [[nodiscard]] virtual absl::Status WriteRecord(Level level, std::string_view line,
                                                 std::string_view kept) {
    (void)level;
    (void)kept;
    return Write(line);
  }
};

// A format text together with the position of the code that logs it.
struct Format {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  Format(const S& text,  // NOLINT: implicit by design
         std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

// The first value of a plain record, together with the position of the code that logs it.
struct FirstValue {
  template <typename T>
  FirstValue(const T& value,  // NOLINT: implicit by design
             std::source_location where = std::source_location::current())
      : arg(value), where(where) {}
  textform::Arg arg;
  std::source_location where;
};

class Logger {
 public:
  // Output standard error, level info, caller reporting off. The time key reads env's clock
  // and is shown in its local zone; env must outlive the logger.
  explicit Logger(env::Env* env = env::Env::Default());
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The logger does not own the writer. nullptr means standard error. A record is written
  // under the logger's lock, so SetOutput returns only once a record being written to the
  // previous writer is done, and nothing reaches that writer afterwards: it may then go.
  void SetOutput(Writer* out);
  void SetLevel(Level level) { level_.store(static_cast<int>(level)); }
  Level level() const { return static_cast<Level>(level_.load()); }
  void SetReportCaller(bool on) { report_caller_.store(on); }
  bool Enabled(Level level) const { return static_cast<int>(level) <= level_.load(); }

  // Formatting operation: the message is the format filled in (textform::Sprintf).
  template <typename... A>
  void Errorf(Format f, const A&... args) { Logf(Level::kError, f, args...); }
  template <typename... A>
  void Infof(Format f, const A&... args) { Logf(Level::kInfo, f, args...); }
  template <typename... A>
  void Tracef(Format f, const A&... args) { Logf(Level::kTrace, f, args...); }

  // Plain operation: the message is the values in their default text form (textform::Sprint).
  template <typename... A>
  void Error(FirstValue first, const A&... rest) { Log(Level::kError, first, rest...); }
  template <typename... A>
  void Info(FirstValue first, const A&... rest) { Log(Level::kInfo, first, rest...); }
  template <typename... A>
  void Trace(FirstValue first, const A&... rest) { Log(Level::kTrace, first, rest...); }

  template <typename... A>
  void Logf(Level level, Format f, const A&... args) {
    if (!Enabled(level)) return;
    Emit(level, textform::Sprintf(f.text, args...), f.where);
  }
  template <typename... A>
  void Log(Level level, FirstValue first, const A&... rest) {
    if (!Enabled(level)) return;
    Emit(level, textform::PrintArgs({first.arg, textform::Arg(rest)...}), first.where);
  }

  // Writes one record with the given message; the message is taken as it is.
  void Emit(Level level, std::string_view msg, const std::source_location& where);

 private:
  env::Env* const env_;
  std::atomic<int> level_;
  std::atomic<bool> report_caller_{false};
  sync::Mutex mu_;
  Writer* out_ GUARDED_BY(mu_) = nullptr;
  std::string line_ GUARDED_BY(mu_);
  std::string kept_ GUARDED_BY(mu_);  // line_ with its message cut, for a long message
};

// `t` in `zone` as the time key shows it: RFC 3339 to the second, "Z" for a zero offset.
std::string Rfc3339(absl::Time t, absl::TimeZone zone);

// Appends `key=value` with the bare-or-quoted rule above.
void AppendKeyValue(std::string* line, std::string_view key, std::string_view value);

// "fn" of a function signature as std::source_location gives it: the qualified name without
// return type and parameters ("dulm::app::CheckLocation").
std::string QualifiedName(std::string_view signature);

// Writes to a file descriptor in full, retrying short writes. Does not own the descriptor.
// Errors read "write <name>: <reason>".
class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  absl::Status Write(std::string_view line) override;

 private:
  int fd_;
  std::string name_;
};

// Writes whole lines to a descriptor that another process reads at its own pace (standard
// output), and never waits for it: a line that cannot go at once is dropped and counted, and
// the next line that goes is preceded by one line saying how many were dropped, with that
// line's time:
//   time="2026-12-30T10:00:00+08:00" level=warning msg="standard output: 12 lines dropped, not read in time"
// A line that went in part (a pipe filled up in its middle) is finished before any other, so
// lines are never mixed. Failures other than a full descriptor ("write <name>: broken pipe")
// are returned. A pipe, FIFO or terminal is written through a non-blocking description of its
// own (opened anew through /proc, so that the one shared with other processes keeps its
// flags), or, where that cannot be had, only when poll says it takes PIPE_BUF bytes; a socket
// with MSG_DONTWAIT; a regular file as FdWriter does. Does not own `fd`.
// When `fd` is made to name another file (dup2), the writer follows it.
class NonBlockingWriter : public Writer {
 public:
  NonBlockingWriter(int fd, std::string name);
  ~NonBlockingWriter() override;
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;
  absl::Status Write(std::string_view line) override;

 private:
  enum class Way { kWrite, kSend, kPoll };
  // Chooses the way for the file that fd_ names now.
  void Prepare();
  // Writes as much of `data` as goes now: the count, or an error other than a full descriptor.
  absl::StatusOr<size_t> Push(std::string_view data);

  const int fd_;
  const std::string name_;
  // The file fd_ named when Prepare ran.
  uint64_t dev_ = 0, ino_ = 0;
  int to_ = -1;   // where the bytes go: fd_ or own_
  int own_ = -1;  // the description of its own, closed with the writer
  Way way_ = Way::kWrite;
  std::string pending_;  // the rest of a line that went in part
  uint64_t dropped_ = 0;
};

// True when `fd` is the stream that systemd connected to the journal: the environment variable
// JOURNAL_STREAM (`journal_stream`, "<device>:<inode>" in decimal) names the device and inode
// of the file open on `fd`. Null, malformed or another file: false.
bool IsJournalStream(int fd, const char* journal_stream);

// Standard output connected to the journal: each record's whole line starts with its syslog
// priority ("<3>time=... level=error ..."), which journald takes as the entry's priority and
// drops from the message. Lines written without a level (Write) get none. Does not own the
// descriptor.
class JournalWriter : public Writer {
 public:
  JournalWriter(int fd, std::string name)
      : JournalWriter(std::make_unique<FdWriter>(fd, std::move(name))) {}
  // Writes through `out` (a NonBlockingWriter for standard output).
  explicit JournalWriter(std::unique_ptr<Writer> out) : out_(std::move(out)) {}
  absl::Status Write(std::string_view line) override { return out_->Write(line); }
  absl::Status WriteRecord(Level level, std::string_view line, std::string_view kept) override;

 private:
  std::unique_ptr<Writer> out_;
};

// The log file: writes to `fd` (opened for appending) in full as FdWriter does, of a record
// the form with its message cut to kMaxKeptMessage bytes, and keeps the file within bounds
// while the process runs (a record so cut always fits in `keep` bytes): once a write has taken it past `cap` bytes, it is
// cut at once to its newest whole lines that fit in `keep` bytes (the cut of the start-up cap,
// utils::KeepNewestLines), and later writes append to what was kept. The logger calls Write
// under its lock, so the cut never meets a record half written. A cut that fails is reported on
// standard error ("Failed to cut the log, <error>") and tried again once another `cap` bytes
// have been written.
// Does not own the descriptor.
class CappedFileWriter : public Writer {
 public:
  static constexpr int64_t kCap = 1 << 20;     // 1 MiB
  static constexpr int64_t kKeep = 512 << 10;  // 512 KiB, the start-up cap
  CappedFileWriter(int fd, std::string path, int64_t cap = kCap, int64_t keep = kKeep);
  absl::Status Write(std::string_view line) override;
  absl::Status WriteRecord(Level level, std::string_view line, std::string_view kept) override;

 private:
  absl::Status Cut();

  FdWriter out_;
  const int fd_;
  const std::string path_;
  const int64_t cap_;
  const int64_t keep_;
  // Bytes in the file as far as this writer knows: the size at the last look, plus what it
  // wrote since. Another writer of the file makes it low; a cut or a truncation from outside
  // makes it high until the next look.
  int64_t size_ = -1;
};

// Stands for a file that was closed: every write fails with "write <name>: file already closed".
class ClosedWriter : public Writer {
 public:
  explicit ClosedWriter(std::string name) : name_(std::move(name)) {}
  absl::Status Write(std::string_view line) override;

 private:
  std::string name_;
};

// Each write goes first to `first`, then, when that succeeded in full, to `second`; the result is
// the first failure. A null `first` stands for a file that could not be opened: every write fails
// with "invalid argument" and nothing reaches `second`. Each of the two writes the form of a
// record it keeps.
class TeeWriter : public Writer {
 public:
  TeeWriter(Writer* first, Writer* second) : first_(first), second_(second) {}
  absl::Status Write(std::string_view line) override;
  absl::Status WriteRecord(Level level, std::string_view line, std::string_view kept) override;

 private:
  Writer* first_;
  Writer* second_;
};

// The plain line logger on standard error: each line starts with the local date and time
// ("2026/12/30 10:00:00 ") and ends with a line break (added when the text lacks one). When
// standard error is the journal (IsJournalStream), the line starts with "<3>" before the date:
// what goes there is a failure.
void StderrPrint(std::string_view text);
template <typename... A>
void StderrPrintf(std::string_view format, const A&... args) {
  StderrPrint(textform::Sprintf(format, args...));
}

}  // namespace dulm::log

#endif  // DULM_PLATFORM_LOG_LOGGER_H_
