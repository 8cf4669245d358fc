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
#include <semaphore>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "utils/oserror.h"
#include "utils/scoped_fd.h"

namespace dulm::app {
namespace {

constexpr size_t kReadBufferSize = 128 * 1024;

std::counting_semaphore<kListingSlots>& Slots() {
  static std::counting_semaphore<kListingSlots> slots(kListingSlots);
  return slots;
}
std::atomic<int> slots_in_use{0};
std::atomic<int> slots_peak{0};

// Holds one listing slot for its lifetime.
class SlotHold {
 public:
  SlotHold() {
    Slots().acquire();
    int now = slots_in_use.fetch_add(1, std::memory_order_relaxed) + 1;
    int peak = slots_peak.load(std::memory_order_relaxed);
    while (now > peak && !slots_peak.compare_exchange_weak(peak, now)) {
    }
  }
  ~SlotHold() {
    slots_in_use.fetch_sub(1, std::memory_order_relaxed);
    Slots().release();
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
};

// A failure for want of descriptors or memory rather than of the directory.
bool Starving(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// The length of the name in a getdents64 record of `reclen` bytes at `record`: the record
// ends in the word that holds the name's terminating zero (records are 8-byte aligned).
size_t NameLength(const char* record, size_t reclen) {
  constexpr size_t kNameAt = 19;  // offsetof(LinuxDirent64, d_name)
  uint64_t w;
  std::memcpy(&w, record + reclen - 8, 8);
  // Bytes of the last word before the name (in the shortest records) are not the name's.
  const size_t first = reclen - 8;
  if (first < kNameAt) w |= (uint64_t{1} << (8 * (kNameAt - first))) - 1;
  // The lowest zero byte (those above it may show falsely, the lowest never does).
  const uint64_t zero = (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
  return first + static_cast<size_t>(__builtin_ctzll(zero) / 8) - kNameAt;
}

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

DirLister::DirLister(env::Env* env, size_t read_buffer_bytes) : env_(env) {
  buf_size_ = read_buffer_bytes != 0 ? read_buffer_bytes : kReadBufferSize;
  buf_ = std::make_unique<char[]>(buf_size_ + 8);  // names are read in whole words
}

void DirLister::List(DirPath& path, bool follow_last, Listing* out, DirFrom from, int* keep,
                     ListingSink* sink) {
  if (keep != nullptr) *keep = -1;
  out->open_error = absl::OkStatus();
  out->read_error = absl::OkStatus();
  out->starved = absl::OkStatus();
  out->opened = false;
  out->entries.Clear();
  out->first_index = 0;
  const size_t batch_bytes = sink != nullptr ? sink->batch_bytes() : 0;

  SlotHold slot;
  const auto open = [&] {
    if (from.dirfd >= 0) return env_->OpenDirectoryAt(from.dirfd, from.name, path);
    return env_->OpenDirectory(path, follow_last);
  };
  utils::ScopedFd fd(open());
  if (fd.get() < 0) {
    const int err = errno;
    out->open_error = utils::PathError("open", path.Full(), err);
    fd.reset(open());
    if (fd.get() < 0) {
      const int again = errno;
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
    size_t records = 0, name_bytes = 0;
    for (long off = 0; off < n; ++records) {
      const auto* d = reinterpret_cast<const LinuxDirent64*>(buf_.get() + off);
      off += d->d_reclen;
      name_bytes += d->d_reclen - offsetof(LinuxDirent64, d_name);  // an upper bound
    }
    DirEntries& entries = out->entries;
    size_t end = entries.names_size();
    char* names = entries.NamesRoom(records, name_bytes);
    bool failed = false;
    for (long off = 0; off < n;) {
      const char* record = buf_.get() + off;
      const auto* d = reinterpret_cast<const LinuxDirent64*>(record);
      off += d->d_reclen;
      if (d->d_ino == 0) continue;  // a slot without a file
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      const size_t len = NameLength(record, d->d_reclen);
      bool is_dir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // vanished since the listing
          const int err = errno;
          out->read_error = utils::PathError("lstat", path.Full() + "/" + name, err);
          if (Starving(err)) out->starved = out->read_error;
          failed = true;
          break;
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      // Whole words: the record holds them (its length is a multiple of 8 and the buffer has
      // room beyond the last), and so do the names (NamesRoom).
      for (size_t k = 0; k < len; k += 8) std::memcpy(names + end + k, name + k, 8);
      end += len;
      entries.Push(end, is_dir);
    }
    entries.EndNames(end);
    if (failed) return;
    if (sink != nullptr && out->entries.used_bytes() >= batch_bytes) {
      sink->Flush(out->entries, out->first_index);
      out->first_index += out->entries.size();
      out->entries.Clear();
    }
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
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    out.push_back(Dirent{std::string(listing.entries.name(i)), listing.entries.is_dir(i)});
  }
  return out;
}

int ListingSlotsPeakForTest() { return slots_peak.load(); }

}  // namespace dulm::app
