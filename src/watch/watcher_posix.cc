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
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "app/idle_priority.h"
#include "config/config.h"
#include "platform/sync/mutex.h"
#include "utils/oserror.h"
#include "watch/events.h"
#include "watch/watcher.h"

namespace dulm::watch {
namespace {

// How long the reader lets events gather before it reads them, in milliseconds. The kernel's
// cost per event read is the same however many are read at once, but a wake-up with its polls
// and reads costs as much as a dozen events, so the reader waits for many. The first pause after
// a quiet spell is kFirstPauseMs (an event's delay). While events keep coming, each next pause
// aims at kBurstEvents events, from the count the last pause gave, within [kShortestPauseMs,
// kLongestPauseMs]: a slow burst costs few wake-ups, and a fast one is read before it fills the
// kernel's queue (16384 events), with eight times that margin for a burst that speeds up. The
// longest pause stays short, since a reader that the machine's load holds back (it runs at the
// walk's reduced priority) adds its delay to the pause.
constexpr int kFirstPauseMs = 10;
constexpr int kShortestPauseMs = 1;
constexpr int kLongestPauseMs = 25;
constexpr size_t kBurstEvents = 2048;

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
    *error = utils::OsError("open " + point, errno);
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
    int mountinfo = -1;                     // polled for changes of the mount table; -1: none
    std::map<dev_t, FileSystem> systems;    // the file systems marked, by device
    std::set<dev_t> present;                // every file system in the last table read
    std::set<dev_t> refused;                // those watched but refused, named in the log
    std::vector<std::string> watched;       // the mount points of `systems`, in table order
    std::map<dev_t, int> open_points;       // mount points opened for one batch of events
    ~Session() {
      for (auto& [dev, fd] : open_points) ::close(fd);
      for (int fd : groups) ::close(fd);
      if (mountinfo >= 0) ::close(mountinfo);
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
          error = utils::OsError("fanotify_init", errno);
          ::close(fd);
          return error;
        }
        s->groups.push_back(fan);
      }
      if (::fanotify_mark(s->groups[group], FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, fd,
                          nullptr) != 0) {
        error = utils::OsError("fanotify_mark", errno);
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
    auto s = std::make_unique<Session>();
    // Opened before the table is read, so that no change after the reading is missed. A table
    // that cannot be polled (a file) is read once.
    s->mountinfo = ::open(options.mountinfo.c_str(), O_RDONLY | O_CLOEXEC);
    const int fan = options.env->FanotifyInit(kInitFlags, kEventFlags);
    if (fan < 0) return utils::OsError("fanotify_init", errno);
    s->groups.push_back(fan);
    absl::Status refused;
    if (absl::Status read = Update(s.get(), true, &refused); !read.ok()) return read;
    if (s->systems.empty()) {
      return refused.ok() ? absl::UnavailableError("fanotify_mark: no file system to watch")
                          : refused;
    }
    return s;
  }

