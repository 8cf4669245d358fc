/*
 * Lists the files held in quarantine, puts them back or deletes them, and records restores and
 * deletions in the home's actions log. RunQuarantine settles the whole command line, then asks for
 * root, then opens / once; the folders and the restore destinations are found from that
 * descriptor. Vaults turns the mount table into vault objects, which List, Restore and Purge walk.
 * Restore works id by id through RestoreOne, whose order matters: checks that change nothing, then
 * the allow list, then the move, then the log entry.
 */
#include "dulmctl/quarantine_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "platform/env/remove_nofollow.h"
#include "config/allow_list.h"
#include "platform/flags/flags.h"
#include "platform/jsontext/jsontext.h"
#include "platform/log/action_log.h"
#include "platform/log/logger.h"
#include "platform/mounts/mounts.h"
#include "platform/textform/textform.h"
#include "quarantine/quarantine.h"
#include "quarantine/vault.h"
#include "utils/oserror.h"
#include "utils/scoped_fd.h"

namespace dulm::dulmctl {
namespace {

// Seconds in a day, 86400, in 64 bits: the largest accepted count, 1000000 days, makes 86400000000
// seconds, too many for 32.
constexpr int64_t kDay = 24 * 60 * 60;

// A path as `list` shows it: bare when it is made only of ASCII letters, digits and - . _ / @ ^
// +, otherwise quoted with escapes, so that no byte of a file name reaches the terminal as a
// control sequence.
std::string Shown(std::string_view path) {
  // Must start empty, so that the "=" is the first byte written: /srv/a.exe becomes "=/srv/a.exe",
  // and substr(1) leaves the path.
  std::string item;
  log::AppendKeyValue(&item, "", path);
  return item.substr(1);  // without the "=" of an empty key
}

// Any other text that may hold a path (a status message): as it is, or quoted with escapes when
// it holds a control character.
std::string Safe(absl::string_view message) {
  const std::string_view text(message.data(), message.size());
  // The type has to be unsigned: where char is signed, the bytes of UTF-8 text from 0x80 up would
  // be negative, count as below 0x20 and get quoted.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return textform::Quote(text);
  }
  return std::string(text);
}

// The forms only; RunQuarantine appends the options, taken from the flag sets.
std::string Usage() {
  return absl::StrCat(
      "Usage of ", kName, " quarantine:\n",
      "  ", kName, " quarantine list [--json] [--row NAME]\n",
      "    \tthe quarantined files, one a line: id, time of the move, size, row, original path\n",
      "  ", kName, " quarantine restore [-to DIR] [--allow] ID...\n",
      "  ", kName, " quarantine restore [-to DIR] [--allow] --row NAME\n",
      "    \tput files back at their original paths (or into DIR), with mode, owner and times;\n",
      "    \twith --allow, the allow list keeps each path from the checks from then on\n",
      "  ", kName, " quarantine purge [-older-than DAYS]\n",
      "    \tdelete quarantined files: all of them, or those moved more than DAYS days ago\n");
}

// The audit trail of the agent's home, written as dulmctl.
log::ActionLog Actions(const Context& ctx) {
  return log::ActionLog(ctx.home + "/logs/actions.log", "dulmctl", ctx.env);
}

// Records `entry`; false (with a message) when that failed.
bool Audit(const Context& ctx, const log::ActionLog& actions, const log::ActionLog::Entry& entry) {
  // A failure is reported and reaches the exit status through the caller; nothing already done is
  // rolled back for it.
  absl::Status s = actions.Record(entry);
  if (s.ok()) return true;
  ctx.err << kName << ": actions log: " << Safe(s.message()) << "\n";
  return false;
}

// The quarantine folders of every mounted local file system.
std::vector<quarantine::Vault> Vaults(const Context& ctx, int root_fd, bool* ok) {
  absl::StatusOr<mounts::MountTable> table = mounts::MountTable::Read();
  // The fallback when the mount table cannot be read: the search goes on with / alone, and *ok
  // turns false because folders on other file systems may be missed. *ok is never set to true
  // here, so the caller must initialise it.
  std::vector<std::string> tops = {"/"};
  if (table.ok()) {
    tops = quarantine::LocalTops(*table);
  } else {
    ctx.err << kName << ": " << Safe(table.status().message()) << "; looking at / alone\n";
    *ok = false;
  }
  std::vector<absl::Status> invalid;
  std::vector<quarantine::Vault> vaults = quarantine::FindVaults(root_fd, tops, &invalid, ctx.env);
  // A folder that is refused is named and left out, but leaves *ok as it was.
  for (const absl::Status& s : invalid) {
    ctx.err << kName << ": " << Safe(s.message()) << "; not used\n";
  }
  return vaults;
}

std::string TimeText(int64_t unix_seconds) {
  std::string s = absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", absl::FromUnixSeconds(unix_seconds),
                                   absl::LocalTimeZone());
  // %Ez writes a zero offset as "+00:00"; these six characters become "Z", so second 0 in UTC
  // reads 1970-01-01T00:00:00Z. The size test keeps size() - 6 from wrapping on a short text.
  if (s.size() > 6 && s.compare(s.size() - 6, 6, "+00:00") == 0) s.replace(s.size() - 6, 6, "Z");
  return s;
}

