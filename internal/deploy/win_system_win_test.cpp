#include <gtest/gtest.h>

#include "base/strings.h"
#include "deploy/cert_maker_testing.h"
#include "deploy/material.h"
#include "deploy/truststore_deployer_internal.h"
#include "deploy/win_system.h"
#include "i18n/message_testing.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::KeyOf;
using testing::MadeCert;
using testing::MakeCert;

// A thumbprint as an administrator might paste it: lower case, in pairs.
std::string Spaced(std::string_view thumb) {
  std::string out;
  for (std::size_t i = 0; i < thumb.size(); i += 2) {
    if (!out.empty()) out += ' ';
    out += base::ToLowerASCII(thumb.substr(i, 2));
  }
  return out;
}

TEST(LiveWinSystemTest, PFXImportLookupAndDeletion) {
  auto sys = newWinSystem();
  const MadeCert ca = MakeCert({.CN = "Quorvane Live Test CA", .CA = true});
  const MadeCert leaf = MakeCert({.CN = "live.example", .Issuer = &ca, .DNS = {"live.example"}, .RSA = true});
  // Wine's crypt32 reads RSA keys under the legacy encryption only.
  auto pfx = EncodePFX("pw", PFXEncoding::Legacy, leaf.PEM, leaf.KeyPEM, ca.PEM);
  ASSERT_TRUE(pfx) << pfx.error().Message();

  auto thumb = sys->importPFX(*pfx, "pw", "My", "Quorvane live test");
  if (!thumb && KeyOf(thumb.error()) == "err.deploy.key_unusable") {
    // Wine imports the key but cannot open it again without a window
    // (NTE_BAD_KEY_STATE); the rest of this path is the simulation's.
    EXPECT_FALSE(sys->hasCert("My", leaf.Thumbprint)) << "an unusable import is taken back";
    (void)sys->deleteCert("CA", ca.Thumbprint);
    GTEST_SKIP() << thumb.error().Message();
  }
  ASSERT_TRUE(thumb) << thumb.error().Message();
  EXPECT_EQ(*thumb, leaf.Thumbprint);
  EXPECT_TRUE(sys->hasCert("My", Spaced(leaf.Thumbprint)));
  EXPECT_TRUE(sys->hasCert("CA", ca.Thumbprint)) << "the chain goes to the intermediate store";
  EXPECT_FALSE(sys->hasCert("My", ca.Thumbprint));

  ASSERT_TRUE(sys->deleteCert("My", leaf.Thumbprint));
  EXPECT_FALSE(sys->hasCert("My", leaf.Thumbprint));
  EXPECT_TRUE(sys->deleteCert("My", leaf.Thumbprint)) << "a missing certificate is no error";
  ASSERT_TRUE(sys->deleteCert("CA", ca.Thumbprint));
}

TEST(LiveWinSystemTest, PFXImportRefusals) {
  auto sys = newWinSystem();
  const MadeCert leaf = MakeCert({.CN = "refused.example", .RSA = true});
  auto pfx = EncodePFX("pw", PFXEncoding::Legacy, leaf.PEM, leaf.KeyPEM, "");
  ASSERT_TRUE(pfx) << pfx.error().Message();
  const struct {
    std::string_view name;
    std::string pfx, password;
    std::string want_key;
  } kBad[] = {
      {.name = "wrong password", .pfx = *pfx, .password = "other", .want_key = "err.deploy.read_pfx"},
      {.name = "no container", .pfx = "not a pfx", .password = "pw", .want_key = "err.deploy.read_pfx"},
      {.name = "NUL in the password", .pfx = *pfx, .password = std::string("p\0w", 3), .want_key = "err.deploy.read_pfx"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    auto bad = sys->importPFX(c.pfx, c.password, "My", "");
    ASSERT_FALSE(bad);
    EXPECT_EQ(KeyOf(bad.error()), c.want_key) << bad.error().Message();
  }
  EXPECT_FALSE(sys->hasCert("No Such Store", leaf.Thumbprint)) << "read-only opens make no store";
}

TEST(LiveWinSystemTest, TrustStoresTakeCertificatesOnce) {
  auto stores = newTrustStores();
  auto sys = newWinSystem();
  const MadeCert root = MakeCert({.CN = "Quorvane Live Root", .CA = true});
  ASSERT_TRUE(stores->addCert("Root", root.DER));
  ASSERT_TRUE(stores->addCert("Root", root.DER)) << "a copy already there is kept";
  EXPECT_TRUE(sys->hasCert("Root", root.Thumbprint));
  auto bad = stores->addCert("Root", "not a certificate");
  ASSERT_FALSE(bad);
  EXPECT_EQ(KeyOf(bad.error()), "err.deploy.parse_cert");
  ASSERT_TRUE(sys->deleteCert("Root", root.Thumbprint));
}

TEST(LiveWinSystemTest, ServicesOfTheManager) {
  auto sys = newWinSystem();
  EXPECT_FALSE(sys->serviceExists("quorvane-no-such-service"));
  EXPECT_TRUE(sys->servicesNamed({"quorvane-no-such-display-name"}).empty());
  auto missing = sys->restartService("quorvane-no-such-service", std::chrono::seconds(1), std::chrono::seconds(0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(KeyOf(missing.error()), "err.deploy.service") << missing.error().Message();
}

// Wine's HTTP.sys answers the configuration queries only in part; where it
// refuses them, the bindings' rules stay covered by the simulation's tests
// (HTTPSysDeployerTest, WinSystemSimTest).
TEST(LiveWinSystemTest, SSLBindingsAreListed) {
  auto sys = newWinSystem();
  auto bindings = sys->sslBindings();
  if (!bindings) GTEST_SKIP() << "HTTP.sys configuration not answered here: " << bindings.error().Message();
  for (const auto& b : *bindings) EXPECT_FALSE(b.Key.empty());
  auto missing = sys->rebind(sslBinding{.Key = "127.0.0.1:1", .SNI = false}, std::string(40, 'A'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(KeyOf(missing.error()), "err.deploy.binding_missing") << missing.error().Message();
}

}  // namespace
}  // namespace quorvane::deploy
