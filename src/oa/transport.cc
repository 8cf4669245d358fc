#include "oa/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>  // std::call_once

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "config/config.h"
#include "oa/endpoint.h"
#include "oa/pacing.h"

namespace dulm::oa {
namespace {

// libcurl's process-wide set-up, done once on first use rather than by a global constructor.
CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode code;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct BodySink {
  CURL* handle;
  std::string* body;
  size_t max;
  bool sized = false;  // room made for the length the answer announced
  bool too_large = false;
};

// Keeps the value of the answer's Retry-After header (the last one, should there be several
// answers, as after a 100 Continue).
size_t ReadHeader(char* data, size_t size, size_t n, void* user) {
  auto* retry_after = static_cast<std::string*>(user);
  const std::string_view line(data, size * n);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size() &&
      absl::EqualsIgnoreCase(absl::string_view(line.data(), kName.size()),
                             absl::string_view(kName.data(), kName.size()))) {
    std::string value(line.substr(kName.size()));
    absl::StripAsciiWhitespace(&value);
    *retry_after = value;
  } else if (line.starts_with("HTTP/")) {
    retry_after->clear();  // a new answer
  }
  return size * n;
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t len = size * n;
  if (len > sink->max - std::min(sink->max, sink->body->size())) {
    sink->too_large = true;
    return 0;  // makes curl fail the transfer with CURLE_WRITE_ERROR
  }
  if (!sink->sized) {
    // Room for the whole answer at once: growing by doubling would hold the old copy beside
    // the new one, half as much again as the answer, at its largest.
    sink->sized = true;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
            CURLE_OK &&
        announced > 0 && static_cast<uint64_t>(announced) <= sink->max) {
      sink->body->reserve(static_cast<size_t>(announced));
    }
  }
  sink->body->append(data, len);
  return len;
}

// A header field value may hold tab and visible characters, not CR, LF or other controls.
bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The hosts that are never reached through a proxy: those of NO_PROXY (or no_proxy) and the
// loopback names, so a proxy set in the environment does not carry local traffic.
std::string NoProxyList() {
  const char* env = std::getenv("NO_PROXY");
  if (env == nullptr || *env == '\0') env = std::getenv("no_proxy");
  std::string list = env != nullptr ? env : "";
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

}  // namespace

Endpoint EndpointOf(const config::Settings& settings) {
  return Endpoint{settings.oa_url, settings.oa_ca_file, absl::Seconds(10)};
}

namespace internal {

absl::StatusOr<Response> Post(std::string_view body, std::string_view token,
                              PostOptions options) {
  const Endpoint& ep = options.endpoint;
  const std::string url = ep.base_url + "/graphql.json";
  const std::string prefix = "Post \"" + url + "\": ";

  if (!ValidHeaderValue(token)) {
    return absl::InvalidArgumentError(
        prefix + "invalid header field value for \"Authorization\"");
  }
  const absl::Time now = absl::Now();
  if (const absl::Time open_at = config::Get().OaOpenAt.Get(); now < open_at) {
    return absl::UnavailableError(
        prefix + "the server asked for no request before " +
        absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", open_at, absl::LocalTimeZone()) +
        " (Retry-After); not sent");
  }
  if (CURLcode code = GlobalInit(); code != CURLE_OK) {
    return absl::InternalError(prefix + curl_easy_strerror(code));
  }
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (h == nullptr) return absl::InternalError(prefix + "curl_easy_init failed");

  // "Name;" is curl's way to send a header with an empty value; "Name:" would drop it.
  const std::string auth =
      token.empty() ? std::string("Authorization;") : "Authorization: " + std::string(token);
  curl_slist* list = nullptr;
  for (const char* line : {auth.c_str(), "Content-Type: text/plain; charset=utf-8", "Expect:",
                           options.close_connection ? "Connection: close" : nullptr}) {
    if (line == nullptr) continue;
    curl_slist* next = curl_slist_append(list, line);
    if (next == nullptr) {
      curl_slist_free_all(list);
      return absl::ResourceExhaustedError(prefix + "out of memory");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  Response resp;
  CURL* c = h.get();
  BodySink sink{c, &resp.body, options.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long timeout_ms = static_cast<long>(absl::ToInt64Milliseconds(ep.timeout));
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption opt, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(c, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ep.ca_file.empty()) set(CURLOPT_CAINFO, ep.ca_file.c_str());
  const std::string no_proxy = NoProxyList();
  set(CURLOPT_NOPROXY, no_proxy.c_str());
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_NOSIGNAL, 1L);  // threaded: no SIGALRM for name-resolution time limits
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, &WriteBody);
  set(CURLOPT_WRITEDATA, &sink);
  std::string retry_after;
  set(CURLOPT_HEADERFUNCTION, &ReadHeader);
  set(CURLOPT_HEADERDATA, &retry_after);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  if (options.close_connection) set(CURLOPT_FORBID_REUSE, 1L);
  if (code != CURLE_OK) {
    return absl::InternalError(prefix + curl_easy_strerror(code));
  }

  code = curl_easy_perform(c);
  if (sink.too_large) {
    return absl::OutOfRangeError(prefix + "answer body larger than " +
                                 std::to_string(options.max_body) + " bytes");
  }
  if (code != CURLE_OK) {
    const char* why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return absl::DeadlineExceededError(prefix + why);
    }
    return absl::UnavailableError(prefix + why);
  }
  long status = 0;
  char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  resp.status = status;
  if (type != nullptr) resp.content_type = type;
  if ((status == 429 || status == 503) && !retry_after.empty()) {
    if (std::optional<absl::Duration> wait = ParseRetryAfter(retry_after, now)) {
      config::Get().OaOpenAt.Update([&](absl::Time open_at) {
        return HoldUntil(open_at, now, *wait, ep.longest_wait);
      });
    }
  }
  return resp;
}

}  // namespace internal
}  // namespace dulm::oa
