// The command-line option parser.
//
// Syntax: an option is a word of one or two dashes and a name. A text option takes its value
// after "=" in the same word ("-config=/srv/a") or as the next word, whatever it is ("-config
// /srv/a"). An on/off option is switched on by its bare name, or takes a boolean after "="
// (1 0 t f T F true false TRUE FALSE True False). Parsing stops before the first word that is
// not an option ("-" alone is not one) and after a word "--"; the rest is left in Args().
//
// Errors, each reported as its message followed by the usage text:
//   flag provided but not defined: -x
//   flag needs an argument: -config
//   invalid boolean value "maybe" for -debug: parse error
//   bad flag syntax: ---x         (three dashes, or a dash and "=")
// The undefined option -h (or --h) asks for the usage text alone.
//
// Usage text: "Usage of <program>:", then per option in order of name "  -name", with " string"
// for a text option, and a line of four spaces, a tab and the option's usage.

#ifndef DULM_PLATFORM_FLAGS_FLAGS_H_
#define DULM_PLATFORM_FLAGS_FLAGS_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dulm::flags {

enum class Outcome {
  kParsed,  // every option was known and well formed
  kHelp,    // -h was given: show the usage text
  kError,   // see the error text
};

class FlagSet {
 public:
  // `program` is the invocation path shown in the usage text.
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares an option that writes into *value; *value keeps its content as the default. The
  // pointee must outlive Parse.
  void String(const std::string& name, std::string* value, std::string usage);
  void Bool(const std::string& name, bool* value, std::string usage);

  // Parses the words after the program name. On kError, *error is the message (without line
  // break). Options before the failing word keep the values they were given.
  Outcome Parse(const std::vector<std::string>& args, std::string* error);

  // The words left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // The usage text, ending in a line break.
  std::string Usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string* text = nullptr;  // exactly one of text and on is set
    bool* on = nullptr;
  };

  std::string program_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the usage text lists them
  std::vector<std::string> rest_;
};

}  // namespace dulm::flags

#endif  // DULM_PLATFORM_FLAGS_FLAGS_H_
