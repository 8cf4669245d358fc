#include "daemon/attr_default.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "absl/strings/numbers.h"
#include "daemon/daemon.h"

extern char** environ;

namespace dulm::daemon {

std::vector<std::string> OwnArgs() {
  std::vector<std::string> args;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string raw;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  // Words end in a NUL each.
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

std::vector<std::string> OwnEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

int ReadGeneration() {
  const char* v = std::getenv(kEnvName);
  int n = 0;
  if (v == nullptr) return 0;
  std::string text(v);
  // A plain decimal number with an optional sign; SimpleAtoi alone would accept white space.
  if (text.empty() || text.find_first_of(" \t\n\r\v\f") != std::string::npos) return 0;
  if (!absl::SimpleAtoi(text, &n)) return 0;
  return n;
}

std::vector<std::string> WithEntry(const std::vector<std::string>& env, const std::string& name,
                                   const std::string& value) {
  // Walk from the end so that the last entry of each name is the one kept.
  std::set<std::string> seen = {name};
  std::vector<std::string> reversed;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string key = it->substr(0, it->find('='));
    if (seen.insert(key).second) reversed.push_back(*it);
  }
  std::vector<std::string> out(reversed.rbegin(), reversed.rend());
  out.push_back(name + "=" + value);
  return out;
}

}  // namespace dulm::daemon
