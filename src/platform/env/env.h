// Env: what the units ask of the world, behind one interface, in the manner of LevelDB's
// Options::env. A unit is given an Env (or takes Env::Default()); a test wraps the default
// in an EnvWrapper and overrides the calls it needs: a fixture tree for "/", a clock that
// moves when told, a failing open, an exit that returns.
//
// Operations:
//   the clock:        Now, LocalZone, MonotonicNow, AwaitFor
//   the file system:  FsRoot, OpenDirectory, OpenDirectoryAt, ReadDirectory, HasOpenat2
//   the process:      Draw (the control port), Exit (at once, without clean-up),
//                     SetAutogroupNice (the session's share of the processors)
//   notification:     FanotifyInit (the file-system watch)

#ifndef DULM_PLATFORM_ENV_ENV_H_
#define DULM_PLATFORM_ENV_ENV_H_

#include <cstddef>
#include <functional>
#include <string>

#include "absl/time/time.h"
#include "platform/sync/mutex.h"

namespace dulm::env {

// The path of a directory, made only when it is needed: to open the directory by its path, for
// an error text, or for an Env that looks at paths. A walk opens most directories relative to
// their parent's descriptor and without error, so it never spells their paths out.
class DirPath {
 public:
  virtual ~DirPath() = default;
  virtual const std::string& Full() = 0;
};

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  // The process's own environment: the system clock and local zone, the machine's file system
  // from its root, openat2 where the kernel has it, a random draw, and the process exit.
  // Thread-safe; never destroyed.
  static Env* Default();

  // The clock has two faces. Now is the wall clock: the time of day that is planned, stored
  // and shown, which steps when the machine's clock is set. Intervals are measured and waited
  // on the monotonic clock, which never steps: MonotonicNow and AwaitFor read it, so a wall
  // clock set back or forward neither stretches nor cuts a wait. A test that moves this Env's
  // clocks moves its waits with them. All four are thread-safe.

  // The current time on the wall clock.
  virtual absl::Time Now() = 0;
  // The zone local times are planned, stored and shown in. The default's is the process's
  // zone (TZ, else the system's), and never the UTC zone itself: where TZ names UTC it is a
  // zone of its own with UTC's rules, so that a local time at offset zero is stored as local.
  virtual absl::TimeZone LocalZone() = 0;
  // The monotonic clock: the time since a moment of its own choosing, so that only the
  // difference of two readings means anything.
  virtual absl::Duration MonotonicNow() = 0;
  // Waits on `cv` until done() holds or `timeout` has passed on the monotonic clock, and
  // returns done(). A timeout of zero or less asks done() once; an infinite one never ends
  // the wait. REQUIRES: cv's mutex is held; it guards what done() reads, and cv is signalled
  // when that changes. The mutex is released while waiting and held again on return.
  virtual bool AwaitFor(sync::CondVar& cv, const std::function<bool()>& done,
                        absl::Duration timeout) = 0;

  // The directory that stands for "/" in the paths opened through this Env: empty for the
  // machine's own root, a fixture tree in tests. The paths units take, keep and show never
  // include it.
  virtual std::string FsRoot() = 0;
  // Opens the directory `path` (beneath FsRoot() when absolute) for listing: read-only,
  // close-on-exec, keeping its access time where the process may. With `follow_last` false a
  // symbolic link at `path` itself is not followed. A path of PATH_MAX bytes or more is opened
  // in pieces. A descriptor, or -1 with errno set. Thread-safe.
  virtual int OpenDirectory(DirPath& path, bool follow_last) = 0;
  // Opens the directory `name` inside the open directory `dirfd` the same way, following no
  // symbolic link at `name`; `path` is its whole path, as units show it (the default never
  // asks for it). A descriptor, or -1 with errno set. Thread-safe.
  virtual int OpenDirectoryAt(int dirfd, const char* name, DirPath& path) = 0;
  // Reads entries of the open directory `fd` (opened as `path`, which the default never asks
  // for) into buf, as getdents64(2): the bytes read, 0 at the end, -1 with errno set.
  // Thread-safe.
  virtual long ReadDirectory(int fd, char* buf, size_t size, DirPath& path) = 0;
  // Whether paths may be resolved with openat2(2). When false, or when the kernel refuses it,
  // a no-follow resolution walks the path component by component.
  virtual bool HasOpenat2() = 0;

  // A number drawn uniformly from [0, n). Thread-safe.
  virtual int Draw(int n) = 0;
  // Ends the process with `status` at once, without clean-up (standard output and error are
  // flushed first). Callable from any thread. Only a test's Env returns.
  virtual void Exit(int status) = 0;

  // Sets the nice value of this process's autogroup, the scheduling group the kernel makes of
  // each session and weighs against the other sessions' groups (and against tasks outside any
  // group), to `nice` (-20 to 19): 0, or -1 with errno set (ENOENT where the kernel keeps no
  // autogroups). It applies to every process of the session, the caller's parent too when the
  // caller does not lead a session of its own. Thread-safe.
  virtual int SetAutogroupNice(int nice) = 0;

  // fanotify_init(2): a descriptor, or -1 with errno set (no kernel support, no
  // CAP_SYS_ADMIN). Thread-safe.
  virtual int FanotifyInit(unsigned flags, unsigned event_f_flags) = 0;
};

// An Env that forwards every call to another, so that a subclass overrides only what it
// changes. The target must outlive the wrapper.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  absl::Time Now() override { return target_->Now(); }
  absl::TimeZone LocalZone() override { return target_->LocalZone(); }
  absl::Duration MonotonicNow() override { return target_->MonotonicNow(); }
  bool AwaitFor(sync::CondVar& cv, const std::function<bool()>& done,
                absl::Duration timeout) override {
    return target_->AwaitFor(cv, done, timeout);
  }
  std::string FsRoot() override { return target_->FsRoot(); }
  int OpenDirectory(DirPath& path, bool follow_last) override {
    return target_->OpenDirectory(path, follow_last);
  }
  int OpenDirectoryAt(int dirfd, const char* name, DirPath& path) override {
    return target_->OpenDirectoryAt(dirfd, name, path);
  }
  long ReadDirectory(int fd, char* buf, size_t size, DirPath& path) override {
    return target_->ReadDirectory(fd, buf, size, path);
  }
  bool HasOpenat2() override { return target_->HasOpenat2(); }
  int Draw(int n) override { return target_->Draw(n); }
  void Exit(int status) override { target_->Exit(status); }
  int SetAutogroupNice(int nice) override { return target_->SetAutogroupNice(nice); }
  int FanotifyInit(unsigned flags, unsigned event_f_flags) override {
    return target_->FanotifyInit(flags, event_f_flags);
  }

 private:
  Env* const target_;
};

}  // namespace dulm::env

#endif  // DULM_PLATFORM_ENV_ENV_H_
