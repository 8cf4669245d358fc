/* getdents-probe ROOT
 *
 * The single-thread limit of a walk: lists every directory below ROOT with getdents64 into a
 * large buffer on one thread, opening each subdirectory relative to its parent's descriptor
 * and typing entries by the type the listing gives (fstatat only where it gives none). Matches
 * nothing, keeps nothing. Prints directories, entries and elapsed seconds on standard error. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "getdents.h"


static unsigned long long dirs, entries;

/* Subdirectory names of one directory are collected first, so that at most one descriptor per
 * level stays open while descending. */
static void walk(int fd) {
  static char buf[kBufSize];
  char* subs = NULL;
  size_t len = 0, cap = 0;
  ++dirs;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct linux_dirent64* d = (struct linux_dirent64*)(buf + off);
      off += d->d_reclen;
      const int is_dir = entry_is_dir(fd, d);
      if (is_dir < 0) continue;
      ++entries;
      if (!is_dir) continue;
      const char* name = d->d_name;
      size_t l = strlen(name) + 1;
      if (len + l > cap) {
        cap = (len + l) * 2;
        subs = realloc(subs, cap);
      }
      memcpy(subs + len, name, l);
      len += l;
    }
  }
  for (size_t at = 0; at < len; at += strlen(subs + at) + 1) {
    int sub = openat(fd, subs + at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    walk(sub);
    close(sub);
  }
  free(subs);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: getdents-probe ROOT\n");
    return 2;
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  walk(fd);
  close(fd);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  fprintf(stderr, "dirs %llu entries %llu seconds %.3f\n", dirs, entries,
          (double)(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9);
  return 0;
}
