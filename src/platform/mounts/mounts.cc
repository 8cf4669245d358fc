#include "platform/mounts/mounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "utils/oserror.h"
#include "utils/path.h"
#include "utils/scoped_fd.h"

namespace dulm::mounts {
namespace {

// File systems that a walk passes over, and the one place that names them. The lists take what
// the tools that walk whole machines already skip (locate's PRUNEFS, the skip_proc / skip_sys /
// skip_dev / skip_nfs options of host security agents) and add the kernel's other virtual file
// systems and the cluster and virtual-machine share types. A type named in neither list is
// walked, so that a new local file system is not silently left out.
//
// Pseudo: kernel views and control files (a pattern like "null" must never reach /dev/null),
// and in-memory or trigger mounts that hold no installed software. ramfs is here, tmpfs is not:
// software is installed onto tmpfs (/tmp, /dev/shm, containers' roots) and it is walked.
constexpr std::string_view kPseudo[] = {
    "anon_inodefs", "autofs",   "binfmt_misc", "bpf",        "cgroup",     "cgroup2",
    "configfs",     "cpuset",   "debugfs",     "devfs",      "devpts",     "devtmpfs",
    "efivarfs",     "fusectl",  "hugetlbfs",   "mqueue",     "nfsd",       "nsfs",
    "pipefs",       "proc",     "pstore",      "ramfs",      "rpc_pipefs", "securityfs",
    "selinuxfs",    "smackfs",  "sockfs",      "sysfs",      "tracefs",    "usbfs",
    "xenfs",
};

// Network and cluster: shared by many machines, so each machine's pass would act on every
// other's files, and a walk would load the server. Host shares of virtual machines count too.
// FUSE types that are not listed are network as well (Classify): the common ones are remote
// (sshfs, rclone, gvfs) or virtual views (lxcfs, the desktop portal); block-backed FUSE
// (ntfs-3g, exfat-fuse) mounts as "fuseblk" and is local.
constexpr std::string_view kNetwork[] = {
    "9p",         "afs",        "beegfs",         "ceph",         "cifs",        "coda",
    "davfs",      "fuse.ceph",  "fuse.glusterfs", "fuse.rclone",  "fuse.sshfs",  "gfs2",
    "glusterfs",  "gpfs",       "lustre",         "ncpfs",        "ncp",         "nfs",
    "nfs4",       "ocfs2",      "orangefs",       "pvfs2",        "shfs",        "smb3",
    "smbfs",      "sshfs",      "vboxsf",         "virtiofs",     "fuse.s3fs",   "fuse.davfs",
};

template <size_t N>
bool Contains(const std::string_view (&list)[N], std::string_view s) {
  for (std::string_view e : list) {
    if (e == s) return true;
  }
  return false;
}

// The pieces of `s` between each `sep`; n separators make n + 1 pieces.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

template <typename Int>
bool ParseUint(std::string_view s, Int* out) {
  return !s.empty() && s[0] != '-' && s[0] != '+' &&
         absl::SimpleAtoi(absl::string_view(s.data(), s.size()), out);
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// `field` with each "\ooo" replaced by its byte; other backslashes are kept.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
        IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (v <= 0xff) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool HasOption(std::string_view options, std::string_view name) {
  for (std::string_view o : Split(options, ',')) {
    if (o == name) return true;
  }
  return false;
}

absl::Status LineError(size_t n, std::string_view what) {
  return absl::DataLossError(absl::StrCat("mountinfo line ", n, ": ", absl::string_view(what.data(), what.size())));
}

absl::StatusOr<Mount> ParseLine(std::string_view line, size_t n) {
  // Fields are separated by one space each; an empty field (an empty source) stays a field.
  std::vector<std::string_view> f = Split(line, ' ');
  if (f.size() < 6) return LineError(n, "too few fields");
  // id parent major:minor root mount_point options, then the optional fields up to "-".
  size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  if (dash == f.size()) return LineError(n, "no \"-\" separator");
  if (dash + 2 >= f.size()) return LineError(n, "no file system type and source");
  Mount m;
  if (!ParseUint(f[0], &m.id) || !ParseUint(f[1], &m.parent_id)) {
    return LineError(n, "bad mount id");
  }
  size_t colon = f[2].find(':');
  if (colon == std::string_view::npos || !ParseUint(f[2].substr(0, colon), &m.major) ||
      !ParseUint(f[2].substr(colon + 1), &m.minor)) {
    return LineError(n, "bad device number");
  }
  m.root = Unescape(f[3]);
  m.mount_point = Unescape(f[4]);
  if (m.mount_point.empty() || m.mount_point[0] != '/') return LineError(n, "mount point not absolute");
  m.fstype = Unescape(f[dash + 1]);
  m.source = Unescape(f[dash + 2]);
  m.read_only = HasOption(f[5], "ro") || (dash + 3 < f.size() && HasOption(f[dash + 3], "ro"));
  return m;
}

}  // namespace

Kind Classify(std::string_view fstype) {
  if (Contains(kPseudo, fstype)) return Kind::kPseudo;
  if (Contains(kNetwork, fstype)) return Kind::kNetwork;
  if (fstype == "fuse" || fstype.substr(0, 5) == "fuse.") return Kind::kNetwork;
  return Kind::kLocal;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kLocal:
      return "local";
    case Kind::kPseudo:
      return "pseudo";
    case Kind::kNetwork:
      return "network";
  }
  return "local";
}

absl::StatusOr<MountTable> MountTable::Parse(std::string_view text) {
  MountTable table;
  size_t n = 0;
  for (std::string_view line : Split(text, '\n')) {
    ++n;
    if (line.empty()) continue;
    absl::StatusOr<Mount> m = ParseLine(line, n);
    if (!m.ok()) return m.status();
    table.entries_.push_back(*std::move(m));
  }
  return table;
}

absl::StatusOr<MountTable> MountTable::Read(const std::string& path) {
  utils::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return utils::PathError("open", path, errno);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r > 0) {
      text.append(buf, static_cast<size_t>(r));
    } else if (r == 0) {
      break;
    } else if (errno != EINTR) {
      return utils::PathError("read", path, errno);
    }
  }
  return Parse(text);
}

const Mount* MountTable::Holding(std::string_view path) const {
  if (path.empty() || path[0] != '/') return nullptr;
  const Mount* best = nullptr;
  size_t best_len = 0;
  for (const Mount& m : entries_) {
    std::string_view mp = m.mount_point;
    while (mp.size() > 1 && mp.back() == '/') mp.remove_suffix(1);
    const bool holds = utils::PathIsUnder(path, mp);
    // ">=": a later mount at the same point covers the earlier one.
    if (holds && (best == nullptr || mp.size() >= best_len)) {
      best = &m;
      best_len = mp.size();
    }
  }
  return best;
}

}  // namespace dulm::mounts
