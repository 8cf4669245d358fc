/*
 * Formats log records as key=value lines and carries them to their destination. Logger::Emit
 * builds a record under the logger's lock, in a second, shortened form when the message is long,
 * and hands both to one Writer, which picks the form it wants. The writers stack: JournalWriter
 * and TeeWriter pass records on to others, while FdWriter and NonBlockingWriter do the system
 * calls. Writers take no lock of their own, so those that keep state between calls (a pending
 * rest, a drop count, a file size) rely on the caller to serialize writes. A failed write ends up
 * as a message on standard error.
 */
#include "platform/log/logger.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "absl/time/clock.h"
#include "utils/file.h"
#include "utils/oserror.h"

namespace dulm::log {

namespace {

// An empty value needs no quotes and gives "key=". Bytes of non-ASCII characters fall outside the
// ranges, so such text is quoted.
bool NeedsQuoting(std::string_view value) {
  for (char c : value) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!bare) return true;
  }
  return false;
}


// Standard error, journal-aware: looked at once, when first used. Never destroyed: tasks may log
// while the process ends.
Writer& StderrWriter() {
  // The static's initialization runs once even when threads race to it. The casts give both
  // branches of the conditional one common type.
  static Writer* const writer =
      IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"))
          ? static_cast<Writer*>(new JournalWriter(STDERR_FILENO, "/dev/stderr"))
          : static_cast<Writer*>(new FdWriter(STDERR_FILENO, "/dev/stderr"));
  return *writer;
}

}  // namespace

std::string Rfc3339(absl::Time t, absl::TimeZone zone) {
  std::string s = absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", t, zone);
  // A zero offset is formatted as "+00:00" and becomes "Z", so 10:00 UTC ends in "10:00:00Z";
  // "+01:00" stays.
  if (s.size() >= 6 && s.compare(s.size() - 6, 6, "+00:00") == 0) {
    s.replace(s.size() - 6, 6, "Z");
  }
  return s;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

int SyslogPriority(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal: return 2;
    case Level::kError: return 3;
    case Level::kWarning: return 4;
    case Level::kInfo: return 6;
    case Level::kDebug:
    case Level::kTrace: return 7;
  }
  // Reached only by a value outside the enum, which is treated as info.
  return 6;
}

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  char rest = 0;
  // The extra %c catches trailing text: "8:123" converts two items and is accepted, "8:123x"
  // converts three and is refused.
  if (std::sscanf(journal_stream, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

void AppendKeyValue(std::string* line, std::string_view key, std::string_view value) {
  if (!line->empty()) line->push_back(' ');
  line->append(key);
  line->push_back('=');
  if (NeedsQuoting(value)) {
    textform::AppendQuoted(line, value);
  } else {
    line->append(value);
  }
}

std::string QualifiedName(std::string_view sig) {
  // "void dulm::app::CheckLocation(int)" or "dulm::x::Y<int>::Z() [with ...]": drop the
  // parameter list and everything after it, then the return type before the last space that
  // is outside template brackets.
  size_t end = sig.find('(');
  if (end == std::string_view::npos) end = sig.size();
  sig = sig.substr(0, end);
  // In "std::map<int, int> ns::F" the space after the comma is at depth 1 and ignored, while the
  // one after '>' sets start, leaving "ns::F". Without a space at depth 0 the whole text stays.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < sig.size(); ++i) {
    if (sig[i] == '<') ++depth;
    if (sig[i] == '>') --depth;
    if (sig[i] == ' ' && depth == 0) start = i + 1;
  }
  return std::string(sig.substr(start));
}

absl::Status FdWriter::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::PathError("write", name_, errno);
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

// out_ is declared, and so initialized, before path_; it must copy `path`, since the move comes
// after.
CappedFileWriter::CappedFileWriter(int fd, std::string path, int64_t cap, int64_t keep)
    : out_(fd, path), fd_(fd), path_(std::move(path)), cap_(cap), keep_(keep) {}

absl::Status JournalWriter::WriteRecord(Level level, std::string_view line, std::string_view) {
  // Prefix and line go in a single Write, so a writer that drops lines drops both together.
  std::string prefixed = "<" + std::to_string(SyslogPriority(level)) + ">";
  prefixed.append(line);
  return out_->Write(prefixed);
}

NonBlockingWriter::NonBlockingWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  Prepare();
}

NonBlockingWriter::~NonBlockingWriter() {
  if (own_ >= 0) ::close(own_);
}

