/*
 * Holds the early endings the commands share: each function writes its message to ctx.err and
 * gives the value on which the caller returns. ParseFlags sends parse errors through UsageError,
 * so that a bad flag and a bad word end alike with 2.
 */
#include "dulmctl/context.h"

namespace dulm::dulmctl {

bool RequireRoot(const Context& ctx) {
  if (ctx.root) return true;
  ctx.err << kName << ": must be run as root\n";
  return false;
}

int UsageError(const Context& ctx, std::string_view message, std::string_view usage) {
  ctx.err << message << "\n" << usage;
  return 2;
}

std::optional<int> ParseFlags(flags::FlagSet& fs, const std::vector<std::string>& args,
                              std::string_view usage, const Context& ctx, const bool* help) {
  std::string error;
  switch (fs.Parse(args, &error)) {
    case flags::Outcome::kParsed:
      break;
    case flags::Outcome::kHelp:
      ctx.err << usage;
      return 0;
    case flags::Outcome::kError:
      return UsageError(ctx, error, usage);
  }
  // Looked at only after the whole parse succeeded, so an error elsewhere in `args` wins over a
  // help flag of the command's own.
  if (help != nullptr && *help) {
    ctx.err << usage;
    return 0;
  }
  return std::nullopt;
}

}  // namespace dulm::dulmctl
