/*
 * Turns command-line words into values written straight through pointers the caller registered.
 * String and Bool fill a map keyed by the bare option name; Parse walks the words with a single
 * index, looks each name up in that map, writes through the matching pointer and leaves the unread
 * tail for Args. Options have to be declared before Parse, because a name missing from the map
 * ends the parse.
 */
#include "platform/flags/flags.h"

#include <optional>
#include <string_view>

#include "platform/textform/textform.h"

namespace dulm::flags {

namespace {

std::optional<bool> ParseBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::String(const std::string& name, std::string* value, std::string usage) {
  // Declaring a name a second time replaces the earlier entry, pointer and usage text alike.
  flags_[name] = Flag{std::move(usage), value, nullptr};
}

void FlagSet::Bool(const std::string& name, bool* value, std::string usage) {
  flags_[name] = Flag{std::move(usage), nullptr, value};
}

Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* error) {
  size_t i = 0;
  // Cleared up front, so after kHelp or kError Args() is empty instead of holding words from an
  // earlier call.
  rest_.clear();
  while (i < args.size()) {
    const std::string& word = args[i];
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *error = "bad flag syntax: " + word;
      return Outcome::kError;
    }
    ++i;
    std::optional<std::string> value;
    // Only the first "=" splits: "config=a=b" gives the name "config" and the value "a=b".
    // "config=" gives a value that is present but empty, which differs from having no value.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only after the lookup failed, so a declared option "h" would be handled as an
      // ordinary option.
      if (name == "h") return Outcome::kHelp;
      *error = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    Flag& flag = it->second;
    if (flag.on != nullptr) {
      if (!value) {
        *flag.on = true;
        continue;
      }
      std::optional<bool> b = ParseBool(*value);
      if (!b) {
        *error = textform::Sprintf("invalid boolean value %q for -%s: %v", *value, name,
                                   "parse error");
        return Outcome::kError;
      }
      *flag.on = *b;
      continue;
    }
    if (!value) {
      if (i == args.size()) {
        *error = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      value = args[i++];
    }
    *flag.text = *value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kParsed;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (flag.text != nullptr) out += " string";
    out += "\n    \t" + flag.usage + "\n";
  }
  return out;
}

}  // namespace dulm::flags
