/*
 * Forks a child that execs the given binary with its output and error in temporary files, waits
 * for its end, then reads both back; with files instead of pipes, long output cannot stall the
 * child.
 */
#include "tests/e2e/process.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace dulm::e2e {

namespace {

std::string ReadAll(FILE* f) {
  // The child's writes moved the file offset, which the parent shares, to the end.
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The pointers refer into v, which must outlive them unchanged; execve needs the closing null.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunResult RunDulm(const RunSpec& spec) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  std::vector<char*> argv = CStrings(spec.argv);
  std::vector<char*> env = CStrings(spec.env);
  RunResult r;
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(::fileno(out), STDOUT_FILENO);
    ::dup2(::fileno(err), STDERR_FILENO);
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(126);
    ::execve(spec.binary.c_str(), argv.data(), env.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  // Death by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) r.status = 128 + WTERMSIG(status);
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  return r;
}

}  // namespace dulm::e2e