  // Reads the mount table and brings the marks in line with it: marks the file systems that
  // options.watch takes and that have none (a line for each the kernel refuses, once while it
  // stays mounted), forgets those it no longer takes, and logs the mount points watched when
  // they changed. After the first reading (`first` false), each file system that was not
  // mounted before is reported as missed: its files were not created under the watch.
  // *refused gets the last refusal. Fails only when the table cannot be read.
  absl::Status Update(Session* s, bool first, absl::Status* refused) {
    absl::StatusOr<mounts::MountTable> table = mounts::MountTable::Read(options.mountinfo);
    if (!table.ok()) return table.status();
    if (hooks.table) hooks.table(*table);
    std::map<dev_t, FileSystem> wanted;
    std::vector<dev_t> order;  // of first appearance in the table
    std::set<dev_t> present;
    std::map<dev_t, std::string> any_point;  // of every file system, watched or not
    for (const mounts::Mount& m : table->entries()) {
      const dev_t dev = makedev(m.major, m.minor);
      present.insert(dev);
      any_point.emplace(dev, m.mount_point);
      if (!options.watch(m)) continue;
      FileSystem& fs = wanted[dev];
      if (fs.points.empty()) {
        fs.type = m.fstype;
        order.push_back(dev);
      }
      if (std::find(fs.points.begin(), fs.points.end(), m.mount_point) == fs.points.end()) {
        fs.points.push_back(m.mount_point);
      }
    }
    // Gone, or no longer watched (mounted read-only now): a mark that is left goes.
    for (auto it = s->systems.begin(); it != s->systems.end();) {
      if (wanted.count(it->first) != 0) {
        ++it;
        continue;
      }
      if (auto p = any_point.find(it->first); p != any_point.end()) {
        absl::Status ignored;
        int fd = OpenMountPoint(p->second, it->first, &ignored);
        if (fd >= 0) {
          (void)::fanotify_mark(s->groups[it->second.group], FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM,
                                kMask, fd, nullptr);  // outcome not acted on
          ::close(fd);
        }
      }
      it = s->systems.erase(it);
    }
    std::vector<std::string> appeared;
    for (dev_t dev : order) {
      FileSystem& fs = wanted[dev];
      if (auto it = s->systems.find(dev); it != s->systems.end()) {
        it->second.points = std::move(fs.points);
        continue;
      }
      if (s->refused.count(dev) != 0) continue;  // said already
      absl::Status marked = Mark(s, dev, &fs);
      if (!marked.ok()) {
        config::Log().Infof("file-system watch: not watching %s (%s): %v", fs.points.front(),
                            fs.type, marked);
        s->refused.insert(dev);
        *refused = marked;
        continue;
      }
      if (!first && s->present.count(dev) == 0) appeared.push_back(fs.points.front());
      s->systems.emplace(dev, std::move(fs));
    }
    for (auto it = s->refused.begin(); it != s->refused.end();) {
      it = present.count(*it) != 0 ? std::next(it) : s->refused.erase(it);
    }
    s->present = std::move(present);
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
    if (watched != s->watched && !(first && s->systems.empty())) {
      config::Log().Infof("file-system watch on %v", watched);
      if (hooks.watching) hooks.watching(watched);
    }
    s->watched = std::move(watched);
    for (const std::string& point : appeared) hooks.missed("a new file system on " + point);
    return absl::OkStatus();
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
    std::string copy(ev.handle);  // open_by_handle_at wants a writable, aligned record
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
    // One entry and one resolver for all of them: most names are looked at once and passed
    // over, and the directory is resolved for few.
    struct Resolve {
      State* state;
      Session* s;
      size_t group;
      const Event* ev;
      bool done;
      std::string path;
    } resolve{this, s, group, nullptr, false, {}};
    NewEntry entry;
    entry.dir_path = [r = &resolve] {
      if (!r->done) {
        r->path = r->state->DirPath(r->s, r->group, *r->ev);
        r->done = true;
      }
      return r->path;
    };
    for (const Event& ev : events) {
      if (ev.mask & FAN_Q_OVERFLOW) {
        hooks.missed("an event queue overflow");
        continue;
      }
      if (ev.pid == self || ev.name.empty()) continue;
      entry.name = ev.name;
      entry.is_dir = (ev.mask & FAN_ONDIR) != 0;
      entry.moved_in = (ev.mask & FAN_MOVED_TO) != 0;
      resolve.ev = &ev;
      resolve.done = false;
      hooks.entry(entry);
    }
  }

