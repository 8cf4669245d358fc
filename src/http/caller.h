// Who called: the line that /start, /check and /exit log about their caller, and the user id
// that the kernel records for the caller's socket.

#ifndef DULM_HTTP_CALLER_H_
#define DULM_HTTP_CALLER_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"

namespace dulm::http {

// The owner's user id of the caller's end of the connection `peer`: the socket whose local
// end is the caller's address and port and whose remote end is the server's, as the kernel's
// socket diagnostics tell it (the uid /proc/net/tcp lists; that table, and tcp6 for a caller
// on a dual-stack socket, are read only while the diagnostics have found none: they cannot tell
// a missing module from a connection that is gone). nullopt when the kernel knows no such
// socket (the caller has gone, or is in another network namespace).
std::optional<uid_t> CallerUid(const Peer& peer);

// The same from the socket diagnostics alone, never reading the tables: one exact lookup,
// cheap enough for a thread that serves requests. nullopt also without the diagnostics.
std::optional<uid_t> CallerUidByDiagnostics(const Peer& peer);

// The same, from the text of a /proc/net/tcp or /proc/net/tcp6 table.
std::optional<uid_t> CallerUidIn(std::string_view table, const Peer& peer);

// The owner's user id of the TCP socket listening on IPv4 `address`:`port` (or on the wildcard
// address at that port), from the kernel's socket diagnostics, or else /proc/net/tcp; nullopt
// when none listens there.
std::optional<uid_t> ListenerUid(const std::string& address, uint16_t port);

// The same, from the text of a /proc/net/tcp table.
std::optional<uid_t> ListenerUidIn(std::string_view table, const std::string& address,
                                   uint16_t port);

// "path=/exit caller=127.0.0.1:43210 uid=65534" from the uid the server looked up for the
// connection: " uid=?" when the lookups did not keep up, nothing when the caller had gone or
// the server looks up nothing. Looks nothing up itself.
std::string CallerLine(std::string_view path, const Peer& peer);

}  // namespace dulm::http

#endif  // DULM_HTTP_CALLER_H_
