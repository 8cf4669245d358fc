/*
 * Asks the agent on this machine for a check, waits for it to end and prints the summary. RunCheck
 * takes the agent's port from a file, posts /start until the agent accepts, polls /status until no
 * check runs, and then reads the counts from the status file, not from a reply. Each exchange is a
 * Request on a new connection, whose Reply is turned into an Answer by Parse. One deadline covers
 * both waits, for a check already running and for its own.
 */
#include "dulmctl/check_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>

#include "absl/strings/str_cat.h"
#include "nlohmann/json.hpp"
#include "platform/flags/flags.h"
#include "service/agent_status.h"
#include "utils/file_read.h"
#include "utils/oserror.h"
#include "utils/scoped_fd.h"

namespace dulm::dulmctl {
namespace {

using Json = nlohmann::json;

constexpr int kDefaultWait = 3600;
// How often the agent's state is asked for while a check runs.
constexpr auto kPoll = std::chrono::milliseconds(200);
// The most one request to the agent may take.
constexpr int kRequestSeconds = 10;

std::string Usage(const flags::FlagSet& fs) {
  const std::string options = fs.Usage();
  return absl::StrCat("Usage of ", kName, " check:\n", "  ", kName, " check [--wait SECONDS]\n",
                      "    \task the running agent for a check and print its summary; exit 0 "
                      "nothing found, 1 found, 2 no result\n",
                      options.substr(options.find('\n') + 1));
}

// Either status is set and error is empty, or status is 0 and error holds the reason; no_answer in
// RunCheck relies on this to choose its wording.
struct Reply {
  int status = 0;  // 0: no connection or no reply
  std::string body;
  std::string error;  // why there is no reply
};

// One request to 127.0.0.1:`port`, the connection closed after it.
Reply Request(int port, const std::string& method, const std::string& target) {
  Reply r;
  utils::ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    r.error = absl::StrCat("socket: ", utils::ErrnoText(errno));
    return r;
  }
  // The limit counts for each blocking call, so a recv that waits 10 seconds without a byte fails;
  // on Linux the send timeout covers connect too.
  const timeval timeout{kRequestSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    r.error = absl::StrCat("connect to 127.0.0.1:", port, ": ", utils::ErrnoText(errno));
    return r;
  }
  const std::string request = absl::StrCat(method, " ", target,
                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                                           "Connection: close\r\n\r\n");
  // send may take only part of the request, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
  // connection closed by the agent into an EPIPE error; otherwise SIGPIPE would end the program.
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.error = absl::StrCat("send: ", utils::ErrnoText(errno));
      return r;
    }
    sent += static_cast<size_t>(n);
  }
  std::string in;
  char buf[4096];
  // The request asks for Connection: close, so the reply ends where the agent closes the
  // connection (n == 0), and no length header is read.
  while (true) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = absl::StrCat("receive: ", utils::ErrnoText(errno));
      return r;
    }
    if (n == 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (in.size() > (1 << 20)) break;
  }
  const size_t head_end = in.find("\r\n\r\n");
  int status = 0;
  // In "HTTP/1.1 200 OK" the code stands at offsets 9 to 11. The size test makes sure these bytes
  // exist; without digits there, status stays 0 and the reply is refused below.
  if (in.starts_with("HTTP/1.") && in.size() > 12) {
    std::from_chars(in.data() + 9, in.data() + 12, status);
  }
  if (head_end == std::string::npos || status == 0) {
    r.error = "no HTTP reply";
    return r;
  }
  r.status = status;
  r.body = in.substr(head_end + 4);
  return r;
}

// The "status" (and "msg") of an agent's JSON reply; nullopt when it is none.
struct Answer {
  int status = -1;
  std::string msg;
};
std::optional<Answer> Parse(const Reply& r) {
  if (r.status != 200) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value, which is not an object, so the next
  // test catches it as well.
  Json j = Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("status") || !j["status"].is_number_integer()) {
    return std::nullopt;
  }
  Answer a;
  a.status = j["status"].get<int>();
  if (j.contains("msg") && j["msg"].is_string()) a.msg = j["msg"].get<std::string>();
  return a;
}

// Gives 2 so that a caller can return it directly; 1 is kept for a check that found something.
int Fail(const Context& ctx, const std::string& why) {
  ctx.err << kName << ": check: " << why << "\n";
  return 2;
}

}  // namespace

