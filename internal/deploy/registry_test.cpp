#include "deploy/deployer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <set>

#include "deploy/deploy_internal.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;

// The 26 built-in type keys, in the registry's construction order.
const std::vector<std::string> kBuiltinTypes = {
    "file",     "pfx",       "script",    "webhook",      "nginx",      "apache",     "traefik",
    "haproxy",  "service",   "tomcat",    "ssh",          "nginx-ssh",  "apache-ssh", "iis",
    "certstore", "fortigate", "exchange", "mailstore",    "prtg",       "gitea",      "scriptrunner",
    "httpsys",  "truststore", "glimmerant", "certified-app", "template"};

// Built-in targets not built yet; each one that lands leaves this list.
const std::set<std::string> kNotYetBuilt = {};

// Counts its calls; Validate refuses options holding "bad".
class FakeDeployer final : public Deployer {
 public:
  FakeDeployer(std::string type, std::string tag, std::atomic<int>* deploys = nullptr)
      : type_(std::move(type)), tag_(std::move(tag)), deploys_(deploys) {}
  deploy::Capabilities Capabilities() const override { return {}; }
  quorvane::Result<Result> Deploy(const base::Context&, const Bundle&, const Options&) const override {
    if (deploys_ != nullptr) (*deploys_)++;
    return Result{.Message = tag_};
  }
  std::string Type() const override { return type_; }
  quorvane::Result<void> Validate(const Options& options) const override {
    if (options.contains("bad")) return i18n::E("err.deploy.required", type_, "bad");
    return Ok();
  }

 private:
  std::string type_, tag_;
  std::atomic<int>* deploys_;
};

TEST(RegistryTest, UnknownTypeFailsValidateAndDeploy) {
  Registry r = DefaultRegistry();
  for (std::string type : {"", "nope", "self", "FILE"}) {
    SCOPED_TRACE(type);
    auto v = r.Validate(type, Options::object());
    ASSERT_FALSE(v);
    EXPECT_EQ(KeyOf(v.error()), "err.deploy.unknown_type");
    EXPECT_EQ(ArgsOf(v.error()), std::vector<std::string>{type});
    auto d = r.Deploy(base::Context::Background(), type, Options::object(), Bundle{});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), "unknown deployer type \"" + type + "\"");
  }
}

TEST(RegistryTest, DeployStopsAtValidation) {
  std::atomic<int> deploys = 0;
  std::vector<std::unique_ptr<Deployer>> list;
  list.push_back(std::make_unique<FakeDeployer>("fake", "ok", &deploys));
  Registry r = NewRegistry(std::move(list));
  auto refused = r.Deploy(base::Context::Background(), "fake", Options{{"bad", true}}, Bundle{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(KeyOf(refused.error()), "err.deploy.required");
  EXPECT_EQ(deploys, 0);
  auto ok = r.Deploy(base::Context::Background(), "fake", Options::object(), Bundle{});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Message, "ok");
  EXPECT_EQ(deploys, 1);
}

TEST(RegistryTest, LaterDeployerOfOneTypeWins) {
  std::vector<std::unique_ptr<Deployer>> list;
  list.push_back(std::make_unique<FakeDeployer>("twin", "first"));
  list.push_back(std::make_unique<FakeDeployer>("twin", "second"));
  Registry r = NewRegistry(std::move(list));
  EXPECT_EQ(r.Types(), std::vector<std::string>{"twin"});
  auto res = r.Deploy(base::Context::Background(), "twin", Options::object(), Bundle{});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Message, "second");
}

