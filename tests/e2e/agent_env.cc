#include "tests/e2e/agent_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "platform/env/env.h"
#include "platform/testing/jwt.h"
#include "platform/testing/wait.h"

namespace dulm::e2e {
namespace {

std::atomic<int> child_counter{0};

int ConnectLoopback(int port, double seconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(seconds), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool Exists(const std::string& path) {
  struct stat sb;
  return ::lstat(path.c_str(), &sb) == 0;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

Child::Child(const std::vector<std::string>& argv, const std::string& dir, Stdout stdout_to) {
  int n = child_counter++;
  out_ = dir + "/child" + std::to_string(n) + ".out";
  err_ = dir + "/child" + std::to_string(n) + ".err";
  int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  if (stdout_to == Stdout::kPipeWithoutReader && ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    ::close(pipe_fds[0]);
  }
  if (stdout_to == Stdout::kPipeUnread && ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
    stdout_pipe_ = pipe_fds[0];
    ::fcntl(stdout_pipe_, F_SETFL, O_NONBLOCK);
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    switch (stdout_to) {
      case Stdout::kFile: ::dup2(out, STDOUT_FILENO); break;
      case Stdout::kJournal: {
        struct stat st;
        if (::fstat(out, &st) == 0) {
          std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
          ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
        }
        ::dup2(out, STDOUT_FILENO);
        break;
      }
      case Stdout::kClosed: ::close(STDOUT_FILENO); break;
      case Stdout::kPipeWithoutReader:
      case Stdout::kPipeUnread: ::dup2(pipe_fds[1], STDOUT_FILENO); break;
    }
    ::dup2(err, STDERR_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);  // also here, so a kill of the group right away reaches it
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  ::close(out);
  ::close(err);
}

Child::~Child() {
  if (Running()) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    Wait(10);
  }
  if (stdout_pipe_ >= 0) ::close(stdout_pipe_);
}

std::string Child::ReadStdout() {
  std::string got;
  char buf[65536];
  for (ssize_t n; stdout_pipe_ >= 0 && (n = ::read(stdout_pipe_, buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool Child::Running() {
  if (status_ || pid_ <= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

std::optional<int> Child::Wait(double seconds) {
  WaitFor([this] { return !Running(); }, absl::Seconds(seconds), kPoll);
  return status_;
}

void Child::Signal(int sig) {
  if (Running()) ::kill(pid_, sig);
}

Fixture::Fixture() {
  std::filesystem::create_directories(Host("/home/agent/logs"));
  std::filesystem::create_directories(Host("/home/agent/run"));
}

int Fixture::Port() const { return std::atoi(ReadFile(PortFile()).c_str()); }

void Fixture::WriteToken() const {
  int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count() +
                3600;
  WriteFile(Host("/home/agent/logs/au"), MakeToken(exp) + "\n");
}

void Fixture::Plant(const std::string& box_path, const std::string& content) const {
  std::filesystem::create_directories(std::filesystem::path(Host(box_path)).parent_path());
  WriteFile(Host(box_path), content);
}

bool Fixture::Serving(double seconds) const {
  return WaitFor([this] { return Port() != 0 && Accepting(Port()); }, absl::Seconds(seconds),
                 kPoll);
}

void Fixture::Exit(Child& agent) const {
  EXPECT_EQ(200, Http("GET", Port(), "/exit").status);
  EXPECT_EQ(0, agent.Wait(10));
}

std::unique_ptr<Child> Fixture::StartAgent(const std::vector<std::string>& args,
                                           const std::vector<std::string>& env,
                                           Stdout out) const {
  return Start(DULM_TESTENV_BINARY, args, env, out);
}

std::unique_ptr<Child> Fixture::Start(const std::string& binary,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::string>& env, Stdout out) const {
  std::vector<std::string> options;
  for (const std::string& e : env) {
    options.push_back("--env");
    options.push_back(e);
  }
  return StartAgentWith(binary, args, options, out);
}

std::unique_ptr<Child> Fixture::StartAgentWith(const std::string& binary,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::string>& sandbox_options,
                                               Stdout out) const {
  std::vector<std::string> argv = {DULM_SANDBOX, root(), "--ro", DULM_TESTENV_DIR,
                                   DULM_TESTENV_DIR};
  argv.insert(argv.end(), sandbox_options.begin(), sandbox_options.end());
  argv.push_back("--");
  argv.push_back(binary);
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv, dir(), out);
}

std::string MakeToken(int64_t exp) {
  return dulm::testing::Jwt("{\"sub\":\"e2e\",\"exp\":" + std::to_string(exp) + "}",
                            dulm::testing::kJwtHeader, dulm::testing::Base64Url("not-a-signature"));
}

OaServer::OaServer(const Fixture& f, const std::string& blacklist_json,
                   const std::vector<std::string>& flags) {
  std::string blacklist = f.dir() + "/blacklist.json";
  uploads_ = f.dir() + "/uploads";
  requests_ = f.dir() + "/requests";
  WriteFile(blacklist, blacklist_json);
  std::string testenv = DULM_TESTENV_DIR;
  std::vector<std::string> argv = {DULM_OA_DEV, "--listen", "127.0.0.1:18443", "--cert",
                                   testenv + "/server.pem", "--key", testenv + "/server-key.pem",
                                   "--blacklist", blacklist, "--uploads", uploads_, "--token",
                                   f.Host("/home/agent/logs/au"), "--log", requests_};
  argv.insert(argv.end(), flags.begin(), flags.end());
  child_ = std::make_unique<Child>(argv, f.dir());
  ready_ = WaitFor([this] { return child_->Out().find("listening on") != std::string::npos; },
                   absl::Seconds(10), kPoll);
}

Companion::Companion(bool hold) : hold_(hold) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(18099);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  thread_ = std::thread([this] { Serve(); });
}

Companion::~Companion() {
  {
    sync::MutexLock lock(&mu_);
    stopping_ = true;
  }
  cv_.SignalAll();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void Companion::Serve() {
  for (;;) {
    {
      sync::MutexLock lock(&mu_);
      if (stopping_) return;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[4096];
    for (;;) {
      size_t head = req.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t len = 0;
        size_t cl = req.find("Content-Length:");
        if (cl == std::string::npos) cl = req.find("content-length:");
        if (cl != std::string::npos && cl < head) len = std::strtoul(req.c_str() + cl + 15, nullptr, 10);
        if (req.size() >= head + 4 + len) break;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      sync::MutexLock lock(&mu_);
      requests_.push_back(req);
      cv_.SignalAll();
      while (hold_ && !released_ && !stopping_) cv_.Wait();
    }
    SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(c);
  }
}

std::string Companion::WaitForRequest(double seconds) {
  sync::MutexLock lock(&mu_);
  (void)dulm::env::Env::Default()->AwaitFor(  // the requests tell
      cv_,
      [this] {
        mu_.AssertHeld();
        return !requests_.empty();
      },
      absl::Seconds(seconds));
  return requests_.empty() ? "" : requests_.front();
}

void Companion::Release() {
  {
    sync::MutexLock lock(&mu_);
    released_ = true;
  }
  cv_.SignalAll();
}

bool StartCheck(const Fixture& f, absl::Duration within) {
  return WaitFor(
      [&] {
        return Http("POST", f.Port(), "/start").body.find("\"checking\"") != std::string::npos;
      },
      within, kPoll);
}

HttpReply Http(const std::string& method, int port, const std::string& path,
               const std::string& body) {
  HttpReply reply;
  int fd = ConnectLoopback(port, 5);
  if (fd < 0) return reply;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  std::string resp;
  if (SendAll(fd, req)) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (resp.compare(0, 9, "HTTP/1.1 ") != 0) return reply;
  reply.status = std::atoi(resp.c_str() + 9);
  size_t head = resp.find("\r\n\r\n");
  if (head != std::string::npos) reply.body = resp.substr(head + 4);
  return reply;
}

bool Accepting(int port) {
  int fd = ConnectLoopback(port, 1);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace dulm::e2e
