/*
 * Turns the command line into one operation on the quarantine folders and the result into an exit
 * status. Run parses twice, first the options before the command and then those of the command
 * itself, and accepts every argument before it asks for root and opens /. The descriptor of / then
 * goes to List, Restore or Purge, which each get their folders from Vaults. Results go to standard
 * output, complaints to standard error.
 */
#include "dulm-quarantine/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "platform/env/remove_nofollow.h"
#include "platform/flags/flags.h"
#include "platform/log/logger.h"
#include "platform/mounts/mounts.h"
#include "platform/textform/textform.h"
#include "quarantine/quarantine.h"
#include "quarantine/vault.h"
#include "utils/oserror.h"
#include "utils/scoped_fd.h"

namespace dulm::quarantine_cli {
namespace {

constexpr char kName[] = "dulm-quarantine";
constexpr int64_t kDay = 24 * 60 * 60;

void Out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void Err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// A path as `list` shows it: bare when it is made only of ASCII letters, digits and - . _ / @ ^
// +, otherwise quoted with escapes, so that no byte of a file name reaches the terminal as a
// control sequence.
std::string Shown(std::string_view path) {
  std::string item;
  log::AppendKeyValue(&item, "", path);
  return item.substr(1);  // without the "=" of an empty key
}

// Any other text that may hold a path (a status message): as it is, or quoted with escapes when
// it holds a control character.
std::string Safe(absl::string_view message) {
  const std::string_view text(message.data(), message.size());
  // With a signed char, a byte from 0x80 up would be negative and pass the test for < 0x20, so
  // plain UTF-8 text would be quoted.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return textform::Quote(text);
  }
  return std::string(text);
}

std::string Usage(const std::string& program) {
  return absl::StrCat(
      "Usage of ", program, ":\n",
      "  ", program, " list\n",
      "    \tthe quarantined files, one a line: id, time of the move, size, row, original path\n",
      "  ", program, " restore [-to DIR] ID...\n",
      "    \tput files back at their original paths (or into DIR), with mode, owner and times\n",
      "  ", program, " purge [-older-than DAYS]\n",
      "    \tdelete quarantined files: all of them, or those moved more than DAYS days ago\n");
}

// The quarantine folders of every mounted local file system.
std::vector<quarantine::Vault> Vaults(int root_fd, bool* ok) {
  // An unreadable mount table leaves / as the only place to look and clears *ok, so list and purge
  // still do what they can but end with 1.
  absl::StatusOr<mounts::MountTable> table = mounts::MountTable::Read();
  std::vector<std::string> tops = {"/"};
  if (table.ok()) {
    tops = quarantine::LocalTops(*table);
  } else {
    Err(absl::StrCat(kName, ": ", Safe(table.status().message()), "; looking at / alone\n"));
    *ok = false;
  }
  std::vector<absl::Status> invalid;
  std::vector<quarantine::Vault> vaults = quarantine::FindVaults(root_fd, tops, &invalid);
  for (const absl::Status& s : invalid) {
    Err(absl::StrCat(kName, ": ", Safe(s.message()), "; not used\n"));
  }
  return vaults;
}

std::string TimeText(int64_t unix_seconds) {
  std::string s = absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", absl::FromUnixSeconds(unix_seconds),
                                   absl::LocalTimeZone());
  // A zero offset is shortened: 0 seconds gives 1970-01-01T00:00:00Z in UTC, but
  // 1970-01-01T02:00:00+02:00 in a zone two hours ahead. The length test keeps size() - 6 from
  // wrapping.
  if (s.size() > 6 && s.compare(s.size() - 6, 6, "+00:00") == 0) s.replace(s.size() - 6, 6, "Z");
  return s;
}