// The error of an item, or empty: its record unreadable, or its file gone.
std::string ItemError(const quarantine::Vault::Item& item) {
  // The record's error comes first; a missing file is mentioned only when the record could be
  // read.
  if (!item.info.ok()) return std::string(item.info.status().message());
  return item.has_file ? "" : "no file";
}

// One line of `list`: key=value items.
std::string TextLine(const quarantine::Vault::Item& item) {
  std::string line;
  log::AppendKeyValue(&line, "id", item.id);
  log::AppendKeyValue(&line, "time", TimeText(item.moved));
  log::AppendKeyValue(&line, "size", absl::StrCat(item.size));
  // With an unreadable record the row and path keys stay, with "?" as value, so that every line
  // has the same first five keys.
  log::AppendKeyValue(&line, "row", item.info.ok() ? item.info->row : "?");
  log::AppendKeyValue(&line, "path", item.info.ok() ? item.info->path : "?");
  if (const std::string error = ItemError(item); !error.empty()) {
    log::AppendKeyValue(&line, "error", error);
  }
  return line + "\n";
}

// One object of `list --json`. Bytes of a path that are not UTF-8 show as U+FFFD.
std::string JsonObject(const quarantine::Vault& vault, const quarantine::Vault::Item& item) {
  std::string o = "{\"id\":" + jsontext::String(item.id);
  // "time" is for people, in the local zone; "moved" gives the same moment as plain Unix seconds.
  absl::StrAppend(&o, ",\"time\":", jsontext::String(TimeText(item.moved)),
                  ",\"moved\":", item.moved, ",\"size\":", item.size);
  if (item.info.ok()) {
    absl::StrAppend(&o, ",\"row\":", jsontext::String(item.info->row),
                    ",\"path\":", jsontext::String(item.info->path), ",\"uid\":", item.info->uid,
                    ",\"gid\":", item.info->gid);
  } else {
    // Null instead of left out, so that every object has the same keys.
    o += ",\"row\":null,\"path\":null,\"uid\":null,\"gid\":null";
  }
  absl::StrAppend(&o, ",\"folder\":", jsontext::String(vault.path()));
  const std::string error = ItemError(item);
  absl::StrAppend(&o, ",\"error\":", error.empty() ? "null" : jsontext::String(error), "}");
  return o;
}

// Without a filter everything matches, items with an unreadable record included. With one those
// drop out, since their row is not known.
bool RowIs(const quarantine::Vault::Item& item, const std::optional<std::string>& row) {
  return !row || (item.info.ok() && item.info->row == *row);
}

// Status 1 means that the mount table could not be read and the list may be short; an item shown
// with an error does not change the status.
int List(const Context& ctx, int root_fd, bool json, const std::optional<std::string>& row) {
  bool ok = true;
  std::string out = json ? "[" : "";
  bool first = true;
  for (const quarantine::Vault& vault : Vaults(ctx, root_fd, &ok)) {
    for (const quarantine::Vault::Item& item : vault.List()) {
      if (!RowIs(item, row)) continue;
      if (json) {
        // The separator goes before each object except the first, so no comma trails. No objects
        // give "[]", two give "[", "{...},", "{...}" and "]" on lines of their own.
        absl::StrAppend(&out, first ? "\n" : ",\n", JsonObject(vault, item));
      } else {
        out += TextLine(item);
      }
      first = false;
    }
  }
  if (json) out += first ? "]\n" : "\n]\n";
  ctx.out << out;
  return ok ? 0 : 1;
}

