#include "deploy/self_deployer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deploy/deployer.h"
#include "i18n/message_testing.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;

TEST(SelfDeployerTest, HandsTheMaterialUnchangedAndReturnsTheMessages) {
  struct Seen {
    std::string cert, key, chain;
  } seen;
  SelfDeployer d([&](std::string_view cert, const base::Secret& key, std::string_view chain)
                     -> quorvane::Result<std::vector<i18n::Msg>> {
    seen = {std::string(cert), std::string(key.View()), std::string(chain)};
    return std::vector<i18n::Msg>{i18n::M("msg.self.reload", "/data/tls/server.crt")};
  });
  Bundle b{.Domain = "a.test", .CertificatePEM = "CERT", .PrivateKeyPEM = base::Secret(std::string("KEY")), .IssuerPEM = ""};
  auto res = d.Deploy(base::Context::Background(), b, Options());
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(seen.cert, "CERT");
  EXPECT_EQ(seen.key, "KEY");
  EXPECT_EQ(seen.chain, "") << "an empty chain is passed on as it is";
  EXPECT_EQ(res->Message, "installed as /data/tls/server.crt; HTTPS takes the new certificate within a minute");
  ASSERT_EQ(res->Text.Msgs().size(), 1u);
  EXPECT_EQ(res->Text.Msgs()[0].Key, "msg.self.reload");
}

TEST(SelfDeployerTest, InstallerErrorIsTheOutcome) {
  SelfDeployer d([](std::string_view, const base::Secret&, std::string_view)
                     -> quorvane::Result<std::vector<i18n::Msg>> { return i18n::E("err.self.no_material"); });
  auto res = d.Deploy(base::Context::Background(), Bundle{}, Options::object());
  ASSERT_FALSE(res);
  EXPECT_EQ(KeyOf(res.error()), "err.self.no_material");
}

TEST(SelfDeployerTest, RefusingTargetsAndValidation) {
  struct Case {
    std::string name;
    std::string key;
    std::string platform;
  };
  const Case cases[] = {
      {"certified-app", "err.deploy.certified_app_only", "certified-app"},
      {"glimmerant", "err.deploy.glimmerant_only", "glimmerant"},
  };
  Registry reg = DefaultRegistry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Deployer* d = reg.Get(c.name);
    ASSERT_NE(d, nullptr) << "the default registry holds it";
    EXPECT_EQ(d->Type(), c.name);
    EXPECT_EQ(d->Capabilities().Platforms, std::vector<std::string>{c.platform});
    for (const Options& o : {Options(), Options::object(), Options{{"x", 1}}}) {
      EXPECT_TRUE(d->Validate(o));
    }
    Bundle full{.Domain = "a.test", .CertificatePEM = "CERT", .PrivateKeyPEM = base::Secret(std::string("KEY"))};
    auto res = d->Deploy(base::Context::Background(), full, Options::object());
    ASSERT_FALSE(res);
    EXPECT_EQ(KeyOf(res.error()), c.key);
    EXPECT_EQ(ArgsOf(res.error()), std::vector<std::string>{"\"" + c.name + "\""});
  }
  SelfDeployer self(nullptr);
  EXPECT_TRUE(self.Capabilities().Platforms.empty());
  EXPECT_TRUE(self.Validate(Options()));
  EXPECT_TRUE(self.Validate(Options::object()));
}

TEST(SelfDeployerTest, DefaultRegistryHasNoSelf) {
  Registry reg = DefaultRegistry();
  auto res = reg.Deploy(base::Context::Background(), "self", Options::object(), Bundle{});
  ASSERT_FALSE(res);
  EXPECT_EQ(KeyOf(res.error()), "err.deploy.unknown_type");
}

}  // namespace
}  // namespace quorvane::deploy
