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
  // The entries not handed to a ListingSink, and the index in the directory of the first.
  DirEntries entries;
  size_t first_index = 0;
};

// Takes a listing's entries in batches, so that a large directory is never held whole.
class ListingSink {
 public:
  explicit ListingSink(size_t batch_bytes) : batch_bytes_(batch_bytes) {}
  virtual ~ListingSink() = default;
  // Gets the entries listed since the last batch (the first of them has index `base` in the
  // directory) once they use more than the batch size; they are cleared afterwards.
  virtual void Flush(DirEntries& entries, size_t base) = 0;
  size_t batch_bytes() const { return batch_bytes_; }

 private:
  size_t batch_bytes_;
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
  // it in batches, and out->entries keeps only those after the last batch.
  void List(DirPath& path, bool follow_last, Listing* out, DirFrom from = {},
            int* keep = nullptr, ListingSink* sink = nullptr);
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
