#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "boost/asio/dispatch.hpp"
#include "boost/asio/io_context.hpp"
#include "boost/asio/ip/tcp.hpp"
#include "boost/asio/steady_timer.hpp"
#include "boost/asio/strand.hpp"
#include "boost/beast/core/bind_handler.hpp"
#include "boost/beast/core/error.hpp"
#include "boost/beast/core/flat_buffer.hpp"
#include "boost/beast/core/tcp_stream.hpp"
#include "boost/beast/http/empty_body.hpp"
#include "boost/beast/http/error.hpp"
#include "boost/beast/http/parser.hpp"
#include "boost/beast/http/read.hpp"
#include "boost/beast/http/write.hpp"
#include "platform/sync/mutex.h"

namespace dulm::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// How long a refused connection is drained after its reply, so that the client reads the
// reply before the connection goes away.
constexpr auto kDrainTime = std::chrono::seconds(1);

std::chrono::steady_clock::duration ToChrono(absl::Duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      absl::ToChronoNanoseconds(d));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view View(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// False for the framings that two parsers could read differently: Content-Length together
// with Transfer-Encoding, more than one Content-Length value, a Transfer-Encoding other than
// chunked.
bool FramingOK(const bhttp::request_parser<bhttp::string_body>::value_type& h) {
  size_t lengths = h.count(bhttp::field::content_length);
  size_t encodings = h.count(bhttp::field::transfer_encoding);
  if (lengths > 0 && encodings > 0) return false;
  if (lengths > 1 || encodings > 1) return false;
  if (lengths == 1 && View(h[bhttp::field::content_length]).find(',') != std::string_view::npos)
    return false;
  if (encodings == 1 && !EqualsNoCase(View(h[bhttp::field::transfer_encoding]), "chunked"))
    return false;
  return true;
}

// The Date header's value, formatted once a second per thread.
const std::string& HTTPDate() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  const absl::Time now = absl::Now();
  const int64_t this_second = absl::ToUnixSeconds(now);
  if (this_second != second) {
    second = this_second;
    text = absl::FormatTime("%a, %d %b %Y %H:%M:%S GMT", now, absl::UTCTimeZone());
  }
  return text;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal port from 1 to 65535.
bool ValidPort(std::string_view port) {
  if (!AllDigits(port) || port.size() > 5) return false;
  int value = 0;
  for (char c : port) value = value * 10 + (c - '0');
  return value >= 1 && value <= 65535;
}

// "host" or "host:port" split at the port's colon; false when a port is there but invalid.
bool SplitHostPort(std::string_view authority, std::string_view* host) {
  // A bracketed IPv6 literal holds colons of its own.
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) != std::string_view::npos) {
    colon = std::string_view::npos;
  }
  *host = authority.substr(0, colon);
  return colon == std::string_view::npos || ValidPort(authority.substr(colon + 1));
}

// 127.0.0.0/8 in dotted decimal: four numbers from 0 to 255, the first 127.
bool LoopbackIPv4(std::string_view host) {
  int parts = 0;
  for (size_t start = 0; start <= host.size(); ++parts) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view part = host.substr(start, dot - start);
    if (!AllDigits(part) || part.size() > 3) return false;
    const int value = std::stoi(std::string(part));
    if (value > 255 || (parts == 0 && value != 127)) return false;
    start = dot + 1;
  }
  return parts == 4;
}

// Strips "http://" or "https://" (any letter case) off `s`; false when it has neither.
bool StripHttpScheme(std::string_view* s) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (s->size() >= scheme.size() && EqualsNoCase(s->substr(0, scheme.size()), scheme)) {
      s->remove_prefix(scheme.size());
      return true;
    }
  }
  return false;
}

// What no header name or value may hold, lest it end the header line early.
bool HeaderLineSafe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

bool AllowedHost(std::string_view host) {
  std::string_view name;
  if (!SplitHostPort(host, &name)) return false;
  return name == "127.0.0.1" || EqualsNoCase(name, "localhost");
}

