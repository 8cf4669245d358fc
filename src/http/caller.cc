#include "http/caller.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "absl/strings/numbers.h"
#include "utils/file_read.h"
#include "utils/scoped_fd.h"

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

namespace {

// Set once socket diagnostics have found a connection: from then on, one they do not find is
// gone (their "not found" reads the same as a missing module, so it is not trusted before).
std::atomic<bool> diag_found_one{false};

// Sends `req` for TCP over IPv4 to the kernel's socket diagnostics (NETLINK_SOCK_DIAG), with
// NLM_F_REQUEST and `flags`: the socket to read the answer from, or none (-1) when the socket
// cannot be had or the request does not go.
utils::ScopedFd AskDiagnostics(inet_diag_req_v2 req, uint16_t flags) {
  utils::ScopedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return fd;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | flags;
  ask.req = req;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask)) {
    return utils::ScopedFd();
  }
  return fd;
}

// Asks the kernel's socket diagnostics (NETLINK_SOCK_DIAG) for the one TCP socket with these
// four ends: an exact lookup, where reading /proc/net/tcp walks every socket of the machine.
// An IPv4 lookup finds a dual-stack socket's IPv4-mapped connection as well.
std::optional<uid_t> DiagUid(const Peer& peer) {
  in_addr src, dst;
  if (inet_pton(AF_INET, peer.address.c_str(), &src) != 1 ||
      inet_pton(AF_INET, peer.local_address.c_str(), &dst) != 1) {
    return std::nullopt;
  }
  inet_diag_req_v2 req{};
  req.idiag_states = ~0u;
  req.id.idiag_sport = htons(peer.port);
  req.id.idiag_dport = htons(peer.local_port);
  std::memcpy(req.id.idiag_src, &src, sizeof src);
  std::memcpy(req.id.idiag_dst, &dst, sizeof dst);
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const utils::ScopedFd fd = AskDiagnostics(req, 0);
  if (fd.get() < 0) return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (n <= 0 || !NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  diag_found_one.store(true, std::memory_order_relaxed);
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
}

}  // namespace

std::optional<uid_t> ListenerUidIn(std::string_view table, const std::string& address,
                                   uint16_t port) {
  const std::optional<std::string> exact = Endpoint(address, port, false);
  const std::optional<std::string> any = Endpoint("0.0.0.0", port, false);
  if (!exact || !any) return std::nullopt;
  std::optional<uid_t> wildcard;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    const std::vector<std::string_view> f = Fields(table.substr(start, end - start));
    start = end + 1;
    if (f.size() < 8 || f[3] != "0A") continue;  // TCP_LISTEN
    uint32_t uid = 0;
    if (!absl::SimpleAtoi(absl::string_view(f[7].data(), f[7].size()), &uid)) continue;
    if (EqualNoCase(f[1], *exact)) return static_cast<uid_t>(uid);
    if (EqualNoCase(f[1], *any)) wildcard = static_cast<uid_t>(uid);
  }
  return wildcard;  // a connection to the address reaches it only when no exact one listens
}

namespace {

// The listeners of the kernel's socket diagnostics: a dump of the TCP sockets in LISTEN, the
// one on `address`:`port` (or else on the wildcard address at that port). nullopt also when
// the diagnostics cannot be had.
std::optional<uid_t> DiagListenerUid(const std::string& address, uint16_t port, bool* asked) {
  *asked = false;
  in_addr want;
  if (inet_pton(AF_INET, address.c_str(), &want) != 1) return std::nullopt;
  inet_diag_req_v2 req{};
  req.idiag_states = 1u << 10;  // TCP_LISTEN
  const utils::ScopedFd fd = AskDiagnostics(req, NLM_F_DUMP);
  if (fd.get() < 0) return std::nullopt;
  std::optional<uid_t> exact, wildcard;
  alignas(nlmsghdr) char buf[16384];
  bool done = false;
  while (!done) {
    const ssize_t got = ::recv(fd.get(), buf, sizeof buf, 0);
    if (got <= 0) break;
    int n = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        *asked = h->nlmsg_type == NLMSG_DONE;
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(m->id.idiag_sport) != port) continue;
      if (m->id.idiag_src[0] == want.s_addr) exact = m->idiag_uid;
      if (m->id.idiag_src[0] == 0) wildcard = m->idiag_uid;
    }
  }
  return exact ? exact : wildcard;
}

}  // namespace

std::optional<uid_t> ListenerUid(const std::string& address, uint16_t port) {
  bool asked = false;
  std::optional<uid_t> uid = DiagListenerUid(address, port, &asked);
  if (uid || asked) return uid;
  return ListenerUidIn(utils::FileReadBytes("/proc/net/tcp"), address, port);
}

std::optional<uid_t> CallerUidByDiagnostics(const Peer& peer) { return DiagUid(peer); }

std::optional<uid_t> CallerUid(const Peer& peer) {
  if (std::optional<uid_t> uid = DiagUid(peer)) return uid;
  // A connection that closed before its lookup costs no walk of every socket of the machine
  // (there may be many such, and nothing else is looked up meanwhile).
  if (diag_found_one.load(std::memory_order_relaxed)) return std::nullopt;
  // Without socket diagnostics (the module not loaded), the tables that /proc shows.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::optional<uid_t> uid = CallerUidIn(utils::FileReadBytes(table), peer);
    if (uid) return uid;
  }
  return std::nullopt;
}

std::string CallerLine(std::string_view path, const Peer& peer) {
  std::string line = "path=" + std::string(path) + " caller=" + peer.address + ":" +
                     std::to_string(peer.port);
  switch (peer.uid_state) {
    case Peer::Uid::kFound: line += " uid=" + std::to_string(peer.uid); break;
    case Peer::Uid::kLate: line += " uid=?"; break;
    case Peer::Uid::kGone:
    case Peer::Uid::kNotAsked: break;
  }
  return line;
}

}  // namespace dulm::http
