// Listing of one directory under the process-wide limit on concurrent listings.
//
// A listing holds one of kListingSlots slots from before the directory is opened until its
// entries are read and it is closed. A directory is opened by its path (relative to an
// ancestor's descriptor, in pieces shorter than PATH_MAX, when the path is longer), read with
// getdents64 into a large buffer, and typed by the type the listing gives (fstatat only where
// it gives none). Entries "." and ".." are left out, and so is an entry that vanishes between
// the listing and its fstatat.

#ifndef DULM_APP_DIRLIST_H_
#define DULM_APP_DIRLIST_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "app/dirent.h"
#include "platform/env/env.h"

namespace dulm::app {

// Concurrent listings allowed in the whole process.
inline constexpr int kListingSlots = 20;

// What listing one directory gave.
struct Listing {
  // The first open attempt's failure ("open <path>: <reason>"); OK when it succeeded.
  absl::Status open_error;
  // False when the second attempt failed too: the directory counts as empty.
  bool opened = false;
  // A failure part-way ("readdirent <path>: ..." or "lstat <path>/<name>: ..."); the entries
  // read before it are kept.
  absl::Status read_error;
  // Set when the system lacked descriptors or memory (EMFILE, ENFILE, ENOMEM) for this
  // directory: both open attempts failed for that reason, or reading it stopped part-way for
  // it. Its text is that of the failure ("open <path>: too many open files"). The listing is
  // then incomplete for want of resources, not because of the directory.
  absl::Status starved;
  // The entries, when they were not handed to a ListingSink.
  DirEntries entries;
};

// The entries of one read of a directory, read in place from the lister's buffer: a large
// directory is never held whole, and a name is copied only where its reader keeps it.
class DirRecords {
 public:
  // Calls f(name, is_dir) for each entry in listing order, "." and ".." left out, and so is an
  // entry that vanished before its type could be found. `name` lives until the next read.
  // Returns false when an entry's type could not be found: the listing's read_error says why,
  // and the entries before it were given.
  template <typename F>
  bool ForEach(F&& f) const {
    const char* const buf = buf_;
    const size_t size = size_;
    for (size_t off = 0; off < size;) {
      const char* record = buf + off;
      uint16_t reclen;
      std::memcpy(&reclen, record + kReclenAt, sizeof reclen);
      off += reclen;
      uint64_t ino;
      std::memcpy(&ino, record, sizeof ino);
      if (ino == 0) continue;  // a slot without a file
      const char* name = record + kNameAt;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      const unsigned char type = static_cast<unsigned char>(record[kTypeAt]);
      bool is_dir = type == kDtDir;
      if (type == kDtUnknown) {
        const int typed = TypeOf(name);
        if (typed < 0) return false;
        if (typed == kVanished) continue;
        is_dir = typed == kIsDir;
      }
      f(std::string_view(name, NameLength(record, reclen)), is_dir);
    }
    return true;
  }

 private:
  friend class DirLister;
  // getdents64's record: d_ino (8 bytes), d_off (8), d_reclen (2), d_type (1), d_name.
  static constexpr size_t kReclenAt = 16, kTypeAt = 18, kNameAt = 19;
  static constexpr unsigned char kDtUnknown = 0, kDtDir = 4;  // DT_UNKNOWN, DT_DIR
  enum { kNotDir = 0, kIsDir = 1, kVanished = 2 };

  DirRecords(const char* buf, size_t size, int fd, env::DirPath* path, Listing* out)
      : buf_(buf), size_(size), fd_(fd), path_(path), out_(out) {}

  // The length of the name in a record of `reclen` bytes at `record`: the record ends in the
  // word that holds the name's terminating zero (records are 8-byte aligned).
  static size_t NameLength(const char* record, size_t reclen) {
    uint64_t w = LoadLittle64(record + reclen - 8);
    // Bytes of the last word before the name (in the shortest records) are not the name's.
    const size_t first = reclen - 8;
    if (first < kNameAt) w |= (uint64_t{1} << (8 * (kNameAt - first))) - 1;
    // The lowest zero byte (those above it may show falsely, the lowest never does).
    const uint64_t zero = (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
    return first + static_cast<size_t>(__builtin_ctzll(zero) / 8) - kNameAt;
  }
  // The type of an entry the listing gave none for, by lstat: kIsDir, kNotDir, kVanished, or
  // -1 with the failure in the listing.
  int TypeOf(const char* name) const;

  const char* const buf_;
  const size_t size_;
  const int fd_;
  env::DirPath* const path_;
  Listing* const out_;
};

// Takes a listing's entries read by read.
class ListingSink {
 public:
  virtual ~ListingSink() = default;
  // Gets the entries of one read of the directory, in listing order.
  virtual void Take(const DirRecords& records) = 0;
};

// Where a directory can be opened from instead of its path: the open descriptor of its
// parent and its name there.
struct DirFrom {
  int dirfd = -1;
  const char* name = nullptr;
};

// The path of a directory to list, made only when it is needed (env.h).
using DirPath = env::DirPath;

// A DirPath that is a string already.
class FixedDirPath : public DirPath {
 public:
  explicit FixedDirPath(const std::string& path) : path_(path) {}
  const std::string& Full() override { return path_; }

 private:
  const std::string& path_;
};

// Lists directories for one thread; owns the thread's read buffer. Not thread-safe.
class DirLister {
 public:
  // Opens and reads through `env` (beneath its FsRoot(); paths in errors are shown without
  // it), which must outlive the lister. `read_buffer_bytes` 0: the default read buffer; a
  // smaller one makes a directory take several reads.
  explicit DirLister(env::Env* env = env::Env::Default(), size_t read_buffer_bytes = 0);
  DirLister(const DirLister&) = delete;
  DirLister& operator=(const DirLister&) = delete;

  // Lists `path` into *out (cleared first): takes a slot, opens, on failure opens once more,
  // reads all entries, closes, gives the slot back. With `follow_last` false a symbolic link
  // at `path` itself is not followed (it fails to open). With `from` the directory is opened
  // relative to its parent's descriptor. With `keep` the descriptor is not closed but handed
  // over in *keep (-1 when the directory could not be opened). With `sink` the entries go to
  // it read by read, and out->entries stays empty.
  void List(DirPath& path, bool follow_last, Listing* out, DirFrom from = {}, int* keep = nullptr,
            ListingSink* sink = nullptr);
  void List(const std::string& path, bool follow_last, Listing* out, DirFrom from = {},
            int* keep = nullptr, ListingSink* sink = nullptr) {
    FixedDirPath fixed(path);
    List(fixed, follow_last, out, from, keep, sink);
  }

 private:
  env::Env* const env_;
  std::unique_ptr<char[]> buf_;
  size_t buf_size_;
};

// The entries of `path` in listing order; empty when it cannot be opened. Logs at error level
// "读取目录: %+v" with the first open failure and "读取所有条目: %+v" with a failure part-way.
std::vector<Dirent> dirents(const std::string& path);

// Logs the failures of a listing as dirents does.
void LogListingErrors(const Listing& listing);

// The most listings that have held a slot at the same time since the process started.
int ListingSlotsPeakForTest();

}  // namespace dulm::app

#endif  // DULM_APP_DIRLIST_H_
