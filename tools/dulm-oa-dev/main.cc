// dulm-oa-dev: a stand-in OA server for demos and tests. Not part of the agent.
//
// An HTTPS server (TLS with the given certificate) that answers the two GraphQL requests of
// the agent on POST /graphql.json: the blacklist query with the content of a JSON file, and the
// warning upload by checking its message and appending it to a file as one line. Flags make it
// answer with a chosen status, content type, body or delay for failure tests. Each connection
// is served on a thread of its own.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "message.h"
#include "platform/sync/mutex.h"

namespace dulm::oadev {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr char kUsage[] = R"(Usage: dulm-oa-dev --listen HOST:PORT --cert FILE --key FILE --blacklist FILE.json
                   --uploads FILE [--token FILE] [failure flags]

A stand-in OA server for dulm's demos and tests. It serves HTTPS (HTTP/1.1) on HOST:PORT and
answers POST /graphql.json:

  the blacklist query  {queryDiskIllegalSoftware(action:"findList"){...}}
      200 with the content of --blacklist (read anew for every request) as
      "application/json; charset=utf-8".
  the warning upload   mutation{mutationDiskIllegalSoftwareInfo(action:"addDisk",msg:"...") {update}}
      The msg string is read by GraphQL's string rules and must be the JSON object
      {"warnLists":[{"Name":"...","Path":["...",...]},...], "warnTime":"YYYY-MM-DD HH:MM:SS"}
      (exactly these members). It is appended to --uploads as one line, and the answer is 200
      {"mutationDiskIllegalSoftwareInfo":{"update":1},"success":true}.
  anything else: 400 (a body that is not one of the two requests, or a bad message), 401 (an
      Authorization header other than the token, when --token is given), 404 (another path)
      or 405 (another method); none of these holds the success marker.

Flags:
  --listen HOST:PORT   address to serve on; PORT 0 picks a free port. Once listening, the
                       server prints "listening on HOST:PORT" on standard output.
  --cert FILE          server certificate chain (PEM)
  --key FILE           its private key (PEM)
  --blacklist FILE     the blacklist answer, a JSON file
  --uploads FILE       accepted upload messages are appended here, one per line
  --token FILE         require the Authorization header to equal the first line of FILE
  --log FILE           append one JSON line per request received: method, target,
                       authorization, content_type, connection, body
Failure flags (they replace that part of every answer, whatever the request):
  --status CODE        answer with this HTTP status
  --content-type TEXT  answer with this Content-Type
  --body TEXT          answer with this body
  --body-file FILE     answer with the content of FILE
  --busy N:SECONDS     answer the first N requests with 503 and "Retry-After: SECONDS"
  --delay SECONDS      wait this long (fractions allowed) after reading a request before
                       answering; a large value makes a server that never answers
  --help               this text
)";

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string cert, key, blacklist, uploads, log;
  std::optional<std::string> token;
  std::optional<unsigned> status;
  std::optional<std::string> content_type, body;
  double delay = 0;
  int busy = 0;  // requests answered 503 with Retry-After busy_seconds
  int busy_seconds = 0;
};

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Appends one line to `path` in a single write, under one lock for the whole server.
bool AppendLine(const std::string& path, const std::string& line) {
  static sync::Mutex mu;
  sync::MutexLock lock(&mu);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == data.size();
}

[[noreturn]] void UsageError(const std::string& why) {
  std::cerr << "dulm-oa-dev: " << why << "\n(dulm-oa-dev --help shows the flags)\n";
  std::exit(2);
}

Options ParseFlags(int argc, char** argv) {
  Options o;
  bool listen = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string value;
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (const size_t eq = flag.find('='); eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      UsageError("flag " + flag + " needs a value");
    }
    if (flag == "--listen") {
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos) UsageError("--listen wants HOST:PORT");
      o.host = value.substr(0, colon);
      char* end = nullptr;
      const long port = std::strtol(value.c_str() + colon + 1, &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) UsageError("bad port in --listen");
      o.port = static_cast<unsigned short>(port);
      listen = true;
    } else if (flag == "--cert") {
      o.cert = value;
    } else if (flag == "--key") {
      o.key = value;
    } else if (flag == "--blacklist") {
      o.blacklist = value;
    } else if (flag == "--uploads") {
      o.uploads = value;
    } else if (flag == "--log") {
      o.log = value;
    } else if (flag == "--token") {
      std::optional<std::string> t = ReadFile(value);
      if (!t) UsageError("cannot read --token file " + value);
      std::string line = t->substr(0, t->find('\n'));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      o.token = line;
    } else if (flag == "--status") {
      char* end = nullptr;
      const long s = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || s < 100 || s > 999) UsageError("bad --status " + value);
      o.status = static_cast<unsigned>(s);
    } else if (flag == "--content-type") {
      o.content_type = value;
    } else if (flag == "--body") {
      o.body = value;
    } else if (flag == "--body-file") {
      o.body = ReadFile(value);
      if (!o.body) UsageError("cannot read --body-file " + value);
    } else if (flag == "--busy") {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      char* end2 = nullptr;
      const long secs = *end == ':' ? std::strtol(end + 1, &end2, 10) : -1;
      if (n < 0 || secs < 0 || end2 == nullptr || *end2 != '\0') UsageError("bad --busy " + value);
      o.busy = static_cast<int>(n);
      o.busy_seconds = static_cast<int>(secs);
    } else if (flag == "--delay") {
      char* end = nullptr;
      o.delay = std::strtod(value.c_str(), &end);
      if (*end != '\0' || !(o.delay >= 0)) UsageError("bad --delay " + value);
    } else {
      UsageError("unknown flag " + flag);
    }
  }
  if (!listen) UsageError("--listen is required");
  for (const auto& [name, v] : {std::pair{"--cert", &o.cert}, {"--key", &o.key},
                                {"--blacklist", &o.blacklist}, {"--uploads", &o.uploads}}) {
    if (v->empty()) UsageError(std::string(name) + " is required");
  }
  return o;
}

