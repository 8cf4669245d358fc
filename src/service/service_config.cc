#include "service/service_config.h"

#include <iterator>

namespace dulm::service {
namespace {

constexpr char kDisplayName[] = "dulm Program Service";
constexpr char kDescription[] = "dulm program check daemon for lindgrove";

// Further lines of the unit file. The agent runs as root, reads and removes files anywhere,
// listens on 127.0.0.1, talks HTTPS to the OA server, watches file systems with fanotify
// (CAP_SYS_ADMIN, FAN_MARK_FILESYSTEM) and sets its own CPU and I/O priority for the walk;
// every setting here leaves all of that working. The comments go into the unit file, for the
// administrator who reads it.
constexpr const char* kUnitLines[] = {
    "Documentation=man:dulm(8)",
    "# The first check needs the OA server: start once the network is up.",
    "Wants=network-online.target",
    "After=network-online.target",
};
constexpr const char* kServiceLines[] = {
    "# Hardening that leaves the agent's work as it is. Left out on purpose:",
    "#   ProtectSystem=, ProtectHome=, PrivateTmp=, ReadOnlyPaths=: the walk must see, and",
    "#     may remove, files anywhere, /usr, /home and /tmp included;",
    "#   ProtectKernelModules=: it also makes /usr/lib/modules inaccessible, which would hide",
    "#     kernel modules from the walk;",
    "#   PrivateDevices=: the walk reports what users leave in /dev (/dev/shm is theirs to",
    "#     write), which a private /dev would hide;",
    "#   PrivateUsers=, PrivateNetwork=, IPAddressDeny=: it acts as root on every user's files",
    "#     and talks to an OA server whose address the unit does not know.",
    "NoNewPrivileges=yes",
    "# What the agent does as root: read, move and remove anyone's files (DAC_OVERRIDE,",
    "# DAC_READ_SEARCH, FOWNER), give restored files their owner and capabilities back (CHOWN,",
    "# SETFCAP), watch file systems with fanotify (SYS_ADMIN) and set its walk's priority",
    "# (SYS_NICE).",
    "CapabilityBoundingSet=CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_CHOWN CAP_SETFCAP "
    "CAP_SYS_ADMIN CAP_SYS_NICE",
    "# A service's system calls, and fanotify's (which @system-service leaves out).",
    "SystemCallFilter=@system-service fanotify_init fanotify_mark open_by_handle_at",
    "SystemCallErrorNumber=EPERM",
    "UMask=0077",
    "KeyringMode=private",
    "# Other users' processes out of sight; the caller's uid comes from the socket tables.",
    "ProtectProc=invisible",
    "# /proc/sys, /sys and the like read-only: the walk passes over these file systems.",
    "ProtectKernelTunables=yes",
    "ProtectKernelLogs=yes",
    "ProtectControlGroups=yes",
    "# Also allows only the standard pseudo devices to be opened; the agent opens no other.",
    "ProtectClock=yes",
    "ProtectHostname=yes",
    "RestrictRealtime=yes",
    "# Quarantine moves keep a file's mode; nothing here sets set-user-ID bits.",
    "RestrictSUIDSGID=yes",
    "LockPersonality=yes",
    "# No JIT, no executable stack, no trampolines in the agent or its libraries.",
    "MemoryDenyWriteExecute=yes",
    "RestrictNamespaces=yes",
    "SystemCallArchitectures=native",
    "# The OA server over IPv4 or IPv6, the control port, the journal, and AF_NETLINK for the",
    "# kernel's socket diagnostics (NETLINK_SOCK_DIAG), which tell a caller's uid in one exact",
    "# lookup where /proc/net/tcp walks every socket of the machine. Netlink reads what any",
    "# user may (routes, links, sockets); every change it could make (routes, firewall, audit)",
    "# needs CAP_NET_ADMIN or CAP_AUDIT_*, which the bounding set above leaves out.",
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK",
    "# A check yields to the person at the machine: the service runs in a slice of its own,",
    "# dulm.slice, beside user.slice and system.slice, with the smallest share of the",
    "# processors there is (see dulm.slice); its processes run at nice 10 with the lowest",
    "# best-effort I/O level.",
    "Nice=10",
    "IOSchedulingClass=best-effort",
    "IOSchedulingPriority=7",
};
constexpr char kSliceName[] = "dulm.slice";
constexpr char kSliceDescription[] = "dulm checks, beside the person at the machine";
// The slice sits at the top of the tree, beside user.slice. A weight on the service itself
// ranks it only within system.slice: with the rest of system.slice at rest, a check took the
// whole share of system.slice, as large as that of all the person's sessions (user.slice).
constexpr const char* kSliceLines[] = {
    "# The checks take only the processor time that no one else wants: \"idle\" (cpu.idle) from",
    "# systemd 252 on, on the unified cgroup hierarchy; on cgroup v1 it is the smallest weight,",
    "# and a systemd before 252 ignores that line and keeps the weight of 1. The share of the",
    "# disk is a tenth of the default's.",
    "CPUWeight=1",
    "CPUWeight=idle",
    "IOWeight=10",
};
}  // namespace

std::vector<std::string> ServiceArguments(const std::string& path) {
  std::vector<std::string> args = {"-service", "run"};
  if (!path.empty()) {
    args.push_back("-config");
    args.push_back(path);
  }
  return args;
}

systemd::Config ServiceConfig(const std::string& home) {
  systemd::Config cfg;
  cfg.Name = kServiceName;
  cfg.DisplayName = kDisplayName;
  cfg.Description = kDescription;
  cfg.Arguments = ServiceArguments(home);
  cfg.UnitLines.assign(std::begin(kUnitLines), std::end(kUnitLines));
  cfg.ServiceLines.assign(std::begin(kServiceLines), std::end(kServiceLines));
  cfg.SliceName = kSliceName;
  cfg.SliceDescription = kSliceDescription;
  cfg.SliceLines.assign(std::begin(kSliceLines), std::end(kSliceLines));
  return cfg;
}

}  // namespace dulm::service
