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

}  // namespace dulm::dulmctl