int List(int root_fd) {
  bool ok = true;
  for (const quarantine::Vault& vault : Vaults(root_fd, &ok)) {
    for (const quarantine::Vault::Item& item : vault.List()) {
      std::string line;
      log::AppendKeyValue(&line, "id", item.id);
      log::AppendKeyValue(&line, "time", TimeText(item.moved));
      log::AppendKeyValue(&line, "size", absl::StrCat(item.size));
      // A record that cannot be read still gets its line, with ? for row and path and the reason
      // under error, so that its id can be given to restore.
      log::AppendKeyValue(&line, "row", item.info.ok() ? item.info->row : "?");
      log::AppendKeyValue(&line, "path", item.info.ok() ? item.info->path : "?");
      if (!item.info.ok()) {
        log::AppendKeyValue(&line, "error", std::string(item.info.status().message()));
      } else if (!item.has_file) {
        line += " error=\"no file\"";
      }
      Out(line + "\n");
    }
  }
  return ok ? 0 : 1;
}

// The directory part and the name of `path`.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
std::string DirName(const std::string& path) {
  // /a/b gives /a, /a gives / and not an empty string, and a bare name gives . for the current
  // directory.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Restores one item; false (with a message) when it could not be done.
bool RestoreOne(int root_fd, std::vector<quarantine::Vault>& vaults, const std::string& id,
                const std::string& to) {
  // Gives false so that each refusal can be written as return fail(...). Only the id is made
  // printable here; callers pass `why` with its paths and messages already through Shown or Safe.
  auto fail = [&](const std::string& why) {
    Err(absl::StrCat(kName, ": restore ", Safe(id), ": ", why, "\n"));
    return false;
  };
  if (!quarantine::IsId(id)) return fail("not a quarantine id");
  for (quarantine::Vault& vault : vaults) {
    absl::StatusOr<quarantine::Info> info = vault.ReadInfo(id);
    // A vault is passed over only when it has neither a record nor a file under this id. The first
    // vault with either one settles the outcome, and later ones are not asked.
    if (!info.ok() && info.status().code() == absl::StatusCode::kNotFound && !vault.HasFile(id)) {
      continue;
    }
    // A file without a usable record (a move cut short before records came first) goes into
    // DIR under its id, as it is.
    if (!info.ok() && (to.empty() || !vault.HasFile(id))) {
      return fail(absl::StrCat(Safe(info.status().message()),
                               to.empty() ? "; restore it with -to DIR" : ""));
    }
    const std::string slash = !to.empty() && to.back() == '/' ? "" : "/";
    // With an empty `to` the record is good here, since the test above has returned otherwise, so
    // info->path may be read. With -to /srv, a record for /home/x/a.txt gives /srv/a.txt.
    const std::string dest = to.empty()   ? info->path
                             : info.ok()  ? absl::StrCat(to, slash, BaseName(info->path))
                                          : absl::StrCat(to, slash, id);
    // Restore is given the descriptor opened here and the bare last name, not the path, so it
    // needs no second lookup of the directories that could end somewhere else.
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
    absl::Status s =
        vault.Restore(id, info.ok() ? &*info : nullptr, parent.dir.get(), parent.name);
    if (s.code() == absl::StatusCode::kAlreadyExists) {
      return fail(absl::StrCat("a file exists at ", Shown(dest), "; nothing changed"));
    }
    if (!s.ok()) {
      return fail(absl::StrCat(Shown(dest), ": ", Safe(s.message()), "; nothing changed"));
    }
    Out(absl::StrCat("restored ", id, " to ", Shown(dest), "\n"));
    return true;
  }
  return fail("no such quarantined file");
}

int Restore(int root_fd, const std::vector<std::string>& ids, const std::string& to) {
  bool ok = true;
  std::vector<quarantine::Vault> vaults = Vaults(root_fd, &ok);
  ok = true;  // an unreadable mount table is reported; the ids decide the outcome
  // The call stands before && ok: the other way round, the first failure would skip every id after
  // it.
  for (const std::string& id : ids) ok = RestoreOne(root_fd, vaults, id, to) && ok;
  return ok ? 0 : 1;
}

int Purge(int root_fd, std::optional<int64_t> older_than_days) {
  // With 7 days the limit is now minus 604800 seconds; without the option it is the largest int64.
  // Run admits at most 1000000 days, so the product is at most 86400000000 and cannot overflow.
  const int64_t before = older_than_days
                             ? absl::ToUnixSeconds(absl::Now()) - *older_than_days * kDay
                             : std::numeric_limits<int64_t>::max();
  bool ok = true;
  int gone = 0;
  for (quarantine::Vault& vault : Vaults(root_fd, &ok)) gone += vault.Purge(before);
  Out(absl::StrCat("purged ", gone, gone == 1 ? " file\n" : " files\n"));
  return ok ? 0 : 1;
}

}  // namespace

