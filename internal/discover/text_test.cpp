// The text routines the configuration readers share.

#include "discover/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvane::discover
