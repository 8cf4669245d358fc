/* getdents-parallel-probe THREADS ROOT
 *
 * The parallel limit of a walk: THREADS threads list every directory below ROOT with getdents64
 * into a large buffer each, as getdents-probe does on one thread, taking directories from one
 * shared stack of open descriptors (a subdirectory is opened relative to its parent's
 * descriptor, and a directory's subdirectories are pushed under one lock). Matches nothing,
 * keeps nothing. Prints directories, entries, elapsed seconds and the threads on standard
 * error. The soft descriptor limit is raised to the hard one; a subdirectory that cannot be
 * opened for want of descriptors is listed at once on the thread that found it. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "getdents.h"


static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int* stack;            /* guarded by mu */
static size_t depth, cap;     /* guarded by mu */
static size_t unfinished;     /* pushed and not yet listed; guarded by mu */
static unsigned long long dirs, entries; /* guarded by mu */

struct local {
  char* buf;
  int* subs;
  size_t nsubs, capsubs;
  unsigned long long dirs, entries;
};

static void list(struct local* l, int fd);

/* Lists fd (and closes it); collects its subdirectories' descriptors in l->subs. */
static void list_one(struct local* l, int fd) {
  ++l->dirs;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, l->buf, kBufSize);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct linux_dirent64* d = (struct linux_dirent64*)(l->buf + off);
      off += d->d_reclen;
      const int is_dir = entry_is_dir(fd, d);
      if (is_dir < 0) continue;
      ++l->entries;
      if (!is_dir) continue;
      const char* name = d->d_name;
      int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          /* Out of descriptors: list it here, depth first, before going on. */
          int again = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (again >= 0) list(l, again);
        }
        continue;
      }
      if (l->nsubs == l->capsubs) {
        l->capsubs = l->capsubs ? 2 * l->capsubs : 64;
        l->subs = realloc(l->subs, l->capsubs * sizeof *l->subs);
      }
      l->subs[l->nsubs++] = sub;
    }
  }
  close(fd);
}

/* Lists fd and everything below it on this thread (the fallback without descriptors). */
static void list(struct local* l, int fd) {
  char* own = malloc(kBufSize);
  struct local inner = {own, NULL, 0, 0, 0, 0};
  list_one(&inner, fd);
  for (size_t i = 0; i < inner.nsubs; ++i) list(&inner, inner.subs[i]);
  l->dirs += inner.dirs;
  l->entries += inner.entries;
  free(inner.subs);
  free(own);
}

static void* run(void* arg) {
  (void)arg;
  struct local l = {malloc(kBufSize), NULL, 0, 0, 0, 0};
  pthread_mutex_lock(&mu);
  for (;;) {
    while (depth == 0 && unfinished > 0) pthread_cond_wait(&cv, &mu);
    if (depth == 0) break;
    int fd = stack[--depth];
    pthread_mutex_unlock(&mu);
    l.nsubs = 0;
    list_one(&l, fd);
    pthread_mutex_lock(&mu);
    if (depth + l.nsubs > cap) {
      cap = 2 * (depth + l.nsubs);
      stack = realloc(stack, cap * sizeof *stack);
    }
    /* Pushed in reverse, so that the first subdirectory is taken first. */
    for (size_t i = l.nsubs; i-- > 0;) stack[depth++] = l.subs[i];
    unfinished += l.nsubs;
    --unfinished;
    if (l.nsubs > 1) pthread_cond_broadcast(&cv);
    else if (l.nsubs == 1) pthread_cond_signal(&cv);
    if (unfinished == 0) pthread_cond_broadcast(&cv);
  }
  dirs += l.dirs;
  entries += l.entries;
  pthread_mutex_unlock(&mu);
  free(l.subs);
  free(l.buf);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3 || atoi(argv[1]) < 1) {
    fprintf(stderr, "usage: getdents-parallel-probe THREADS ROOT\n");
    return 2;
  }
  const int threads = atoi(argv[1]);
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[2]);
    return 1;
  }
  cap = 1024;
  stack = malloc(cap * sizeof *stack);
  stack[depth++] = fd;
  unfinished = 1;
  pthread_t* t = malloc(threads * sizeof *t);
  for (int i = 0; i < threads; ++i) pthread_create(&t[i], NULL, run, NULL);
  for (int i = 0; i < threads; ++i) pthread_join(t[i], NULL);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  fprintf(stderr, "dirs %llu entries %llu seconds %.3f threads %d\n", dirs, entries,
          (double)(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9, threads);
  free(t);
  free(stack);
  return 0;
}
