#include "hostname/hostname.h"

#include <gtest/gtest.h>

namespace quorvane::hostname {
namespace {

TEST(HostnameTest, UnixRules) {
  const struct {
    std::string_view name;
    std::string host;
    std::optional<std::string> canonical;
    std::string want;
    int lookups;
  } kCases[] = {
      {.name = "canonical extends host, final dot dropped", .host = "web1", .canonical = "web1.corp.example.", .want = "web1.corp.example", .lookups = 1},
      {.name = "case of host ignored, canonical keeps its own", .host = "WEB1", .canonical = "web1.Corp.Example", .want = "web1.Corp.Example", .lookups = 1},
      {.name = "canonical names another host", .host = "web1", .canonical = "web10.corp.example.", .want = "web1", .lookups = 1},
      {.name = "canonical equals host", .host = "web1", .canonical = "web1", .want = "web1", .lookups = 1},
      {.name = "lookup fails", .host = "web1", .canonical = std::nullopt, .want = "web1", .lookups = 1},
      {.name = "dotted host needs no lookup", .host = "web1.corp.example", .canonical = "other.example", .want = "web1.corp.example", .lookups = 0},
      {.name = "empty host", .host = "", .canonical = "x.example", .want = "", .lookups = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SimSystem sys;
    sys.Host = c.host;
    sys.Canonical = c.canonical;
    EXPECT_EQ(FQDNUnix(sys), c.want);
    EXPECT_EQ(sys.CanonicalLookups, c.lookups);
  }
}

TEST(HostnameTest, WindowsRules) {
  SimSystem sys;
  sys.Host = "SRV01";
  sys.ComputerName = "srv01.ad.example";
  EXPECT_EQ(FQDNWindows(sys), "srv01.ad.example");
  sys.ComputerName = "";
  EXPECT_EQ(FQDNWindows(sys), "SRV01");
  sys.ComputerName.reset();
  EXPECT_EQ(FQDNWindows(sys), "SRV01");
}

TEST(HostnameTest, RealHostHasAName) {
  // Only the local name: the canonical lookup could ask a resolver off this machine.
  EXPECT_FALSE(NewSystem()->HostName().empty());
}

}  // namespace
}  // namespace quorvane::hostname
