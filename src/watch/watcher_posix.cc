#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "app/idle_priority.h"
#include "config/config.h"
#include "platform/sync/mutex.h"
#include "watch/events.h"
#include "watch/watcher.h"

namespace dulm::watch {
namespace {

absl::Status Errno(const std::string& what, int err) {
  return absl::UnavailableError(what + ": " + std::strerror(err));
}

// How long the reader lets events gather after the first one wakes it.
constexpr int kBatchMs = 10;

constexpr uint64_t kMask = FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR;
constexpr unsigned kInitFlags = FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK;
constexpr unsigned kEventFlags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;

uint64_t FsidOf(int fd) {
  struct statfs sfs;
  if (::fstatfs(fd, &sfs) != 0) return 0;
  uint64_t id;
  static_assert(sizeof id == sizeof sfs.f_fsid);
  std::memcpy(&id, &sfs.f_fsid, sizeof id);
  return id;
}

// A readable descriptor of the root of the file system `dev` through its mount point `point`
// (open_by_handle_at and fanotify_mark take no O_PATH one), or -1 with *error set: the open's
// failure, or a mount point that another mount covers.
int OpenMountPoint(const std::string& point, dev_t dev, absl::Status* error) {
  int fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("open " + point, errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != dev) {
    ::close(fd);
    *error = absl::UnavailableError("covered by another mount");
    return -1;
  }
  return fd;
}

// One watched file system.
struct FileSystem {
  std::string type;
  std::vector<std::string> points;  // its watched mount points, in table order
  uint64_t fsid = 0;
  size_t group = 0;  // the group whose mark it has
};

}  // namespace

bool WatchedMount(const mounts::Mount& m) {
  return mounts::Classify(m.fstype) == mounts::Kind::kLocal && !m.read_only;
}

std::vector<std::string> WatchedMountPoints(const mounts::MountTable& table) {
  std::vector<std::string> points;
  for (const mounts::Mount& m : table.entries()) {
    if (WatchedMount(m)) points.push_back(m.mount_point);
  }
  return points;
}

struct Watcher::State {
  // Constant after construction
  Hooks hooks;
  Options options;
  int wake = -1;  // eventfd: written to stop the reader
  std::thread thread;

  sync::Mutex mu;
  sync::CondVar cv{&mu};
  bool stop GUARDED_BY(mu) = false;

  // The groups and their marks: made by Open, then owned by the watcher's thread.
  struct Session {
    std::vector<int> groups;                // fanotify descriptors
    std::map<dev_t, FileSystem> systems;    // the file systems marked, by device
    std::map<dev_t, int> open_points;       // mount points opened for one batch of events
    ~Session() {
      for (auto& [dev, fd] : open_points) ::close(fd);
      for (int fd : groups) ::close(fd);
    }
  };

  ~State() {
    if (wake >= 0) ::close(wake);
  }

  // Marks file system `dev` through the first of its mount points that can be opened, in the
  // first group where no marked file system reports the same fsid (a new group when there is
  // none).
  absl::Status Mark(Session* s, dev_t dev, FileSystem* fs) {
    absl::Status error = absl::UnavailableError("no mount point");
    for (const std::string& point : fs->points) {
      int fd = OpenMountPoint(point, dev, &error);
      if (fd < 0) continue;
      const uint64_t fsid = FsidOf(fd);
      size_t group = 0;
      for (; group < s->groups.size(); ++group) {
        bool taken = false;
        for (const auto& [d, other] : s->systems) {
          taken = taken || (other.group == group && other.fsid == fsid);
        }
        if (!taken) break;
      }
      if (group == s->groups.size()) {
        const int fan = options.env->FanotifyInit(kInitFlags, kEventFlags);
        if (fan < 0) {
          error = Errno("fanotify_init", errno);
          ::close(fd);
          return error;
        }
        s->groups.push_back(fan);
      }
      if (::fanotify_mark(s->groups[group], FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, fd,
                          nullptr) != 0) {
        error = Errno("fanotify_mark", errno);
        ::close(fd);
        return error;
      }
      ::close(fd);
      fs->fsid = fsid;
      fs->group = group;
      return absl::OkStatus();
    }
    return error;
  }

