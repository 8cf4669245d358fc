/*
 * Reads a directory through raw getdents64 records while holding one of a fixed number of
 * process-wide slots. DirLister::List opens the directory, fills its buffer read by read and
 * passes each batch as DirRecords to a sink or into the listing's entries; DirRecords calls back
 * into TypeOf for entries without a type. Failures are not returned but left in the Listing, where
 * LogListingErrors finds them.
 */
#include "app/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "platform/sync/semaphore.h"
#include "utils/oserror.h"
#include "utils/scoped_fd.h"

namespace dulm::app {
namespace {

constexpr size_t kReadBufferSize = 128 * 1024;

// Built on first use and shared by all threads, so the limit covers every DirLister together.
sync::Semaphore& Slots() {
  static sync::Semaphore slots(kListingSlots);
  return slots;
}
std::atomic<int> slots_in_use{0};
std::atomic<int> slots_peak{0};

// Holds one listing slot for its lifetime.
class SlotHold {
 public:
  SlotHold() {
    // Counting after Acquire, and uncounting before Release in the destructor, keeps slots_in_use
    // from exceeding kListingSlots.
    Slots().Acquire();
    int now = slots_in_use.fetch_add(1, std::memory_order_relaxed) + 1;
    int peak = slots_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once another thread has stored a value at
    // least as high.
    while (now > peak && !slots_peak.compare_exchange_weak(peak, now)) {
    }
  }
  ~SlotHold() {
    slots_in_use.fetch_sub(1, std::memory_order_relaxed);
    Slots().Release();
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
};

// A failure for want of descriptors or memory rather than of the directory.
bool Starving(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

}  // namespace

DirLister::DirLister(env::Env* env, size_t read_buffer_bytes) : env_(env) {
  buf_size_ = read_buffer_bytes != 0 ? read_buffer_bytes : kReadBufferSize;
  buf_ = std::make_unique<char[]>(buf_size_ + 8);  // names are read in whole words
}

int DirRecords::TypeOf(const char* name) const {
  struct stat st;
  // Looks the name up relative to the open directory, so the full path is built only for an error.
  if (::fstatat(fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return S_ISDIR(st.st_mode) ? kIsDir : kNotDir;
  if (errno == ENOENT) return kVanished;  // since the listing
  // Saved first, since building the message may change errno.
  const int err = errno;
  out_->read_error = utils::PathError("lstat", path_->Full() + "/" + name, err);
  if (Starving(err)) out_->starved = out_->read_error;
  return -1;
}

void DirLister::List(DirPath& path, bool follow_last, Listing* out, DirFrom from, int* keep,
                     ListingSink* sink) {
  if (keep != nullptr) *keep = -1;
  out->open_error = absl::OkStatus();
  out->read_error = absl::OkStatus();
  out->starved = absl::OkStatus();
  out->opened = false;
  out->entries.Clear();

  // Declared before fd and so destroyed after it: the descriptor is closed before the slot is
  // given back.
  SlotHold slot;
  const auto open = [&] {
    if (from.dirfd >= 0) return env_->OpenDirectoryAt(from.dirfd, from.name, path);
    return env_->OpenDirectory(path, follow_last);
  };
  utils::ScopedFd fd(open());
  if (fd.get() < 0) {
    const int err = errno;
    // Stays set even if the second attempt succeeds, so a non-OK open_error does not mean the
    // listing is empty; `opened` tells that.
    out->open_error = utils::PathError("open", path.Full(), err);
    fd.reset(open());
    if (fd.get() < 0) {
      const int again = errno;
      // Judged by the second attempt's errno alone.
      if (Starving(again)) out->starved = utils::PathError("open", path.Full(), again);
      return;
    }
  }
  out->opened = true;

  for (;;) {
    const long n = env_->ReadDirectory(fd.get(), buf_.get(), buf_size_, path);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out->read_error = utils::PathError("readdirent", path.Full(), err);
      if (Starving(err)) out->starved = out->read_error;
      break;
    }
    if (n == 0) break;
    // Only a view of buf_, which the next read overwrites; names must be used or copied before
    // then.
    const DirRecords records(buf_.get(), static_cast<size_t>(n), fd.get(), &path, out);
    if (sink != nullptr) {
      sink->Take(records);
    } else {
      (void)records.ForEach([out](std::string_view name, bool is_dir) {
        out->entries.Add(name, is_dir);
      });  // a failure is in out->read_error
    }
    // Tested here because Take returns nothing. This return closes the descriptor and leaves *keep
    // at -1, whereas a failed read breaks out and still hands it over.
    if (!out->read_error.ok()) return;  // an entry could not be typed
  }
  if (keep != nullptr) *keep = fd.release();
}

void LogListingErrors(const Listing& listing) {
  if (!listing.open_error.ok()) config::Log().Errorf("读取目录: %+v", listing.open_error);
  if (!listing.read_error.ok()) config::Log().Errorf("读取所有条目: %+v", listing.read_error);
}

std::vector<Dirent> dirents(const std::string& path) {
  DirLister lister;
  Listing listing;
  lister.List(path, true, &listing);
  LogListingErrors(listing);
  std::vector<Dirent> out;
  out.reserve(listing.entries.size());
  // Entries read before a failure are returned too.
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    out.push_back(Dirent{std::string(listing.entries.name(i)), listing.entries.is_dir(i)});
  }
  return out;
}

int ListingSlotsPeakForTest() { return slots_peak.load(); }

}  // namespace dulm::app
