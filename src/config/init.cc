#include "config/init.h"

#include <dirent.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "config/config.h"
#include "platform/log/logger.h"
#include "sched/cron.h"
#include "utils/file.h"
#include "utils/file_read.h"
#include "utils/oserror.h"
#include "utils/scoped_fd.h"

namespace dulm::config {

namespace {

// Bytes cut off the invocation path to find the home directory.
constexpr size_t kInvocationCut = 14;

// The writers behind the logger's output. Replaced whole by Config and CloseLogFile; a
// replaced writer is kept alive, since the logger may have been handed it. Entry task only.
struct Outputs {
  std::unique_ptr<log::Writer> file;
  std::unique_ptr<log::Writer> stdout_writer;
  std::unique_ptr<log::TeeWriter> tee;
};

Outputs& CurrentOutputs() {
  static Outputs* outputs = new Outputs();  // never destroyed: tasks may log until the end
  return *outputs;
}

void SetTee(std::unique_ptr<log::Writer> file) {
  static std::vector<Outputs>* retired = new std::vector<Outputs>();
  Outputs next;
  next.file = std::move(file);
  // Standard output never holds the logger (and every thread that logs) back: what its
  // reader does not take in time is dropped there; the file gets every record. Under systemd
  // it is the journal, and each line carries its priority.
  auto out = std::make_unique<log::NonBlockingWriter>(STDOUT_FILENO, "/dev/stdout");
  if (log::IsJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"))) {
    next.stdout_writer = std::make_unique<log::JournalWriter>(std::move(out));
  } else {
    next.stdout_writer = std::move(out);
  }
  next.tee = std::make_unique<log::TeeWriter>(next.file.get(), next.stdout_writer.get());
  Get().Log.SetOutput(next.tee.get());
  retired->push_back(std::move(CurrentOutputs()));
  CurrentOutputs() = std::move(next);
}

std::string LogFilePath() { return Get().LogDir + "dulm.log"; }

// The calling thread's stack, one frame per line.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += names != nullptr ? names[i] : "?";
    out += "\n";
  }
  std::free(names);
  return out;
}

// Takes `mode`'s bits off the file or directory `name` in `dir_fd` (AT_FDCWD: a path), never
// following a symbolic link; `dir_mode`, when not 0, is a directory's whole mode instead.
// Gives the directory opened, when it is one and `open_dir`, for a walk below it.
absl::Status Restrict(int dir_fd, const std::string& name, const std::string& shown,
                      mode_t dir_mode, bool open_dir, utils::ScopedFd* dir) {
  utils::ScopedFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    // Absent, a symbolic link (ELOOP), or a socket or FIFO that cannot be opened: left as it is.
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return absl::OkStatus();
    return utils::PathError("chmod", shown, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return utils::PathError("chmod", shown, errno);
  const bool is_dir = S_ISDIR(st.st_mode);
  const mode_t want =
      is_dir && dir_mode != 0 ? dir_mode : (st.st_mode & 07777 & ~static_cast<mode_t>(077));
  if ((st.st_mode & 07777) != want && ::fchmod(fd.get(), want) != 0) {
    return utils::PathError("chmod", shown, errno);
  }
  if (is_dir && open_dir && dir != nullptr) *dir = std::move(fd);
  return absl::OkStatus();
}

// Restricts every entry of the open directory `dir` (shown as `shown`), and the entries of its
// subdirectories down to `depth` more levels.
absl::Status RestrictEntries(const utils::ScopedFd& dir, const std::string& shown, int depth) {
  const int list_fd = ::dup(dir.get());
  DIR* d = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (d == nullptr) {
    const int err = errno;
    if (list_fd >= 0) ::close(list_fd);
    return utils::PathError("chmod", shown, err);
  }
  absl::Status first;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    utils::ScopedFd sub;
    const std::string path = shown + name;
    absl::Status s = Restrict(dir.get(), name, path, 0, depth > 0, &sub);
    if (s.ok() && sub.get() >= 0) s = RestrictEntries(sub, path + "/", depth - 1);
    if (first.ok()) first = s;
  }
  ::closedir(d);
  return first;
}

}  // namespace