// The directory part and the name of `path`.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a.exe" the slash is at 0 and substr would give an empty text, hence "/"; "/srv/a.exe"
  // gives "/srv".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Restores one item, first adding its path to the allow list when `allow`; false (with a
// message) when it could not be done.
bool RestoreOne(const Context& ctx, int root_fd, std::vector<quarantine::Vault>& vaults,
                const std::string& id, const std::string& to, bool allow) {
  // Gives false each time, so that a refusal is reported and returned in one statement.
  auto fail = [&](const std::string& why) {
    ctx.err << kName << ": restore " << Safe(id) << ": " << why << "\n";
    return false;
  };
  // Tested before any vault is asked. Further down the id may become a file name under DIR, and it
  // is printed without quoting, so both rest on this check.
  if (!quarantine::IsId(id)) return fail("not a quarantine id");
  for (quarantine::Vault& vault : vaults) {
    absl::StatusOr<quarantine::Info> info = vault.ReadInfo(id);
    // The search moves to the next vault only when this one has neither record nor file for the
    // id. A damaged record, or a file without one, settles it here.
    if (!info.ok() && info.status().code() == absl::StatusCode::kNotFound && !vault.HasFile(id)) {
      continue;
    }
    // A file without a usable record (a move cut short before records came first) goes into
    // DIR under its id, as it is.
    if (!info.ok() && (to.empty() || !vault.HasFile(id))) {
      return fail(absl::StrCat(Safe(info.status().message()),
                               to.empty() ? "; restore it with -to DIR" : ""));
    }
    // Lets -to /srv and -to /srv/ both give /srv/a.exe.
    const std::string slash = !to.empty() && to.back() == '/' ? "" : "/";
    // Without DIR the original path is used; info is sure to be ok then, because the test above
    // has returned otherwise. With DIR, a file once at /data/a.exe goes to DIR/a.exe, and one
    // without a usable record to DIR/ID.
    const std::string dest = to.empty()   ? info->path
                             : info.ok()  ? absl::StrCat(to, slash, BaseName(info->path))
                                          : absl::StrCat(to, slash, id);
    const std::string row = info.ok() ? info->row : "";
    // -1 where no record tells the owner; the signed 64-bit type keeps it apart from every 32-bit
    // uid.
    const int64_t uid = info.ok() ? static_cast<int64_t>(info->uid) : -1;
    const std::string original = info.ok() ? info->path : "";
    if (allow) {
      // The path to be allowed is the destination, not the original, as that is where the checks
      // will meet the file. Tested this early, a path the list cannot hold stops the restore
      // before anything is written.
      if (std::string why = config::AllowEntryError(dest); !why.empty()) {
        return fail(absl::StrCat(Safe(why), ", so it cannot be allowed; nothing changed"));
      }
    }
    // The parent directory is opened once and the same descriptor is later given to Restore, so
    // the file goes into the directory examined here even if the path is changed in between.
    env::ParentDir parent = env::OpenParentNoFollowAt(root_fd, dest);
    switch (parent.error) {
      case 0:
        break;
      case ENOENT:
      case ENOTDIR:
        return fail(
            absl::StrCat("the directory ", Shown(DirName(dest)), " does not exist; nothing changed"));
      case ELOOP:
        return fail(absl::StrCat("a symbolic link on the way to ", Shown(DirName(dest)),
                                 " (never followed); nothing changed"));
      default:
        return fail(absl::StrCat(Shown(DirName(dest)), ": ", utils::ErrnoText(parent.error),
                                 "; nothing changed"));
    }
    // Allowed before it is back, so that no check in between takes it again.
    const log::ActionLog actions = Actions(ctx);
    // A failed log entry for the allow list does not stop the restore; it is remembered here and
    // makes the result false at the end.
    bool audited = true;
    if (allow) {
      bool added = false;
      if (absl::Status s = config::AddToAllowList(ctx.allow_file, dest, &added); !s.ok()) {
        return fail(absl::StrCat("allow list: ", Safe(s.message()), "; nothing changed"));
      }
      // A path that was not newly added gets neither the message nor the log entry.
      if (added) {
        ctx.out << "allowed " << Shown(dest) << " in " << Shown(ctx.allow_file) << "\n";
        audited = Audit(ctx, actions,
                        {"allowed", dest, row, uid, {{"id", id}, {"list", ctx.allow_file}}});
      }
    }
    absl::Status s =
        vault.Restore(id, info.ok() ? &*info : nullptr, parent.dir.get(), parent.name);
    // From here on the allow list may already have changed, so with --allow a failure has to say
    // that the entry stays.
    const std::string unchanged =
        allow ? absl::StrCat("; not restored (", Shown(dest), " stays in the allow list)")
              : "; nothing changed";
    if (s.code() == absl::StatusCode::kAlreadyExists) {
      return fail(absl::StrCat("a file exists at ", Shown(dest), unchanged));
    }
    if (!s.ok()) {
      return fail(absl::StrCat(Shown(dest), ": ", Safe(s.message()), unchanged));
    }
    ctx.out << "restored " << id << " to " << Shown(dest) << "\n";
    std::vector<std::pair<std::string, std::string>> more = {{"id", id}};
    // "to" is logged only when the file went somewhere other than its original path. Without a
    // record `original` is empty, so the destination is logged then too.
    if (dest != original) more.emplace_back("to", dest);
    // Audit stands on the left of && so that the restore is recorded even when the entry for the
    // allow list failed.
    return Audit(ctx, actions, {"restored", original, row, uid, std::move(more)}) && audited;
  }
  // Reached only when every vault was passed over.
  return fail("no such quarantined file");
}