TEST(RegistryTest, DefaultHoldsBuiltinsOnlyAndSelfComesLater) {
  Registry r = DefaultRegistry();
  std::vector<std::string> types = r.Types();
  std::set<std::string> want(kBuiltinTypes.begin(), kBuiltinTypes.end());
  ASSERT_EQ(want.size(), 26u);
  for (const auto& t : types) {
    EXPECT_TRUE(want.contains(t)) << t << " is no built-in type";
    EXPECT_FALSE(kNotYetBuilt.contains(t)) << t << " is built: take it off kNotYetBuilt";
    EXPECT_EQ(r.Get(t)->Type(), t);
  }
  for (const auto& t : kBuiltinTypes) {
    if (!kNotYetBuilt.contains(t)) {
      EXPECT_NE(r.Get(t), nullptr) << t << " is missing";
    }
  }
  EXPECT_EQ(types.size() + kNotYetBuilt.size(), 26u);
  EXPECT_EQ(r.Get("self"), nullptr);
  r.Register(std::make_unique<FakeDeployer>("self", "self"));
  EXPECT_EQ(r.Types().size() + kNotYetBuilt.size(), 27u);
}

TEST(RegistryTest, LocalTypesOfThisBuild) {
  const std::vector<std::string> want = {"apache", "apache-ssh", "file",    "fortigate", "gitea",   "haproxy",
                                         "nginx",  "nginx-ssh",  "pfx",     "script",    "service", "ssh",
                                         "template", "tomcat",   "traefik", "truststore", "webhook"};
  EXPECT_EQ(DefaultRegistry().LocalTypes(), want);
  EXPECT_EQ(DefaultRegistry().LocalTypesFor("linux"), want);

  // The Windows builds carry the Windows targets, nginx, scripts and the
  // trust store, and leave out what only Unix systems have.
  const std::vector<std::string> windows = {
      "apache-ssh", "certstore", "exchange", "file",   "fortigate",    "httpsys", "iis",
      "mailstore",  "nginx",     "nginx-ssh", "pfx",   "prtg",         "script",  "scriptrunner",
      "service",    "ssh",       "template", "tomcat", "traefik",      "truststore", "webhook"};
  EXPECT_EQ(DefaultRegistry().LocalTypesFor("windows"), windows);

  class OnlyOn final : public Deployer {
   public:
    explicit OnlyOn(std::vector<std::string> p) : p_(std::move(p)) {}
    deploy::Capabilities Capabilities() const override { return {p_}; }
    quorvane::Result<Result> Deploy(const base::Context&, const Bundle&, const Options&) const override {
      return Result{};
    }
    std::string Type() const override { return "x"; }
    quorvane::Result<void> Validate(const Options&) const override { return Ok(); }

   private:
    std::vector<std::string> p_;
  };
  const struct {
    std::string name;
    std::vector<std::string> platforms;
    std::string os;
    bool want;
  } kCases[] = {
      {"no list runs anywhere", {}, "linux", true},
      {"named system", {"windows", "linux"}, "linux", true},
      {"other system", {"windows"}, "linux", false},
      {"pseudo-platform", {"glimmerant"}, "linux", false},
      {"exact bytes only", {"Linux"}, "linux", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(supportsPlatform(OnlyOn(c.platforms), c.os), c.want);
  }
}

TEST(RegistryTest, DoneRendersItsOneMessageInEnglish) {
  Result r = done("msg.deploy.pfx", "example.com", "/tmp/x.pfx");
  ASSERT_EQ(r.Text.Msgs().size(), 1u);
  EXPECT_EQ(r.Text.Msgs()[0].Key, "msg.deploy.pfx");
  EXPECT_EQ(r.Message, "PFX for example.com written to /tmp/x.pfx");
  EXPECT_EQ(r.Message, r.Text.In("en"));
  // A localisable error argument is stored so it renders in the reader's language.
  Result with_err = done("msg.deploy.file", i18n::E("err.deploy.no_cert_in_bundle"), "/d", "cert.pem");
  EXPECT_EQ(with_err.Message, "certificate for no certificate found in bundle written to /d (cert.pem)");
  EXPECT_EQ(with_err.Text.In("de"), i18n::TextOf("msg.deploy.file", i18n::E("err.deploy.no_cert_in_bundle"), "/d",
                                                  "cert.pem").In("de"));
}

}  // namespace
}  // namespace quorvane::deploy