void PrepareProcess() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is fd itself, since every one below it is open.
    (void)::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);  // nothing to do else
  }
  ::signal(SIGPIPE, SIG_IGN);
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);  // the soft limit stays as it was
  }
  // One malloc arena for every thread. A walk's listing threads allocate what the walking
  // thread frees; with an arena per thread, what a deep walk used stays with the process after
  // it (malloc_trim returns little of another thread's arena). No slower on the bench tree.
  (void)::mallopt(M_ARENA_MAX, 1);  // a refusal leaves glibc's default
  // Blocks of 1 MiB and more get a mapping of their own, which goes back to the system when
  // freed. glibc would otherwise raise that threshold with every such block freed (up to
  // 32 MiB), and the large temporaries of a blacklist fetch (tens of megabytes: the answer,
  // lists growing, the store's record) would stay in the heap beside what is kept.
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);  // a refusal leaves glibc's default
}

void LowerSessionPriority(env::Env* env) {
  if (::getsid(0) != ::getpid()) return;
  (void)env->SetAutogroupNice(kSessionNice);  // outcome not acted on
}

void Init() {
  Context& c = Get();
  // The scheduler, started at once: its run loop takes one worker of the default pool for the
  // life of the process. Never destroyed.
  if (c.Cron == nullptr) {
    c.Cron = sched::New().release();
    c.Cron->Start();
  }
  c.Log.SetOutput(nullptr);
  c.Log.SetLevel(log::Level::kInfo);
  c.Log.SetReportCaller(false);
}

std::string HomePathFrom(std::string_view invocation) {
  const char* env = std::getenv("DULM_HOME");
  if (env != nullptr && env[0] != '\0') return env;
  if (invocation.size() < kInvocationCut) return "/tmp";
  std::string home(invocation.substr(0, invocation.size() - kInvocationCut));
  if (!utils::PathExists(home)) utils::CreateDir(home);
  return home;
}

std::string HomePath() { return HomePathFrom(program_invocation_name); }

void Config(const std::string& home) {
  Context& c = Get();
  c.Home = home;
  c.LogDir = home + "/logs/";
  c.RunDir = home + "/run/";
  c.DBDir = home + "/db/";

  const std::string log_path = LogFilePath();
  if (utils::PathExists(log_path)) (void)utils::FileMax(log_path);  // outcome not acted on

  c.LogFile = ::open(log_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  c.Log.SetLevel(log::Level::kInfo);
  // Past 1 MiB while running, the file is cut to its newest lines as at start-up.
  SetTee(c.LogFile >= 0 ? std::make_unique<log::CappedFileWriter>(c.LogFile, log_path)
                        : nullptr);

  c.PidFile = c.RunDir + "dulm.pid";
  // Never waits: a FIFO or a device put in the token's place is not read.
  c.Token.Set(utils::ReadFirstLine(c.LogDir + "/au").value_or(""));
}

absl::Status MakeHomePrivate() {
  ::umask(077);
  const Context& c = Get();
  absl::Status first;
  // logs/ and run/ with their files; db/ with the store (and any store set aside) below it.
  const struct {
    const std::string* dir;
    int depth;
  } kDirs[] = {{&c.LogDir, 0}, {&c.RunDir, 0}, {&c.DBDir, 1}};
  for (const auto& d : kDirs) {
    std::string path = *d.dir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    utils::ScopedFd dir;
    absl::Status s = Restrict(AT_FDCWD, path, path, 0700, true, &dir);
    if (s.ok() && dir.get() >= 0) s = RestrictEntries(dir, *d.dir, d.depth);
    if (first.ok()) first = s;
  }
  return first;
}

void CloseLogFile() {
  Context& c = Get();
  if (c.LogFile < 0) return;
  // Once the logger has the new output, no record is being written to the old descriptor.
  SetTee(std::make_unique<log::ClosedWriter>(LogFilePath()));
  ::close(c.LogFile);
  c.LogFile = -1;
}

}  // namespace dulm::config

namespace dulm::config {

void RunGuarded(const std::function<void()>& body) {
  std::string what;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  Log().Errorf("dulm recover err=%v, stack=%s\n", what, StackTrace());
  CloseLogFile();
}

}  // namespace dulm::config
