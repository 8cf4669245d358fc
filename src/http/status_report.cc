#include "http/status_report.h"

#include <chrono>
#include <optional>

#include "absl/strings/str_cat.h"
#include "boost/asio/connect.hpp"
#include "boost/asio/io_context.hpp"
#include "boost/asio/ip/tcp.hpp"
#include "boost/beast/core/flat_buffer.hpp"
#include "boost/beast/core/tcp_stream.hpp"
#include "boost/beast/http/empty_body.hpp"
#include "boost/beast/http/parser.hpp"
#include "boost/beast/http/read.hpp"
#include "boost/beast/http/string_body.hpp"
#include "boost/beast/http/write.hpp"

namespace dulm::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

absl::Status SendStatusReport(const std::string& host, uint16_t port, uint32_t status,
                              absl::Duration timeout) {
  beast::error_code ec;
  net::ip::address ip = net::ip::make_address(host, ec);
  if (ec) return absl::InvalidArgumentError(absl::StrCat("dulmstatus: ", ec.message()));

  bhttp::request<bhttp::string_body> request{bhttp::verb::put, "/dulmstatus", 11};
  request.set(bhttp::field::host, absl::StrCat(host, ":", port));
  request.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
  request.body() = absl::StrCat("status=", status);
  request.prepare_payload();

  net::io_context ioc(1);
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> answer;
  answer.skip(true);  // the head is enough; the body is never read
  beast::error_code failure;

  // One deadline for the whole exchange.
  stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      absl::ToChronoNanoseconds(timeout)));
  stream.async_connect(tcp::endpoint(ip, port), [&](beast::error_code connect_ec) {
    if (connect_ec) {
      failure = connect_ec;
      return;
    }
    bhttp::async_write(stream, request, [&](beast::error_code write_ec, size_t) {
      if (write_ec) {
        failure = write_ec;
        return;
      }
      bhttp::async_read_header(stream, buffer, answer,
                               [&](beast::error_code read_ec, size_t) { failure = read_ec; });
    });
  });
  ioc.run();
  stream.close();
  if (failure) return absl::UnavailableError(absl::StrCat("dulmstatus: ", failure.message()));
  return absl::OkStatus();
}

}  // namespace dulm::http
