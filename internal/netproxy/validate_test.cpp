#include <gtest/gtest.h>

#include "i18n/message.h"
#include "netproxy/proxy.h"

namespace quorvane::netproxy {
namespace {

// The catalogue key of a failed result, "" for success.
std::string KeyOf(const Result<void>& r) {
  if (r) return "";
  const auto* loc = i18n::AsLocalized(r.error());
  return loc ? loc->Key : "not localised: " + r.error().Message();
}

std::string FirstArg(const Result<void>& r) {
  if (r) return "";
  const auto* loc = i18n::AsLocalized(r.error());
  return loc && !loc->Args.empty() ? loc->Args[0].String() : "";
}

TEST(ValidateTest, AddressRules) {
  const struct {
    std::string_view name, address, key, arg;
  } kCases[] = {
      {.name = "empty", .address = "", .key = "", .arg = ""},
      {.name = "blank", .address = "  \t", .key = "", .arg = ""},
      {.name = "https with user, password, port", .address = " https://u:p%40ss@proxy.corp:8443 ", .key = "", .arg = ""},
      {.name = "trailing slash", .address = "http://proxy:3128/", .key = "", .arg = ""},
      {.name = "ipv6 host", .address = "http://[fd00::1]:3128", .key = "", .arg = ""},
      {.name = "scheme in capitals", .address = "HTTP://proxy:3128", .key = "", .arg = ""},
      {.name = "opaque", .address = "proxy.corp:8080", .key = "err.proxy.not_url", .arg = "proxy.corp:8080"},
      {.name = "ip without scheme", .address = "10.0.0.1:8080", .key = "err.proxy.not_url", .arg = "10.0.0.1:8080"},
      {.name = "port not numeric", .address = "http://proxy:abc", .key = "err.proxy.not_url", .arg = "http://proxy:abc"},
      {.name = "blank in host", .address = "http://pro xy:80", .key = "err.proxy.not_url", .arg = "http://pro xy:80"},
      {.name = "no scheme", .address = "//proxy:8080", .key = "err.proxy.scheme_missing", .arg = "//proxy:8080"},
      {.name = "bare name", .address = "proxy", .key = "err.proxy.scheme_missing", .arg = "proxy"},
      {.name = "socks5", .address = "socks5://proxy:1080", .key = "err.proxy.scheme", .arg = "socks5"},
      {.name = "scheme as typed", .address = "FTP://proxy:21", .key = "err.proxy.scheme", .arg = "FTP"},
      {.name = "no host", .address = "http://:8080", .key = "err.proxy.no_host", .arg = "http://:8080"},
      {.name = "no port", .address = "http://proxy", .key = "err.proxy.no_port", .arg = "http://proxy"},
      {.name = "empty port", .address = "http://proxy:", .key = "err.proxy.no_port", .arg = "http://proxy:"},
      {.name = "port 0", .address = "http://proxy:0", .key = "err.proxy.port", .arg = "0"},
      {.name = "port 70000", .address = "http://proxy:70000", .key = "err.proxy.port", .arg = "70000"},
      {.name = "path", .address = "http://proxy:8080/pac", .key = "err.proxy.path", .arg = "http://proxy:8080/pac"},
      {.name = "query", .address = "http://proxy:8080/?a=b", .key = "err.proxy.path", .arg = "http://proxy:8080/?a=b"},
      {.name = "fragment", .address = "http://proxy:8080#x", .key = "err.proxy.path", .arg = "http://proxy:8080#x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Validate(c.address);
    EXPECT_EQ(KeyOf(r), c.key);
    EXPECT_EQ(FirstArg(r), c.arg);
  }
}

TEST(ValidateTest, ErrorsNeverQuoteThePassword) {
  const struct {
    std::string_view name, address, key, arg;
  } kCases[] = {
      {.name = "path", .address = "http://u:secret@p:3128/x", .key = "err.proxy.path", .arg = "http://u:xxxxx@p:3128/x"},
      {.name = "no port", .address = "http://u:secret@p", .key = "err.proxy.no_port", .arg = "http://u:xxxxx@p"},
      {.name = "no host", .address = "http://u:secret@:8080", .key = "err.proxy.no_host", .arg = "http://u:xxxxx@:8080"},
      {.name = "no scheme", .address = "u:secret@p:3128", .key = "err.proxy.not_url", .arg = "u:xxxxx@p:3128"},
      {.name = "slash in the password", .address = "http://u:se/cret@p:3128", .key = "err.proxy.not_url",
       .arg = "http://u:xxxxx@p:3128"},
      {.name = "at sign in the password", .address = "http://u:se@cret@p:3128/x", .key = "err.proxy.not_url",
       .arg = "http://u:xxxxx@p:3128/x"},
      {.name = "user name alone stays", .address = "http://u@p:3128/x", .key = "err.proxy.path", .arg = "http://u@p:3128/x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Validate(c.address);
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r), c.key);
    EXPECT_EQ(FirstArg(r), c.arg);
    EXPECT_EQ(r.error().Message().find("cret"), std::string::npos) << r.error().Message();
  }
}

TEST(ValidateTest, ExceptionRules) {
  const struct {
    std::string_view name, entry, key;
  } kCases[] = {
      {.name = "all", .entry = "*", .key = ""},
      {.name = "dot domain", .entry = ".local", .key = ""},
      {.name = "star domain", .entry = "*.corp.example", .key = ""},
      {.name = "ipv4 range", .entry = "10.0.0.0/8", .key = ""},
      {.name = "ipv6 range", .entry = "fd00::/8", .key = ""},
      {.name = "bracketed ipv6 with port", .entry = "[fd00::1]:8443", .key = ""},
      {.name = "name with port", .entry = "files.corp:8080", .key = ""},
      {.name = "blank", .entry = "  ", .key = "err.proxy.exception_empty"},
      {.name = "url", .entry = "http://files.corp", .key = "err.proxy.exception_url"},
      {.name = "at sign", .entry = "user@files.corp", .key = "err.proxy.exception_chars"},
      {.name = "question mark", .entry = "files.corp?x", .key = "err.proxy.exception_chars"},
      {.name = "prefix too long", .entry = "10.0.0.0/33", .key = "err.proxy.exception_cidr"},
      {.name = "slash in a name", .entry = "files/corp", .key = "err.proxy.exception_cidr"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyOf(ValidateException(c.entry)), c.key);
  }
  EXPECT_EQ(KeyOf(ValidateExceptions({"a.corp, b.corp", "10.0.0.0/33;c.corp"})), "err.proxy.exception_cidr");
  EXPECT_EQ(KeyOf(ValidateExceptions({",, ;"})), "");
}

TEST(ValidateTest, SplitListAndNoProxy) {
  EXPECT_EQ(SplitList({"a, b;;c\td", "", "e\r\nf"}), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(NoProxy({{"Files.Corp files.corp localhost"}}),
            "Files.Corp,localhost,127.0.0.1,::1,.local,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16");
  EXPECT_EQ(NoProxy({{"a"}, {"b", "A"}}), "a,b,localhost,127.0.0.1,::1,.local,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16");
  EXPECT_EQ(NoProxy({}), "localhost,127.0.0.1,::1,.local,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16");
}

TEST(ValidateTest, RedactMaskAndPasswords) {
  EXPECT_EQ(Redact(" http://user:secret@proxy.corp:3128/ "), "http://proxy.corp:3128");
  EXPECT_EQ(Redact("https://[fd00::1]:8443"), "https://[fd00::1]:8443");
  EXPECT_EQ(Redact("not a url"), "");
  EXPECT_EQ(Redact(""), "");

  EXPECT_EQ(Mask("http://user:secret@proxy:3128"), "http://user:xxxxx@proxy:3128");
  EXPECT_EQ(Mask("HTTP://proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(Mask(" no url "), " no url ");

  auto split = SplitPassword(" http://user:s%40cret@proxy:3128 ");
  EXPECT_EQ(split.Address, "http://user@proxy:3128");
  EXPECT_EQ(split.Password.View(), "s@cret");
  auto anonymous = SplitPassword("http://:secret@proxy:3128");
  EXPECT_EQ(anonymous.Address, "http://proxy:3128");
  EXPECT_EQ(anonymous.Password.View(), "secret");
  auto none = SplitPassword(" http://user@proxy:3128 ");
  EXPECT_EQ(none.Address, "http://user@proxy:3128");
  EXPECT_TRUE(none.Password.Empty());

  EXPECT_EQ(WithPassword("http://user@proxy:3128", "pw"), "http://user:pw@proxy:3128");
  EXPECT_EQ(WithPassword("http://proxy:3128", "pw"), "http://:pw@proxy:3128");
  EXPECT_EQ(WithPassword(" http://proxy:3128 ", ""), "http://proxy:3128");
  EXPECT_EQ(WithPassword("no url", "pw"), "no url");
  // The password survives the round trip through the URL's escaping.
  auto joined = WithPassword("http://user@proxy:3128", "p@ss:w/rd");
  EXPECT_EQ(SplitPassword(joined).Password.View(), "p@ss:w/rd");
}

}  // namespace
}  // namespace quorvane::netproxy
