/*
 * Finds the command named on the command line in one table and runs it. Run parses the options
 * before the name with a flag set of its own, puts the resulting home into a copy of the context,
 * and hands on the words after the name unparsed, for the command to read with its own options.
 * Usage is built from the same table, so an entry added there is both runnable and listed.
 */
#include "dulmctl/dulmctl.h"

#include <string_view>

#include "absl/strings/str_cat.h"
#include "dulmctl/check_command.h"
#include "dulmctl/config_command.h"
#include "dulmctl/quarantine_command.h"
#include "dulmctl/status_command.h"
#include "platform/flags/flags.h"

namespace dulm::dulmctl {
namespace {

// One command: its name (the first word after the options), its synopsis lines (after
// "dulmctl "), what it does, and what runs it on the words after its name.
struct Command {
  std::string_view name;
  std::string_view synopsis;  // one line per form, each ending in "\n"
  std::string_view summary;
  int (*run)(const std::vector<std::string>& args, const Context& ctx);
};

// Usage prints the entries in this order; Run takes the first whose name matches exactly, so names
// must differ.
constexpr Command kCommands[] = {
    {"quarantine", kQuarantineSynopsis, "list, restore and purge the quarantined files",
     &RunQuarantine},
    {"status", kStatusSynopsis, "whether the agent runs and enforces", &RunStatus},
    {"check", kCheckSynopsis, "ask the running agent for a check and wait for its summary",
     &RunCheck},
    {"config", kConfigSynopsis, "validate a configuration file before the agent reads it",
     &RunConfig},
};

std::string Usage(const flags::FlagSet& top) {
  std::string usage = absl::StrCat("Usage of ", kName, ":\n  ", kName,
                                   " [-home DIR] COMMAND [ARGS]\n");
  for (const Command& c : kCommands) {
    usage += std::string("\n") + kName + " " + std::string(c.name) + ": " +
             std::string(c.summary) + "\n";
    std::string_view lines = c.synopsis;
    // Each pass cuts one form off the front together with its newline; a last line without "\n"
    // would not be printed.
    for (size_t end; (end = lines.find('\n')) != std::string_view::npos;
         lines.remove_prefix(end + 1)) {
      usage += std::string("  ") + kName + " " + std::string(lines.substr(0, end)) + "\n";
    }
  }
  const std::string options = top.Usage();
  // Drops the heading line of the flag set's own usage text. Were there no newline, npos + 1 wraps
  // to 0 and the whole text stays.
  return absl::StrCat(usage, "\nOptions:\n", options.substr(options.find('\n') + 1));
}

}  // namespace

int Run(const std::vector<std::string>& argv, const Context& ctx) {
  // Drops the invocation path; the test for an empty argv keeps begin() + 1 from passing the end.
  const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  bool help = false;
  // Starts as the context's home and so stays that unless -home overwrites it.
  std::string home = ctx.home;
  flags::FlagSet top(kName);
  top.Bool("help", &help, "Print command line usage");
  top.String("home", &home, "DIR, the agent's home (run/, logs/, db/)");
  if (std::optional<int> done = ParseFlags(top, words, Usage(top), ctx, &help)) return *done;
  if (top.Args().empty()) return UsageError(ctx, "no command given", Usage(top));
  const std::string& name = top.Args()[0];
  for (const Command& c : kCommands) {
    if (c.name != name) continue;
    // The caller's context is const, so the new home goes into a copy; its streams are references
    // and still write to the same place.
    Context sub = ctx;
    sub.home = home;
    return c.run(std::vector<std::string>(top.Args().begin() + 1, top.Args().end()), sub);
  }
  return UsageError(ctx, "unknown command: " + name, Usage(top));
}

}  // namespace dulm::dulmctl
