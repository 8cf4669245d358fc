// The world of an end-to-end agent test: a fixture root that the agent runs in under
// bubblewrap (sandbox.sh), the stand-in OA server, a stand-in companion program on 18099, and a
// small HTTP client for the control API. Everything is bounded in time.

#ifndef DULM_TESTS_E2E_AGENT_ENV_H_
#define DULM_TESTS_E2E_AGENT_ENV_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "platform/sync/mutex.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

namespace dulm::e2e {

using dulm::testing::WaitFor;
// How often a test's WaitFor looks again: each look reads the agent's files or connects to it.
inline constexpr absl::Duration kPoll = absl::Milliseconds(20);

using dulm::testing::ReadFile;  // empty when absent
using dulm::testing::WriteFile;
bool Exists(const std::string& path);
// How often `part` occurs in `text` (overlapping occurrences each count).
size_t Count(const std::string& text, const std::string& part);

// What a child's standard output is: a file (Out() reads it), closed, or a pipe whose reading
// end is closed, so that every write to it fails with EPIPE. kJournal is a file too, named by
// JOURNAL_STREAM in the child's environment as systemd names the journal's stream (sandbox.sh
// hands it on). kPipeUnread is a pipe whose reading end the test holds and reads only when it
// asks (Child::ReadStdout).
enum class Stdout { kFile, kClosed, kPipeWithoutReader, kJournal, kPipeUnread };

// A child process in a process group of its own, its standard output and error in files.
// The destructor kills the group when it still runs.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& dir,
        Stdout out = Stdout::kFile);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  // With Stdout::kPipeUnread: what the pipe holds now, without waiting.
  std::string ReadStdout();
  // The exit status (128 + signal when killed) once the child has ended within `seconds`.
  std::optional<int> Wait(double seconds);
  bool Running();
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_, err_;
  int stdout_pipe_ = -1;  // the reading end, with Stdout::kPipeUnread
};

// A temp directory holding the fixture root ("root/") with the agent's home /home/agent
// (logs/ and run/ created) inside it.
class Fixture {
 public:
  Fixture();
  const std::string& dir() const { return dir_.path(); }
  std::string root() const { return dir() + "/root"; }
  // The host path of a path inside the sandbox.
  std::string Host(const std::string& box_path) const { return root() + box_path; }
  static constexpr const char* kHome = "/home/agent";
  std::string LogFile() const { return Host("/home/agent/logs/dulm.log"); }
  std::string PortFile() const { return Host("/home/agent/run/dulm.sock"); }
  std::string PidFile() const { return Host("/home/agent/run/dulm.pid"); }
  std::string Log() const { return ReadFile(LogFile()); }
  // The port in the port file; 0 when there is none yet.
  int Port() const;
  // Writes a token file whose token expires in an hour.
  void WriteToken() const;
  // Writes `content` to `box_path`, making its missing parent directories.
  void Plant(const std::string& box_path, const std::string& content = "planted") const;
  // Waits until the port file names a port that accepts connections; false after `seconds`.
  bool Serving(double seconds) const;
  // Asks the agent to exit (GET /exit) and expects the reply 200 and the agent's end with
  // status 0 within 10 s.
  void Exit(Child& agent) const;

  // Starts the test agent in the sandbox: argv after the binary, extra environment entries.
  std::unique_ptr<Child> StartAgent(const std::vector<std::string>& args,
                                    const std::vector<std::string>& env = {},
                                    Stdout out = Stdout::kFile) const;
  // Starts `binary` in the sandbox the same way.
  std::unique_ptr<Child> Start(const std::string& binary, const std::vector<std::string>& args,
                               const std::vector<std::string>& env = {},
                               Stdout out = Stdout::kFile) const;
  // Starts `binary` with sandbox.sh options (such as --env or --cap-drop) given as they are.
  std::unique_ptr<Child> StartAgentWith(const std::string& binary,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& sandbox_options,
                                        Stdout out = Stdout::kFile) const;

 private:
  dulm::testing::TempDir dir_{"dulm-e2e"};
};

// A JSON Web Token (unsigned) whose "exp" is `exp` seconds after 1970.
std::string MakeToken(int64_t exp);

// dulm-oa-dev on 127.0.0.1:18443 with the test certificates, serving `blacklist_json` and
// appending accepted uploads to <dir>/uploads; `flags` are added to its command line
// ("--delay", "1.5").
class OaServer {
 public:
  OaServer(const Fixture& f, const std::string& blacklist_json,
           const std::vector<std::string>& flags = {});
  bool Ready() const { return ready_; }
  std::string Uploads() const { return ReadFile(uploads_); }
  // One JSON line per request received (method, target, authorization, ...).
  std::string Requests() const { return ReadFile(requests_); }

 private:
  std::string uploads_;
  std::string requests_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// The companion program on 127.0.0.1:18099: takes one status report at a time and, while
// `hold` is on, keeps its answer back until Release().
class Companion {
 public:
  explicit Companion(bool hold);
  ~Companion();
  bool Listening() const { return fd_ >= 0; }
  // The first request received within `seconds` (head and body), or empty.
  std::string WaitForRequest(double seconds);
  void Release();

 private:
  void Serve();
  int fd_ = -1;
  const bool hold_;
  sync::Mutex mu_;
  sync::CondVar cv_{&mu_};  // a request came, Release or the destructor
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  bool released_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

struct HttpReply {
  int status = 0;  // 0: no connection
  std::string body;
};
// One request to 127.0.0.1:`port`, closing the connection after it; bounded to 5 s.
HttpReply Http(const std::string& method, int port, const std::string& path,
               const std::string& body = "");
// True when something accepts connections on 127.0.0.1:`port`.
bool Accepting(int port);
// Asks the agent in `f` for a check (POST /start) until it takes one: a check that has logged
// its summary may still be writing the agent's status, and /start answers "busy" until it has
// ended. False when no check was taken within `within`.
bool StartCheck(const Fixture& f, absl::Duration within = absl::Seconds(10));

// A blacklist answer of dulm-oa-dev with one row, "Forbidden Tool", whose pattern
// "dulmforbidden-tool.exe" matches the planted /opt/demo/bin/DulmForbidden-Tool.EXE.
inline constexpr char kForbiddenRow[] =
    R"({"queryDiskIllegalSoftware":{"rows":[{"name":"Forbidden Tool",)"
    R"("illegalSoftwareName":"dulmforbidden-tool.exe","concurrence":"false"}],)"
    R"("results":1},"success":true})";

}  // namespace dulm::e2e

#endif  // DULM_TESTS_E2E_AGENT_ENV_H_