struct Answer {
  unsigned status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
};

Answer Refusal(unsigned status, const std::string& why) {
  return Answer{status, "application/json; charset=utf-8",
                ErrorBody(why)};
}

Answer Handle(const Options& o, const http::request<http::string_body>& req) {
  if (req.target() != "/graphql.json") return Refusal(404, "no such path");
  if (req.method() != http::verb::post) return Refusal(405, "POST only");
  if (o.token && req[http::field::authorization] != *o.token) {
    return Refusal(401, "unauthorized");
  }
  Request r;
  std::string why;
  switch (Classify(req.body(), &r, &why)) {
    case Request::kBlackList: {
      std::optional<std::string> bl = ReadFile(o.blacklist);
      if (!bl) return Refusal(500, "cannot read the blacklist file");
      return Answer{200, "application/json; charset=utf-8", *bl};
    }
    case Request::kUpload:
      if (!AppendLine(o.uploads, r.message)) return Refusal(500, "cannot write the uploads file");
      return Answer{200, "application/json; charset=utf-8", std::string(kUploadAccepted)};
    case Request::kBad:
      break;
  }
  return Refusal(400, why);
}

void Session(const Options& o, ssl::context& ctx, tcp::socket socket) {
  // A peer that stops reading or sending does not hold the thread for ever.
  timeval tv{60, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  beast::ssl_stream<tcp::socket> stream(std::move(socket), ctx);
  beast::error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(256u << 20);
    http::read(stream, buffer, parser, ec);
    if (ec) break;
    const http::request<http::string_body>& req = parser.get();
    if (!o.log.empty()) {
      (void)AppendLine(o.log, RequestLogLine(std::string(req.method_string()),
                                             std::string(req.target()),
                                             std::string(req[http::field::authorization]),
                                             std::string(req[http::field::content_type]),
                                             std::string(req[http::field::connection]),
                                             std::string(req[http::field::accept_encoding]),
                                             req.body(),
                                             std::chrono::duration<double>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count()));  // outcome not acted on
    }
    static std::atomic<int> answered{0};
    const bool busy = answered.fetch_add(1) < o.busy;
    Answer a = busy ? Refusal(503, "busy") : Handle(o, req);
    if (o.status) a.status = *o.status;
    if (o.content_type) a.content_type = *o.content_type;
    if (o.body) a.body = *o.body;
    if (o.delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(o.delay));

    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    res.set(http::field::server, "dulm-oa-dev");
    res.set(http::field::content_type, a.content_type);
    if (busy) res.set(http::field::retry_after, std::to_string(o.busy_seconds));
    res.keep_alive(req.keep_alive());
    res.body() = std::move(a.body);
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  stream.shutdown(ec);  // the peer may be gone already
}

int Run(const Options& o) {
  ssl::context ctx(ssl::context::tls_server);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  beast::error_code ec;
  ctx.use_certificate_chain_file(o.cert, ec);
  if (ec) {
    std::cerr << "dulm-oa-dev: certificate " << o.cert << ": " << ec.message() << "\n";
    return 1;
  }
  ctx.use_private_key_file(o.key, ssl::context::pem, ec);
  if (ec) {
    std::cerr << "dulm-oa-dev: key " << o.key << ": " << ec.message() << "\n";
    return 1;
  }

  asio::io_context io;
  tcp::acceptor acceptor(io);
  const tcp::endpoint ep(asio::ip::make_address(o.host, ec), o.port);
  if (ec) {
    std::cerr << "dulm-oa-dev: bad address " << o.host << ": " << ec.message() << "\n";
    return 1;
  }
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "dulm-oa-dev: listen " << o.host << ":" << o.port << ": " << ec.message()
              << "\n";
    return 1;
  }
  const tcp::endpoint bound = acceptor.local_endpoint();
  std::cout << "listening on " << bound.address().to_string() << ":" << bound.port()
            << std::endl;

  while (true) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {  // out of descriptors, or the peer gave up: try again shortly
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::thread([&o, &ctx, s = std::move(socket)]() mutable {
      Session(o, ctx, std::move(s));
    }).detach();
  }
}

}  // namespace
}  // namespace dulm::oadev

int main(int argc, char** argv) {
  const dulm::oadev::Options o = dulm::oadev::ParseFlags(argc, argv);
  return dulm::oadev::Run(o);
}