bool AllowedOrigin(std::string_view origin) {
  if (!StripHttpScheme(&origin)) return true;
  std::string_view host;
  if (!SplitHostPort(origin, &host)) return false;
  return EqualsNoCase(host, "localhost") || host == "[::1]" || LoopbackIPv4(host);
}

namespace {
class Session;

// The slot of AfterReply for the handler that runs on this thread; null outside one.
thread_local std::function<void()>* after_reply = nullptr;
}  // namespace

void AfterReply(std::function<void()> fn) {
  if (after_reply == nullptr) {
    fn();
    return;
  }
  std::function<void()> before = std::move(*after_reply);
  *after_reply = [before = std::move(before), fn = std::move(fn)] {
    if (before) before();
    fn();
  };
}

struct Server::Impl {
  Impl(std::string address, uint16_t port, PeerHandler handler, ServerOptions options)
      : address(std::move(address)),
        port(port),
        handler(std::move(handler)),
        options(options),
        ioc(std::make_unique<net::io_context>(std::clamp(options.io_threads, 1, 2))),
        acceptor(std::make_unique<tcp::acceptor>(*ioc)),
        backoff(std::make_unique<net::steady_timer>(*ioc)) {}

  void DoAccept();

  // The count of open connections. Admit is called for a connection just accepted: true when
  // it may be served (possibly after closing the longest-waiting one), false when it must be
  // closed at once. Thread-safe.
  bool Admit();
  // A session is open from Opened to Closed; it waits for a request from Waiting to Busy.
  void Opened(Session* s);
  void Closed(Session* s);
  void Waiting(Session* s);
  void Busy(Session* s);

  // Constant after construction.
  const std::string address;
  const uint16_t port;
  const PeerHandler handler;
  const ServerOptions options;

  sync::Mutex mu;
  // Replaced under mu, against Shutdown from another thread; the serving thread, their only
  // writer, reads them without it.
  std::unique_ptr<net::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> backoff;
  bool stopped GUARDED_BY(mu) = false;
  bool listening = false;  // touched only by the serving thread
  std::atomic<uint16_t> bound_port{0};
  std::chrono::milliseconds accept_delay{0};  // touched only by the accept handler

  // The lookups of callers' user ids (options.look_up_uid), on a thread of their own.
  struct Lookup {
    Peer peer;
    std::function<void(Peer::Uid, uint32_t)> done;  // on the lookup thread
  };
  // Queues a lookup: kQueued; kFull when options.queued_lookups wait already; kNoThread when
  // the system gave no thread for them (a process limit).
  enum class Asked { kQueued, kFull, kNoThread };
  Asked Ask(Lookup lookup);
  void StartLookups();
  void StopLookups();
  sync::Mutex lookups_mu;
  sync::CondVar lookups_cv{&lookups_mu};
  std::deque<Lookup> lookups GUARDED_BY(lookups_mu);
  bool looking_up GUARDED_BY(lookups_mu) = false;  // the thread runs and takes lookups
  bool no_thread GUARDED_BY(lookups_mu) = false;   // the system refused it one
  std::thread lookup_thread;  // touched only by Listen and the serving thread