// Also run again by Write when fd_ names another file, so everything chosen for the previous one
// is reset first.
void NonBlockingWriter::Prepare() {
  if (own_ >= 0) ::close(own_);
  own_ = -1;
  to_ = fd_;
  way_ = Way::kWrite;
  pending_.clear();  // it was for the file before
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    // to_ is still fd_, so the next write reports the error; a later file on fd_ will differ from
    // 0/0 and bring Write back here.
    dev_ = ino_ = 0;
    return;  // its writes fail and say why
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (S_ISSOCK(st.st_mode)) {
    way_ = Way::kSend;
    return;
  }
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return;  // a file: a write never waits
  const int flags = ::fcntl(fd_, F_GETFL);
  // The descriptor already refuses to wait, so plain writes to it will do.
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) return;
  const std::string again = "/proc/self/fd/" + std::to_string(fd_);
  // Opening through /proc makes a new open file description, so O_NONBLOCK does not reach other
  // holders of the old one. O_APPEND is carried over, and O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  own_ = ::open(again.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                   (flags >= 0 ? flags & O_APPEND : 0));
  if (own_ >= 0) {
    to_ = own_;
  } else {
    way_ = Way::kPoll;  // no /proc, or a pipe without reader just now
  }
}

// A count below data.size() means the descriptor is full, which is not an error. On a real error
// the count of bytes already gone is not returned.
absl::StatusOr<size_t> NonBlockingWriter::Push(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const std::string_view rest = data.substr(done);
    ssize_t n;
    if (way_ == Way::kSend) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
      n = ::send(to_, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (way_ == Way::kPoll) {
      struct pollfd p = {to_, POLLOUT, 0};
      // The descriptor may be a blocking one here, so the loop polls anew before each chunk and
      // keeps the chunk to PIPE_BUF bytes; a larger write could wait.
      if (::poll(&p, 1, 0) == 0) break;  // full: nothing more goes now
      // Room for PIPE_BUF bytes at least; a reader gone shows in the write's error.
      n = ::write(to_, rest.data(), std::min<size_t>(rest.size(), PIPE_BUF));
    } else {
      n = ::write(to_, rest.data(), rest.size());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return utils::PathError("write", name_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

absl::Status NonBlockingWriter::Write(std::string_view line) {
  struct stat st;
  // Compares device and inode on each call, because dup2 changes the file behind the same
  // descriptor number.
  if (::fstat(fd_, &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) Prepare();
  if (!pending_.empty()) {
    absl::StatusOr<size_t> n = Push(pending_);
    if (!n.ok()) {
      pending_.clear();
      return n.status();
    }
    pending_.erase(0, *n);
    // The older line is still unfinished, so this one is given up whole; writing it now would put
    // it in the middle of the other.
    if (!pending_.empty()) {
      ++dropped_;
      return absl::OkStatus();
    }
  }
  std::string both;
  std::string_view out = line;
  if (dropped_ > 0) {
    // The note takes the time of the line it goes before.
    both = "time=";
    // Searched for rather than expected at 0, since JournalWriter puts "<3>" or the like in front.
    // The copied part starts at the opening quote (at + 5) and includes the closing one.
    const size_t at = line.find("time=\"");
    const size_t end = at == std::string_view::npos ? at : line.find('"', at + 6);
    if (end != std::string_view::npos) {
      both.append(line.substr(at + 5, end + 1 - (at + 5)));
    } else {
      both.append("\"\"");
    }
    AppendKeyValue(&both, "level", LevelName(Level::kWarning));
    AppendKeyValue(&both, "msg",
                   textform::Sprintf("standard output: %d lines dropped, not read in time",
                                     dropped_));
    both.push_back('\n');
    both.append(line);
    out = both;
  }
  absl::StatusOr<size_t> n = Push(out);
  if (!n.ok()) return n.status();
  // Neither note nor line has begun, so the earlier count stands and grows by this line: 12
  // becomes 13.
  if (*n == 0) {
    ++dropped_;
    return absl::OkStatus();
  }
  // Once a byte is out, the note and the line are committed: what did not go waits in pending_,
  // and counting starts afresh.
  dropped_ = 0;
  if (*n < out.size()) pending_.assign(out.substr(*n));
  return absl::OkStatus();
}

absl::Status CappedFileWriter::WriteRecord(Level, std::string_view, std::string_view kept) {
  return Write(kept);
}

absl::Status CappedFileWriter::Write(std::string_view line) {
  if (absl::Status s = out_.Write(line); !s.ok()) return s;
  // While size_ is -1 the size is unknown, so nothing is added and the fstat below settles it, as
  // on the first write.
  if (size_ >= 0) size_ += static_cast<int64_t>(line.size());
  if (size_ >= 0 && size_ <= cap_) return absl::OkStatus();
  struct stat st;
  // size_ is an estimate, so the real size decides before anything is cut; a file truncated from
  // outside just resets the count.
  if (::fstat(fd_, &st) == 0 && st.st_size <= cap_) {
    size_ = st.st_size;
    return absl::OkStatus();
  }
  if (absl::Status s = Cut(); !s.ok()) {
    // The record itself was written. Try again once another cap's worth has been.
    size_ = 0;
    FdWriter err(STDERR_FILENO, "/dev/stderr");
    const std::string report = "Failed to cut the log, " + std::string(s.message()) + "\n";
    (void)err.Write(report);  // nothing left to report to
  }
  return absl::OkStatus();
}

absl::Status CappedFileWriter::Cut() {
  // The cut writes at offsets, which a descriptor in append mode cannot: open the same file
  // afresh through /proc.
  const std::string again = "/proc/self/fd/" + std::to_string(fd_);
  const int fd = ::open(again.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return utils::PathError("open", path_, errno);
  absl::Status s = utils::KeepNewestLines(fd, path_, keep_);
  struct stat st;
  // Read back even after a failed cut; -1 makes the next write look again.
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  ::close(fd);
  return s;
}

absl::Status ClosedWriter::Write(std::string_view) {
  return absl::FailedPreconditionError("write " + name_ + ": file already closed");
}

absl::Status TeeWriter::Write(std::string_view line) {
  if (first_ == nullptr) return absl::InvalidArgumentError("invalid argument");
  absl::Status s = first_->Write(line);
  // A null second_ is allowed and means that first_ is the only destination.
  if (!s.ok() || second_ == nullptr) return s;
  return second_->Write(line);
}

absl::Status TeeWriter::WriteRecord(Level level, std::string_view line, std::string_view kept) {
  if (first_ == nullptr) return absl::InvalidArgumentError("invalid argument");
  absl::Status s = first_->WriteRecord(level, line, kept);
  if (!s.ok() || second_ == nullptr) return s;
  return second_->WriteRecord(level, line, kept);
}

Logger::Logger(env::Env* env) : env_(env), level_(static_cast<int>(Level::kInfo)) {}

void Logger::SetOutput(Writer* out) {
  sync::MutexLock lock(&mu_);
  out_ = out;
}

// Does not check the level; Logf and Log do so before formatting. The time is read once, under the
// lock, so both forms of a record carry the same one.
void Logger::Emit(Level level, std::string_view msg, const std::source_location& where) {
  sync::MutexLock lock(&mu_);
  const std::string time = Rfc3339(env_->Now(), env_->LocalZone());
  const bool caller = report_caller_.load();
  const auto format = [&](std::string* line, std::string_view text) {
    line->clear();
    line->append("time=");
    textform::AppendQuoted(line, time);
    AppendKeyValue(line, "level", LevelName(level));
    if (!text.empty()) AppendKeyValue(line, "msg", text);
    if (caller) {
      AppendKeyValue(line, "func", QualifiedName(where.function_name()));
      AppendKeyValue(line, "file",
                     std::string(where.file_name()) + ":" + std::to_string(where.line()));
    }
    line->push_back('\n');
  };
  format(&line_, msg);
  const bool cut = msg.size() > kMaxKeptMessage;
  if (cut) {
    // Continuation bytes have the form 10xxxxxx, and a character has at most three. If a
    // three-byte character starts at 65535 in a message of 70000 bytes, keep steps back from 65536
    // to 65535 and the text ends with "... (4465 bytes more)".
    size_t keep = kMaxKeptMessage;
    // Back to the first byte of the character the cut would fall in.
    for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(msg[keep]) & 0xc0) == 0x80;
         ++i) {
      --keep;
    }
    std::string text(msg.substr(0, keep));
    text += textform::Sprintf("... (%d bytes more)", msg.size() - keep);
    format(&kept_, text);
  }
  Writer* out = out_ != nullptr ? out_ : &StderrWriter();
  absl::Status s = out->WriteRecord(level, line_, cut ? std::string_view(kept_) : line_);
  if (cut) {
    kept_.clear();
    kept_.shrink_to_fit();  // a long record's buffers are not kept for the next one
  }
  // Waits until the record is written, because the view given to the writer points into line_.
  if (line_.capacity() > 2 * kMaxKeptMessage) {
    line_.clear();
    line_.shrink_to_fit();
  }
  // Callers get no status, so the failure is told on standard error, also when that was the output
  // that failed.
  if (!s.ok()) {
    std::string err = "Failed to write to log, " + std::string(s.message()) + "\n";
    (void)StderrWriter().WriteRecord(Level::kError, err, err);  // nothing left to report to
  }
}

// Takes no Logger lock and reads the system clock, not an Env. Empty text still gives a line
// holding the date and time.
void StderrPrint(std::string_view text) {
  std::string line = absl::FormatTime("%Y/%m/%d %H:%M:%S ", absl::Now(), absl::LocalTimeZone());
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  (void)StderrWriter().WriteRecord(Level::kError, line, line);  // nothing left to report to
}

}  // namespace dulm::log
