// The stand-in OA server dulm-oa-dev, run on a free loopback port with the test certificates.

#ifndef DULM_PLATFORM_TESTING_OA_DEV_SERVER_H_
#define DULM_PLATFORM_TESTING_OA_DEV_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "nlohmann/json.hpp"

namespace dulm::testing {

// The build's test environment: server.pem, server-key.pem, ca.pem, other-ca.pem.
std::string TestEnvDir();

// One dulm-oa-dev process on 127.0.0.1:<free port>, stopped by its pid when destroyed.
// A test program that uses it depends on the targets dulm-oa-dev and dulm_testenv_certs.
class OaDevServer {
 public:
  // Serves the blacklist file `blacklist`; its uploads and request log go to files in `dir`.
  // `extra`: further options. Waits at most 20 seconds for the server to listen; port() is 0
  // when it did not.
  OaDevServer(const std::string& blacklist, const std::string& dir,
              std::vector<std::string> extra = {});
  ~OaDevServer();
  OaDevServer(const OaDevServer&) = delete;
  OaDevServer& operator=(const OaDevServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string uploads() const { return dir_ + "/uploads.jsonl"; }
  std::string requests() const { return dir_ + "/requests.jsonl"; }
  // The requests the server has read, one JSON object each.
  std::vector<nlohmann::json> Requests() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace dulm::testing

#endif  // DULM_PLATFORM_TESTING_OA_DEV_SERVER_H_
