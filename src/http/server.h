// The HTTP/1.1 server of the control interface, on Boost.Beast.
//
// One listening address; every connection is served on its own strand by one or two I/O
// threads, with keep-alive. Per request:
//   - reading the request (waiting for it on a kept-alive connection, its header and its body)
//     must end within read_timeout, its body within body_timeout of its header, and writing
//     the reply within write_timeout; otherwise the connection is closed;
//   - a header block larger than header_limit is answered 431, a body larger than body_limit
//     413, a malformed request 400; each of these closes the connection;
//   - a request with both Content-Length and Transfer-Encoding, more than one Content-Length
//     value, or a Transfer-Encoding other than "chunked", is answered 400 and closed;
//   - unless local_callers_only is off, requests that a web page or a foreign name could have
//     sent are answered 403 and closed before the handler sees them: a Host header, or the
//     authority of an absolute-form target ("GET http://evil.example/status"), that names
//     anything but AllowedHost allows (so DNS rebinding gains nothing; a request without Host
//     is served); "Sec-Fetch-Site: cross-site", whatever the Origin (a browser sends it with
//     every request of a page of another site, a sandboxed frame's "Origin: null" among them);
//     and an Origin that AllowedOrigin refuses;
//   - a request with "Expect: 100-continue" and a body gets "100 Continue" before its body is
//     read;
//   - otherwise the handler fills in the reply; a reply with a body and no Content-Type is
//     labelled "text/plain; charset=utf-8"; Date and Content-Length are added. A reply whose
//     header names or values hold CR, LF or NUL is never written: the client gets 500 and the
//     connection closes.
// At most max_connections connections are open at once. Beyond it a new connection closes the
// one that has waited longest for its next request (idle keep-alive, not yet sent, or not yet
// arrived in full: a connection is busy only from the end of its request's body until its reply
// is made); when every open connection is busy with a request, the new one is closed at once.
// The handler runs on an I/O thread and must not block; when it throws, the connection is
// closed without a reply and the server goes on.

#ifndef DULM_HTTP_SERVER_H_
#define DULM_HTTP_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "http/router.h"

namespace dulm::http {

struct ServerOptions {
  absl::Duration read_timeout = absl::Seconds(15);
  // Once a request's header is complete (and any "100 Continue" sent), its body must arrive
  // within this, and within read_timeout.
  absl::Duration body_timeout = absl::Seconds(2);
  absl::Duration write_timeout = absl::Seconds(15);
  size_t header_limit = 8 * 1024;
  size_t body_limit = 1024 * 1024;
  int io_threads = 2;  // 1 or 2
  size_t max_connections = 256;
  bool local_callers_only = true;
  // When given, the user id of each connection's caller is looked up with it once, on a thread
  // of the server's own, from the moment the connection is accepted; the handler sees it in
  // Peer. At most queued_lookups wait; a connection beyond them, or whose request has arrived
  // and waited its time for the lookup, is served as Peer::Uid::kLate. The I/O threads never
  // wait on a lookup.
  std::function<std::optional<uint32_t>(const Peer&)> look_up_uid;
  size_t queued_lookups = 64;
  // How long a request waits for its connection's lookup: uid_wait(request) when given (zero:
  // it is served at once with the uid as far as it is known), else lookup_wait.
  absl::Duration lookup_wait = absl::Milliseconds(200);
  std::function<absl::Duration(const Request&)> uid_wait;
};

// True when a Host header value names this machine's loopback server: "127.0.0.1" or
// "localhost" (any letter case), alone or followed by ":" and a decimal port from 1 to 65535.
bool AllowedHost(std::string_view host);

// False for an Origin of scheme http or https (any letter case) whose host is not loopback:
// loopback is 127.0.0.0/8 in dotted decimal, "localhost" (any letter case) and "[::1]", with
// any port from 1 to 65535 or none. Every other origin ("null", file://, the origins of
// embedded views) is allowed.
bool AllowedOrigin(std::string_view origin);

// For a handler, while it runs: `fn` runs on the same I/O thread once the reply to this request
// has been written out, or once its connection has ended without it. Called outside a handler,
// `fn` runs at once.
void AfterReply(std::function<void()> fn);

class Server {
 public:
  // `handler` must outlive the server.
  Server(std::string address, uint16_t port, Handler handler, ServerOptions options = {});
  Server(std::string address, uint16_t port, PeerHandler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on the address. The error text names the step that failed:
  // "listen tcp 127.0.0.1:50042: bind: Address already in use".
  [[nodiscard]] absl::Status Listen();

  // Serves on the calling thread (and one more I/O thread when io_threads is 2) until
  // Shutdown. Listens first when Listen was not called. Returns the listening error, or
  // "http: Server closed" after Shutdown.
  [[nodiscard]] absl::Status ListenAndServe();

  // Stops serving: the listener and every connection are closed, ListenAndServe returns.
  // Thread-safe; may be called before ListenAndServe, which then returns at once.
  void Shutdown();

  // The bound port (useful when constructed with port 0); 0 before Listen.
  uint16_t port() const;

  struct Impl;  // internal

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dulm::http

#endif  // DULM_HTTP_SERVER_H_
