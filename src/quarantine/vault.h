// A quarantine folder: "<top>/.dulm-quarantine/" at the top of one file system, with the moved
// files in files/<id> and their records in info/<id> (info.h). The folder and both subfolders
// are owned by root with mode 0700, so nobody else can add, swap or read what is in them; a
// folder of that name that is not so is never used (a user may have made it).
//
// Everything is done relative to descriptors opened without following symbolic links. A file
// moves in by rename on its own file system (Put), or, from a file system that has no usable
// folder, by a synced copy after which the original is unlinked (PutCopy); a file in files/
// always has its record in info/ (written first).
//
// Thread-compatible: a Vault is one owner's; several processes may work on one folder at once
// (the agent's check and dulmctl): each step is one rename or unlink that either
// happens or finds its name gone.

#ifndef DULM_QUARANTINE_VAULT_H_
#define DULM_QUARANTINE_VAULT_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/env/env.h"
#include "quarantine/info.h"
#include "utils/scoped_fd.h"

namespace dulm::quarantine {

// The folder's name at the top of a file system.
inline constexpr char kFolderName[] = ".dulm-quarantine";

class Vault {
 public:
  // Opens the folder in the directory `top_fd` (not owned); `top` is that directory's path, for
  // messages. With `create`, makes the folder and its subfolders when absent (mode 0700).
  // Errors, as "quarantine folder <top>/.dulm-quarantine: <reason>": absent (NotFound, only
  // without `create`), cannot be made (read-only file system, ...), or "not a directory owned
  // by root with mode 0700" (FailedPrecondition: a user's folder, or a file system such as vfat
  // that cannot hold such a folder).
  static absl::StatusOr<Vault> Open(int top_fd, const std::string& top, bool create);

  // The folder's path, "<top>/.dulm-quarantine".
  const std::string& path() const { return path_; }
  // True when both are the same folder (one file system mounted at two places).
  bool SameFolder(const Vault& other) const { return dev_ == other.dev_ && ino_ == other.ino_; }

  // Moves the regular file `name` in directory `dir_fd` (not owned), the one `expected`
  // describes, into the folder with its record: `info` gives path, row and reported; the rest
  // is `expected`'s, with `moved` as the time of the move. The record is written (created
  // exclusively, synced) before the file moves, and the folder is synced after, so that no file
  // is ever here without its record. Gives the new id. Errors leave the file where it was (or
  // put it back) and no record: the record could not be written, the rename failed
  // (*rename_errno says why: EXDEV when the directory is on another file system, EROFS, ENOENT
  // when the file is gone; it is 0 for the other errors), or FailedPrecondition "replaced since
  // it was looked at" when another file had taken the name by the time of the move.
  absl::StatusOr<std::string> Put(int dir_fd, const std::string& name,
                                  const struct stat& expected, Info info, int64_t moved,
                                  int* rename_errno);

  // Copies the regular file `name` in directory `dir_fd` (not owned), the one `expected`
  // describes, into the folder (its bytes, owner, mode, extended attributes, as far as this file
  // system holds them, and times), syncs the copy and then unlinks the original: for a file on
  // another file system. The record comes first, as with Put. Gives the new id. Errors leave the
  // original where it was and nothing in the folder: it is gone (*copy_errno ENOENT), another
  // file had taken the name or the file changed while it was copied (FailedPrecondition), or
  // the copy or the unlinking failed (*copy_errno says why, 0 when no call gave an errno).
  absl::StatusOr<std::string> PutCopy(int dir_fd, const std::string& name,
                                      const struct stat& expected, Info info, int64_t moved,
                                      int* copy_errno);

  struct Item {
    std::string id;
    absl::StatusOr<Info> info;  // the record, or why it is unreadable (or absent)
    bool has_file = false;      // files/<id> is there
    int64_t size = 0;           // from the record, else from the file
    int64_t moved = 0;          // from the record, else the file's (or record's) change time
  };
  // The record of item `id`: NotFound when there is none, DataLoss when it is unreadable.
  absl::StatusOr<Info> ReadInfo(const std::string& id) const;

  // Every item, in order of id.
  std::vector<Item> List() const;

  // True when files/<id> is there (with or without a record).
  bool HasFile(const std::string& id) const;

  // Gives item `id` the owner, mode and modification time of `info` where they differ (when
  // `info` is not null: a file without a usable record keeps its own), keeping its extended
  // attributes, capabilities among them, then moves it to `dest_name` in directory `dest_fd` (not
  // owned) without replacing anything there, and drops its record. Errors leave the destination
  // as it was: no such item, a name already there ("file exists"), another file system.
  absl::Status Restore(const std::string& id, const Info* info, int dest_fd,
                       const std::string& dest_name);

  // Deletes every item moved before `before` (Unix seconds); gives how many went. `gone`, when
  // given, is told of each item deleted.
  int Purge(int64_t before, const std::function<void(const Item&)>& gone = nullptr);

 private:
  Vault(std::string path, utils::ScopedFd files, utils::ScopedFd info, dev_t dev, ino_t ino)
      : path_(std::move(path)), files_(std::move(files)), info_(std::move(info)), dev_(dev),
        ino_(ino) {}

  // Writes `info` as a new record under a fresh id that neither a record nor a file has, created
  // exclusively and synced; gives the id.
  absl::StatusOr<std::string> NewRecord(const Info& info);
  absl::Status WriteRecord(const std::string& id, const Info& info);

  std::string path_;
  utils::ScopedFd files_;  // files/, readable
  utils::ScopedFd info_;   // info/, readable
  dev_t dev_;              // of the folder itself
  ino_t ino_;
};

// The valid folders at the tops `tops` (absolute paths beneath `root_fd`, which stands for "/"),
// each once, in the order of `tops`; none is made. A folder that exists but is not valid is
// left out with its error in *invalid (when not null); absent ones are skipped silently. Paths
// are resolved with openat2 where `env` has it.
std::vector<Vault> FindVaults(int root_fd, const std::vector<std::string>& tops,
                              std::vector<absl::Status>* invalid,
                              env::Env* env = env::Env::Default());

}  // namespace dulm::quarantine

#endif  // DULM_QUARANTINE_VAULT_H_
