#include "platform/systemd/unit.h"

#include <cstdio>

#include "absl/strings/str_cat.h"

namespace dulm::systemd {
namespace {

void AppendHexEscape(std::string* out, unsigned char c) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  out->append(buf);
}

// The length of the valid UTF-8 sequence at the start of `s` (2 to 4 bytes), or 0.
size_t Utf8SequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xc2 && c <= 0xdf && cont(1)) return 2;
  if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
    if (c == 0xe0 && b(1) < 0xa0) return 0;  // overlong
    if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    if (c == 0xf0 && b(1) < 0x90) return 0;
    if (c == 0xf4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

std::string Quote(std::string_view s, bool escape_dollar) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '%': out.append("%%"); continue;
      case '\n': out.append("\\n"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '$':
        out.append(escape_dollar ? "$$" : "$");
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      AppendHexEscape(&out, c);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (size_t n = Utf8SequenceLength(s.substr(i)); n > 0) {
      out.append(s.data() + i, n);
      i += n - 1;
    } else {
      AppendHexEscape(&out, c);  // a byte that is not valid UTF-8
    }
  }
  out.push_back('"');
  return out;
}

// A setting value on one line: specifiers escaped, control characters as spaces.
std::string SettingValue(std::string_view s) {
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '%') {
      out.append("%%");
    } else if (c < 0x20 || c == 0x7f) {
      out.push_back(' ');
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

std::string QuoteArg(std::string_view arg) { return Quote(arg, true); }

std::string QuoteExecutable(std::string_view path) { return Quote(path, false); }

absl::Status CheckExecutable(std::string_view path) {
  if (path.empty() || path[0] != '/') {
    return absl::InvalidArgumentError(absl::StrCat("executable path \"", std::string(path), "\" is not absolute"));
  }
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') {
      return absl::InvalidArgumentError(absl::StrCat(
          "executable path ", std::string(path), " holds a quote, backslash or control character, which a "
          "unit file cannot name"));
    }
  }
  return absl::OkStatus();
}

std::string RenderUnit(std::string_view description, std::string_view executable,
                       const std::vector<std::string>& arguments,
                       const std::vector<std::string>& unit_lines,
                       const std::vector<std::string>& service_lines) {
  std::string exec = QuoteExecutable(executable);
  for (const std::string& a : arguments) absl::StrAppend(&exec, " ", QuoteArg(a));
  std::string unit = absl::StrCat("[Unit]\n", "Description=", SettingValue(description), "\n");
  for (const std::string& line : unit_lines) absl::StrAppend(&unit, line, "\n");
  absl::StrAppend(&unit, "\n",
                  "[Service]\n",
                  "ExecStart=", exec, "\n",
                  "Restart=always\n",
                  "RestartSec=120\n");
  for (const std::string& line : service_lines) absl::StrAppend(&unit, line, "\n");
  absl::StrAppend(&unit, "\n",
                  "[Install]\n",
                  "WantedBy=multi-user.target\n");
  return unit;
}

std::string RenderSlice(std::string_view description, const std::vector<std::string>& slice_lines) {
  std::string unit = absl::StrCat("[Unit]\n", "Description=", SettingValue(description), "\n\n",
                                  "[Slice]\n");
  for (const std::string& line : slice_lines) absl::StrAppend(&unit, line, "\n");
  return unit;
}

}  // namespace dulm::systemd
