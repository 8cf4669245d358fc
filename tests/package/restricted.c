// dulm-restricted [--no-netlink] COMMAND [ARG]...
//
// --no-netlink leaves AF_NETLINK out of the families allowed, as the unit did before it let
// the agent ask the kernel's socket diagnostics (for benchmarks that compare the two).
//
// Runs COMMAND under two restrictions of the service unit, enforced by the kernel as systemd
// enforces them:
//   RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK
//                                                     a seccomp filter: socket() of any other
//                                                     family fails with EAFNOSUPPORT;
//   MemoryDenyWriteExecute=yes                        PR_SET_MDWE (Linux 6.3 and later; on an
//                                                     older kernel it is left out, with a note).
// Both hold for COMMAND and everything it starts. Before running COMMAND it checks that they
// bite (an AF_PACKET socket and a writable executable mapping are refused); exit status 125
// when they do not, or when they cannot be set up.

#define _GNU_SOURCE
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

static int restrict_address_families(int netlink) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 6),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, netlink ? AF_NETLINK : AF_UNIX, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
}

int main(int argc, char** argv) {
  const int netlink = !(argc > 1 && strcmp(argv[1], "--no-netlink") == 0);
  if (!netlink) {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  if (argc < 2) {
    fprintf(stderr, "usage: %s [--no-netlink] COMMAND [ARG]...\n", argv[0]);
    return 2;
  }
  int mdwe = prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) == 0;
  if (!mdwe) {
    fprintf(stderr, "%s: MemoryDenyWriteExecute not applied (PR_SET_MDWE: %s)\n", argv[0],
            strerror(errno));
  }
  if (restrict_address_families(netlink) != 0) {
    fprintf(stderr, "%s: seccomp: %s\n", argv[0], strerror(errno));
    return 125;
  }

  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd >= 0 || errno != EAFNOSUPPORT) {
    fprintf(stderr, "%s: an AF_PACKET socket was not refused\n", argv[0]);
    return 125;
  }
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "%s: an AF_INET socket was refused: %s\n", argv[0], strerror(errno));
    return 125;
  }
  close(fd);
  if (mdwe) {
    void* p = mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p != MAP_FAILED) {
      fprintf(stderr, "%s: a writable executable mapping was not refused\n", argv[0]);
      return 125;
    }
  }

  execvp(argv[1], argv + 1);
  fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], strerror(errno));
  return 127;
}