  sync::Mutex conns_mu;
  size_t open GUARDED_BY(conns_mu) = 0;      // sessions between Opened and Closed
  size_t evicting GUARDED_BY(conns_mu) = 0;  // of those, the ones told to close for a newer one
  // Sessions waiting for a request, longest waiting first.
  std::list<Session*> waiting GUARDED_BY(conns_mu);
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl* server) : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    tcp::endpoint remote = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_.address = remote.address().to_string(), peer_.port = remote.port();
    tcp::endpoint local = stream_.socket().local_endpoint(ec);
    if (!ec) peer_.local_address = local.address().to_string(), peer_.local_port = local.port();
    server_->Opened(this);
    // Waiting for its first request from the moment it was accepted: no strand runs it yet.
    SetWaiting(true);
  }

  // Asks for the caller's user id, once for the connection. Called once, before Start.
  void LookUpUid() {
    if (!server_->options.look_up_uid) return;
    peer_.uid_state = Peer::Uid::kLate;
    // Pending before it is asked: the answer may reach the strand before Ask returns.
    uid_pending_ = true;
    const Server::Impl::Asked asked = server_->Ask(Server::Impl::Lookup{
        peer_, [weak = weak_from_this(), executor = stream_.get_executor()](Peer::Uid state,
                                                                            uint32_t uid) {
          net::post(executor, [weak, state, uid] {
            if (auto self = weak.lock()) self->OnUid(state, uid);
          });
        }});
    if (asked != Server::Impl::Asked::kQueued) uid_pending_ = false;  // no answer will come
    // Written before Start, read only on the strand after it.
    if (asked == Server::Impl::Asked::kNoThread) uid_here_ = true;
  }

  // Without a lookup thread at all, a request that wants the uid has it looked up here, once
  // for the connection: better than never knowing who asked (nobody could stop the agent).
  void LookUpUidHere() {
    if (!uid_here_) return;
    uid_here_ = false;
    const std::optional<uint32_t> uid = server_->options.look_up_uid(peer_);
    peer_.uid_state = uid ? Peer::Uid::kFound : Peer::Uid::kGone;
    peer_.uid = uid.value_or(0);
  }
  ~Session() {
    RunAfterReply();  // the connection ended before the reply was written
    server_->Closed(this);
  }

  void Start() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::ReadRequest, shared_from_this()));
  }

  // Closes the connection for a newer one, unless it has begun a request meanwhile; a reply
  // still being written is finished first. Any thread.
  void Evict() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->waiting_for_request_) return;
      if (self->writing_) {
        self->evicted_after_write_ = true;
      } else {
        self->Close();
      }
    });
  }

  // Guarded by the server's conns_mu.
  std::optional<std::list<Session*>::iterator> waiting_pos;
  bool evicted = false;

 private:
  const ServerOptions& options() const { return server_->options; }

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options().header_limit));
    parser_->body_limit(options().body_limit);
    // One deadline for waiting, the header and the body: a trickling client is cut when it
    // runs out, whatever it sends.
    read_deadline_ = std::chrono::steady_clock::now() + ToChrono(options().read_timeout);
    stream_.expires_at(read_deadline_);
    SetWaiting(true);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void SetWaiting(bool waiting) {
    if (waiting == waiting_for_request_) return;
    waiting_for_request_ = waiting;
    if (waiting) {
      server_->Waiting(this);
    } else {
      server_->Busy(this);
    }
  }

  // True when the request's header shows that a web page, or a name other than this
  // machine's, sent it.
  bool ForeignCaller(const Request::header_type& header) const {
    size_t hosts = header.count(bhttp::field::host);
    if (hosts == 1) {
      std::string_view host = View(header[bhttp::field::host]);
      if (!host.empty() && !AllowedHost(host)) return true;
    }
    std::string_view target = View(header.target());
    if (StripHttpScheme(&target) && !AllowedHost(target.substr(0, target.find_first_of("/?#")))) {
      return true;
    }
    // A browser says so of every request a page of another site makes, whatever its Origin
    // ("null" from a sandboxed frame, file://, an extension's).
    for (auto [it, end] = header.equal_range("Sec-Fetch-Site"); it != end; ++it) {
      if (EqualsNoCase(View(it->value()), "cross-site")) return true;
    }
    for (auto [it, end] = header.equal_range(bhttp::field::origin); it != end; ++it) {
      if (!AllowedOrigin(View(it->value()))) return true;
    }
    return false;
  }

  // Until its whole request has arrived, a connection stays among those waiting: a client that
  // sends a header and holds its body back can be closed for a newer connection.
  void OnHeader(beast::error_code ec, size_t) {
    if (ec) return OnReadError(ec);
    const auto& header = parser_->get();
    if (!FramingOK(header)) return Refuse(bhttp::status::bad_request);
    if (header.count(bhttp::field::host) > 1) return Refuse(bhttp::status::bad_request);
    if (options().local_callers_only && ForeignCaller(header)) {
      return Refuse(bhttp::status::forbidden);
    }
    auto expect = header.find(bhttp::field::expect);
    if (expect != header.end() && EqualsNoCase(View(expect->value()), "100-continue") &&
        !parser_->is_done()) {
      // The client waits for leave to send its body.
      interim_.emplace(bhttp::status::continue_, 11);
      bhttp::async_write(stream_, *interim_, [self = shared_from_this()](beast::error_code ec,
                                                                        size_t) {
        self->interim_.reset();
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (!parser_->is_done()) {
      stream_.expires_at(std::min(read_deadline_, std::chrono::steady_clock::now() +
                                                      ToChrono(options().body_timeout)));
    }
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&Session::OnRequest, shared_from_this()));
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      return Refuse(bhttp::status::request_header_fields_too_large);
    }
    if (ec == bhttp::error::body_limit) return Refuse(bhttp::status::payload_too_large);
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return Refuse(bhttp::status::bad_request);
    }
    Close();  // end of stream, timeout, or the connection failed
  }

  void OnRequest(beast::error_code ec, size_t) {
    if (ec) return OnReadError(ec);
    SetWaiting(false);
    Request request = parser_->release();
    parser_.reset();
    const absl::Duration wait =
        options().uid_wait ? options().uid_wait(request) : options().lookup_wait;
    const bool wants = wait > absl::ZeroDuration();
    if (wants) LookUpUidHere();
    if (!uid_pending_ || !wants) return Handle(std::move(request));
    // The lookup asked for at the accept has not answered yet: the request waits for it a
    // little, on the timer, never on the thread.
    held_.emplace(std::move(request));
    uid_timer_.expires_after(ToChrono(wait));
    uid_timer_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
      if (wait_ec || !self->uid_pending_) return;
      self->uid_pending_ = false;  // kLate stays
      self->HandleHeld();
    });
  }

  void OnUid(Peer::Uid state, uint32_t uid) {
    if (!uid_pending_) return;  // too late: the request was served as kLate
    uid_pending_ = false;
    peer_.uid_state = state;
    peer_.uid = uid;
    uid_timer_.cancel();
    HandleHeld();
  }

  void HandleHeld() {
    if (!held_) return;
    Request request = std::move(*held_);
    held_.reset();
    Handle(std::move(request));
  }

  void Handle(Request request) {
    response_.emplace();
    Response& w = *response_;
    w.version(11);
    w.result(bhttp::status::ok);
    try {
      after_reply = &after_reply_;
      server_->handler(w, request, peer_);
      after_reply = nullptr;
    } catch (...) {
      after_reply = nullptr;
      // A handler that failed abnormally ends only its own connection.
      return Close();
    }
    for (const auto& field : w) {
      if (!HeaderLineSafe(View(field.name_string())) || !HeaderLineSafe(View(field.value()))) {
        // Written out, it would end the header early and let the rest pass as headers or body.
        return Refuse(bhttp::status::internal_server_error);
      }
    }

    bool keep_alive = request.keep_alive();
    auto connection = w.find(bhttp::field::connection);
    if (connection != w.end() && EqualsNoCase(View(connection->value()), "close")) {
      keep_alive = false;
    }
    w.keep_alive(keep_alive);
    if (!w.body().empty() && w.find(bhttp::field::content_type) == w.end()) {
      w.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    w.set(bhttp::field::date, HTTPDate());
    if (request.method() == bhttp::verb::head) {
      size_t length = w.body().size();
      w.body().clear();
      w.content_length(length);
    } else {
      w.prepare_payload();
    }
    // A kept-alive connection waits for its next request from the moment its reply is
    // complete, in the order the replies were made.
    if (keep_alive) SetWaiting(true);
    Write(keep_alive);
  }

  // Answers with `status` and closes the connection.
  void Refuse(bhttp::status status) {
    response_.emplace();
    Response& w = *response_;
    w.version(11);
    w.result(status);
    w.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    w.set(bhttp::field::date, HTTPDate());
    w.body() = std::to_string(static_cast<unsigned>(status)) + " " +
               std::string(View(bhttp::obsolete_reason(status)));
    w.keep_alive(false);
    w.prepare_payload();
    refused_ = true;
    Write(false);
  }

  void Write(bool keep_alive) {
    writing_ = true;
    stream_.expires_after(ToChrono(options().write_timeout));
    bhttp::async_write(
        stream_, *response_,
        beast::bind_front_handler(&Session::OnWrite, shared_from_this(), keep_alive));
  }

  void OnWrite(bool keep_alive, beast::error_code ec, size_t) {
    writing_ = false;
    response_.reset();
    RunAfterReply();
    if (ec || evicted_after_write_) return Close();
    if (refused_) return Drain();
    if (!keep_alive) return Close();
    ReadRequest();
  }

  // After a refusal: stop sending, read and drop what the client still sends for a moment,
  // then close.
  void Drain() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kDrainTime);
    ReadDrain();
  }

  void ReadDrain() {
    stream_.async_read_some(net::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->ReadDrain();
                            });
  }

  void RunAfterReply() {
    if (!after_reply_) return;
    std::function<void()> fn = std::move(after_reply_);
    after_reply_ = nullptr;
    fn();
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Server::Impl* const server_;
  Peer peer_;
  bool waiting_for_request_ = false;
  bool writing_ = false;
  bool evicted_after_write_ = false;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<Response> response_;
  std::optional<bhttp::response<bhttp::empty_body>> interim_;
  bool refused_ = false;
  std::chrono::steady_clock::time_point read_deadline_;  // of the request being read
  bool uid_pending_ = false;      // the lookup of peer_.uid was asked and has not answered
  bool uid_here_ = false;         // no lookup thread: look it up on this one when wanted
  std::optional<Request> held_;   // a request that waits for it
  net::steady_timer uid_timer_{stream_.get_executor()};
  std::function<void()> after_reply_;  // what AfterReply left for the reply being made
  char drain_[4096];
};

}  // namespace

