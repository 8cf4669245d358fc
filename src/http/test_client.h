// A raw HTTP/1.1 client for tests: sends bytes as given (any method, any header, malformed
// on purpose) over a loopback connection and parses the replies. Every wait is bounded.

#ifndef DULM_HTTP_TEST_CLIENT_H_
#define DULM_HTTP_TEST_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace dulm::http::testing {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  bool keep_alive = false;

  // The value of the first header named `name` (any letter case); "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The header names in order, without Date and Content-Length, joined by ",".
  std::string HeaderNames() const;
};

class Connection {
 public:
  static absl::StatusOr<std::unique_ptr<Connection>> Open(uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  absl::Status Send(std::string_view bytes);
  // Reads one reply; `head` when it answers a HEAD request (no body follows).
  absl::StatusOr<Reply> Read(absl::Duration timeout = absl::Seconds(10), bool head = false);
  // True when the server closes the connection (end of stream or reset) within `timeout`;
  // bytes that arrive meanwhile are dropped.
  bool WaitClosed(absl::Duration timeout);
  int fd() const { return fd_; }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_;
  std::string pending_;  // received bytes not yet parsed
};

// Opens a connection, sends `raw`, reads one reply.
absl::StatusOr<Reply> Exchange(uint16_t port, std::string_view raw,
                               absl::Duration timeout = absl::Seconds(10));

// "METHOD target HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra headers (each "Name: value\r\n")
// + "\r\n" + body (with its Content-Length when not empty).
std::string Request(std::string_view method, std::string_view target,
                    std::string_view extra_headers = "", std::string_view body = "");

// A loopback port that was free a moment ago, within [first, last].
uint16_t FreePort(uint16_t first = 50000, uint16_t last = 59999);

}  // namespace dulm::http::testing

#endif  // DULM_HTTP_TEST_CLIENT_H_