// Takes the ids by value because a row's ids are appended to them. RunQuarantine has made sure
// that either ids or a row is given, not both.
int Restore(const Context& ctx, int root_fd, std::vector<std::string> ids,
            const std::optional<std::string>& row, const std::string& to, bool allow) {
  bool ok = true;
  std::vector<quarantine::Vault> vaults = Vaults(ctx, root_fd, &ok);
  ok = true;  // an unreadable mount table is reported; the ids decide the outcome
  if (row) {
    for (const quarantine::Vault& vault : vaults) {
      for (const quarantine::Vault::Item& item : vault.List()) {
        // Ids are gathered before the first restore, so no folder is listed while files are
        // leaving it. Items whose file is gone are skipped, as there is nothing to put back.
        if (item.has_file && RowIs(item, row)) ids.push_back(item.id);
      }
    }
    if (ids.empty()) {
      ctx.err << kName << ": restore: nothing quarantined for row " << Shown(*row) << "\n";
      return 1;
    }
  }
  // RestoreOne stands on the left of &&, so the remaining ids are still tried after one fails,
  // while ok stays false.
  for (const std::string& id : ids) ok = RestoreOne(ctx, root_fd, vaults, id, to, allow) && ok;
  return ok ? 0 : 1;
}

int Purge(const Context& ctx, int root_fd, std::optional<int64_t> older_than_days) {
  // The cut-off in Unix seconds. With 7 days it lies 7 * 86400 = 604800 seconds before now;
  // without a limit it is the largest int64, so that no time of a move comes after it.
  const int64_t before = older_than_days
                             ? absl::ToUnixSeconds(absl::Now()) - *older_than_days * kDay
                             : std::numeric_limits<int64_t>::max();
  bool ok = true;
  int gone = 0;
  const log::ActionLog actions = Actions(ctx);
  bool audited = true;
  for (quarantine::Vault& vault : Vaults(ctx, root_fd, &ok)) {
    gone += vault.Purge(before, [&](const quarantine::Vault::Item& item) {
      const bool known = item.info.ok();
      // Once said, a failing trail is not said again for every item.
      if (audited) {
        // An item without a readable record is logged with empty path and row and uid -1, so its
        // id is what identifies it.
        audited = Audit(ctx, actions,
                        {"purged", known ? item.info->path : "", known ? item.info->row : "",
                         known ? static_cast<int64_t>(item.info->uid) : -1, {{"id", item.id}}});
      }
    });
  }
  ctx.out << "purged " << gone << (gone == 1 ? " file\n" : " files\n");
  // Status 1 also when the mount table could not be read, since files on other file systems may
  // then remain.
  return ok && audited ? 0 : 1;
}

}  // namespace

