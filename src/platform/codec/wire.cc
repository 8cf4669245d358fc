/*
 * Writes and reads the encoding's integers and length-prefixed texts. Signed integers, counts and
 * texts all rest on the unsigned form. A Reader owns no bytes: it shortens its view from the front
 * as it reads, and the texts it gives out point into the caller's buffer.
 */
#include "platform/codec/wire.h"

namespace dulm::codec::internal {

void PutUint(std::string* out, uint64_t v) {
  if (v < 128) {
    out->push_back(static_cast<char>(v));
    return;
  }
  char bytes[8];
  int n = 0;
  // Fills from the end, so leading zero bytes drop out: 300 gives n = 2, the prefix 256 - 2 = fe,
  // then 01 2c.
  for (uint64_t rest = v; rest != 0; rest >>= 8) bytes[7 - n++] = static_cast<char>(rest & 0xff);
  out->push_back(static_cast<char>(256 - n));
  out->append(bytes + 8 - n, n);
}

void PutInt(std::string* out, int64_t v) {
  // The sign sits in the lowest bit and negatives are complemented, which keeps small magnitudes
  // short and cannot overflow: -65 becomes 64 * 2 + 1 = 129.
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  PutUint(out, u);
}

void PutText(std::string* out, std::string_view s) {
  PutUint(out, s.size());
  out->append(s);
}

absl::Status UnexpectedEOF() { return absl::DataLossError("unexpected EOF"); }

absl::Status Corrupt(std::string_view what) {
  return absl::DataLossError("codec: corrupted data: " + std::string(what));
}

absl::Status Reader::Uint(uint64_t* v) {
  if (in_.empty()) return UnexpectedEOF();
  uint8_t first = static_cast<uint8_t>(in_[0]);
  in_.remove_prefix(1);
  if (first < 128) {
    *v = first;
    return absl::OkStatus();
  }
  size_t n = 256 - first;
  // First bytes 80 to f7 would claim 128 down to 9 bytes, more than x can hold.
  if (n > 8) return Corrupt("integer longer than 8 bytes");
  if (in_.size() < n) return UnexpectedEOF();
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x = (x << 8) | static_cast<uint8_t>(in_[i]);
  in_.remove_prefix(n);
  *v = x;
  return absl::OkStatus();
}

absl::Status Reader::Int(int64_t* v) {
  uint64_t u;
  if (absl::Status s = Uint(&u); !s.ok()) return s;
  *v = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  return absl::OkStatus();
}

absl::Status Reader::Count(uint64_t* n, size_t unit) {
  if (absl::Status s = Uint(n); !s.ok()) return s;
  // Dividing avoids the overflow that multiplying a huge count by `unit` could cause; `unit` must
  // not be zero.
  if (*n > in_.size() / unit) return UnexpectedEOF();
  return absl::OkStatus();
}

absl::Status Reader::Bytes(size_t n, std::string_view* out) {
  if (n > in_.size()) return UnexpectedEOF();
  *out = in_.substr(0, n);
  in_.remove_prefix(n);
  return absl::OkStatus();
}

absl::Status Reader::Text(std::string_view* out) {
  uint64_t n;
  if (absl::Status s = Count(&n); !s.ok()) return s;
  return Bytes(n, out);
}

absl::Status Reader::Sub(size_t n, Reader* out) {
  std::string_view bytes;
  if (absl::Status s = Bytes(n, &bytes); !s.ok()) return s;
  *out = Reader(bytes);
  return absl::OkStatus();
}

}  // namespace dulm::codec::internal
