// The request router of the control server: routes by exact path and method list.
//
// Outcomes, in this order:
//   - a path that is not clean (repeated slashes, "." or ".." segments, or not starting with
//     "/"): 301 with the cleaned path in Location, written as EscapePath writes it (a
//     trailing slash stays), and an empty body;
//   - a registered path and one of its methods (compared exactly, so "get" is not "GET"): the
//     CORS-methods step when it is on, then the route's handler;
//   - a registered path with any other method: 405 with an empty body and no other header;
//   - any other path: 404 with "404 page not found\n".
// The path matched is the request target's path with percent-escapes decoded; a target whose
// path does not decode is answered 400.
//
// Thread-safe once built: ServeHTTP only reads the route table.

#ifndef DULM_HTTP_ROUTER_H_
#define DULM_HTTP_ROUTER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boost/beast/http/message.hpp"
#include "boost/beast/http/string_body.hpp"

namespace dulm::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The two ends of the connection a request came on.
struct Peer {
  std::string address;  // the caller's, "127.0.0.1"
  uint16_t port = 0;
  std::string local_address;  // the server's
  uint16_t local_port = 0;
  // The user id of the caller's socket, as the server looked it up once for the connection
  // (ServerOptions::look_up_uid).
  enum class Uid {
    kNotAsked,  // the server looks up no user ids
    kFound,     // in `uid`
    kGone,      // the kernel knows no such socket (the caller has gone)
    kLate,      // the lookups did not keep up: not known
  };
  Uid uid_state = Uid::kNotAsked;
  uint32_t uid = 0;
};

// A handler fills in the reply under construction. The reply starts as status 200, no
// headers, empty body.
using Handler = std::function<void(Response& w, const Request& r)>;
// The same, for a handler that needs to know who called.
using PeerHandler = std::function<void(Response& w, const Request& r, const Peer& peer)>;

class Router {
 public:
  // Adds a route. Routes are tried in the order they were added.
  void Handle(std::string path, std::vector<std::string> methods, Handler handler);
  void Handle(std::string path, std::vector<std::string> methods, PeerHandler handler);

  // Turns on the CORS-methods step: before a matched handler runs, when "OPTIONS" is among the
  // methods of the routes whose path matches, Access-Control-Allow-Methods is set to those
  // methods joined by ",".
  void UseCORSMethodMiddleware() { cors_methods_ = true; }

  void ServeHTTP(Response& w, const Request& r, const Peer& peer = Peer{}) const;

 private:
  struct Route {
    std::string path;
    std::vector<std::string> methods;
    PeerHandler handler;
  };

  // Constant after construction.
  std::vector<Route> routes_;
  bool cors_methods_ = false;
};

// The path of a request target, percent-escapes decoded: the part before "?" of an
// origin-form target, or the path of an absolute-form one ("http://host/p" gives "/p", a bare
// authority gives ""). nullopt when an escape is malformed.
std::optional<std::string> TargetPath(std::string_view target);

// The path in canonical form: rooted, without empty, "." or ".." segments; a trailing slash
// of a path other than "/" is kept. "" gives "/".
std::string CleanPath(std::string_view path);

// A decoded path in the form a URL's path is written: every byte but the unreserved
// characters (letters, digits, - . _ ~), the sub-delimiters (! $ & ' ( ) * + , ; =), ":", "@"
// and "/" is percent-encoded with upper-case hex digits, so no space, "?", "#", "%", control
// or non-ASCII byte stays raw.
std::string EscapePath(std::string_view path);

}  // namespace dulm::http

#endif  // DULM_HTTP_ROUTER_H_