int RunQuarantine(const std::vector<std::string>& args, const Context& ctx) {
  // One option set per command; the usage text lists the commands, then every option.
  std::string to, older_than, row;
  bool json = false, help = false, allow = false;
  const std::string program = absl::StrCat(kName, " quarantine");
  flags::FlagSet top(program), list_flags(program + " list"), restore_flags(program + " restore"),
      purge_flags(program + " purge");
  top.Bool("help", &help, "Print command line usage");
  list_flags.Bool("json", &json, "list: as a JSON array of objects");
  // Shares its variable with restore's -row; only one of the two sets is parsed in a run.
  list_flags.String("row", &row, "list: only the files of blacklist row NAME");
  restore_flags.String("to", &to, "restore: into directory DIR (the file keeps its name)");
  restore_flags.String("row", &row, "restore: every file of blacklist row NAME");
  restore_flags.Bool("allow", &allow, "restore: add each restored path to the allow list first");
  purge_flags.String("older-than", &older_than, "purge: only what was moved more than DAYS days ago");
  // The options of a flag set without its heading line, so that the four sets read as one list
  // under Usage().
  auto options = [](const flags::FlagSet& fs) {
    const std::string u = fs.Usage();
    return u.substr(u.find('\n') + 1);
  };
  const std::string usage = Usage() + options(top) + options(list_flags) + options(purge_flags) +
                            options(restore_flags);
  // The first of two parses: it covers the options before the command's name, and the words after
  // the name are left for the command's own set.
  if (std::optional<int> done = ParseFlags(top, args, usage, ctx, &help)) return *done;
  if (top.Args().empty()) return UsageError(ctx, "quarantine: no command given", usage);
  const std::string command = top.Args()[0];
  const std::vector<std::string> rest(top.Args().begin() + 1, top.Args().end());
  flags::FlagSet* sub = command == "list"      ? &list_flags
                        : command == "restore" ? &restore_flags
                        : command == "purge"   ? &purge_flags
                                               : nullptr;
  if (sub == nullptr) return UsageError(ctx, "quarantine: unknown command: " + command, usage);
  // These sets define no help flag, so `quarantine list -h` is answered by ParseFlags through the
  // parser's kHelp.
  if (std::optional<int> done = ParseFlags(*sub, rest, usage, ctx)) return *done;
  std::optional<int64_t> days;
  if (!older_than.empty()) {
    int64_t n = -1;
    auto [end, ec] = std::from_chars(older_than.data(), older_than.data() + older_than.size(), n);
    // from_chars stops at the first character that does not fit: "7x" gives 7 with `end` before
    // the x, hence the comparison with the end of the text. "soon" sets ec, and "-1" parses but is
    // below 0. The upper bound keeps the multiplication by kDay in Purge far from overflow.
    if (ec != std::errc() || end != older_than.data() + older_than.size() || n < 0 ||
        n > 1000000) {
      return UsageError(
          ctx, "invalid value \"" + older_than + "\" for flag -older-than: not a number of days",
          usage);
    }
    days = n;
  }
  // A row has a name: an empty one is no filter.
  const std::optional<std::string> row_filter =
      row.empty() ? std::nullopt : std::optional<std::string>(row);
  if (command == "restore") {
    if (sub->Args().empty() && !row_filter) return UsageError(ctx, "restore: no id given", usage);
    if (!sub->Args().empty() && row_filter) {
      return UsageError(ctx, "restore: ids and -row exclude each other", usage);
    }
  } else if (!sub->Args().empty()) {
    return UsageError(ctx, absl::StrCat(command, ": unexpected argument ", sub->Args()[0]), usage);
  }

  // Asked only now, so that help and command-line errors are answered for any user.
  if (!RequireRoot(ctx)) return 1;
  // O_PATH gives a descriptor that serves only as a starting point for lookups. It has to stay
  // open until the command returns, which `root` sees to.
  utils::ScopedFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    ctx.err << kName << ": open /: " << utils::ErrnoText(errno) << "\n";
    return 1;
  }
  if (command == "list") return List(ctx, root.get(), json, row_filter);
  if (command == "restore") return Restore(ctx, root.get(), sub->Args(), row_filter, to, allow);
  // Only "purge" can get here, as an unknown name has ended above. A new command needs its own
  // branch before this line, or it would delete files.
  return Purge(ctx, root.get(), days);
}

}  // namespace dulm::dulmctl
