// Hand-made encodings for tests: definitions and values written piece by piece, so a test can
// build what another writer (other identifiers, other definition order, other fields) made.

#ifndef DULM_PLATFORM_CODEC_WIRE_TESTING_H_
#define DULM_PLATFORM_CODEC_WIRE_TESTING_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/codec/wire.h"

namespace dulm::codec::testing {

// "27 7F 03" -> the three bytes.
inline std::string Hex(std::string_view spaced) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  int high = -1;
  for (char c : spaced) {
    int d = digit(c);
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<char>(high * 16 + d));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Building blocks, appended in order.
class Bytes {
 public:
  Bytes& U(uint64_t v) {
    internal::PutUint(&s_, v);
    return *this;
  }
  Bytes& I(int64_t v) {
    internal::PutInt(&s_, v);
    return *this;
  }
  Bytes& T(std::string_view text) {
    internal::PutText(&s_, text);
    return *this;
  }
  Bytes& Raw(std::string_view bytes) {
    s_.append(bytes);
    return *this;
  }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

// One message: its length, then the body.
inline std::string Message(const Bytes& body) {
  std::string out;
  internal::PutUint(&out, body.str().size());
  return out + body.str();
}

inline Bytes Common(std::string_view name, int64_t id) {
  return Bytes().U(1).T(name).U(1).I(id).U(0);
}

// The definition message of a structure with the given fields (name, type identifier).
inline std::string StructDef(int64_t id, std::string_view name,
                             const std::vector<std::pair<std::string, int64_t>>& fields) {
  Bytes b;
  b.I(-id).U(3).U(1).Raw(Common(name, id).str());
  if (!fields.empty()) {
    b.U(1).U(fields.size());
    for (const auto& [fname, fid] : fields) b.U(1).T(fname).U(1).I(fid).U(0);
  }
  b.U(0).U(0);
  return Message(b);
}

inline std::string ListDef(int64_t id, std::string_view name, int64_t elem) {
  return Message(Bytes().I(-id).U(2).U(1).Raw(Common(name, id).str()).U(1).I(elem).U(0).U(0));
}

inline std::string SelfDef(int64_t id, std::string_view name) {
  return Message(Bytes().I(-id).U(5).U(1).Raw(Common(name, id).str()).U(0).U(0));
}

}  // namespace dulm::codec::testing

#endif  // DULM_PLATFORM_CODEC_WIRE_TESTING_H_