void Server::Impl::DoAccept() {
  acceptor->async_accept(net::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again a little later, not at once.
      accept_delay = std::min(std::max(accept_delay * 2, std::chrono::milliseconds(5)),
                              std::chrono::milliseconds(1000));
      backoff->expires_after(accept_delay);
      backoff->async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) DoAccept();
      });
      return;
    }
    accept_delay = std::chrono::milliseconds(0);
    beast::error_code ignored;
    if (!Admit()) {
      socket.close(ignored);
      return DoAccept();
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket), this);
    session->LookUpUid();
    session->Start();
    DoAccept();
  });
}

Server::Impl::Asked Server::Impl::Ask(Lookup lookup) {
  sync::MutexLock lock(&lookups_mu);
  if (no_thread) return Asked::kNoThread;
  if (!looking_up || lookups.size() >= options.queued_lookups) return Asked::kFull;
  lookups.push_back(std::move(lookup));
  lookups_cv.Signal();
  return Asked::kQueued;
}

void Server::Impl::StartLookups() {
  if (!options.look_up_uid || lookup_thread.joinable()) return;
  {
    sync::MutexLock lock(&lookups_mu);
    if (no_thread) return;
    looking_up = true;
  }
  try {
    lookup_thread = std::thread([this] {
      for (;;) {
        Lookup next;
        {
          sync::MutexLock lock(&lookups_mu);
          while (looking_up && lookups.empty()) lookups_cv.Wait();
          if (!looking_up) return;
          next = std::move(lookups.front());
          lookups.pop_front();
        }
        const std::optional<uint32_t> uid = options.look_up_uid(next.peer);
        next.done(uid ? Peer::Uid::kFound : Peer::Uid::kGone, uid.value_or(0));
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): the sessions look up what they need themselves.
    sync::MutexLock lock(&lookups_mu);
    looking_up = false;
    no_thread = true;
  }
}

void Server::Impl::StopLookups() {
  {
    sync::MutexLock lock(&lookups_mu);
    looking_up = false;
    lookups.clear();  // their sessions are served as kLate, or are gone
    lookups_cv.SignalAll();
  }
  if (lookup_thread.joinable()) lookup_thread.join();
}

bool Server::Impl::Admit() {
  // Connections told to close for a newer one are gone as soon as their strand runs; a few
  // more of them than this may not pile up.
  constexpr size_t kMostEvicting = 16;
  std::shared_ptr<Session> victim;
  {
    sync::MutexLock lock(&conns_mu);
    if (open - evicting < options.max_connections) return true;
    if (waiting.empty() || evicting >= kMostEvicting) return false;
    Session* oldest = waiting.front();
    waiting.pop_front();
    oldest->waiting_pos.reset();
    // A session whose destructor is waiting for the lock cannot be locked and is gone anyway.
    victim = oldest->weak_from_this().lock();
    if (victim) {
      oldest->evicted = true;
      ++evicting;
    }
  }
  if (victim) victim->Evict();
  return true;
}

void Server::Impl::Opened(Session*) {
  sync::MutexLock lock(&conns_mu);
  ++open;
}

void Server::Impl::Closed(Session* s) {
  sync::MutexLock lock(&conns_mu);
  --open;
  if (s->evicted) --evicting;
  if (s->waiting_pos) waiting.erase(*s->waiting_pos);
}

void Server::Impl::Waiting(Session* s) {
  sync::MutexLock lock(&conns_mu);
  if (!s->evicted && !s->waiting_pos) s->waiting_pos = waiting.insert(waiting.end(), s);
}

void Server::Impl::Busy(Session* s) {
  sync::MutexLock lock(&conns_mu);
  if (s->waiting_pos) waiting.erase(*s->waiting_pos);
  s->waiting_pos.reset();
}

Server::Server(std::string address, uint16_t port, Handler handler, ServerOptions options)
    : Server(std::move(address), port,
             [handler = std::move(handler)](Response& w, const Request& r, const Peer&) {
               handler(w, r);
             },
             options) {}

Server::Server(std::string address, uint16_t port, PeerHandler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), port, std::move(handler), options)) {}

