#include <gtest/gtest.h>

#include "base/strings.h"
#include "hostname/hostname.h"

namespace quorvane::hostname {
namespace {

TEST(HostnameWinTest, ComputerNamesAgree) {
  auto sys = NewSystem();
  const std::string host = sys->HostName();
  ASSERT_FALSE(host.empty());
  auto full = sys->ComputerDNSName();
  ASSERT_TRUE(full.has_value());
  // The fully qualified name is the host name, or it with the primary DNS suffix.
  const std::string lower_full = base::ToLowerASCII(*full), lower_host = base::ToLowerASCII(host);
  EXPECT_TRUE(lower_full == lower_host || lower_full.starts_with(lower_host + ".")) << *full << " / " << host;
  EXPECT_EQ(FQDN(), *full);
  EXPECT_FALSE(sys->CanonicalName(std::string("bad\xff", 4)).has_value());
}

}  // namespace
}  // namespace quorvane::hostname
