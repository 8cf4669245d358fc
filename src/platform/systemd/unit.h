// The systemd unit file of a service, and the quoting of its command line.
//
// Unit syntax of a command line: words separated by white space; a word in double quotes may
// hold white space and C-style escapes (\\ \" \n \t \xNN ...); "%" starts a specifier and is
// written "%%"; in arguments (not the executable path) "$" starts a variable and is written "$$".
// Every word is quoted here, so that no word is taken for a prefix or a command separator.

#ifndef DULM_PLATFORM_SYSTEMD_UNIT_H_
#define DULM_PLATFORM_SYSTEMD_UNIT_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace dulm::systemd {

// One argument of ExecStart, quoted so that systemd hands the program exactly `arg`.
std::string QuoteArg(std::string_view arg);

// The executable path of ExecStart, quoted. systemd expands specifiers but not variables in it.
std::string QuoteExecutable(std::string_view path);

// OK when systemd accepts `path` as the executable of ExecStart: absolute, and free of control
// characters, quotes and backslashes (which systemd refuses in executable names).
absl::Status CheckExecutable(std::string_view path);

// The unit file text:
//   [Unit] Description=... unit_lines
//   [Service] ExecStart=... Restart=always RestartSec=120 service_lines
//   [Install] WantedBy=multi-user.target
// `unit_lines` and `service_lines` are written as given, one per line (comment lines too).
// REQUIRES: CheckExecutable(executable) is OK.
std::string RenderUnit(std::string_view description, std::string_view executable,
                       const std::vector<std::string>& arguments,
                       const std::vector<std::string>& unit_lines = {},
                       const std::vector<std::string>& service_lines = {});

// The slice unit text:
//   [Unit] Description=...
//   [Slice] slice_lines
std::string RenderSlice(std::string_view description, const std::vector<std::string>& slice_lines);

}  // namespace dulm::systemd

#endif  // DULM_PLATFORM_SYSTEMD_UNIT_H_