Server::~Server() { impl_->StopLookups(); }

absl::Status Server::Listen() {
  sync::MutexLock lock(&impl_->mu);
  if (impl_->listening) return absl::OkStatus();
  if (!impl_->acceptor) return absl::FailedPreconditionError("http: Server closed");
  const std::string where = absl::StrCat("listen tcp ", impl_->address, ":", impl_->port, ": ");
  beast::error_code ec;
  net::ip::address ip = net::ip::make_address(impl_->address, ec);
  if (ec) return absl::InvalidArgumentError(absl::StrCat(where, "address: ", ec.message()));
  tcp::endpoint endpoint(ip, impl_->port);
  tcp::acceptor& acceptor = *impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return absl::UnavailableError(absl::StrCat(where, "socket: ", ec.message()));
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return absl::UnavailableError(absl::StrCat(where, "bind: ", ec.message()));
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return absl::UnavailableError(absl::StrCat(where, "listen: ", ec.message()));
  }
  impl_->bound_port.store(acceptor.local_endpoint(ec).port());
  impl_->listening = true;
  // From here on connections may be taken; the thread is had now, before the caller of Listen
  // drops what it may do (a process limit, another user).
  impl_->StartLookups();
  return absl::OkStatus();
}

absl::Status Server::ListenAndServe() {
  if (absl::Status listen = Listen(); !listen.ok()) return listen;
  {
    sync::MutexLock lock(&impl_->mu);
    if (impl_->stopped) return absl::CancelledError("http: Server closed");
    impl_->DoAccept();
  }
  impl_->StartLookups();
  std::thread second;
  if (impl_->options.io_threads >= 2) {
    try {
      second = std::thread([this] { impl_->ioc->run(); });
    } catch (const std::system_error&) {
      // No second thread to be had (a process or cgroup limit): serve on this one.
    }
  }
  impl_->ioc->run();
  if (second.joinable()) second.join();
  // Before the context goes: a lookup that ends posts to it.
  impl_->StopLookups();
  // Pending handlers own the open connections: destroying the context closes them.
  sync::MutexLock lock(&impl_->mu);
  impl_->backoff.reset();
  impl_->acceptor.reset();
  impl_->ioc.reset();
  return absl::CancelledError("http: Server closed");
}

void Server::Shutdown() {
  sync::MutexLock lock(&impl_->mu);
  impl_->stopped = true;
  if (impl_->ioc) impl_->ioc->stop();
}

uint16_t Server::port() const { return impl_->bound_port.load(); }

}  // namespace dulm::http
