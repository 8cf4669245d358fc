/*
 * Collects the errors of configuration files as lines of text and turns them into an exit status.
 * RunConfig settles the command line first, then asks for root, and only then reads files. Each
 * file goes through FileErrors, which takes the function that judges the text as a parameter, so
 * that a failure to read and a fault in the content end up in the same vector. An empty vector at
 * the end is what gives status 0.
 */
#include "dulmctl/config_command.h"

#include <optional>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "config/allow_list.h"
#include "config/settings.h"
#include "platform/flags/flags.h"

namespace dulm::dulmctl {
namespace {

// The size bound handed to ReadRootFile for either kind of file: 1 << 20 = 1048576 bytes.
constexpr size_t kMaxBytes = 1 << 20;

std::string Usage() {
  return absl::StrCat("Usage of ", kName, " config:\n", "  ", kName, " config check [FILE]\n",
                      "    \tvalidate configuration file FILE (default ", config::kConfigFile,
                      ", and then the allow list ", config::kAllowListFile,
                      "); print each error, nothing when valid\n");
}

// The errors of the file at `path`, through `errors_of` for its text; `absent_ok`: an absent
// file has none.
std::vector<std::string> FileErrors(
    const std::string& path, bool absent_ok,
    std::vector<std::string> (*errors_of)(std::string_view text, std::string_view file)) {
  bool absent = false;
  absl::StatusOr<std::string> text = config::ReadRootFile(path, kMaxBytes, &absent);
  if (!text.ok()) return {std::string(text.status().message())};
  // An absent file comes back with an ok status and the flag set, so without this line a mistyped
  // FILE would go on to errors_of as if it had been read.
  if (absent) return absent_ok ? std::vector<std::string>{} : std::vector<std::string>{path + ": no such file"};
  return errors_of(*text, path);
}

// Binds the build's defaults, so that SettingsErrors fits the two-argument pointer FileErrors
// takes; AllowListErrors fits as it is.
std::vector<std::string> SettingsErrorsOf(std::string_view text, std::string_view file) {
  return config::SettingsErrors(text, file, config::BuildDefaults());
}

}  // namespace

int RunConfig(const std::vector<std::string>& args, const Context& ctx) {
  bool help = false;
  flags::FlagSet fs(absl::StrCat(kName, " config"));
  fs.Bool("help", &help, "Print command line usage");
  if (std::optional<int> done = ParseFlags(fs, args, Usage(), ctx, &help)) return *done;
  const std::vector<std::string>& words = fs.Args();
  if (words.empty()) return UsageError(ctx, "config: no command given", Usage());
  if (words[0] != "check") return UsageError(ctx, "config: unknown command: " + words[0], Usage());
  // The word "check" counts too: `check a b` is three words, and words[2] names b.
  if (words.size() > 2) return UsageError(ctx, "check: unexpected argument " + words[2], Usage());
  if (!RequireRoot(ctx)) return 1;

  std::vector<std::string> errors;
  if (words.size() == 2) {
    errors = FileErrors(words[1], /*absent_ok=*/false, &SettingsErrorsOf);
  } else {
    errors = FileErrors(ctx.config_file, /*absent_ok=*/true, &SettingsErrorsOf);
    // Read even when the settings file has errors, so that one run shows the faults of both.
    for (std::string& e : FileErrors(ctx.allow_file, /*absent_ok=*/true, &config::AllowListErrors)) {
      errors.push_back(std::move(e));
    }
  }
  for (const std::string& e : errors) ctx.err << e << "\n";
  return errors.empty() ? 0 : 1;
}

}  // namespace dulm::dulmctl
