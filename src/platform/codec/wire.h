// The building blocks of the encoding: unsigned and signed integers, texts, structure field
// steps. Internal to the codec.

#ifndef DULM_PLATFORM_CODEC_WIRE_H_
#define DULM_PLATFORM_CODEC_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace dulm::codec::internal {

// Predefined type identifiers.
inline constexpr int64_t kBoolId = 1;
inline constexpr int64_t kIntId = 2;
inline constexpr int64_t kUintId = 3;
inline constexpr int64_t kFloatId = 4;
inline constexpr int64_t kBytesId = 5;
inline constexpr int64_t kStringId = 6;
inline constexpr int64_t kComplexId = 7;
inline constexpr int64_t kFirstUserId = 64;

void PutUint(std::string* out, uint64_t v);
void PutInt(std::string* out, int64_t v);
void PutText(std::string* out, std::string_view s);

// Writes the field steps of one structure.
class StructWriter {
 public:
  explicit StructWriter(std::string* out) : out_(out) {}
  // Starts field `index`; indexes must grow.
  void Field(int index) {
    PutUint(out_, static_cast<uint64_t>(index - last_));
    last_ = index;
  }
  void End() { out_->push_back('\0'); }

 private:
  std::string* out_;
  int last_ = -1;
};

// Reads the building blocks from a span of bytes. Running out of bytes is "unexpected EOF".
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  size_t remaining() const { return in_.size(); }
  bool empty() const { return in_.empty(); }

  [[nodiscard]] absl::Status Uint(uint64_t* v);
  [[nodiscard]] absl::Status Int(int64_t* v);
  // A count of things each at least `unit` bytes long: refused when they cannot fit in what
  // is left.
  [[nodiscard]] absl::Status Count(uint64_t* n, size_t unit = 1);
  [[nodiscard]] absl::Status Bytes(size_t n, std::string_view* out);
  [[nodiscard]] absl::Status Text(std::string_view* out);
  // Takes the next `n` bytes as a reader of their own.
  [[nodiscard]] absl::Status Sub(size_t n, Reader* out);

 private:
  std::string_view in_;
};

absl::Status UnexpectedEOF();
absl::Status Corrupt(std::string_view what);

}  // namespace dulm::codec::internal

#endif  // DULM_PLATFORM_CODEC_WIRE_H_
