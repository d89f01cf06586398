/*
 * Checks the command-line flag parser against four registered flags: the accepted spellings, where
 * parsing stops, the help and error outcomes with their exact messages, and the usage text.
 * ParseArgs builds a fresh FlagSet bound to a new Parsed record for each argument list, so cases
 * share no state.
 */
#include <gtest/gtest.h>

#include "app/flags.h"

namespace vlm::app {
namespace {

struct Parsed {
  // Registering the flag replaces "x" with the default "", which is why a name that was never
  // parsed reads as "".
  std::string name = "x", dir;
  bool i = false;
  int64_t port = 0;
  FlagSet::Outcome outcome;
  std::string error;
  std::vector<std::string> rest;
};

Parsed ParseArgs(std::vector<std::string> args) {
  Parsed p;
  FlagSet set("velmorad");
  set.String("name", &p.name, "", "Node name");
  set.String("data-dir", &p.dir, "./data", "Data directory");
  set.Bool("i", &p.i, false, "Interactive mode (CLI)");
  set.Int("proxy-http", &p.port, 8118, "HTTP proxy port");
  p.outcome = set.Parse(args, &p.error);
  p.rest = set.Positional();
  return p;
}

TEST(FlagsTest, SyntaxForms) {
  // One or two dashes both work, with the value after '=' or as the next argument.
  auto p = ParseArgs({"-name", "alice", "--data-dir=/tmp/x", "-i", "-proxy-http=9000"});
  ASSERT_EQ(p.outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(p.name, "alice");
  EXPECT_EQ(p.dir, "/tmp/x");
  EXPECT_TRUE(p.i);
  EXPECT_EQ(p.port, 9000);

  p = ParseArgs({"-i=false", "-name="});
  EXPECT_FALSE(p.i);
  EXPECT_EQ(p.name, "");

  p = ParseArgs({"-i", "false", "-name", "ignored"});  // a bare boolean takes no value: parsing stops
  EXPECT_TRUE(p.i);
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.rest, (std::vector<std::string>{"false", "-name", "ignored"}));

  // "--" ends the flags and is itself dropped from the positional arguments.
  p = ParseArgs({"--", "-i"});
  EXPECT_FALSE(p.i);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-i"}));
}

TEST(FlagsTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    const char* error;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-name"}, FlagSet::Outcome::kError, "flag needs an argument: -name"},
      {{"-proxy-http", "x"}, FlagSet::Outcome::kError, "invalid value \"x\" for flag -proxy-http: parse error"},
      {{"-i=maybe"}, FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -i: parse error"},
      {{"---i"}, FlagSet::Outcome::kError, "bad flag syntax: ---i"},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.error, c.error) << c.args[0];
  }
}

// The usage text is sorted by name whatever the registration order. String and int flags show
// their type, and their default unless it is empty; the boolean shows neither.
TEST(FlagsTest, UsageListsEveryFlagInNameOrder) {
  Parsed p;
  FlagSet set("velmorad");
  set.String("name", &p.name, "", "Node name");
  set.String("data-dir", &p.dir, "./data", "Data directory");
  set.Bool("i", &p.i, false, "Interactive mode (CLI)");
  set.Int("proxy-http", &p.port, 8118, "HTTP proxy port");
  EXPECT_EQ(set.Usage(),
            "Usage of velmorad:\n"
            "  -data-dir string\n    \tData directory (default \"./data\")\n"
            "  -i\tInteractive mode (CLI)\n"
            "  -name string\n    \tNode name\n"
            "  -proxy-http int\n    \tHTTP proxy port (default 8118)\n");
}

}  // namespace
}  // namespace vlm::app
