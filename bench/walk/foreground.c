/* walk-foreground [--busy N] [--seconds S] [--repeat K] [--no-ticker] [-- COMMAND ARG...]
 *
 * What the person at the machine loses while COMMAND (a walk) runs: N busy processes (default
 * the processors less 2) and a ticker that wakes every millisecond, all in this program's
 * session, as a build and an interactive program in the person's own session are. After half
 * a second of warming up, COMMAND is started in a session of its own (setsid, as the agent
 * runs), its standard output thrown away and its standard error passed on, K times in a row
 * (default 1); the measuring window is those runs. Without COMMAND the window is S seconds
 * (default 3).
 *
 * Prints one line on standard output:
 *   window_s W work_per_s R ticks T tick_p50_ms A tick_p99_ms B tick_max_ms C command_status X
 * R is the busy processes' loop iterations per second over the window, summed; the ticker's
 * lateness is how long after each millisecond's deadline it woke (clock_nanosleep, absolute,
 * CLOCK_MONOTONIC), in 10-microsecond steps. X is the first non-zero wait status of COMMAND's
 * runs (0 without one).
 * Exit status 2 for a usage error, 1 when a process cannot be started. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxBusy = 1024, kBins = 100000, kBinNs = 10000 }; /* lateness up to 1 s */

/* Shared with the children: one counter per busy process, each on a cache line of its own, and
 * the ticker's histogram, filled while `measuring` is set. */
struct Shared {
  struct {
    _Atomic uint64_t n;
    char pad[56];
  } busy[kMaxBusy];
  _Atomic int measuring;
  _Atomic uint64_t bins[kBins];
};

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void Busy(_Atomic uint64_t* n) {
  /* Some arithmetic between counts, so that the counter's stores are not the work. */
  volatile uint64_t x = 88172645463325252ull;
  for (;;) {
    for (int i = 0; i < 1000; ++i) {
      uint64_t v = x;
      v ^= v << 13;
      v ^= v >> 7;
      v ^= v << 17;
      x = v;
    }
    atomic_store_explicit(n, atomic_load_explicit(n, memory_order_relaxed) + 1,
                          memory_order_relaxed);
  }
}

static void Ticker(struct Shared* s) {
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t late = (int64_t)(now.tv_sec - next.tv_sec) * 1000000000 + (now.tv_nsec - next.tv_nsec);
    if (atomic_load_explicit(&s->measuring, memory_order_relaxed)) {
      int64_t bin = late / kBinNs;
      if (bin < 0) bin = 0;
      if (bin >= kBins) bin = kBins - 1;
      atomic_fetch_add_explicit(&s->bins[bin], 1, memory_order_relaxed);
    }
    if (late > 1000000) next = now; /* more than a tick behind: no burst to catch up */
  }
}

static uint64_t SumBusy(struct Shared* s, int n) {
  uint64_t sum = 0;
  for (int i = 0; i < n; ++i) sum += atomic_load_explicit(&s->busy[i].n, memory_order_relaxed);
  return sum;
}

/* The lateness in milliseconds below which `q` of the ticks fell (the bin's upper edge). */
static double Quantile(const uint64_t* bins, uint64_t total, double q) {
  if (total == 0) return 0;
  uint64_t want = (uint64_t)(q * (double)total + 0.999999), seen = 0;
  if (want == 0) want = 1;
  for (int b = 0; b < kBins; ++b) {
    seen += bins[b];
    if (seen >= want) return (b + 1) * (kBinNs / 1e6);
  }
  return kBins * (kBinNs / 1e6);
}

static int Usage(void) {
  fprintf(stderr, "usage: walk-foreground [--busy N] [--seconds S] [--repeat K] [--no-ticker] "
          "[-- COMMAND ARG...]\n");
  return 2;
}

int main(int argc, char** argv) {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  int busy = cpus > 3 ? (int)cpus - 2 : 1;
  double seconds = 3;
  int ticker = 1;
  int repeat = 1;
  char** command = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--busy") == 0 && i + 1 < argc) {
      busy = atoi(argv[++i]);
      if (busy < 0 || busy > kMaxBusy) return Usage();
    } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = atof(argv[++i]);
      if (!(seconds > 0)) return Usage();
    } else if (strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = atoi(argv[++i]);
      if (repeat < 1) return Usage();
    } else if (strcmp(argv[i], "--no-ticker") == 0) {
      ticker = 0;
    } else if (strcmp(argv[i], "--") == 0 && i + 1 < argc) {
      command = argv + i + 1;
      break;
    } else {
      return Usage();
    }
  }

  struct Shared* s = mmap(NULL, sizeof *s, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (s == MAP_FAILED) {
    perror("walk-foreground: mmap");
    return 1;
  }
  pid_t kids[kMaxBusy + 1];
  int nkids = 0;
  for (int i = 0; i < busy + ticker; ++i) {
    pid_t pid = fork();
    if (pid < 0) {
      perror("walk-foreground: fork");
      for (int k = 0; k < nkids; ++k) kill(kids[k], SIGKILL);
      return 1;
    }
    if (pid == 0) {
      if (i < busy) Busy(&s->busy[i].n);
      Ticker(s);
    }
    kids[nkids++] = pid;
  }

  struct timespec warm = {0, 500000000};
  nanosleep(&warm, NULL);
  const uint64_t work0 = SumBusy(s, busy);
  const double t0 = Now();
  atomic_store(&s->measuring, 1);
  int status = 0;
  for (int run = 0; command != NULL && run < repeat && status == 0; ++run) {
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) dup2(null, STDOUT_FILENO);
      if (setsid() < 0) _exit(126);
      execvp(command[0], command);
      fprintf(stderr, "walk-foreground: %s: %s\n", command[0], strerror(errno));
      _exit(127);
    }
    if (pid < 0 || waitpid(pid, &status, 0) < 0) {
      perror("walk-foreground: command");
      status = -1;
    }
  }
  if (command == NULL) {
    struct timespec window = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
    while (nanosleep(&window, &window) != 0 && errno == EINTR) {
    }
  }
  atomic_store(&s->measuring, 0);
  const double t1 = Now();
  const uint64_t work1 = SumBusy(s, busy);
  for (int k = 0; k < nkids; ++k) kill(kids[k], SIGKILL);
  for (int k = 0; k < nkids; ++k) waitpid(kids[k], NULL, 0);

  static uint64_t bins[kBins];
  uint64_t ticks = 0, max_bin = 0;
  for (int b = 0; b < kBins; ++b) {
    bins[b] = atomic_load(&s->bins[b]);
    ticks += bins[b];
    if (bins[b] != 0) max_bin = b;
  }
  printf("window_s %.3f work_per_s %.6e ticks %llu tick_p50_ms %.2f tick_p99_ms %.2f "
         "tick_max_ms %.2f command_status %d\n",
         t1 - t0, (double)(work1 - work0) / (t1 - t0), (unsigned long long)ticks,
         Quantile(bins, ticks, 0.50), Quantile(bins, ticks, 0.99),
         ticks != 0 ? (max_bin + 1) * (kBinNs / 1e6) : 0.0, status);
  return status == -1 ? 1 : 0;
}
