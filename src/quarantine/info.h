// The record kept beside each quarantined file (info/<id>), and the quarantine's ids.

#ifndef DULM_QUARANTINE_INFO_H_
#define DULM_QUARANTINE_INFO_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace dulm::quarantine {

// What is known of a quarantined file: where it was and what it looked like when it was moved.
struct Info {
  std::string path;      // the original path, exact bytes
  std::string row;       // the blacklist row that matched it
  int64_t reported = 0;  // the check's reported time, Unix seconds
  uint32_t mode = 0;     // permission bits (07777)
  uid_t uid = 0;
  gid_t gid = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;  // modification time
  int64_t mtime_nsec = 0;
  int64_t moved = 0;  // time of the move, Unix seconds
};

// The record's text (grammar in info.cc). Always decodable by DecodeInfo.
std::string EncodeInfo(const Info& info);

// The record in `text`; an error "bad quarantine record: <what>" for anything that is not
// exactly what EncodeInfo writes (every truncation of a good record fails).
absl::StatusOr<Info> DecodeInfo(std::string_view text);

// Percent-encoding of arbitrary bytes: the bytes A-Z a-z 0-9 - . _ ~ / stay, every other byte
// is "%" and two upper-case hex digits.
std::string PercentEncode(std::string_view bytes);
// The inverse; false for a stray "%" or a byte that should have been encoded.
bool PercentDecode(std::string_view text, std::string* bytes);

// A new id: the time of the move in Unix seconds, "-", 8 random hex digits ("1767085200-3fa9c2d1").
std::string NewId(int64_t moved);
// True when `id` has that form (and so is a safe file name).
bool IsId(std::string_view id);

}  // namespace dulm::quarantine

#endif  // DULM_QUARANTINE_INFO_H_
