/*
 * Turns one buffer read from fanotify into Event values by walking two nested loops, events
 * outside and their info records inside. Each length field is checked against the bytes left
 * before anything past it is read. Fixed-size parts are copied out, while handle and name stay
 * views into the caller's buffer.
 */
#include "watch/events.h"

#include <fcntl.h>
#include <sys/fanotify.h>

#include <cstring>

namespace dulm::watch {
namespace {

template <typename T>
T Load(const char* p) {
  // Copied rather than cast, since a record's offset in a char buffer need not suit T's alignment.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

absl::Status Malformed(size_t at) {
  return absl::DataLossError("fanotify: malformed event at byte " + std::to_string(at));
}

}  // namespace

absl::Status ParseEvents(const char* buf, size_t len, std::vector<Event>* out) {
  constexpr size_t kMeta = sizeof(fanotify_event_metadata);
  size_t at = 0;
  while (at < len) {
    if (len - at < kMeta) return Malformed(at);
    auto meta = Load<fanotify_event_metadata>(buf + at);
    // These bounds also make each pass advance by at least kMeta bytes, so the outer loop ends.
    if (meta.vers != FANOTIFY_METADATA_VERSION || meta.metadata_len < kMeta ||
        meta.event_len < meta.metadata_len || meta.event_len > len - at) {
      return Malformed(at);
    }
    Event ev;
    ev.mask = meta.mask;
    ev.pid = meta.pid;
    size_t info = at + meta.metadata_len;
    const size_t end = at + meta.event_len;
    while (info < end) {
      constexpr size_t kHeader = sizeof(fanotify_event_info_header);
      if (end - info < kHeader) return Malformed(info);
      auto header = Load<fanotify_event_info_header>(buf + info);
      // A length of zero would keep `info` in place forever.
      if (header.len < kHeader || header.len > end - info) return Malformed(info);
      if (header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
        // header, fsid, file_handle (8 bytes of header, then handle_bytes), name, NUL.
        const size_t body = info + kHeader;
        const size_t fixed = sizeof(__kernel_fsid_t) + 2 * sizeof(uint32_t);
        if (header.len < kHeader + fixed) return Malformed(info);
        ev.fsid = Load<uint64_t>(buf + body);
        const size_t fh = body + sizeof(__kernel_fsid_t);
        const uint32_t handle_bytes = Load<uint32_t>(buf + fh);
        const size_t name_at = fh + 2 * sizeof(uint32_t) + handle_bytes;
        // `>=` leaves at least one byte for the NUL. For "a.sh" with an 8-byte handle, name_at is
        // info + 28.
        if (handle_bytes > header.len || name_at >= info + header.len) return Malformed(info);
        ev.handle = std::string_view(buf + fh, name_at - fh);
        const char* name = buf + name_at;
        const size_t room = info + header.len - name_at;
        const void* nul = std::memchr(name, '\0', room);
        if (nul == nullptr) return Malformed(info);
        ev.name = std::string_view(name, static_cast<const char*>(nul) - name);
      }
      info += header.len;
    }
    // Reached only once every record has passed, so a failure never leaves a half-filled event.
    out->push_back(ev);
    at = end;
  }
  return absl::OkStatus();
}

}  // namespace dulm::watch
