/*
 * Turns a request target into a decoded path, then answers the request itself or passes it to one
 * registered handler. ServeHTTP decodes with TargetPath, redirects through EscapePath when
 * CleanPath changes the result, and only then searches the routes. Handle fills the table that
 * ServeHTTP reads without a lock, so routes must be added before requests are served.
 */
#include "http/router.h"

#include <algorithm>
#include <utility>

#include "boost/beast/http/field.hpp"
#include "boost/beast/http/status.hpp"

namespace dulm::http {

namespace beasthttp = boost::beast::http;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass and does not rescan its output, so "%2561" becomes "%61", not "a".
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow the percent sign: in "/bad%4" it is at index 4 of 6, and 4 + 2 >=
    // 6 rejects it.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Only `s` is folded, so `prefix` must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> TargetPath(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (StartsWithNoCase(target, scheme)) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
      break;
    }
  }
  // The query is cut before decoding, so an escaped "%3F" stays part of the path.
  size_t query = target.find('?');
  if (query != std::string_view::npos) target = target.substr(0, query);
  return Unescape(target);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Read from the input, not from the segments kept: "/a/b/../" gives "/a/" but "/a/b/.." gives
  // "/a".
  const bool trailing = path.back() == '/';
  // Segments kept so far; ".." drops the last one, and at the root does nothing.
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    i = end + 1;
  }
  std::string out;
  for (std::string_view segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  if (out.empty()) return "/";
  if (trailing) out.push_back('/');
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       kKept.find(c) != std::string_view::npos;
    if (plain) {
      out.push_back(c);
      continue;
    }
    // Plain char may be signed; without the cast, byte 0xE5 could give a negative index into kHex
    // instead of "%E5".
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
  }
  return out;
}

void Router::Handle(std::string path, std::vector<std::string> methods, Handler handler) {
  // The three-argument lambda fits only the PeerHandler overload, so this call does not recurse.
  Handle(std::move(path), std::move(methods),
         [handler = std::move(handler)](Response& w, const Request& r, const Peer&) {
           handler(w, r);
         });
}

void Router::Handle(std::string path, std::vector<std::string> methods, PeerHandler handler) {
  routes_.push_back(Route{std::move(path), std::move(methods), std::move(handler)});
}

void Router::ServeHTTP(Response& w, const Request& r, const Peer& peer) const {
  std::optional<std::string> path = TargetPath(std::string_view(r.target().data(), r.target().size()));
  if (!path) {
    w.result(beasthttp::status::bad_request);
    w.set(beasthttp::field::content_type, "text/plain; charset=utf-8");
    // The server's session finds this field in the reply and closes the connection after writing
    // it.
    w.set(beasthttp::field::connection, "close");
    w.body() = "400 Bad Request";
    return;
  }
  std::string clean = CleanPath(*path);
  // Checked before the route search, so an unclean path is redirected whatever its method,
  // registered or not, and a route added with an unclean path never matches. The query is not
  // carried into Location.
  if (clean != *path) {
    w.result(beasthttp::status::moved_permanently);
    w.set(beasthttp::field::location, EscapePath(clean));
    return;
  }

  const std::string_view method(r.method_string().data(), r.method_string().size());
  const Route* matched = nullptr;
  bool path_known = false;
  for (const Route& route : routes_) {
    if (route.path != *path) continue;
    // A method mismatch does not end the search: a later route of the same path may take the
    // method.
    path_known = true;
    if (std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end()) {
      matched = &route;
      break;
    }
  }
  if (matched == nullptr) {
    if (path_known) {
      w.result(beasthttp::status::method_not_allowed);
      return;
    }
    w.result(beasthttp::status::not_found);
    w.set(beasthttp::field::content_type, "text/plain; charset=utf-8");
    w.set("X-Content-Type-Options", "nosniff");
    w.body() = "404 page not found\n";
    return;
  }

  // Methods are joined in the order added, repeats included: {GET} then {POST, OPTIONS} gives
  // "GET,POST,OPTIONS". The handler runs afterwards and can still overwrite the header.
  if (cors_methods_) {
    std::vector<std::string_view> methods;
    for (const Route& route : routes_) {
      if (route.path != *path) continue;
      methods.insert(methods.end(), route.methods.begin(), route.methods.end());
    }
    if (std::find(methods.begin(), methods.end(), "OPTIONS") != methods.end()) {
      std::string joined;
      for (std::string_view m : methods) {
        if (!joined.empty()) joined.push_back(',');
        joined.append(m);
      }
      w.set(beasthttp::field::access_control_allow_methods, joined);
    }
  }
  matched->handler(w, r, peer);
}

}  // namespace dulm::http
