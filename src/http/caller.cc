#include "http/caller.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "absl/strings/numbers.h"
#include "utils/file_read.h"

namespace dulm::http {

namespace {

// An IPv4 address as /proc/net/tcp writes it: the 32-bit word in host byte order, 8 hex digits.
std::optional<std::string> TableIPv4(const std::string& address) {
  in_addr a;
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", a.s_addr);
  return std::string(buf);
}

// "ADDR:PORT" in the table's form; for tcp6, the IPv4-mapped address (four words, each in host
// byte order).
std::optional<std::string> Endpoint(const std::string& address, uint16_t port, bool six) {
  std::optional<std::string> v4 = TableIPv4(address);
  if (!v4) return std::nullopt;
  char tail[6];
  std::snprintf(tail, sizeof tail, ":%04X", port);
  if (!six) return *v4 + tail;
  char mapped[9];
  std::snprintf(mapped, sizeof mapped, "%08X", htonl(0x0000ffff));  // ::ffff:0:0/96, word 3
  return std::string("0000000000000000") + mapped + *v4 + tail;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<uid_t> CallerUidIn(std::string_view table, const Peer& peer) {
  // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
  std::optional<std::string> ends[2][2];  // [tcp, tcp6][local, remote]
  for (bool six : {false, true}) {
    ends[six][0] = Endpoint(peer.address, peer.port, six);
    ends[six][1] = Endpoint(peer.local_address, peer.local_port, six);
    if (!ends[six][0] || !ends[six][1]) return std::nullopt;
  }
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    const std::vector<std::string_view> f = Fields(table.substr(start, end - start));
    start = end + 1;
    if (f.size() < 8) continue;
    const bool six = f[1].size() > 13;
    if (!EqualNoCase(f[1], *ends[six][0]) || !EqualNoCase(f[2], *ends[six][1])) continue;
    uint32_t uid = 0;
    if (!absl::SimpleAtoi(absl::string_view(f[7].data(), f[7].size()), &uid)) continue;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> CallerUid(const Peer& peer) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::optional<uid_t> uid = CallerUidIn(utils::FileReadBytes(table), peer);
    if (uid) return uid;
  }
  return std::nullopt;
}

std::string CallerLine(std::string_view path, const Peer& peer) {
  std::string line = "path=" + std::string(path) + " caller=" + peer.address + ":" +
                     std::to_string(peer.port);
  if (std::optional<uid_t> uid = CallerUid(peer)) line += " uid=" + std::to_string(*uid);
  return line;
}

}  // namespace dulm::http