  // A new group with a mark on every file system of the mount table that options.watch takes;
  // logs one line per file system refused and then the mount points watched. Fails when no
  // group can be had or no file system was marked.
  absl::StatusOr<std::unique_ptr<Session>> Open() {
    absl::StatusOr<mounts::MountTable> table = mounts::MountTable::Read(options.mountinfo);
    if (!table.ok()) return table.status();
    if (hooks.table) hooks.table(*table);
    auto s = std::make_unique<Session>();
    const int fan = options.env->FanotifyInit(kInitFlags, kEventFlags);
    if (fan < 0) return Errno("fanotify_init", errno);
    s->groups.push_back(fan);

    std::map<dev_t, FileSystem> wanted;
    std::vector<dev_t> order;  // of first appearance in the table
    for (const mounts::Mount& m : table->entries()) {
      if (!options.watch(m)) continue;
      const dev_t dev = makedev(m.major, m.minor);
      FileSystem& fs = wanted[dev];
      if (fs.points.empty()) {
        fs.type = m.fstype;
        order.push_back(dev);
      }
      if (std::find(fs.points.begin(), fs.points.end(), m.mount_point) == fs.points.end()) {
        fs.points.push_back(m.mount_point);
      }
    }
    absl::Status refused;
    for (dev_t dev : order) {
      FileSystem& fs = wanted[dev];
      absl::Status marked = Mark(s.get(), dev, &fs);
      if (marked.ok()) {
        s->systems.emplace(dev, std::move(fs));
        continue;
      }
      config::Log().Infof("file-system watch: not watching %s (%s): %v", fs.points.front(),
                          fs.type, marked);
      refused = marked;
    }
    if (s->systems.empty()) {
      return refused.ok() ? absl::UnavailableError("fanotify_mark: no file system to watch")
                          : refused;
    }
    std::vector<std::string> watched;
    for (const mounts::Mount& m : table->entries()) {
      auto it = s->systems.find(makedev(m.major, m.minor));
      if (it != s->systems.end() &&
          std::find(it->second.points.begin(), it->second.points.end(), m.mount_point) !=
              it->second.points.end() &&
          std::find(watched.begin(), watched.end(), m.mount_point) == watched.end()) {
        watched.push_back(m.mount_point);
      }
    }
    config::Log().Infof("file-system watch on %v", watched);
    return s;
  }

