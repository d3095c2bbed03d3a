/*
 * Runs argument vectors through a FlagSet and checks three results together: the outcome, the text
 * written for the user, and the values left in the bound variables. The helper parse registers
 * four options on the fields of a Parsed, whose initial values act as the defaults, and hands the
 * arguments over. The expected text is built around one usage listing, so a change to an option's
 * name, help text or default must be made there too.
 */
#include "platform/flag/flag_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::flag {
namespace {

// A list option that rejects values without a colon, like a header list.
class listValue final : public Value {
 public:
  // Adds to the list instead of replacing it, so a repeated option collects its values in order.
  // The error's text ends up after the flag's name in the line the user sees: "invalid value
  // "nocolon" for flag -header: needs a colon".
  Status Set(std::string_view text) override {
    if (text.find(':') == std::string_view::npos) return Fail(Error("needs a colon"));
    items.emplace_back(text);
    return {};
  }
  std::string String() const override { return items.empty() ? "[]" : "[...]"; }
  bool IsZero() const override { return items.empty(); }
  std::vector<std::string> items;
};

// Only -p shows a default, because the other three start out empty or zero. A string default is
// quoted.
const char kUsage[] =
    "Usage of prog:\n"
    "  -d string\n"
    "    \tthe directory\n"
    "  -header value\n"
    "    \tadd a header\n"
    "  -p string\n"
    "    \tport to serve on (default \"8100\")\n"
    "  -t uint\n"
    "    \tidle seconds (0 \u2013 disable)\n";

struct Parsed {
  std::string d;
  std::string p = "8100";
  uint64_t t = 0;
  listValue header;
};

// The set holds pointers into `got` and ends with this call, so the results are read from `got`
// afterwards; `out` receives the help or error text.
FlagSet::Outcome parse(Parsed& got, const std::vector<std::string_view>& args, std::string& out) {
  FlagSet flags("prog");
  // Declared out of order: the listing sorts them.
  flags.String("p", &got.p, "port to serve on");
  flags.Uint("t", &got.t, "idle seconds (0 \u2013 disable)");
  flags.String("d", &got.d, "the directory");
  flags.Var("header", &got.header, "add a header");
  return flags.Parse(args, out);
}

TEST(FlagSetTest, UsageListing) {
  Parsed got;
  std::string out;
  EXPECT_EQ(parse(got, {"-h"}, out), FlagSet::Outcome::kHelp);
  EXPECT_EQ(out, kUsage);
}

TEST(FlagSetTest, ArgumentVectors) {
  using O = FlagSet::Outcome;
  // The value fields are expectations for failed runs too: options parsed before the error keep
  // what they were given, as in `-p 1 -d`, which fails on -d with p already "1".
  struct Case {
    std::vector<std::string_view> args;
    O outcome;
    std::string message;  // the line before the listing; empty for success and help
    std::string d;
    std::string p;
    uint64_t t;
    std::vector<std::string> headers;
  };
  // An option that needs a value takes the next argument even when it starts with a dash, so `-d
  // -p` sets d to "-p"; with an equals sign the value starts after the first one, so `-d=a=b`
  // gives "a=b". Parsing stops without error at the first argument that is no option, a lone dash
  // and an empty string included, and after `--`. Numbers may carry a base prefix or underscores:
  // 0x1E is 16 + 14 = 30, while 08 fails since 8 is no octal digit. 18446744073709551616 is 2^64,
  // one above the largest uint64_t, hence a range error and not a parse error.
  const Case cases[] = {
      {{}, O::kParsed, "", "", "8100", 0, {}},
      {{"--p=9000"}, O::kParsed, "", "", "9000", 0, {}},
      {{"-p=9000"}, O::kParsed, "", "", "9000", 0, {}},
      {{"--p", "9000"}, O::kParsed, "", "", "9000", 0, {}},
      {{"-p", "9000"}, O::kParsed, "", "", "9000", 0, {}},
      {{"-p="}, O::kParsed, "", "", "", 0, {}},
      {{"-d", "-p"}, O::kParsed, "", "-p", "8100", 0, {}},
      {{"-d=a=b"}, O::kParsed, "", "a=b", "8100", 0, {}},
      {{"-p", "9000", "extra", "-t", "5"}, O::kParsed, "", "", "9000", 0, {}},
      {{"--", "-p", "9000"}, O::kParsed, "", "", "8100", 0, {}},
      {{"-p", "1", "-", "-p", "2"}, O::kParsed, "", "", "1", 0, {}},
      {{"-p", "1", "", "-p", "2"}, O::kParsed, "", "", "1", 0, {}},
      {{"-d", "a", "-d", "b"}, O::kParsed, "", "b", "8100", 0, {}},
      {{"-header", "A: 1", "--header=B: 2"}, O::kParsed, "", "", "8100", 0, {"A: 1", "B: 2"}},
      {{"-t", "0x1E"}, O::kParsed, "", "", "8100", 30, {}},
      {{"-t=1_000"}, O::kParsed, "", "", "8100", 1000, {}},
      {{"-h"}, O::kHelp, "", "", "8100", 0, {}},
      {{"-help"}, O::kHelp, "", "", "8100", 0, {}},
      {{"--help"}, O::kHelp, "", "", "8100", 0, {}},
      {{"--h"}, O::kHelp, "", "", "8100", 0, {}},
      {{"-help=yes"}, O::kHelp, "", "", "8100", 0, {}},
      // Options before the help request are parsed; the caller ends the process anyway.
      {{"-p", "9000", "-h", "-x"}, O::kHelp, "", "", "9000", 0, {}},
      {{"-x"}, O::kError, "flag provided but not defined: -x", "", "8100", 0, {}},
      {{"-H"}, O::kError, "flag provided but not defined: -H", "", "8100", 0, {}},
      {{"-t", "abc"},
       O::kError,
       "invalid value \"abc\" for flag -t: parse error",
       "",
       "8100",
       0,
       {}},
      {{"-t", "-1"}, O::kError, "invalid value \"-1\" for flag -t: parse error", "", "8100", 0, {}},
      {{"-t", " 5"}, O::kError, "invalid value \" 5\" for flag -t: parse error", "", "8100", 0, {}},
      {{"-t", "08"}, O::kError, "invalid value \"08\" for flag -t: parse error", "", "8100", 0, {}},
      {{"-t="}, O::kError, "invalid value \"\" for flag -t: parse error", "", "8100", 0, {}},
      {{"-t", "18446744073709551616"},
       O::kError,
       "invalid value \"18446744073709551616\" for flag -t: value out of range",
       "",
       "8100",
       0,
       {}},
      {{"-t"}, O::kError, "flag needs an argument: -t", "", "8100", 0, {}},
      {{"-p", "1", "-d"}, O::kError, "flag needs an argument: -d", "", "1", 0, {}},
      {{"---p"}, O::kError, "bad flag syntax: ---p", "", "8100", 0, {}},
      {{"-=1"}, O::kError, "bad flag syntax: -=1", "", "8100", 0, {}},
      {{"--=1"}, O::kError, "bad flag syntax: --=1", "", "8100", 0, {}},
      {{"-header", "nocolon"},
       O::kError,
       "invalid value \"nocolon\" for flag -header: needs a colon",
       "",
       "8100",
       0,
       {}},
      {{"-t", "\"\n"},
       O::kError,
       "invalid value \"\\\"\\n\" for flag -t: parse error",
       "",
       "8100",
       0,
       {}},
      // Only the first error counts; later arguments are not looked at.
      {{"-x", "-t", "abc"}, O::kError, "flag provided but not defined: -x", "", "8100", 0, {}},
  };
  for (const Case& c : cases) {
    std::string trace;
    // Brackets keep empty and blank-led arguments visible: `-t` with " 5" is traced as [-t][ 5].
    for (const auto a : c.args) trace.append("[").append(a).append("]");
    SCOPED_TRACE(trace);
    // Fresh for each case, since the header list would otherwise carry over.
    Parsed got;
    std::string out;
    EXPECT_EQ(parse(got, c.args, out), c.outcome);
    switch (c.outcome) {
      case O::kParsed:
        EXPECT_EQ(out, "");
        break;
      case O::kHelp:
        EXPECT_EQ(out, kUsage);
        break;
      case O::kError:
        EXPECT_EQ(out, c.message + "\n" + kUsage);
        break;
    }
    // Checked whatever the outcome, so an option that was refused is also shown to have left its
    // default in place.
    EXPECT_EQ(got.d, c.d);
    EXPECT_EQ(got.p, c.p);
    EXPECT_EQ(got.t, c.t);
    EXPECT_EQ(got.header.items, c.headers);
  }
}

}  // namespace
}  // namespace platform::flag
