#include "http/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/time/clock.h"
#include "boost/beast/http/field.hpp"
#include "config/config.h"
#include "gtest/gtest.h"
#include "http/test_client.h"
#include "platform/env/env.h"
#include "utils/file_read.h"

extern char** environ;

namespace dulm::http::testing {

int RunProgram(std::vector<std::string> args, const std::string& out, const std::string& err,
               absl::Duration bound) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err.empty()) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return -1;
  int status = 0;
  bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, bound);
  kill(-pid, SIGKILL);  // helpers the program left behind
  if (!ended) {
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempHome::TempHome() { std::filesystem::create_directory(run_dir()); }

CheckStore::CheckStore(const std::string& dir) {
  absl::StatusOr<std::shared_ptr<db::Store>> store = db::Store::Open(dir);
  opened_ = store.status();
  if (!store.ok()) return;
  // The context gets a handle of its own on the store, whose last holder closes the store and
  // says so, so that everything that holder did before (a check's last lines) comes before
  // the wait's return.
  db::Store* raw = store->get();
  handle_ = raw;
  config::Get().DB.Set(std::shared_ptr<db::Store>(
      raw, [store = std::move(*store), closed = closed_](db::Store*) mutable {
        store.reset();
        sync::MutexLock lock(&closed->mu);
        closed->closed = true;
        closed->cv.SignalAll();
      }));
}

CheckStore::~CheckStore() {
  if (!waited_) {
    EXPECT_TRUE(WaitForChecks()) << "a check still runs";
  }
}

bool CheckStore::WaitForChecks(absl::Duration bound) {
  if (!opened_.ok()) return true;
  if (!waited_ && config::Get().DB.Get().get() == handle_) config::Get().DB.Set(nullptr);
  waited_ = true;
  sync::MutexLock lock(&closed_->mu);
  return env::Env::Default()->AwaitFor(
      closed_->cv,
      [this] {
        closed_->mu.AssertHeld();
        return closed_->closed;
      },
      bound);
}

CompanionStub::CompanionStub(uint16_t port) {
  router_.Handle("/dulmstatus", {"PUT", "POST", "GET"}, [this](Response& w, const http::Request& r) {
    if (on_report_) on_report_();
    sync::MutexLock lock(&mu_);
    reports_.push_back(std::string(r.method_string()) + " " + std::string(r.target()) + " " +
                       std::string(r[boost::beast::http::field::content_type]) + " " + r.body());
    w.body() = "ok";
  });
  server_ = std::make_unique<Server>(
      "127.0.0.1", port, [this](Response& w, const http::Request& r) { router_.ServeHTTP(w, r); });
  listening_ = server_->Listen();
  if (listening_.ok()) serving_ = std::thread([this] { (void)server_->ListenAndServe(); });
}

CompanionStub::~CompanionStub() {
  server_->Shutdown();
  if (serving_.joinable()) serving_.join();
}

void CompanionStub::AddPage(const std::string& path, const std::string& content_type,
                            std::string body) {
  router_.Handle(path, {"GET"}, [content_type, body = std::move(body)](Response& w,
                                                                      const http::Request&) {
    w.set(boost::beast::http::field::content_type, content_type);
    w.body() = body;
  });
}

std::vector<std::string> CompanionStub::Reports() const {
  sync::MutexLock lock(&mu_);
  return reports_;
}

AgentProcess::AgentProcess(uint16_t companion_port, std::string check) {
  std::filesystem::create_directory(home_.path() + "/db");
  const std::string out = home_.path() + "/output";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string program = DULM_HTTP_AGENT_FOR_TEST;
  std::string port = std::to_string(companion_port);
  std::vector<char*> argv = {program.data(), const_cast<char*>(home_.path().c_str()),
                             port.data(), check.data(), nullptr};
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

uint16_t AgentProcess::WaitServing(absl::Duration bound) {
  uint16_t port = 0;
  bool ok = WaitFor(
      [&] {
        std::string text = utils::FileReadBytes(home_.port_file());
        int value = 0;
        if (text.size() != 5 || !absl::SimpleAtoi(text, &value)) return false;
        port = static_cast<uint16_t>(value);
        return Connection::Open(port).ok();
      },
      bound);
  return ok ? port : 0;
}

int AgentProcess::WaitExit(absl::Duration bound) {
  if (pid_ <= 0 || reaped_) return -1;
  int status = 0;
  bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound);
  if (!ended) return -1;
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool AgentProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

std::string AgentProcess::Output() const {
  return utils::FileReadBytes(home_.path() + "/output");
}

namespace {

int64_t StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(name.size() + 1));
    int64_t value = -1;
    fields >> value;
    return value;
  }
  return -1;
}

}  // namespace

int64_t AgentProcess::RssKiB() const { return StatusField(pid_, "VmRSS"); }
int AgentProcess::Threads() const { return static_cast<int>(StatusField(pid_, "Threads")); }

}  // namespace dulm::http::testing
