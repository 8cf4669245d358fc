#include "http/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "boost/beast/core/error.hpp"
#include "boost/beast/http/parser.hpp"
#include "boost/beast/http/string_body.hpp"

namespace dulm::http::testing {

namespace bhttp = boost::beast::http;

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Waits until fd is readable or the deadline passes; false on timeout.
bool WaitReadable(int fd, absl::Time deadline) {
  for (;;) {
    absl::Duration left = deadline - absl::Now();
    if (left <= absl::ZeroDuration()) return false;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(left)) + 1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let recv report it
  }
}

}  // namespace

std::string Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (absl::EqualsIgnoreCase(k, absl::string_view(name.data(), name.size()))) return v;
  }
  return "";
}

bool Reply::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (absl::EqualsIgnoreCase(k, absl::string_view(name.data(), name.size()))) return true;
  }
  return false;
}

std::string Reply::HeaderNames() const {
  std::string out;
  for (const auto& [k, v] : headers) {
    if (absl::EqualsIgnoreCase(k, "Date") || absl::EqualsIgnoreCase(k, "Content-Length")) {
      continue;
    }
    if (!out.empty()) out.push_back(',');
    out.append(k);
  }
  return out;
}

absl::StatusOr<std::unique_ptr<Connection>> Connection::Open(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return absl::InternalError(absl::StrCat("socket: ", std::strerror(errno)));
  sockaddr_in addr = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    close(fd);
    return absl::UnavailableError(absl::StrCat("connect: ", std::strerror(err)));
  }
  // With nothing listening, a connect whose own ephemeral port is the target port meets
  // itself (TCP simultaneous open) and would wait for a reply that never comes.
  sockaddr_in self{};
  socklen_t len = sizeof(self);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
      ntohs(self.sin_port) == port) {
    close(fd);
    return absl::UnavailableError("connect: connected to itself (nothing listens)");
  }
  return std::unique_ptr<Connection>(new Connection(fd));
}

Connection::~Connection() { close(fd_); }

absl::Status Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return absl::UnavailableError(absl::StrCat("send: ", std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

absl::StatusOr<Reply> Connection::Read(absl::Duration timeout, bool head) {
  const absl::Time deadline = absl::Now() + timeout;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  parser.skip(head);
  boost::beast::error_code ec;
  for (;;) {
    while (!pending_.empty() && !parser.is_done()) {
      size_t used = parser.put(boost::asio::buffer(pending_), ec);
      pending_.erase(0, used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return absl::DataLossError(absl::StrCat("parse: ", ec.message()));
      if (used == 0) break;
    }
    if (parser.is_done()) break;
    if (!WaitReadable(fd_, deadline)) return absl::DeadlineExceededError("no reply in time");
    char buf[16384];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      parser.put_eof(ec);
      if (!ec && parser.is_done()) break;
      return absl::UnavailableError(n == 0 ? "connection closed" : std::strerror(errno));
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
  auto message = parser.release();
  Reply reply;
  reply.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = std::move(message.body());
  reply.keep_alive = message.keep_alive();
  return reply;
}

bool Connection::WaitClosed(absl::Duration timeout) {
  const absl::Time deadline = absl::Now() + timeout;
  for (;;) {
    if (!WaitReadable(fd_, deadline)) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
}

absl::StatusOr<Reply> Exchange(uint16_t port, std::string_view raw, absl::Duration timeout) {
  absl::StatusOr<std::unique_ptr<Connection>> c = Connection::Open(port);
  if (!c.ok()) return c.status();
  if (absl::Status s = (*c)->Send(raw); !s.ok()) return s;
  return (*c)->Read(timeout, raw.substr(0, 5) == "HEAD ");
}

std::string Request(std::string_view method, std::string_view target,
                    std::string_view extra_headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers);
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

uint16_t FreePort(uint16_t first, uint16_t last) {
  std::random_device seed;
  std::mt19937 gen(seed());
  std::uniform_int_distribution<int> pick(first, last);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint16_t port = static_cast<uint16_t>(pick(gen));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(port);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace dulm::http::testing
