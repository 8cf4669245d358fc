// Running the dulm binary as a child process, for the end-to-end tests.

#ifndef DULM_TESTS_E2E_PROCESS_H_
#define DULM_TESTS_E2E_PROCESS_H_

#include <string>
#include <vector>

namespace dulm::e2e {

struct RunSpec {
  std::vector<std::string> argv;  // argv[0] is the invocation path the child sees
  std::vector<std::string> env;   // "NAME=value"; nothing else is passed
  std::string cwd;                // empty: the test's own
  std::string binary = DULM_BINARY;
};

struct RunResult {
  int status = -1;  // exit status; 128 + signal number when killed by a signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the binary to its end, standard input from /dev/null.
RunResult RunDulm(const RunSpec& spec);

}  // namespace dulm::e2e

#endif  // DULM_TESTS_E2E_PROCESS_H_
