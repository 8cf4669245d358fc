#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "app/idle_priority.h"
#include "watch/events.h"
#include "watch/watcher.h"

namespace dulm::watch {
namespace {

absl::Status Errno(const std::string& what, int err) {
  return absl::UnavailableError(what + ": " + std::strerror(err));
}

// How long the reader lets events gather after the first one wakes it.
constexpr int kBatchMs = 10;

uint64_t FsidOf(int fd) {
  struct statfs sfs;
  if (::fstatfs(fd, &sfs) != 0) return 0;
  uint64_t id;
  static_assert(sizeof id == sizeof sfs.f_fsid);
  std::memcpy(&id, &sfs.f_fsid, sizeof id);
  return id;
}

}  // namespace

struct Watcher::State {
  int fan = -1;
  int wake = -1;                      // eventfd: written to stop the reader
  std::map<uint64_t, int> mount_fds;  // fsid -> descriptor of a mount point on it
  NameFilter filter;
  ArmFn arm;
  std::thread reader;

  ~State() {
    for (auto& [fsid, fd] : mount_fds) ::close(fd);
    if (wake >= 0) ::close(wake);
    if (fan >= 0) ::close(fan);
  }

  // The directory's path for a DFID_NAME event; "" when it cannot be resolved.
  std::string DirPath(const Event& ev) const {
    auto it = mount_fds.find(ev.fsid);
    if (it == mount_fds.end() || ev.handle.size() < sizeof(file_handle)) return "";
    std::string copy = ev.handle;  // open_by_handle_at wants a writable, aligned record
    int fd = ::open_by_handle_at(it->second, reinterpret_cast<file_handle*>(copy.data()),
                                 O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "";
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string path(4096, '\0');
    ssize_t n = ::readlink(link, path.data(), path.size());
    ::close(fd);
    if (n <= 0 || static_cast<size_t>(n) >= path.size()) return "";
    path.resize(static_cast<size_t>(n));
    return path;
  }

  void Read() {
    app::IdlePriority reduced;  // the walk's priority, for this thread's life
    const int32_t self = static_cast<int32_t>(::getpid());
    // Aligned for fanotify_event_metadata; a read returns whole events only.
    alignas(fanotify_event_metadata) static thread_local char buf[64 * 1024];
    std::vector<Event> events;
    pollfd fds[2] = {{fan, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      // Let a burst gather (waking for every single event costs more than the event), unless
      // asked to stop meanwhile.
      pollfd stop = {wake, POLLIN, 0};
      if (::poll(&stop, 1, kBatchMs) > 0) return;
      for (;;) {  // everything queued, then wait again
        ssize_t n = ::read(fan, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        events.clear();
        (void)ParseEvents(buf, static_cast<size_t>(n), &events);  // the whole events before a fault
        for (const Event& ev : events) {
          if (ev.mask & FAN_Q_OVERFLOW) {
            arm("");
            continue;
          }
          if (ev.pid == self || ev.name.empty()) continue;
          if (filter(ev.name, [this, &ev] { return DirPath(ev); })) arm(ev.name);
        }
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
  }
};

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Watcher::~Watcher() {
  uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);  // the reader ends at its next poll
  state_->reader.join();
}

absl::StatusOr<std::unique_ptr<Watcher>> Watcher::Start(
    const std::vector<std::string>& mount_points, NameFilter filter, ArmFn arm,
    std::vector<std::string>* marked, env::Env* env) {
  auto state = std::make_unique<State>();
  state->filter = std::move(filter);
  state->arm = std::move(arm);
  state->fan =
      env->FanotifyInit(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK,
                        O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (state->fan < 0) return Errno("fanotify_init", errno);
  state->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) return Errno("eventfd", errno);

  int last_err = 0;
  for (const std::string& point : mount_points) {
    // A readable descriptor: open_by_handle_at takes no O_PATH one.
    int fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    uint64_t fsid = FsidOf(fd);
    if (state->mount_fds.count(fsid) != 0) {  // one mark per file system
      ::close(fd);
      if (marked != nullptr) marked->push_back(point);
      continue;
    }
    if (::fanotify_mark(state->fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                        FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR, AT_FDCWD, point.c_str()) != 0) {
      last_err = errno;
      ::close(fd);
      continue;
    }
    state->mount_fds.emplace(fsid, fd);
    if (marked != nullptr) marked->push_back(point);
  }
  if (state->mount_fds.empty()) {
    return last_err != 0 ? Errno("fanotify_mark", last_err)
                         : absl::UnavailableError("fanotify_mark: no file system to watch");
  }
  State* s = state.get();
  try {
    s->reader = std::thread([s] { s->Read(); });
  } catch (const std::system_error& e) {
    return absl::ResourceExhaustedError(e.what());
  }
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

}  // namespace dulm::watch
