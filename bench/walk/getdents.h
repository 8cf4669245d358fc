/* What the getdents64 probes share: the record a listing is made of, the size of the buffer it
 * is read into, and the test of one entry. */
#ifndef DULM_BENCH_WALK_GETDENTS_H_
#define DULM_BENCH_WALK_GETDENTS_H_

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>

enum { kBufSize = 128 * 1024 };

struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

/* -1 for "." and "..", else whether the entry of directory fd is a directory: by the type the
 * listing gives, by fstatat where it gives none. */
static inline int entry_is_dir(int fd, const struct linux_dirent64* d) {
  const char* name = d->d_name;
  if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return -1;
  if (d->d_type != DT_UNKNOWN) return d->d_type == DT_DIR;
  struct stat st;
  return fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

#endif /* DULM_BENCH_WALK_GETDENTS_H_ */
