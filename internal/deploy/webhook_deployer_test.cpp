#include "deploy/webhook_deployer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "deploy/http_sink_testing.h"
#include "deploy/template_deployer_internal.h"
#include "deploy/target_testing.h"
#include "i18n/message_testing.h"
#include "netproxy/discovery.h"
#include "peers/tinyproxy.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;

class WebhookTargetTest : public testing::TargetTest {
 protected:
  Bundle MakeBundle() const { return testing::BundleOf(pki_, pki_.IntermediatePEM); }
  WebhookDeployer Target(std::chrono::nanoseconds timeout = std::chrono::seconds(30)) const {
    return WebhookDeployer(WebhookClient{.Timeout = timeout, .CAPEMForTest = testing::ServerCAPEM()});
  }
};

TEST_F(WebhookTargetTest, ValidatesTheURL) {
  const struct {
    std::string_view name;
    Options options;
    std::string key;  // empty: valid
  } kCases[] = {
      {.name = "no url", .options = Options::object(), .key = "err.deploy.required"},
      {.name = "url not text", .options = {{"url", 1}}, .key = "err.deploy.required"},
      {.name = "other scheme", .options = {{"url", "ftp://example.com/"}}, .key = "err.deploy.webhook_url"},
      {.name = "scheme in capitals", .options = {{"url", "HTTPS://example.com/"}}, .key = "err.deploy.webhook_url"},
      {.name = "key over http", .options = {{"url", "http://example.com/"}, {"include_key", "yes"}},
       .key = "err.deploy.webhook_key_https"},
      {.name = "key over https", .options = {{"url", "https://example.com/"}, {"include_key", true}}, .key = ""},
      {.name = "http without key", .options = {{"url", "http://example.com/"}, {"include_key", "Yes"}}, .key = ""},
  };
  const WebhookDeployer target = Target();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ExpectOutcome(target.Validate(c.options), c.key);
  }
  auto d = target.Deploy(ctx_, MakeBundle(), {{"url", "http://127.0.0.1:1/"}, {"include_key", "on"}});
  ASSERT_FALSE(d);
  EXPECT_EQ(KeyOf(d.error()), "err.deploy.webhook_key_https") << "Deploy checks as well";
}

TEST_F(WebhookTargetTest, PostsTheMaterialAsJSON) {
  testing::HTTPSink sink(&testing::ServerPKI());
  const WebhookDeployer target = Target();
  const struct {
    std::string_view name;
    Options extra;
    std::string method, authorization;
    bool with_key;
  } kCases[] = {
      {.name = "defaults", .extra = Options::object(), .method = "POST", .authorization = "", .with_key = false},
      {.name = "key and put", .extra = {{"include_key", "yes"}, {"method", "put"}}, .method = "PUT", .authorization = "",
       .with_key = true},
      {.name = "authorization", .extra = {{"authorization", "Bearer t0ken"}, {"include_key", "no"}}, .method = "POST",
       .authorization = "Bearer t0ken", .with_key = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Options options = {{"url", sink.URL("/status/200")}};
    options.update(c.extra);
    auto r = target.Deploy(ctx_, MakeBundle(), options);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Message, "webhook for example.com called (200)");
    ASSERT_EQ(r->Text.Msgs().size(), 1u);
    EXPECT_EQ(r->Text.Msgs()[0].Key, "msg.deploy.webhook");
    const testing::SeenRequest seen = sink.Seen().back();
    EXPECT_EQ(seen.Method, c.method);
    EXPECT_EQ(seen.Get("Content-Type"), "application/json");
    EXPECT_EQ(seen.Get("Authorization"), c.authorization);
    auto body = nlohmann::ordered_json::parse(seen.Body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << seen.Body;
    std::vector<std::string> keys;
    for (const auto& [k, _] : body.items()) keys.push_back(k);
    std::vector<std::string> want = {"domain", "certificate_pem", "chain_pem"};
    if (c.with_key) want.emplace_back("private_key_pem");
    EXPECT_EQ(keys, want);
    EXPECT_EQ(body["domain"], "example.com");
    EXPECT_EQ(body["certificate_pem"], pki_.LeafPEM);
    EXPECT_EQ(body["chain_pem"], pki_.IntermediatePEM);
    if (c.with_key) { EXPECT_EQ(body["private_key_pem"], pki_.LeafKeyPEM); }
  }
}

TEST_F(WebhookTargetTest, JudgesTheAnswer) {
  testing::HTTPSink sink;
  const WebhookDeployer target = Target(std::chrono::milliseconds(500));
  const struct {
    std::string_view name;
    std::string path;
    std::string key;  // empty: success
    std::vector<std::string> args;
  } kCases[] = {
      {.name = "204 without body", .path = "/status/204", .key = "", .args = {"example.com", "204"}},
      {.name = "redirect followed", .path = "/redirect/302?to=/status/201", .key = "", .args = {"example.com", "201"}},
      {.name = "endless answer cut", .path = "/endless", .key = "", .args = {"example.com", "200"}},
      {.name = "500 with 100 KiB", .path = "/status/500?n=102400", .key = "err.deploy.webhook_status",
       .args = {"500", std::string(64 << 10, 'x')}},
      {.name = "no answer in time", .path = "/slow", .key = "err.deploy.webhook_request", .args = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = target.Deploy(ctx_, MakeBundle(), {{"url", sink.URL(c.path)}});
    if (c.key.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Text.Msgs().at(0).Args, c.args);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), c.key) << r.error().Message();
    if (!c.args.empty()) { EXPECT_EQ(ArgsOf(r.error()), c.args); }
  }
}

