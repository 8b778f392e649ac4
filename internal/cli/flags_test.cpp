#include "cli/flags.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "cli/captured_testing.h"

namespace quorvane::cli {
namespace {

using namespace std::chrono_literals;

using cli::testing::Captured;

struct Values {
  std::string config;
  bool verbose = false;
  std::chrono::nanoseconds timeout{};
  std::vector<std::string> domains;
};

void Define(FlagSet& fs, Values& v) {
  fs.StringVar(&v.config, "config", "", "path to YAML config file");
  fs.BoolVar(&v.verbose, "verbose", false, "talk more");
  fs.DurationVar(&v.timeout, "timeout", 5min, "overall timeout");
  fs.ListVar(&v.domains, "domain", "domain name (repeatable or comma-separated)");
}

TEST(FlagSetTest, ParsesTheUsualSpellings) {
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    std::string config;
    bool verbose;
    std::chrono::nanoseconds timeout;
    std::vector<std::string> domains;
    std::vector<std::string> rest;
  } kCases[] = {
      {.name = "nothing", .args = {}, .timeout = 5min},
      {.name = "one dash and next word", .args = {"-config", "a.yaml"}, .config = "a.yaml", .timeout = 5min},
      {.name = "two dashes and equals", .args = {"--config=b.yaml"}, .config = "b.yaml", .timeout = 5min},
      {.name = "empty value after equals", .args = {"-config="}, .config = "", .timeout = 5min},
      {.name = "value that looks like a flag", .args = {"-config", "-x"}, .config = "-x", .timeout = 5min},
      {.name = "switch alone", .args = {"-verbose"}, .verbose = true, .timeout = 5min},
      {.name = "switch true", .args = {"--verbose=true"}, .verbose = true, .timeout = 5min},
      {.name = "switch false", .args = {"-verbose", "-verbose=false"}, .verbose = false, .timeout = 5min},
      {.name = "duration", .args = {"-timeout", "90s"}, .timeout = 90s},
      {.name = "list repeated, commas, blanks and empty pieces",
       .args = {"-domain", "a.test, b.test,", "-domain=c.test", "-domain", " , "},
       .timeout = 5min,
       .domains = {"a.test", "b.test", "c.test"}},
      {.name = "stops at the first non-flag",
       .args = {"-verbose", "serve", "-config", "x"},
       .verbose = true,
       .timeout = 5min,
       .rest = {"serve", "-config", "x"}},
      {.name = "stops at a lone dash", .args = {"-", "-verbose"}, .timeout = 5min, .rest = {"-", "-verbose"}},
      {.name = "double dash is dropped", .args = {"--", "-verbose"}, .timeout = 5min, .rest = {"-verbose"}},
      {.name = "empty word ends the flags", .args = {"", "-verbose"}, .timeout = 5min, .rest = {"", "-verbose"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Captured out;
    FlagSet fs("test", out.File());
    Values v;
    Define(fs, v);
    auto r = fs.Parse(c.args);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(v.config, c.config);
    EXPECT_EQ(v.verbose, c.verbose);
    EXPECT_EQ(v.timeout, c.timeout);
    EXPECT_EQ(v.domains, c.domains);
    EXPECT_EQ(fs.Args(), c.rest);
    EXPECT_EQ(out.Text(), "");
  }
}

TEST(FlagSetTest, ErrorsArePrintedWithTheUsageAndReturned) {
  const std::string usage =
      "Usage of test:\n"
      "  -config string\n"
      "    \tpath to YAML config file\n"
      "  -domain value\n"
      "    \tdomain name (repeatable or comma-separated)\n"
      "  -timeout duration\n"
      "    \toverall timeout (default 5m0s)\n"
      "  -verbose\n"
      "    \ttalk more\n";
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    std::string error;
  } kCases[] = {
      {.name = "unknown flag", .args = {"-v"}, .error = "flag provided but not defined: -v"},
      {.name = "unknown flag with value", .args = {"--nope=1"}, .error = "flag provided but not defined: -nope"},
      {.name = "missing value", .args = {"-config"}, .error = "flag needs an argument: -config"},
      {.name = "duration without unit",
       .args = {"-timeout", "5"},
       .error = "invalid value \"5\" for flag -timeout: missing unit in duration \"5\""},
      {.name = "switch with another word",
       .args = {"-verbose=yes"},
       .error = "invalid boolean value \"yes\" for -verbose: use true or false"},
      {.name = "three dashes", .args = {"---config"}, .error = "bad flag syntax: ---config"},
      {.name = "equals without name", .args = {"-=x"}, .error = "bad flag syntax: -=x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Captured out;
    FlagSet fs("test", out.File());
    Values v;
    Define(fs, v);
    auto r = fs.Parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(out.Text(), c.error + "\n" + usage);
  }
}

TEST(FlagSetTest, HelpPrintsOnlyTheUsage) {
  for (std::string word : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(word);
    Captured out;
    FlagSet fs("quorvane-server", out.File());
    bool version = false;
    fs.BoolVar(&version, "version", false, "print version and exit");
    std::vector<std::string> args{word, "-version"};
    auto r = fs.Parse(args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrHelp));
    EXPECT_EQ(r.error().Message(), "flag: help requested");
    EXPECT_FALSE(version) << "parsing ends at the help request";
    EXPECT_EQ(out.Text(), "Usage of quorvane-server:\n  -version\n    \tprint version and exit\n");
  }
}

TEST(FlagSetTest, UsageShowsKindsDefaultsAndMultiLineHelp) {
  Captured out;
  FlagSet fs("x", out.File());
  std::string s1, s2;
  bool b = true;
  std::chrono::nanoseconds d{};
  fs.StringVar(&s1, "port", "80", "bind port");
  fs.StringVar(&s2, "a", "", "first line\nsecond line");
  fs.BoolVar(&b, "b", true, "one letter");
  fs.DurationVar(&d, "zero", 0s, "no default shown");
  fs.SetUsage([&] {
    std::fputs("Flags:\n", fs.Output());
    fs.PrintDefaults();
  });
  fs.Usage();
  EXPECT_EQ(out.Text(),
            "Flags:\n"
            "  -a string\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -b\tone letter (default true)\n"
            "  -port string\n"
            "    \tbind port (default \"80\")\n"
            "  -zero duration\n"
            "    \tno default shown\n");
  std::vector<std::string> args{"-port=8080"};
  ASSERT_TRUE(fs.Parse(args));
  EXPECT_TRUE(fs.IsSet("port"));
  EXPECT_FALSE(fs.IsSet("a"));
}

TEST(FlagSetTest, ABackquotedWordNamesTheValueAndLosesItsQuotes) {
  const struct {
    std::string usage, want;
  } kCases[] = {
      {"with --demo: `de` or en", "  -lang de\n    \twith --demo: de or en\n"},
      {"`dir` to write into, `not` this", "  -lang dir\n    \tdir to write into, `not` this\n"},
      {"an unclosed `quote", "  -lang string\n    \tan unclosed `quote\n"},
      {"no quotes", "  -lang string\n    \tno quotes\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.usage);
    Captured out;
    FlagSet fs("x", out.File());
    std::string lang;
    fs.StringVar(&lang, "lang", "", c.usage);
    fs.PrintDefaults();
    EXPECT_EQ(out.Text(), c.want);
  }
}

TEST(FlagSetTest, VisitAllGivesNamesInOrderWithTheirDefaults) {
  FlagSet fs("x");
  Values v;
  Define(fs, v);
  std::vector<std::string> seen;
  // Parsed values do not change what a flag shows as its default.
  std::vector<std::string> args{"-config=a.yaml", "-verbose"};
  ASSERT_TRUE(fs.Parse(args));
  fs.VisitAll([&](std::string_view name, std::string_view def) { seen.push_back(std::string(name) + "=" + std::string(def)); });
  EXPECT_EQ(seen, (std::vector<std::string>{"config=", "domain=", "timeout=5m0s", "verbose=false"}));
}

}  // namespace
}  // namespace quorvane::cli
