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
#include "platform/sync/mutex.h"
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

std::atomic<bool> faults_on{false};
sync::Mutex faults_mu;
std::shared_ptr<const ListingFaultsForTest> faults GUARDED_BY(faults_mu);

std::shared_ptr<const ListingFaultsForTest> Faults() {
  if (!faults_on.load(std::memory_order_acquire)) return nullptr;
  sync::MutexLock lock(&faults_mu);
  return faults;
}

int OpenFlags(bool follow_last) {
  return O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME | (follow_last ? 0 : O_NOFOLLOW);
}

int OpenAt(int dirfd, const char* path, int flags) {
  for (;;) {
    int fd = ::openat(dirfd, path, flags);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    // Only the owner (or a privileged process) may keep the access time unchanged.
    if (errno == EPERM && (flags & O_NOATIME)) {
      flags &= ~O_NOATIME;
      continue;
    }
    return -1;
  }
}

// Opens `path` as a directory. A path of PATH_MAX bytes or more is opened in pieces shorter
// than PATH_MAX, each relative to the descriptor of the one before; -1 with errno set on
// failure.
int OpenDir(const std::string& path, bool follow_last) {
  if (path.size() < PATH_MAX) return OpenAt(AT_FDCWD, path.c_str(), OpenFlags(follow_last));
  utils::ScopedFd dir(AT_FDCWD);
  size_t pos = 0;
  std::string piece;
  while (path.size() - pos >= PATH_MAX) {
    size_t cut = path.rfind('/', pos + PATH_MAX - 2);
    if (cut == std::string::npos || cut < pos) {
      errno = ENAMETOOLONG;  // one component longer than any name can be
      return -1;
    }
    piece.assign(path, pos, cut - pos);
    if (piece.empty()) piece = pos == 0 ? "/" : ".";
    int fd = OpenAt(dir.get(), piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    dir.reset(fd);
    pos = cut + 1;
    while (pos < path.size() && path[pos] == '/') ++pos;
  }
  std::string rest = path.substr(pos);
  if (rest.empty()) rest = ".";
  int fd = OpenAt(dir.get(), rest.c_str(), OpenFlags(follow_last));
  int err = errno;
  dir.reset(-1);
  errno = err;
  return fd;
}

// A failure for want of descriptors or memory rather than of the directory.
bool Starving(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

DirLister::DirLister(std::string fs_root) : fs_root_(std::move(fs_root)) {
  buf_size_ = kReadBufferSize;
  if (auto f = Faults(); f != nullptr && f->buffer_size != 0) buf_size_ = f->buffer_size;
  buf_ = std::make_unique<char[]>(buf_size_);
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
  const std::shared_ptr<const ListingFaultsForTest> faults = Faults();
  size_t batch_bytes = sink != nullptr ? sink->batch_bytes() : 0;
  if (sink != nullptr && faults != nullptr && faults->batch_bytes != 0) {
    batch_bytes = faults->batch_bytes;
  }

  SlotHold slot;
  const auto open = [&](int attempt) {
    if (faults != nullptr && faults->open) {
      if (int err = faults->open(path.Full(), attempt); err != 0) {
        errno = err;
        return -1;
      }
    }
    if (from.dirfd >= 0) return OpenAt(from.dirfd, from.name, OpenFlags(false));
    if (fs_root_.empty()) return OpenDir(path.Full(), follow_last);
    return OpenDir(fs_root_ + path.Full(), follow_last);
  };
  utils::ScopedFd fd(open(1));
  if (fd.get() < 0) {
    const int err = errno;
    out->open_error = utils::PathError("open", path.Full(), err);
    fd.reset(open(2));
    if (fd.get() < 0) {
      const int again = errno;
      if (Starving(again)) out->starved = utils::PathError("open", path.Full(), again);
      return;
    }
  }
  out->opened = true;

  for (int call = 1;; ++call) {
    long n;
    if (int err = faults != nullptr && faults->read ? faults->read(path.Full(), call) : 0; err != 0) {
      n = -1;
      errno = err;
    } else {
      n = ::syscall(SYS_getdents64, fd.get(), buf_.get(), buf_size_);
    }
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
    out->entries.Reserve(records, name_bytes);
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const LinuxDirent64*>(buf_.get() + off);
      off += d->d_reclen;
      if (d->d_ino == 0) continue;  // a slot without a file
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      bool is_dir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // vanished since the listing
          const int err = errno;
          out->read_error = utils::PathError("lstat", path.Full() + "/" + name, err);
          if (Starving(err)) out->starved = out->read_error;
          return;
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      out->entries.Add(std::string_view(name), is_dir);
    }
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

void SetListingFaultsForTest(ListingFaultsForTest f) {
  sync::MutexLock lock(&faults_mu);
  faults = std::make_shared<const ListingFaultsForTest>(std::move(f));
  faults_on.store(true, std::memory_order_release);
}

void ClearListingFaultsForTest() {
  sync::MutexLock lock(&faults_mu);
  faults_on.store(false, std::memory_order_release);
  faults.reset();
}

int ListingSlotsPeakForTest() { return slots_peak.load(); }
void ResetListingSlotsPeakForTest() { slots_peak.store(0); }

}  // namespace dulm::app
