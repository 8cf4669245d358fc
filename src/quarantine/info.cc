// A quarantine record is text, one field a line, in this order:
//
//   record   := "path=" pct "\n" "row=" pct "\n" "reported=" int "\n" "mode=" octal "\n"
//               "uid=" uint "\n" "gid=" uint "\n" "size=" uint "\n"
//               "mtime=" int "." nsec "\n" "moved=" int "\n"
//   pct      := (unreserved | "%" HEX HEX)*      the exact bytes, percent-encoded; the path
//                                                is absolute
//   unreserved := A-Z | a-z | 0-9 | "-" | "." | "_" | "~" | "/"
//   int      := ["-"] digit+     uint := digit+     octal := 4 octal digits (permission bits)
//   nsec     := 9 digits
//
// Nothing may follow the last line. A reader that meets anything else refuses the record.

#include "quarantine/info.h"

#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <limits>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace dulm::quarantine {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is never written
}

absl::Status Bad(std::string_view what) {
  return absl::DataLossError(absl::StrCat("bad quarantine record: ", std::string(what)));
}

// Takes "<key>=<value>\n" from the front of *text.
bool Field(std::string_view* text, std::string_view key, std::string_view* value) {
  if (text->size() <= key.size() || text->substr(0, key.size()) != key ||
      (*text)[key.size()] != '=') {
    return false;
  }
  const size_t nl = text->find('\n', key.size() + 1);
  if (nl == std::string_view::npos) return false;
  *value = text->substr(key.size() + 1, nl - key.size() - 1);
  text->remove_prefix(nl + 1);
  return true;
}

template <typename T>
bool Number(std::string_view s, T* out, int base = 10) {
  if (s.empty() || s.front() == '+') return false;
  if (s.front() == '-' && !std::numeric_limits<T>::is_signed) return false;
  if (s.size() > 1 && s.front() == '0' && base == 10) return false;  // one spelling per value
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string PercentEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool PercentDecode(std::string_view text, std::string* bytes) {
  bytes->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (!Unreserved(c)) return false;
      bytes->push_back(static_cast<char>(c));
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const unsigned char b = static_cast<unsigned char>(hi * 16 + lo);
    if (Unreserved(b)) return false;
    bytes->push_back(static_cast<char>(b));
    i += 2;
  }
  return true;
}

std::string EncodeInfo(const Info& info) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", info.mode & 07777);
  char nsec[16];
  std::snprintf(nsec, sizeof nsec, "%09lld", static_cast<long long>(info.mtime_nsec));
  return absl::StrCat("path=", PercentEncode(info.path), "\nrow=", PercentEncode(info.row),
                      "\nreported=", info.reported, "\nmode=", mode, "\nuid=", info.uid,
                      "\ngid=", info.gid, "\nsize=", info.size, "\nmtime=", info.mtime_sec, ".",
                      nsec, "\nmoved=", info.moved, "\n");
}

absl::StatusOr<Info> DecodeInfo(std::string_view text) {
  Info info;
  std::string_view v;
  if (!Field(&text, "path", &v) || !PercentDecode(v, &info.path) || info.path.empty() ||
      info.path.front() != '/') {
    return Bad("path");
  }
  if (!Field(&text, "row", &v) || !PercentDecode(v, &info.row)) return Bad("row");
  if (!Field(&text, "reported", &v) || !Number(v, &info.reported)) return Bad("reported");
  if (!Field(&text, "mode", &v) || v.size() != 4 || !Number(v, &info.mode, 8) ||
      info.mode > 07777) {
    return Bad("mode");
  }
  if (!Field(&text, "uid", &v) || !Number(v, &info.uid)) return Bad("uid");
  if (!Field(&text, "gid", &v) || !Number(v, &info.gid)) return Bad("gid");
  if (!Field(&text, "size", &v) || !Number(v, &info.size) || info.size < 0) return Bad("size");
  if (!Field(&text, "mtime", &v)) return Bad("mtime");
  {
    const size_t at = v.find('.');
    if (at == std::string_view::npos || v.size() - at - 1 != 9 ||
        !Number(v.substr(0, at), &info.mtime_sec)) {
      return Bad("mtime");
    }
    std::string_view ns = v.substr(at + 1);
    for (char c : ns) {
      if (c < '0' || c > '9') return Bad("mtime");
    }
    (void)std::from_chars(ns.data(), ns.data() + ns.size(), info.mtime_nsec);  // nine digits
  }
  if (!Field(&text, "moved", &v) || !Number(v, &info.moved)) return Bad("moved");
  if (!text.empty()) return Bad("trailing bytes");
  return info;
}

std::string NewId(int64_t moved) {
  static std::atomic<uint32_t> counter{0};
  uint32_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    // No entropy at hand: the clock and a counter still make clashes rare, and a clash only
    // costs the caller another try.
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    r = static_cast<uint32_t>(ts.tv_nsec) ^ (counter.fetch_add(1) * 2654435761u);
  }
  char tail[16];
  std::snprintf(tail, sizeof tail, "%08x", r);
  return absl::StrCat(moved, "-", tail);
}

bool IsId(std::string_view id) {
  const size_t dash = id.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 20 || id.size() - dash - 1 != 8) {
    return false;
  }
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == dash) continue;
    if (i < dash ? (c < '0' || c > '9') : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace dulm::quarantine
