// Fixture trees, blacklists and log capture for the tests of the walker and the check run.

#ifndef DULM_APP_WALK_TESTING_H_
#define DULM_APP_WALK_TESTING_H_

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "app/result_map.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "platform/log/logger.h"
#include "platform/sync/mutex.h"

namespace dulm::app {

// A fresh directory, removed with its content at the end.
class FixtureTree {
 public:
  FixtureTree() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/dulm-walk-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  ~FixtureTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::string& root() const { return root_; }
  std::string operator/(const std::string& rel) const { return root_ + "/" + rel; }

  // Each item is a path relative to the root: "a/b/" a directory, "a/b" a file (parents are
  // made as needed), "a/l -> target" a symbolic link.
  void Add(std::initializer_list<std::string> items) {
    for (const std::string& item : items) AddOne(item);
  }
  void AddOne(const std::string& item) {
    size_t arrow = item.find(" -> ");
    std::string rel = arrow == std::string::npos ? item : item.substr(0, arrow);
    std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(rel.back() == '/' ? p : p.parent_path());
    if (arrow != std::string::npos) {
      EXPECT_EQ(::symlink(item.substr(arrow + 4).c_str(), p.c_str()), 0) << item;
    } else if (rel.back() != '/') {
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      EXPECT_GE(fd, 0) << item;
      ::close(fd);
    }
  }

 private:
  std::string root_;
};

// The blacklist in config::Get().Black for the life of the object.
class ScopedBlackList {
 public:
  explicit ScopedBlackList(std::vector<config::QdistRow> rows, bool success = true) {
    Set(std::move(rows), success);
  }
  ~ScopedBlackList() { config::Get().Black.Set(nullptr); }
  static void Set(std::vector<config::QdistRow> rows, bool success = true) {
    auto b = std::make_shared<config::BlackList>();
    b->QueryDiskIllegalSoftware.Rows = std::move(rows);
    b->QueryDiskIllegalSoftware.Results = b->QueryDiskIllegalSoftware.Rows.size();
    b->Success = success;
    config::Get().Black.Set(std::move(b));
  }
};

// Collects the process logger's lines for the life of the object.
class LogCapture : public log::Writer {
 public:
  LogCapture() { config::Log().SetOutput(this); }
  ~LogCapture() override { config::Log().SetOutput(nullptr); }
  absl::Status Write(std::string_view line) override {
    sync::MutexLock lock(&mu_);
    lines_.emplace_back(line);
    return absl::OkStatus();
  }
  std::vector<std::string> lines() const {
    sync::MutexLock lock(&mu_);
    return lines_;
  }
  // The msg values of the lines, unquoted as far as the tests need (\" and \\ only).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      size_t at = line.find(" msg=");
      if (at == std::string::npos) continue;
      at += 5;
      std::string msg;
      if (line[at] == '"') {
        for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) ++i;
          msg.push_back(line[i]);
        }
      } else {
        size_t end = line.find(' ', at);
        msg = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      }
      out.push_back(msg);
    }
    return out;
  }

 private:
  mutable sync::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// "Name:[p1 p2] Other:[]" in the map's order.
inline std::string Render(const ResultMap& m) {
  std::string out;
  for (const ResultMap::Entry& e : m.entries()) {
    if (!out.empty()) out.push_back(' ');
    out += e.name + ":[";
    for (size_t i = 0; i < e.paths.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += e.paths[i];
    }
    out.push_back(']');
  }
  return out;
}

// Render with each list sorted: for trees whose sibling order is the file system's.
inline std::string RenderSorted(const ResultMap& m) {
  ResultMap sorted;
  for (const ResultMap::Entry& e : m.entries()) {
    std::vector<std::string> paths = e.paths;
    std::sort(paths.begin(), paths.end());
    size_t slot = sorted.Slot(e.name);
    for (const std::string& p : paths) sorted.Add(slot, p);
  }
  return Render(sorted);
}

// Holds every descriptor this process may open but `spare` of them, under a soft limit
// lowered to `limit`, for its lifetime; then closes them and restores the limit.
class DescriptorsHeld {
 public:
  DescriptorsHeld(rlim_t limit, int spare) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorsHeld() {
    for (int fd : held_) ::close(fd);
    (void)::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsHeld(const DescriptorsHeld&) = delete;
  DescriptorsHeld& operator=(const DescriptorsHeld&) = delete;

 private:
  struct rlimit saved_;
  std::vector<int> held_;
};

// Runs `body` in a forked child process (for limits that must not touch the test process) and
// gives its wait status and what it returned. Call while the process has one thread.
struct ChildOutcome {
  int status = -1;
  std::string output;
};
inline ChildOutcome RunInChild(const std::function<std::string()>& body) {
  ChildOutcome out;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return out;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const std::string text = body();
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(pipe_fds[1], text.data() + at, text.size() - at);
      if (n <= 0) ::_exit(3);
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.output.append(buf, n);
  ::close(pipe_fds[0]);
  if (pid > 0) ::waitpid(pid, &out.status, 0);
  return out;
}

}  // namespace dulm::app

#endif  // DULM_APP_WALK_TESTING_H_