TEST_F(WebhookTargetTest, SendsTheKeyToItsOwnServerOnly) {
  testing::HTTPSink home(&testing::ServerPKI()), elsewhere(&testing::ServerPKI());
  const WebhookDeployer target = Target();
  const struct {
    std::string_view name;
    std::string to;
    bool ok;
  } kCases[] = {
      {.name = "same server", .to = home.URL("/status/200"), .ok = true},
      {.name = "relative", .to = "/status/200", .ok = true},
      {.name = "other port", .to = elsewhere.URL("/status/200"), .ok = false},
      {.name = "other scheme", .to = "http://127.0.0.1:" + std::to_string(home.Port()) + "/status/200", .ok = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = home.Seen().size();
    auto r = target.Deploy(ctx_, MakeBundle(), {{"url", home.URL("/redirect/307?to=" + c.to)}, {"include_key", "yes"}});
    EXPECT_EQ(r.has_value(), c.ok) << (r ? r->Message : r.error().Message());
    EXPECT_TRUE(elsewhere.Seen().empty());
    const auto seen = home.Seen();
    ASSERT_EQ(seen.size(), before + (c.ok ? 2 : 1));
    if (c.ok) { EXPECT_NE(seen.back().Body.find("private_key_pem"), std::string::npos) << "307 posts again"; }
    if (!c.ok) { EXPECT_EQ(KeyOf(r.error()), "err.deploy.webhook_request"); }
  }
}

// The webhook honours the process's proxy; the template's HTTP steps never do.
TEST_F(WebhookTargetTest, GoesThroughTheProcessProxyUnlikeTemplateSteps) {
  if (!peers::HaveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  auto proxy = peers::Tinyproxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().Message();
  testing::HTTPSink sink;
  netproxy::InitProcess({{"HTTP_PROXY", (*proxy)->URL()}});
  struct restore {
    ~restore() { netproxy::InitProcess({}); }
  } restore_proxy;

  auto hook = Target().Deploy(ctx_, MakeBundle(), {{"url", sink.URL("/via-webhook", "0.0.0.0")}});
  ASSERT_TRUE(hook) << hook.error().Message();
  templateDeployer tmpl("template");
  auto step = tmpl.Deploy(
      ctx_, MakeBundle(),
      {{"template", nlohmann::json{{"steps", {{{"http", {{"url", sink.URL("/via-template", "0.0.0.0")}}}}}}}.dump()}});
  ASSERT_TRUE(step) << step.error().Message();
  ASSERT_EQ(sink.Seen().size(), 2u);
  const std::string log = (*proxy)->Log();
  EXPECT_NE(log.find("/via-webhook"), std::string::npos) << log;
  EXPECT_EQ(log.find("/via-template"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvane::deploy
