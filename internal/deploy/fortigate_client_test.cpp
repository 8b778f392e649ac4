#include "deploy/fortigate_client_internal.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "deploy/deploy_internal.h"
#include "deploy/fortigate_fake_testing.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::FakeFortiGate;
using testing::FGMaterial;
using testing::FGReply;
using testing::MakeFGMaterial;


std::string DERsOf(std::string_view pem) {
  auto certs = parseCertificates(pem);
  QV_CHECK(certs.has_value(), "test PEM parses");
  std::string out;
  for (auto& c : *certs) {
    unsigned char* buf = nullptr;
    int n = i2d_X509(c.get(), &buf);
    out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    OPENSSL_free(buf);
  }
  return out;
}

class FortiGateClientTest : public ::testing::Test {
 protected:
  fgClient Client(std::string vdom = "", std::string token = "fg-token") const {
    return fgClient(fake_.Host(), base::Secret(token), std::move(vdom));
  }

  FakeFortiGate fake_;
  const FGMaterial material_ = MakeFGMaterial(testing::kFGIssued);
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(FortiGateClientTest, EnvelopeFailures) {
  const std::string html = "   <html>" + std::string(400, 'h') + "</html>";
  const struct {
    std::string name;
    FGReply reply;
    std::string key;
    std::vector<std::string> args;
  } kCases[] = {
      {.name = "200 with status error",
       .reply = {.Status = 200, .Body = R"({"status":"error","error":-3,"results":[]})"},
       .key = "err.deploy.fortigate_api",
       .args = {"GET cmdb/vpn.certificate/local", "HTTP 200, -3"}},
      {.name = "500 with error and cli_error",
       .reply = {.Status = 500, .Body = R"({"status":"error","error":-5,"cli_error":"  entry not found \n "})"},
       .key = "err.deploy.fortigate_api",
       .args = {"GET cmdb/vpn.certificate/local", "HTTP 500, -5: entry not found"}},
      {.name = "404 without envelope",
       .reply = {.Status = 404, .Body = html},
       .key = "err.deploy.fortigate_api",
       .args = {"GET cmdb/vpn.certificate/local", "HTTP 404: " + html.substr(3, 297)}},
      {.name = "502 with a status but nothing else",
       .reply = {.Status = 502, .Body = R"({"status":"success"})"},
       .key = "err.deploy.fortigate_api",
       .args = {"GET cmdb/vpn.certificate/local", "HTTP 502"}},
      {.name = "empty status shows the body",
       .reply = {.Status = 500, .Body = R"( {"status":"","error":"bad"} )"},
       .key = "err.deploy.fortigate_api",
       .args = {"GET cmdb/vpn.certificate/local", R"(HTTP 500, bad: {"status":"","error":"bad"})"}},
      {.name = "401 is always the token",
       .reply = {.Status = 401, .Body = R"({"status":"error","error":-37,"cli_error":"x"})"},
       .key = "err.deploy.fortigate_auth",
       .args = {fake_.Host()}},
      {.name = "403",
       .reply = {.Status = 403, .Body = ""},
       .key = "err.deploy.fortigate_forbidden",
       .args = {"GET cmdb/vpn.certificate/local"}},
      {.name = "no JSON", .reply = {.Status = 200, .Body = "<html>ok</html>"}, .key = "err.deploy.fortigate_answer"},
      {.name = "results an object",
       .reply = {.Status = 200, .Body = R"({"status":"success","results":{"name":"a"}})"},
       .key = "err.deploy.fortigate_answer"},
      {.name = "results of numbers",
       .reply = {.Status = 200, .Body = R"({"status":"success","results":[1,2]})"},
       .key = "err.deploy.fortigate_answer"},
      {.name = "9 MiB answer is cut at 8 MiB",
       .reply = {.Status = 200, .Bytes = 9u << 20},
       .key = "err.deploy.fortigate_answer"},
      {.name = "9 MiB failure shows its start",
       .reply = {.Status = 500, .Bytes = 9u << 20},
       .key = "err.deploy.fortigate_api",
       .args = {"GET cmdb/vpn.certificate/local",
                "HTTP 500: " + std::string(R"({"status":"success","results":[{"name":")") + std::string(260, 'x')}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_.Reply("GET", "cmdb/vpn.certificate/local", c.reply);
    auto got = Client().localNames(ctx_);
    ASSERT_FALSE(got);
    EXPECT_EQ(KeyOf(got.error()), c.key) << got.error().Message();
    if (!c.args.empty()) {
      auto args = ArgsOf(got.error());
      args.resize(c.args.size());
      EXPECT_EQ(args, c.args);
    }
    if (c.key == "err.deploy.fortigate_answer") {
      EXPECT_EQ(ArgsOf(got.error()).front(), "vpn.certificate/local");
    }
  }
}

TEST_F(FortiGateClientTest, RequestsCarryTokenSortedQueryAndEscapedNames) {
  const std::string odd = "web \"a\"/b";
  fake_.AddLocal(odd, material_.LeafPEM);
  fake_.SetObject("firewall", "vip", odd, {{"ssl-certificate", nlohmann::json::array({{{"name", "x"}}})}});
  const fgClient client = Client("root");

  auto names = client.localNames(ctx_);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"Fortinet_Factory", odd}));
  auto certs = parseCertificates(material_.LeafPEM);
  ASSERT_TRUE(certs);
  auto holds = client.holds(ctx_, odd, *certs->front());
  ASSERT_TRUE(holds) << holds.error().Message();
  EXPECT_TRUE(*holds);
  auto changed = client.set(ctx_, "ssl-certificate", "new", fgRef{.Path = "firewall", .Name = "vip", .Mkey = odd});
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(*changed);
  auto used = client.usage(ctx_, odd);
  ASSERT_TRUE(used) << used.error().Message();

