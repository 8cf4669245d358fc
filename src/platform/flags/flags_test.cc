/*
 * Checks parsing and the usage text with five options bound to an Options struct. The parsing
 * tests start each case with a new Options, let Declare register pointers into it, parse a word
 * list, and compare the outcome and then the fields, the leftover words or the message. The
 * Options has to outlive the parse, since values are written through those pointers.
 */
#include "platform/flags/flags.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace dulm::flags {
namespace {

struct Options {
  std::string config, service;
  bool version = false, debug = false, help = false;
};

// The agent's five options, declared out of order to show that the usage text sorts them.
FlagSet Declare(Options* o) {
  FlagSet fs("./dulm");
  fs.Bool("version", &o->version, "Print version");
  fs.String("service", &o->service, "Control the system service.");
  fs.String("config", &o->config, "Config path.");
  fs.Bool("help", &o->help, "Print command line usage");
  fs.Bool("debug", &o->debug, "Debug Logging");
  // Returning the set by value is fine: the registered pointers lead into the caller's Options,
  // not into the set.
  return fs;
}

// Compares the whole text, so order, indentation, tabs and the final line break all count.
TEST(FlagSetTest, UsageText) {
  Options o;
  EXPECT_EQ(
      "Usage of ./dulm:\n"
      "  -config string\n"
      "    \tConfig path.\n"
      "  -debug\n"
      "    \tDebug Logging\n"
      "  -help\n"
      "    \tPrint command line usage\n"
      "  -service string\n"
      "    \tControl the system service.\n"
      "  -version\n"
      "    \tPrint version\n",
      Declare(&o).Usage());
}

// Among the cases, "-service" takes "-debug" as its value, so debug stays false, and a repeated
// option keeps the last value given. A bare "-" ends the options and stays in the rest itself,
// while "--" is dropped from it.
TEST(FlagSetTest, Accepted) {
  const struct {
    std::vector<std::string> args;
    std::string config, service;
    bool version, debug;
    std::vector<std::string> rest;
  } kCases[] = {
      {{}, "", "", false, false, {}},
      {{"-config", "/srv/a", "--service=run"}, "/srv/a", "run", false, false, {}},
      {{"--config=/srv/a", "-service", "-debug"}, "/srv/a", "-debug", false, false, {}},
      {{"-config=", "-config=a=b"}, "a=b", "", false, false, {}},
      {{"-config="}, "", "", false, false, {}},
      {{"-debug", "-version"}, "", "", true, true, {}},
      {{"-debug=false", "--version=T"}, "", "", true, false, {}},
      {{"-debug=1", "-debug=0"}, "", "", false, false, {}},
      {{"-debug", "run", "-x"}, "", "", false, true, {"run", "-x"}},
      {{"-debug", "--", "-x"}, "", "", false, true, {"-x"}},
      {{"-", "-x"}, "", "", false, false, {"-", "-x"}},
      {{"-debug", "true"}, "", "", false, true, {"true"}},  // no value as the next word
  };
  for (const auto& c : kCases) {
    // Labels failures with the case's first word; the empty list has no args[0] to show.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Options o;
    // Kept in a variable, unlike in the other tests, because Args() is read after Parse.
    FlagSet fs = Declare(&o);
    std::string error;
    ASSERT_EQ(Outcome::kParsed, fs.Parse(c.args, &error)) << error;
    EXPECT_EQ(c.config, o.config);
    EXPECT_EQ(c.service, o.service);
    EXPECT_EQ(c.version, o.version);
    EXPECT_EQ(c.debug, o.debug);
    EXPECT_EQ(c.rest, fs.Args());
  }
}

TEST(FlagSetTest, BooleanSpellings) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    Options o;
    std::string error;
    EXPECT_EQ(Outcome::kParsed, Declare(&o).Parse({std::string("-debug=") + t}, &error));
    EXPECT_TRUE(o.debug) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    Options o;
    // Starts as true so that the check proves a false was stored; with the default it would hold
    // even if nothing had been written.
    o.debug = true;
    std::string error;
    EXPECT_EQ(Outcome::kParsed, Declare(&o).Parse({std::string("-debug=") + f}, &error));
    EXPECT_FALSE(o.debug) << f;
  }
}

// Undefined and missing-value messages show the name with one dash however it was typed, so
// "--x=1" reports "-x", while syntax errors quote the whole word. With "-nope" before "-x", only
// the first failing word is reported.
TEST(FlagSetTest, Errors) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } kCases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-debug", "-nope", "-x"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-debug", "--service"}, "flag needs an argument: -service"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-help=yes"}, "invalid boolean value \"yes\" for -help: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"-debug=a\"\x01"}, R"(invalid boolean value "a\"\u0001" for -debug: parse error)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-config", "a", "-="}, "bad flag syntax: -="},
  };
  for (const auto& c : kCases) {
    Options o;
    std::string error;
    EXPECT_EQ(Outcome::kError, Declare(&o).Parse(c.args, &error)) << c.error;
    EXPECT_EQ(c.error, error);
  }
}

// "-h=1" still asks for help because the value is split off before the lookup, and in the last
// list "-h" returns before the undefined "-x" is looked at.
TEST(FlagSetTest, HelpShortcut) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"--h"}, {"-h=1"}, {"-debug", "-h", "-x"}}) {
    Options o;
    std::string error;
    EXPECT_EQ(Outcome::kHelp, Declare(&o).Parse(args, &error)) << args[0];
  }
  // "help" is declared, so it parses as a plain on/off option and the outcome is kParsed, not
  // kHelp.
  Options o;
  std::string error;
  EXPECT_EQ(Outcome::kParsed, Declare(&o).Parse({"-help"}, &error));
  EXPECT_TRUE(o.help);
}

}  // namespace
}  // namespace dulm::flags