  // Reads every group until none has more; the number of events read, or the failure.
  absl::StatusOr<size_t> Drain(Session* s, int32_t self, char* buf, size_t size,
                               std::vector<Event>* events) {
    size_t count = 0;
    for (size_t g = 0; g < s->groups.size(); ++g) {
      for (;;) {
        ssize_t n = ::read(s->groups[g], buf, size);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          return utils::OsError("read fanotify", errno);
        }
        if (n == 0) return absl::UnavailableError("read fanotify: end of file");
        events->clear();
        absl::Status parsed = ParseEvents(buf, static_cast<size_t>(n), events);
        count += events->size();
        Offer(s, g, *events, self);  // the whole events before a fault
        if (!parsed.ok()) return parsed;
      }
    }
    for (auto& [dev, fd] : s->open_points) ::close(fd);
    s->open_points.clear();
    return count;
  }

  // Reads the session's groups until asked to stop (OK) or until reading fails (the failure).
  // A change of the mount table brings the marks in line with it first.
  absl::Status Read(Session* s) {
    const int32_t self = static_cast<int32_t>(::getpid());
    // Aligned for fanotify_event_metadata; a read returns whole events only.
    alignas(fanotify_event_metadata) static thread_local char buf[64 * 1024];
    std::vector<Event> events;
    std::vector<pollfd> fds;
    for (;;) {
      // The groups (a new file system may have added one), the mount table, the stop.
      fds.clear();
      for (int fan : s->groups) fds.push_back({fan, POLLIN, 0});
      const size_t groups = fds.size();
      if (s->mountinfo >= 0) fds.push_back({s->mountinfo, POLLPRI, 0});
      fds.push_back({wake, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return utils::OsError("poll", errno);
      }
      if (fds.back().revents != 0) return absl::OkStatus();
      for (size_t g = 0; g < groups; ++g) {
        if (fds[g].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          return absl::UnavailableError(
              std::string("poll fanotify: ") +
              (fds[g].revents & POLLNVAL ? "descriptor not open"
                                         : fds[g].revents & POLLERR ? "error" : "hang-up"));
        }
      }
      if (s->mountinfo >= 0 && fds[groups].revents != 0) {
        absl::Status refused;
        (void)Update(s, false, &refused);  // an unreadable table leaves the marks as they are
      }
      bool readable = false;
      for (size_t g = 0; g < groups; ++g) readable = readable || (fds[g].revents & POLLIN);
      if (!readable) continue;
      // A burst: pause, read what gathered, until a pause gathers nothing.
      for (int pause = kFirstPauseMs;;) {
        pollfd waits[2] = {{wake, POLLIN, 0}, {s->mountinfo, POLLPRI, 0}};
        const int woke = ::poll(waits, s->mountinfo >= 0 ? 2 : 1, pause);
        if (woke < 0 && errno != EINTR) return utils::OsError("poll", errno);
        if (woke > 0 && waits[0].revents != 0) return absl::OkStatus();
        if (woke > 0 && waits[1].revents != 0) {
          absl::Status refused;
          (void)Update(s, false, &refused);  // as above
        }
        absl::StatusOr<size_t> read = Drain(s, self, buf, sizeof buf, &events);
        if (!read.ok()) return read.status();
        if (*read == 0) break;
        const uint64_t next = static_cast<uint64_t>(pause) * kBurstEvents / *read;
        pause = static_cast<int>(std::clamp<uint64_t>(next, kShortestPauseMs, kLongestPauseMs));
      }
    }
  }

  // Waits `delay` on the Env's monotonic clock; false when asked to stop first.
  bool Pause(absl::Duration delay) {
    sync::MutexLock lock(&mu);
    auto stopped = [this] {
      mu.AssertHeld();  // AwaitUntil calls it with the lock held
      return stop;
    };
    return !options.env->AwaitFor(cv, stopped, delay);
  }

  // The watcher's thread: reads `session`, and after a failure opens a new one with a growing
  // delay between attempts.
  void Run(std::unique_ptr<Session> session) {
    app::IdlePriority reduced(app::WalkThread::kWalking);  // the walking thread's, for life
    absl::Duration delay = kFirstRestartDelay;
    for (;;) {
      const absl::Duration began = options.env->MonotonicNow();
      absl::Status read = Read(session.get());
      session.reset();
      if (read.ok()) return;
      config::Log().Infof("file-system watch stopped: %v", read);
      hooks.missed("a stopped file-system watch");
      if (options.env->MonotonicNow() - began >= kLastRestartDelay) delay = kFirstRestartDelay;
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
  if (state->wake < 0) return utils::OsError("eventfd", errno);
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
