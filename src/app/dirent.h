// The entries of one directory as a listing gives them, packed for the walker.

#ifndef DULM_APP_DIRENT_H_
#define DULM_APP_DIRENT_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace dulm::app {

// The 8 (or 2) bytes at `p` as one number whose lowest byte is p[0], on any machine: names are
// read in whole words, the last byte highest.
inline uint64_t LoadLittle64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline uint16_t LoadLittle16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
  return v;
}

// One entry of a directory listing: its name, exactly the bytes the listing gave, and whether it
// is a directory as the listing reports it without following symbolic links (a symbolic link to
// a directory is not a directory).
struct Dirent {
  std::string name;
  bool is_dir = false;
  friend bool operator==(const Dirent&, const Dirent&) = default;
};

// The entries of one directory, in listing order, with their names packed in one buffer.
class DirEntries {
 public:
  enum Flag : uint8_t {
    kDir = 1,         // a directory (the listing's type, symbolic links not followed)
    kPassedOver = 2,  // a directory the walk neither enters nor records
  };

  void Add(std::string_view name, bool is_dir) {
    names_.append(name);
    ends_.push_back(static_cast<uint32_t>(names_.size()));
    flags_.push_back(is_dir ? kDir : 0);
  }
  void Clear() {
    names_.clear();
    ends_.clear();
    flags_.clear();
  }
  // Room for `entries` more entries of `bytes` more name bytes in all.
  void Reserve(size_t entries, size_t bytes) {
    names_.reserve(names_.size() + bytes);
    ends_.reserve(ends_.size() + entries);
    flags_.reserve(flags_.size() + entries);
  }
  // Gives back the room reserved beyond what is used, when it is worth a copy.
  void ShrinkToFit() {
    if (bytes() - used_bytes() < 4096) return;
    names_.shrink_to_fit();
    ends_.shrink_to_fit();
    flags_.shrink_to_fit();
  }

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view name(size_t i) const {
    uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(names_).substr(begin, ends_[i] - begin);
  }
  bool is_dir(size_t i) const { return flags_[i] & kDir; }
  bool passed_over(size_t i) const { return flags_[i] & kPassedOver; }
  bool recorded(size_t i) const { return !passed_over(i); }
  void SetPassedOver(size_t i) { flags_[i] |= kPassedOver; }

  // Bytes in use.
  size_t used_bytes() const { return names_.size() + ends_.size() * 5; }
  // Bytes held, for the walker's memory accounting.
  size_t bytes() const { return names_.capacity() + ends_.capacity() * 4 + flags_.capacity(); }

 private:
  std::string names_;
  std::vector<uint32_t> ends_;
  std::vector<uint8_t> flags_;
};

}  // namespace dulm::app

#endif  // DULM_APP_DIRENT_H_