int Run(const std::vector<std::string>& argv) {
  const std::string program = argv.empty() ? kName : argv[0];
  const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());

  // One option set per command; the usage text lists the commands, then every option.
  bool help = false;
  std::string to, older_than;
  flags::FlagSet top(program), list_flags(program + " list"), restore_flags(program + " restore"),
      purge_flags(program + " purge");
  top.Bool("help", &help, "Print command line usage");
  restore_flags.String("to", &to, "restore: into directory DIR (the file keeps its name)");
  purge_flags.String("older-than", &older_than, "purge: only what was moved more than DAYS days ago");
  auto options = [](const flags::FlagSet& fs) {
    // Drops the first line of the set's own text, since Usage gives the heading. Without a line
    // break, npos + 1 wraps to 0 and the text is kept whole.
    const std::string u = fs.Usage();
    return u.substr(u.find('\n') + 1);
  };
  const std::string usage =
      Usage(program) + options(top) + options(purge_flags) + options(restore_flags);
  auto usage_error = [&](const std::string& message) {
    Err(message + "\n" + usage);
    return 2;
  };
  // The exit status when parsing ends the run (help asked for, or an error); none when parsed.
  auto parse = [&](flags::FlagSet& fs, const std::vector<std::string>& args) -> std::optional<int> {
    std::string error;
    switch (fs.Parse(args, &error)) {
      case flags::Outcome::kParsed:
        break;
      case flags::Outcome::kHelp:
        Err(usage);
        return 0;
      case flags::Outcome::kError:
        return usage_error(error);
    }
    return std::nullopt;
  };
  // Needs this parse to stop at the command word, so that the words after it are still in
  // top.Args() for the command's own set.
  if (std::optional<int> done = parse(top, words)) return *done;
  if (help) {
    Err(usage);
    return 0;
  }
  if (top.Args().empty()) return usage_error("no command given");
  const std::string command = top.Args()[0];
  const std::vector<std::string> rest(top.Args().begin() + 1, top.Args().end());
  flags::FlagSet* sub = command == "list"      ? &list_flags
                        : command == "restore" ? &restore_flags
                        : command == "purge"   ? &purge_flags
                                               : nullptr;
  if (sub == nullptr) return usage_error("unknown command: " + command);
  if (std::optional<int> done = parse(*sub, rest)) return *done;
  std::optional<int64_t> days;
  if (!older_than.empty()) {
    int64_t n = -1;
    // from_chars stops at the first character that does not fit, so 7d reads as 7 with `end` short
    // of the text, and is refused. Zero is accepted and puts the limit at the present second.
    auto [end, ec] = std::from_chars(older_than.data(), older_than.data() + older_than.size(), n);
    if (ec != std::errc() || end != older_than.data() + older_than.size() || n < 0 ||
        n > 1000000) {
      return usage_error("invalid value \"" + older_than + "\" for flag -older-than: not a number of days");
    }
    days = n;
  }
  if (command == "restore" && sub->Args().empty()) return usage_error("restore: no id given");
  if (command != "restore" && !sub->Args().empty()) {
    return usage_error(absl::StrCat(command, ": unexpected argument ", sub->Args()[0]));
  }

  // Asked only after the command line is accepted, so any user can get the usage text, and a wrong
  // option gives 2 and not 1.
  if (::geteuid() != 0) {
    Err(absl::StrCat(kName, ": must be run as root (the quarantine folders are root's alone)\n"));
    return 1;
  }
  // O_PATH gives a starting point for lookups, not a descriptor to read from. It stays open until
  // the command has returned.
  utils::ScopedFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    Err(absl::StrCat(kName, ": open /: ", utils::ErrnoText(errno), "\n"));
    return 1;
  }
  if (command == "list") return List(root.get());
  if (command == "restore") return Restore(root.get(), sub->Args(), to);
  return Purge(root.get(), days);
}

}  // namespace dulm::quarantine_cli
