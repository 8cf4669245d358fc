// The records that a fanotify descriptor reports, as this agent asks for them
// (FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME).
//
// A read gives whole events, one after another:
//   event   := metadata info*            (metadata.event_len covers the event's info records)
//   metadata:= fanotify_event_metadata   (mask, pid, fd == FAN_NOFD)
//   info    := header body               (header.len covers header and body)
//   body of FAN_EVENT_INFO_TYPE_DFID_NAME := fsid file_handle name NUL
//   file_handle := handle_bytes(u32) handle_type(i32) f_handle[handle_bytes]
// An overflow event (FAN_Q_OVERFLOW) has no info record. Records of other types are skipped.

#ifndef DULM_WATCH_EVENTS_H_
#define DULM_WATCH_EVENTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace dulm::watch {

// One event, its texts read in place from the buffer it was parsed from.
struct Event {
  uint64_t mask = 0;
  int32_t pid = 0;
  // The directory's file system and handle, as the kernel gave them; empty when the event had
  // no DFID_NAME record (an overflow).
  uint64_t fsid = 0;
  std::string_view handle;  // struct file_handle, header included (copy it, aligned, for
                            // open_by_handle_at)
  std::string_view name;    // the entry's name in that directory
};

// Appends the events in buf[0, len) to *out; they point into buf, and live as long as its
// bytes do. Fails, keeping the events before it, on a record that does not fit its event or is
// shorter than its header says: the buffer is then unusable from that point on.
absl::Status ParseEvents(const char* buf, size_t len, std::vector<Event>* out);

}  // namespace dulm::watch

#endif  // DULM_WATCH_EVENTS_H_