int RunCheck(const std::vector<std::string>& args, const Context& ctx) {
  bool help = false;
  std::string wait_text = std::to_string(kDefaultWait);
  flags::FlagSet fs(absl::StrCat(kName, " check"));
  fs.Bool("help", &help, "Print command line usage");
  fs.String("wait", &wait_text,
            absl::StrCat("wait at most SECONDS for the check to end (default ", kDefaultWait, ")"));
  if (std::optional<int> done = ParseFlags(fs, args, Usage(fs), ctx, &help)) return *done;
  if (!fs.Args().empty()) {
    return UsageError(ctx, "check: unexpected argument " + fs.Args()[0], Usage(fs));
  }
  int wait = -1;
  {
    // 90s is refused because `end` stops at the s. The upper limit is 604800 seconds, and 0 is
    // allowed.
    auto [end, ec] = std::from_chars(wait_text.data(), wait_text.data() + wait_text.size(), wait);
    if (ec != std::errc() || end != wait_text.data() + wait_text.size() || wait < 0 ||
        wait > 7 * 24 * 3600) {
      return UsageError(
          ctx, "invalid value \"" + wait_text + "\" for flag -wait: not a number of seconds",
          Usage(fs));
    }
  }
  if (!RequireRoot(ctx)) return 2;

  const std::string run_dir = ctx.home + "/run/";
  const std::string port_file = run_dir + "dulm.sock";
  const std::string port_text = utils::ReadFirstLine(port_file).value_or("");
  int port = 0;
  {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
        port <= 0 || port > 65535) {
      return Fail(ctx, "the agent does not run (no port in " + port_file + ")");
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  auto out_of_time = [&] {
    return Fail(ctx, absl::StrCat("the check did not end within ", wait,
                                  " seconds (it goes on in the agent)"));
  };
  // An empty error means that a reply came but Parse refused it, so its HTTP status is shown
  // instead.
  auto no_answer = [&](const Reply& r, const std::string& what) {
    return Fail(ctx, absl::StrCat("the agent does not answer ", what, " (",
                                  r.error.empty() ? absl::StrCat("HTTP ", r.status) : r.error,
                                  ")"));
  };
  // Waits while a check runs; 0 once none does, else the exit status.
  auto await_idle = [&]() -> int {
    while (true) {
      const Reply r = Request(port, "GET", "/status");
      const std::optional<Answer> a = Parse(r);
      if (!a) return no_answer(r, "GET /status");
      if (a->status == 1) return Fail(ctx, "the agent is exiting");
      // Only 2 counts as a running check. The state is asked before the deadline is tested, so
      // with --wait 0 an agent that is already idle still passes.
      if (a->status != 2) return 0;
      if (std::chrono::steady_clock::now() >= deadline) return out_of_time();
      std::this_thread::sleep_for(kPoll);
    }
  };

  bool said_busy = false;
  // Someone else may start a check between the end of await_idle and the next POST, so the request
  // is repeated until the agent answers "checking".
  while (true) {
    const Reply r = Request(port, "POST", "/start");
    const std::optional<Answer> a = Parse(r);
    if (!a) return no_answer(r, "POST /start");
    if (a->msg == "checking") break;
    if (a->status == 1) return Fail(ctx, "the agent is exiting");
    if (!said_busy) {
      ctx.err << kName << ": check: another check runs; waiting for it to end\n";
      said_busy = true;
    }
    if (int s = await_idle(); s != 0) return s;
    // await_idle gives 0 without a look at the deadline when no check runs, so without this test a
    // row of other checks could hold the loop past it.
    if (std::chrono::steady_clock::now() >= deadline) return out_of_time();
  }
  if (int s = await_idle(); s != 0) return s;

  // The status file is written when a check ends, before the agent says it is idle.
  const std::string status_file = run_dir + service::kStatusFile;
  const std::string text = utils::FileReadBytes(status_file);
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("last_check") || !j["last_check"].is_object()) {
    return Fail(ctx, "no check summary in " + status_file);
  }
  const Json& c = j["last_check"];
  // A missing or non-integer count reads as 0. contains must come first: c is const, and
  // operator[] on a const object does not allow an absent key.
  auto count = [&c](const char* key) -> int64_t {
    return c.contains(key) && c[key].is_number_integer() ? c[key].get<int64_t>() : 0;
  };
  std::string source = "none";
  int64_t rows = 0;
  if (j.contains("blacklist") && j["blacklist"].is_object()) {
    const Json& b = j["blacklist"];
    if (b.contains("source") && b["source"].is_string()) source = b["source"].get<std::string>();
    if (b.contains("rows") && b["rows"].is_number_integer()) rows = b["rows"].get<int64_t>();
  }
  const int64_t findings = count("findings");
  ctx.out << "check: findings=" << findings << " removed=" << count("removed")
          << " quarantined=" << count("quarantined") << " kept=" << count("kept")
          << " failed=" << count("failed") << " blacklist=" << rows << " (" << source << ")\n";
  // The summary is already printed at this point, but an upload error still turns the exit status
  // into 2, whatever was found.
  const Json* upload = c.contains("upload") && c["upload"].is_object() ? &c["upload"] : nullptr;
  if (upload != nullptr && upload->contains("error") && (*upload)["error"].is_string()) {
    return Fail(ctx, "failed: " + (*upload)["error"].get<std::string>());
  }
  // Without a blacklist, zero findings prove nothing, so the result is 2 and not 0.
  if (source == "none") {
    return Fail(ctx, "failed: no blacklist (neither from the OA server nor stored)");
  }
  return findings > 0 ? 1 : 0;
}

}  // namespace dulm::dulmctl
