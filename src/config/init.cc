#include "config/init.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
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
  // Under systemd, standard output is the journal: each line then carries its priority.
  if (log::IsJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"))) {
    next.stdout_writer = std::make_unique<log::JournalWriter>(STDOUT_FILENO, "/dev/stdout");
  } else {
    next.stdout_writer = std::make_unique<log::FdWriter>(STDOUT_FILENO, "/dev/stdout");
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

  c.LogFile = ::open(log_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  c.Log.SetLevel(log::Level::kInfo);
  // Past 1 MiB while running, the file is cut to its newest lines as at start-up.
  SetTee(c.LogFile >= 0 ? std::make_unique<log::CappedFileWriter>(c.LogFile, log_path)
                        : nullptr);

  c.PidFile = c.RunDir + "dulm.pid";
  // Never waits: a FIFO or a device put in the token's place is not read.
  c.Token.Set(utils::ReadFirstLine(c.LogDir + "/au").value_or(""));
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
