// What every dulmctl command is given: where to write, where the agent and its files are, and
// whether it runs as root. Commands take it instead of reaching for the process's globals, so
// that the tests run them with string streams and a fixture's paths.

#ifndef DULM_DULMCTL_CONTEXT_H_
#define DULM_DULMCTL_CONTEXT_H_

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env/env.h"
#include "platform/flags/flags.h"

namespace dulm::dulmctl {

// The program's name in messages ("dulmctl: ...").
inline constexpr char kName[] = "dulmctl";

struct Context {
  std::ostream& out;        // standard output
  std::ostream& err;        // standard error
  std::string home;         // the agent's home, holding run/, logs/ and db/
  std::string config_file;  // the configuration file the agent reads
  std::string allow_file;   // the allow list the agent's checks read
  bool root = false;        // the effective user is root
  env::Env* env = env::Env::Default();
};

// Gives true when ctx.root; otherwise writes "dulmctl: must be run as root" to ctx.err and
// gives false.
bool RequireRoot(const Context& ctx);

// Writes `message` and the usage text `usage` to ctx.err; gives 2, the status of a command-line
// error.
int UsageError(const Context& ctx, std::string_view message, std::string_view usage);

// Parses `args` into `fs`. Gives the status the command ends with when parsing ends it: 0 once
// the usage text `usage` is written for -help (or for `*help`, a help flag of the command's own,
// when set), 2 for a command-line error; nullopt when the command goes on.
std::optional<int> ParseFlags(flags::FlagSet& fs, const std::vector<std::string>& args,
                              std::string_view usage, const Context& ctx,
                              const bool* help = nullptr);

}  // namespace dulm::dulmctl

#endif  // DULM_DULMCTL_CONTEXT_H_