  const auto calls = fake_.Calls();
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(calls[0].RawQuery, "format=name&vdom=root");
  EXPECT_EQ(calls[1].RawPath, "/api/v2/cmdb/vpn.certificate/local/web%20%22a%22%2Fb");
  EXPECT_EQ(calls[3].Method, "PUT");
  EXPECT_EQ(calls[3].RawPath, "/api/v2/cmdb/firewall/vip/web%20%22a%22%2Fb");
  EXPECT_EQ(calls[3].Body, R"({"ssl-certificate":[{"name":"new"}]})");
  EXPECT_EQ(calls[4].RawQuery, "mkey=web+%22a%22%2Fb&q_name=local&q_path=vpn.certificate&vdom=root");
  EXPECT_EQ(calls[5].RawQuery, "mkey=web+%22a%22%2Fb&q_name=local&q_path=vpn.certificate&scope=global");

  ASSERT_TRUE(client.remove(ctx_, odd));
  EXPECT_EQ(fake_.Locals(), (std::vector<std::string>{"Fortinet_Factory"}));
  EXPECT_EQ(fake_.Calls().back().RawPath, "/api/v2/cmdb/vpn.certificate/local/web%20%22a%22%2Fb");

  auto refused = Client("", "wrong").localNames(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(KeyOf(refused.error()), "err.deploy.fortigate_auth");
}

TEST_F(FortiGateClientTest, HoldsComparesTheFirstBlock) {
  const FGMaterial other = MakeFGMaterial(testing::kFGIssued);
  fake_.AddLocal("same", material_.LeafPEM + other.LeafPEM);
  fake_.AddLocal("other", other.LeafPEM + material_.LeafPEM);
  fake_.AddLocal("empty", "");
  auto certs = parseCertificates(material_.LeafPEM);
  ASSERT_TRUE(certs);
  const struct {
    std::string name;
    bool want;
  } kCases[] = {{"same", true}, {"other", false}, {"empty", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Client().holds(ctx_, c.name, *certs->front());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  fake_.Reply("GET", "cmdb/vpn.certificate/local/same", FGReply{.Status = 200, .Body = R"({"results":[]})"});
  auto empty = Client().holds(ctx_, "same", *certs->front());
  ASSERT_FALSE(empty);
  EXPECT_EQ(KeyOf(empty.error()), "err.deploy.fortigate_answer");
  EXPECT_EQ(ArgsOf(empty.error()), (std::vector<std::string>{"vpn.certificate/local/same", ""}));
}

TEST_F(FortiGateClientTest, ImportSendsTheBundleInOrder) {
  const FGMaterial extra = MakeFGMaterial(testing::kFGIssued);
  // The certificate text carries one more certificate behind the leaf.
  auto done = Client().importPFX(ctx_, "fw-1", material_.LeafPEM + extra.IssuerPEM, material_.KeyPEM, material_.IssuerPEM);
  ASSERT_TRUE(done) << done.error().Message();
  const auto imports = fake_.Imports();
  ASSERT_EQ(imports.size(), 1u);
  const auto& got = imports.front();
  EXPECT_EQ(got.CertName, "fw-1");
  EXPECT_EQ(got.Password.size(), 36u);
  EXPECT_TRUE(std::all_of(got.Password.begin(), got.Password.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(got.MACDigest, NID_sha256);
  EXPECT_EQ(got.CertEncryption, NID_pbes2);
  EXPECT_EQ(got.KeyEncryption, NID_pbes2);
  EXPECT_TRUE(got.KeyMatchesFirst);
  std::string order;
  for (const auto& der : got.CertificatesDER) order += der;
  EXPECT_EQ(order, DERsOf(material_.LeafPEM) + DERsOf(material_.IssuerPEM) + DERsOf(extra.IssuerPEM));
  const auto calls = fake_.Calls();
  EXPECT_EQ(calls.back().Body.find(got.Password) != std::string::npos, true);
  EXPECT_EQ(calls.back().RawQuery, "");
}

TEST_F(FortiGateClientTest, LegacyFollowsARefusedModernFile) {
  fake_.RefuseModern(true);
  auto done = Client().importPFX(ctx_, "fw-1", material_.LeafPEM, material_.KeyPEM, material_.IssuerPEM);
  ASSERT_TRUE(done) << done.error().Message();
  const auto imports = fake_.Imports();
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(imports[0].MACDigest, NID_sha256);
  EXPECT_EQ(imports[1].MACDigest, NID_sha1);
  EXPECT_EQ(imports[1].CertEncryption, NID_pbe_WithSHA1And3_Key_TripleDES_CBC);
  EXPECT_EQ(imports[1].KeyEncryption, NID_pbe_WithSHA1And3_Key_TripleDES_CBC);
  EXPECT_TRUE(imports[1].KeyMatchesFirst);
  EXPECT_NE(imports[0].Password, imports[1].Password);
  EXPECT_EQ(fake_.Locals().back(), "fw-1");
}

TEST_F(FortiGateClientTest, ImportFailures) {
  const struct {
    std::string name;
    std::optional<FGReply> reply;
    std::string cert, key;
    std::string want_key, want_cause;
    std::size_t posts;
  } kCases[] = {
      {.name = "token refused at the first attempt",
       .reply = FGReply{.Status = 401},
       .cert = material_.LeafPEM,
       .key = material_.KeyPEM,
       .want_key = "err.deploy.fortigate_import",
       .want_cause = "err.deploy.fortigate_auth",
       .posts = 1},
      {.name = "both refused",
       .reply = FGReply{.Status = 500, .Body = R"({"status":"error","error":-328})"},
       .cert = material_.LeafPEM,
       .key = material_.KeyPEM,
       .want_key = "err.deploy.fortigate_import",
       .want_cause = "err.deploy.fortigate_api",
       .posts = 2},
      {.name = "no key", .cert = material_.LeafPEM, .key = "", .want_key = "err.deploy.no_key_in_pem", .posts = 0},
      {.name = "no certificate", .cert = "", .key = material_.KeyPEM, .want_key = "err.deploy.no_cert_in_bundle", .posts = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeFortiGate fake;
    if (c.reply) fake.Reply("POST", "monitor/vpn-certificate/local/import", *c.reply);
    auto got = fgClient(fake.Host(), base::Secret(std::string("fg-token")), "").importPFX(ctx_, "fw-1", c.cert, c.key, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(KeyOf(got.error()), c.want_key) << got.error().Message();
    if (!c.want_cause.empty()) {
      ASSERT_NE(got.error().Cause(), nullptr);
      EXPECT_EQ(KeyOf(*got.error().Cause()), c.want_cause);
    }
    EXPECT_EQ(fake.Calls().size(), c.posts);
    EXPECT_EQ(fake.Locals(), (std::vector<std::string>{"Fortinet_Factory"}));
  }
}

TEST_F(FortiGateClientTest, UsageListsSettingsFirstAndEachObjectOnce) {
  const std::vector<std::string> settings = {"system global", "vpn.ssl settings", "user setting",
                                             "web-proxy global", "system dns", "system ftm-push"};
  auto texts = [](const std::vector<fgRef>& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(r.String());
    return out;
  };
  auto unused = Client("root").usage(ctx_, "nothing-uses-me");
  ASSERT_TRUE(unused) << unused.error().Message();
  EXPECT_EQ(texts(*unused), settings);

  // Reported twice: with its VDOM by the scoped question, without by the global one.
  fake_.SetObject("firewall", "vip", "web", {{"ssl-certificate", nlohmann::json::array({{{"name", "fw-old"}}})}});
  fake_.SetObject("vpn.ssl", "settings", "", {{"servercert", "fw-old"}});
  fake_.AddUsageEntry({{"path", ""}, {"name", "ghost"}});
  auto used = Client("root").usage(ctx_, "fw-old");
  ASSERT_TRUE(used) << used.error().Message();
  auto want = settings;
  want.push_back("firewall vip \"web\"");
  EXPECT_EQ(texts(*used), want);
  EXPECT_EQ(used->back().Vdom, "root");

  fake_.Reply("GET", "monitor/system/object/usage", FGReply{.Status = 200, .Body = R"({"results":{"currently_using":{}}})"});
  auto bad = Client().usage(ctx_, "fw-old");
  ASSERT_FALSE(bad);
  EXPECT_EQ(KeyOf(bad.error()), "err.deploy.fortigate_answer");
  EXPECT_EQ(ArgsOf(bad.error()).front(), "object/usage");
}

TEST_F(FortiGateClientTest, SwapRewritesEveryFieldNamingTheOldCertificate) {
  fake_.SetObject("firewall", "vip", "web",
                  {{"ssl-certificate", nlohmann::json::array({{{"name", "old"}}, {{"name", "new"}}, {{"name", "x"}}})},
                   {"comments", "old"},
                   {"q_origin_key", "old"},
                   {"extra", "old"},
                   {"mixed", nlohmann::json::array({{{"name", "old"}}, "old"})}});
  auto got = Client().swap(ctx_, "old", "new", "", fgRef{.Path = "firewall", .Name = "vip", .Mkey = "web"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Changed, (std::vector<std::string>{"extra", "ssl-certificate"}));
  EXPECT_FALSE(got->ProtectedNamedOld);
  const auto vip = fake_.Object("firewall", "vip", "web");
  EXPECT_EQ(vip["ssl-certificate"], nlohmann::json::parse(R"([{"name":"new"},{"name":"x"}])"));
  EXPECT_EQ(vip["comments"], "old");
  EXPECT_EQ(vip["mixed"], nlohmann::json::parse(R"([{"name":"old"},"old"])"));

  fake_.SetObject("system", "global", "", {{"admin-server-cert", "old"}, {"hostname", "old"}});
  auto global = Client().swap(ctx_, "old", "new", "admin-server-cert", fgRef{.Path = "system", .Name = "global"});
  ASSERT_TRUE(global) << global.error().Message();
  EXPECT_EQ(global->Changed, (std::vector<std::string>{"hostname"}));
  EXPECT_TRUE(global->ProtectedNamedOld);
  EXPECT_EQ(fake_.Object("system", "global")["admin-server-cert"], "old");
}

TEST_F(FortiGateClientTest, SwapOfMissingObjects) {
  fake_.DropObject("web-proxy", "global");
  auto skipped = Client().swap(ctx_, "old", "new", "", fgRef{.Path = "web-proxy", .Name = "global"});
  ASSERT_TRUE(skipped) << skipped.error().Message();
  EXPECT_TRUE(skipped->Changed.empty());

  auto vip = Client().swap(ctx_, "old", "new", "", fgRef{.Path = "firewall", .Name = "vip", .Mkey = "gone"});
  ASSERT_FALSE(vip);
  EXPECT_EQ(KeyOf(vip.error()), "err.deploy.fortigate_api");

  fake_.SetObject("vpn.ssl", "settings", "", {{"servercert", "old"}});
  fake_.Reply("PUT", "cmdb/vpn.ssl/settings", FGReply{.Status = 500, .Body = R"({"status":"error","error":-1})"});
  auto put = Client().swap(ctx_, "old", "new", "", fgRef{.Path = "vpn.ssl", .Name = "settings"});
  ASSERT_FALSE(put);
  EXPECT_EQ(KeyOf(put.error()), "err.deploy.fortigate_bind");
  EXPECT_EQ(ArgsOf(put.error())[0], "vpn.ssl settings");
  EXPECT_EQ(fake_.Object("vpn.ssl", "settings")["servercert"], "old");
}

TEST_F(FortiGateClientTest, SetOneField) {
  const struct {
    std::string name;
    nlohmann::json before;
    bool changed;
    nlohmann::json after;
  } kCases[] = {
      {"list with the new name and another", nlohmann::json::parse(R"([{"name":"new"},{"name":"b"}])"), true,
       nlohmann::json::parse(R"([{"name":"new"}])")},
      {"list with only the new name", nlohmann::json::parse(R"([{"name":"new","q_origin_key":"new"}])"), false,
       nlohmann::json::parse(R"([{"name":"new","q_origin_key":"new"}])")},
      {"empty list", nlohmann::json::array(), true, nlohmann::json::parse(R"([{"name":"new"}])")},
      {"text already new", "new", false, "new"},
      {"other text", "b", true, "new"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_.SetObject("firewall", "vip", "web", {{"ssl-certificate", c.before}});
    auto got = Client().set(ctx_, "ssl-certificate", "new", fgRef{.Path = "firewall", .Name = "vip", .Mkey = "web"});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.changed);
    EXPECT_EQ(fake_.Object("firewall", "vip", "web")["ssl-certificate"], c.after);
  }
  auto missing = Client().set(ctx_, "nope", "new", fgRef{.Path = "firewall", .Name = "vip", .Mkey = "web"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(KeyOf(missing.error()), "err.deploy.fortigate_field");
  EXPECT_EQ(ArgsOf(missing.error()), (std::vector<std::string>{"firewall vip \"web\"", "nope"}));
}

TEST_F(FortiGateClientTest, UnreachableDevices) {
  fake_.Reply("GET", "cmdb/vpn.certificate/local", FGReply{.Stall = true});
  auto [limited, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(500));
  auto stalled = Client().localNames(limited);
  cancel();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(KeyOf(stalled.error()), "err.deploy.fortigate_unreachable");
  EXPECT_TRUE(fgUnreachable(stalled.error()));

  std::string closed_host;
  {
    FakeFortiGate gone;
    closed_host = gone.Host();
  }
  auto refused = fgClient(closed_host, base::Secret(std::string("t")), "").localNames(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(KeyOf(refused.error()), "err.deploy.fortigate_unreachable");
  EXPECT_EQ(ArgsOf(refused.error()).front(), closed_host);

  auto malformed = fgClient("fw host", base::Secret(std::string("t")), "").localNames(ctx_);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(KeyOf(malformed.error()), "");
  EXPECT_TRUE(fgUnreachable(malformed.error()));
}

TEST(FortiGateRefTest, Texts) {
  const struct {
    fgRef ref;
    std::string want;
  } kCases[] = {
      {fgRef{.Path = "system", .Name = "global", .Vdom = "root"}, "system global"},
      {fgRef{.Path = "firewall", .Name = "vip", .Mkey = "web"}, "firewall vip \"web\""},
      {fgRef{.Path = "firewall", .Name = "vip", .Mkey = "a\"b\\c\n"}, "firewall vip \"a\\\"b\\\\c\\n\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.ref.String(), c.want);
  }
  EXPECT_EQ(fgClient::objectPath(fgRef{.Path = "firewall", .Name = "vip", .Mkey = "a/b"}), "cmdb/firewall/vip/a%2Fb");
}

}  // namespace
}  // namespace quorvane::deploy
