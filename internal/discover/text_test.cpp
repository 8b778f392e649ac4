// The text routines the configuration readers share.

#include "discover/text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quorvane::discover {
namespace {

using Strings = std::vector<std::string>;

TEST(TextTest, SplitArgs) {
  const struct {
    std::string_view name, in;
    Strings want;
  } kCases[] = {
      {"blanks and tabs", "a  b\tc", {"a", "b", "c"}},
      {"double quotes keep blanks", R"(SSLCertificateFile "/etc/a b.pem")", {"SSLCertificateFile", "/etc/a b.pem"}},
      {"single quotes", "x 'y z'", {"x", "y z"}},
      {"two quotes give an empty argument", "a \"\" b", {"a", "", "b"}},
      {"quoted and plain text form one argument", "pre\"mid dle\"post", {"premid dlepost"}},
      {"no escapes", R"("a\"b")", {"a\\b"}},
      {"an unclosed quote runs to the end", "a \"b c", {"a", "b c"}},
      {"other quote inside", R"("it's")", {"it's"}},
      {"form feed is an ordinary byte", "a\fb c", {"a\fb", "c"}},
      {"empty", "", {}},
      {"only blanks", "  \t ", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitArgs(c.in), c.want);
  }
}

TEST(TextTest, HostOnlyAndListenPort) {
  const struct {
    std::string_view in, want;
  } kHosts[] = {
      {"https://www.example.com:8443/", "www.example.com"},
      {"example.com", "example.com"},
      {"example.com:80", "example.com"},
      {"[::1]:443", "[::1]:443"},
      {"http://[2001:db8::1]/", "[2001:db8::1]"},
      {"a.test/", "a.test"},
      {"", ""},
  };
  for (const auto& c : kHosts) EXPECT_EQ(hostOnly(c.in), c.want) << c.in;
  const struct {
    std::string_view in, want;
  } kPorts[] = {
      {"443", "443"},         {"*:443", "443"},       {"[::]:443", "443"},
      {"127.0.0.1", "80"},    {"localhost", "80"},    {"unix:/run/a.sock", "unix:/run/a.sock"},
      {"8080", "8080"},       {"", ""},               {"0.0.0.0:8443", "8443"},
  };
  for (const auto& c : kPorts) EXPECT_EQ(listenPort(c.in), c.want) << c.in;
}

TEST(TextTest, KeyValues) {
  using Map = std::map<std::string, std::string>;
  const struct {
    std::string_view name, in;
    Map want;
  } kCases[] = {
      {"a continuation joins with one space", "smtpd_tls_cert_file = /a\n\t  b.pem \nx = 1", {{"smtpd_tls_cert_file", "/a b.pem"}, {"x", "1"}}},
      {"a value that starts on the next line", "k =\n    /etc/a.pem\n", {{"k", "/etc/a.pem"}}},
      {"an indented comment still continues", "k = v\n  # more", {{"k", "v # more"}}},
      {"a blank line ends the continuation", "k = v\n\n  w = 2", {{"k", "v"}, {"w", "2"}}},
      {"a comment line ends it", "k = v\n# c\n  w", {{"k", "v"}}},
      {"a line in the first column ends it", "k = v\nw\n  x", {{"k", "v"}}},
      {"double quotes go", "k = \"a b\"", {{"k", "a b"}}},
      {"single quotes go", "k='a'", {{"k", "a"}}},
      {"a one-sided quote stays", "k = \"a", {{"k", "\"a"}}},
      {"mixed quotes stay", "k = 'a\"", {{"k", "'a\""}}},
      {"one quote character stays", "k = \"", {{"k", "\""}}},
      {"a comment after the value", "k = a # b", {{"k", "a"}}},
      {"keys in lower case, the later wins", "Port=1\nPORT = 2", {{"port", "2"}}},
      {"semicolon comments and lines without separator", "; k=1\nnone\nv=", {{"v", ""}}},
      {"the first separator splits", "a = b = c", {{"a", "b = c"}}},
      {"indented first line is no continuation", "  k = v", {{"k", "v"}}},
  };
  for (const auto& c : kCases) EXPECT_EQ(keyValues(c.in, "="), c.want) << c.name;
  EXPECT_EQ(keyValues("k: v\n  w: x", ":"), (Map{{"k", "v"}, {"w", "x"}})) << "only = continues";

  // A continuation of a mebibyte grows one value, line by line.
  std::string big = "k = a\n";
  for (int i = 0; i < 65536; i++) big += " 0123456789abcd\n";
  const auto got = keyValues(big, "=");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at("k").size(), 1 + 65536 * 15);
}

}  // namespace
}  // namespace quorvane::discover
