/*
 * Feeds ParseEvents buffers built by hand from the kernel's own structs, so neither root nor a
 * live fanotify descriptor is needed. EventBytes makes one well-formed event; the tests join such
 * events, cut them short or overwrite single fields, then check both the status and the events
 * kept.
 */
#include "watch/events.h"

#include <fcntl.h>
#include <sys/fanotify.h>

#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace dulm::watch {
namespace {

// One event as the kernel lays it out: metadata, then a DFID_NAME record unless `name` is null.
std::string EventBytes(uint64_t mask, int32_t pid, const char* name, uint64_t fsid = 7,
                       std::string handle_body = "HANDLE!!") {
  std::string info;
  if (name != nullptr) {
    std::string body(reinterpret_cast<const char*>(&fsid), sizeof fsid);
    uint32_t bytes = static_cast<uint32_t>(handle_body.size());
    int32_t type = 1;
    body.append(reinterpret_cast<const char*>(&bytes), sizeof bytes);
    body.append(reinterpret_cast<const char*>(&type), sizeof type);
    body += handle_body;
    body += name;
    body.push_back('\0');
    while ((body.size() + sizeof(fanotify_event_info_header)) % 4 != 0) body.push_back('\0');
    fanotify_event_info_header h{};
    h.info_type = FAN_EVENT_INFO_TYPE_DFID_NAME;
    // The length takes in header and padding, as the parser steps by it. For "a.sh" the body is 29
    // bytes, padded to 32, so h.len is 36 and event_len is 24 + 36 = 60.
    h.len = static_cast<uint16_t>(sizeof h + body.size());
    info.assign(reinterpret_cast<const char*>(&h), sizeof h);
    info += body;
  }
  fanotify_event_metadata m{};
  m.vers = FANOTIFY_METADATA_VERSION;
  m.metadata_len = sizeof m;
  m.event_len = static_cast<uint32_t>(sizeof m + info.size());
  m.mask = mask;
  m.fd = FAN_NOFD;
  m.pid = pid;
  return std::string(reinterpret_cast<const char*>(&m), sizeof m) + info;
}

TEST(ParseEventsTest, NamesHandlesAndOverflow) {
  // The overflow sits in the middle to show that an event without records neither inherits the
  // previous name nor shifts the next event.
  std::string buf = EventBytes(FAN_CREATE, 42, "qq.exe") + EventBytes(FAN_Q_OVERFLOW, -1, nullptr) +
                    EventBytes(FAN_MOVED_TO | FAN_ONDIR, 43, "新建文件夹", 9);
  std::vector<Event> events;
  ASSERT_TRUE(ParseEvents(buf.data(), buf.size(), &events).ok());
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(FAN_CREATE, events[0].mask);
  EXPECT_EQ(42, events[0].pid);
  EXPECT_EQ("qq.exe", events[0].name);
  EXPECT_EQ(7u, events[0].fsid);
  EXPECT_EQ(8u + 8u, events[0].handle.size());  // handle_bytes, handle_type, then the bytes
  EXPECT_EQ("HANDLE!!", events[0].handle.substr(8));
  EXPECT_EQ(FAN_Q_OVERFLOW, events[1].mask);
  EXPECT_EQ("", events[1].name);
  EXPECT_EQ("新建文件夹", events[2].name);
  EXPECT_EQ(9u, events[2].fsid);
}

TEST(ParseEventsTest, EveryTruncationInsideAnEventFails) {
  std::string one = EventBytes(FAN_CREATE, 1, "a.sh");
  std::string buf = one + EventBytes(FAN_CREATE, 2, "b.sh");
  // Starts at 1 because an empty buffer parses successfully to no events.
  for (size_t len = 1; len < buf.size(); ++len) {
    std::vector<Event> events;
    absl::Status st = ParseEvents(buf.data(), len, &events);
    // The one cut that falls between events, and so looks like a complete read.
    if (len == one.size()) {
      EXPECT_TRUE(st.ok()) << len;
      EXPECT_EQ(1u, events.size());
    } else {
      EXPECT_FALSE(st.ok()) << len;
      // A cut inside the second event must still leave the first in the vector.
      EXPECT_EQ(len > one.size() ? 1u : 0u, events.size()) << len;
    }
  }
}

TEST(ParseEventsTest, RecordsThatLieAboutTheirSizeFail) {
  // A handle longer than its record, and a name without its NUL.
  std::string big = EventBytes(FAN_CREATE, 1, "x");
  uint32_t huge = 1000;
  // Skipping 8 bytes of fsid lands on handle_bytes; the outer lengths stay true, so only the
  // handle check can fail.
  std::memcpy(&big[sizeof(fanotify_event_metadata) + sizeof(fanotify_event_info_header) + 8], &huge,
              sizeof huge);
  // "abc" fills its record to exactly 32 bytes with a single NUL and no padding; once that is
  // overwritten, the search for a terminator must stop at the record's end.
  std::string nonul = EventBytes(FAN_CREATE, 1, "abc");
  while (nonul.back() == '\0') nonul.back() = 'z';
  for (const std::string& buf : {big, nonul}) {
    std::vector<Event> events;
    EXPECT_FALSE(ParseEvents(buf.data(), buf.size(), &events).ok());
    EXPECT_TRUE(events.empty());
  }
}

}  // namespace
}  // namespace dulm::watch