  // The path of the directory of a DFID_NAME event read from group `group`; "" when it cannot
  // be resolved.
  std::string DirPath(Session* s, size_t group, const Event& ev) {
    if (ev.handle.size() < sizeof(file_handle)) return "";
    dev_t dev = 0;
    const FileSystem* fs = nullptr;
    for (const auto& [d, f] : s->systems) {
      if (f.group == group && f.fsid == ev.fsid) {
        dev = d;
        fs = &f;
        break;
      }
    }
    if (fs == nullptr) return "";
    auto it = s->open_points.find(dev);
    if (it == s->open_points.end()) {
      int fd = -1;
      absl::Status error;
      for (const std::string& point : fs->points) {
        if ((fd = OpenMountPoint(point, dev, &error)) >= 0) break;
      }
      if (fd < 0) return "";
      it = s->open_points.emplace(dev, fd).first;
    }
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

  // Offers the events of one read from group `group` to the hooks.
  void Offer(Session* s, size_t group, const std::vector<Event>& events, int32_t self) {
    for (const Event& ev : events) {
      if (ev.mask & FAN_Q_OVERFLOW) {
        hooks.missed("an event queue overflow");
        continue;
      }
      if (ev.pid == self || ev.name.empty()) continue;
      NewEntry entry;
      entry.name = ev.name;
      entry.is_dir = (ev.mask & FAN_ONDIR) != 0;
      entry.moved_in = (ev.mask & FAN_MOVED_TO) != 0;
      struct Resolve {
        State* state;
        Session* s;
        size_t group;
        const Event* ev;
        bool done = false;
        std::string path;
      } resolve{this, s, group, &ev};
      entry.dir_path = [r = &resolve] {
        if (!r->done) {
          r->path = r->state->DirPath(r->s, r->group, *r->ev);
          r->done = true;
        }
        return r->path;
      };
      hooks.entry(entry);
    }
  }

  // Reads the session's groups until asked to stop (OK) or until reading fails (the failure).
  absl::Status Read(Session* s) {
    const int32_t self = static_cast<int32_t>(::getpid());
    // Aligned for fanotify_event_metadata; a read returns whole events only.
    alignas(fanotify_event_metadata) static thread_local char buf[64 * 1024];
    std::vector<Event> events;
    std::vector<pollfd> fds;
    for (int fan : s->groups) fds.push_back({fan, POLLIN, 0});
    fds.push_back({wake, POLLIN, 0});
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return Errno("poll", errno);
      }
      if (fds.back().revents != 0) return absl::OkStatus();
      for (size_t g = 0; g + 1 < fds.size(); ++g) {
        if (fds[g].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          return absl::UnavailableError(
              std::string("poll fanotify: ") +
              (fds[g].revents & POLLNVAL ? "descriptor not open"
                                         : fds[g].revents & POLLERR ? "error" : "hang-up"));
        }
      }
      // Let a burst gather (waking for every single event costs more than the event), unless
      // asked to stop meanwhile.
      pollfd stop_fd = {wake, POLLIN, 0};
      if (::poll(&stop_fd, 1, kBatchMs) > 0) return absl::OkStatus();
      for (size_t g = 0; g < s->groups.size(); ++g) {
        for (;;) {  // everything queued, then wait again
          ssize_t n = ::read(s->groups[g], buf, sizeof buf);
          if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return Errno("read fanotify", errno);
          }
          if (n == 0) return absl::UnavailableError("read fanotify: end of file");
          events.clear();
          absl::Status parsed = ParseEvents(buf, static_cast<size_t>(n), &events);
          Offer(s, g, events, self);  // the whole events before a fault
          if (!parsed.ok()) return parsed;
        }
      }
      for (auto& [dev, fd] : s->open_points) ::close(fd);
      s->open_points.clear();
    }
  }

  // Waits `delay` on the options' clock; false when asked to stop first.
  bool Pause(absl::Duration delay) {
    sync::MutexLock lock(&mu);
    auto stopped = [this] {
      mu.AssertHeld();  // AwaitUntil calls it with the lock held
      return stop;
    };
    return !options.clock->AwaitUntil(cv, stopped, options.clock->Now() + delay);
  }

  // The watcher's thread: reads `session`, and after a failure opens a new one with a growing
  // delay between attempts.
  void Run(std::unique_ptr<Session> session) {
    app::IdlePriority reduced(app::WalkThread::kWalking);  // the walking thread's, for life
    absl::Duration delay = kFirstRestartDelay;
    for (;;) {
      const absl::Time began = options.clock->Now();
      absl::Status read = Read(session.get());
      session.reset();
      if (read.ok()) return;
      config::Log().Infof("file-system watch stopped: %v", read);
      hooks.missed("a stopped file-system watch");
      if (options.clock->Now() - began >= kLastRestartDelay) delay = kFirstRestartDelay;
      for (;;) {
        if (!Pause(delay)) return;
        delay = std::min(delay * 2, kLastRestartDelay);
        absl::StatusOr<std::unique_ptr<Session>> opened = Open();
        if (opened.ok()) {
          session = std::move(*opened);
          break;
        }
        config::Log().Infof("file-system watch stopped: %v", opened.status());
      }
      hooks.missed("a restarted file-system watch");
    }
  }
};

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Watcher::~Watcher() {
  {
    sync::MutexLock lock(&state_->mu);
    state_->stop = true;
  }
  state_->cv.SignalAll();
  uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);  // the reader ends at its next poll
  state_->thread.join();
}

absl::StatusOr<std::unique_ptr<Watcher>> Watcher::Start(Hooks hooks, Options options) {
  auto state = std::make_unique<State>();
  state->hooks = std::move(hooks);
  state->options = std::move(options);
  state->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) return Errno("eventfd", errno);
  absl::StatusOr<std::unique_ptr<State::Session>> session = state->Open();
  if (!session.ok()) return session.status();
  State* s = state.get();
  State::Session* first = session->release();
  try {
    s->thread = std::thread([s, first] { s->Run(std::unique_ptr<State::Session>(first)); });
  } catch (const std::system_error& e) {
    delete first;
    return absl::ResourceExhaustedError(e.what());
  }
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

}  // namespace dulm::watch
