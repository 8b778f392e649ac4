#include "deploy/fortigate_deployer_internal.h"

#include <gtest/gtest.h>

#include "deploy/fortigate_fake_testing.h"
#include "deploy/target_testing.h"
#include "httpd/server.h"
#include "httpd/tls.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::ExpectOutcome;
using testing::FakeFortiGate;
using testing::FGMaterial;
using testing::FGReply;
using testing::MakeFGMaterial;

const std::string kNew = "fw-261111120000";
const std::string kClosing =
    "; note: no place on the FortiGate is set to use it yet; bind it in the deployment or select it on the "
    "FortiGate, renewals then follow";

class FortiGateDeployerTest : public ::testing::Test {
 protected:
  Options Config(Options extra = Options::object()) const {
    Options out = {{"host", fake_.Host()}, {"api_token", "fg-token"}, {"cert_name", "fw"}};
    for (const auto& [k, v] : extra.items()) out[k] = v;
    return out;
  }
  Bundle Material() const {
    return Bundle{.Domain = "example.com",
                  .CertificatePEM = material_.LeafPEM,
                  .PrivateKeyPEM = base::Secret(material_.KeyPEM),
                  .IssuerPEM = material_.IssuerPEM};
  }
  quorvane::Result<Result> Deploy(const Options& extra = Options::object()) const {
    return deployer_.Deploy(ctx_, Material(), Config(extra));
  }
  std::string Prefix() const { return "FortiGate " + fake_.Host() + " uses " + kNew + " for example.com"; }

  FakeFortiGate fake_;
  const FGMaterial material_ = MakeFGMaterial(testing::kFGIssued);
  const FGMaterial old_ = MakeFGMaterial(testing::kFGIssued - 86400 * 60);
  const FortiGateDeployer deployer_{std::chrono::seconds(10), std::chrono::milliseconds(50)};
  const base::Context ctx_ = base::Context::Background();
};

TEST(FortiGateValidateTest, RequiredKeysAndCertificateName) {
  const FortiGateDeployer d(std::chrono::seconds(1), std::chrono::milliseconds(10));
  const Options base = {{"host", "fw.example"}, {"api_token", "t"}, {"cert_name", "fw"}};
  const struct {
    std::string name;
    std::string key;
    nlohmann::json value;
    std::string want;
    std::vector<std::string> args;
  } kCases[] = {
      {"complete", "", nullptr, "", {}},
      {"host blank", "host", "  ", "err.deploy.required", {"fortigate", "host"}},
      {"token a number", "api_token", 5, "err.deploy.required", {"fortigate", "api_token"}},
      {"name missing", "cert_name", nullptr, "err.deploy.required", {"fortigate", "cert_name"}},
      {"22 characters", "cert_name", std::string(22, 'a'), "", {}},
      {"23 characters", "cert_name", std::string(23, 'a'), "err.deploy.fortigate_name", {std::string(23, 'a'), "22"}},
      {"blanks around", "cert_name", "  fw.web_1-a  ", "", {}},
      {"blank inside", "cert_name", "fw web", "err.deploy.fortigate_name", {"fw web", "22"}},
      {"slash inside", "cert_name", "fw/web", "err.deploy.fortigate_name", {"fw/web", "22"}},
      {"not ASCII", "cert_name", "fw\u00e4", "err.deploy.fortigate_name", {"fw\u00e4", "22"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Options o = base;
    if (!c.key.empty()) {
      if (c.value.is_null()) {
        o.erase(c.key);
      } else {
        o[c.key] = c.value;
      }
    }
    ExpectOutcome(d.Validate(o), c.want, c.args);
  }
}

TEST(FortiGateListTest, SplitList) {
  EXPECT_EQ(splitList(" a, b ,,a , c,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitList("").empty());
  EXPECT_TRUE(splitList(" , ").empty());
}

TEST_F(FortiGateDeployerTest, FirstDeploymentImportsUnderTheDateOfIssue) {
  auto got = Deploy();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Message, Prefix() + ": imported " + kNew + kClosing);
  EXPECT_TRUE(got->Text.Empty());
  EXPECT_EQ(fake_.Locals(), (std::vector<std::string>{"Fortinet_Factory", kNew}));

  // Again: the device holds exactly this certificate under the name.
  auto again = Deploy();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Message, Prefix() + kClosing);
  EXPECT_EQ(fake_.Imports().size(), 1u);
}

TEST_F(FortiGateDeployerTest, AnotherCertificateUnderTheNewName) {
  fake_.AddLocal(kNew, MakeFGMaterial(testing::kFGIssued).LeafPEM);
  auto got = Deploy();
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.deploy.fortigate_exists");
  EXPECT_EQ(ArgsOf(got.error()), (std::vector<std::string>{kNew}));
  EXPECT_TRUE(fake_.Imports().empty());
}

TEST_F(FortiGateDeployerTest, PreviousCertificatesMatchTheBaseNameLiterally) {
  for (const char* name : {"f.w", "f.w-250101000000", "f.w-2501010000", "fxw-250101000000", "f.wx-250101000000",
                           "fxw"}) {
    fake_.AddLocal(name, old_.LeafPEM);
  }
  auto got = Deploy({{"cert_name", "f.w"}, {"replace", "gone, f.w ,fxw"}});
  ASSERT_TRUE(got) << got.error().Message();
  const std::string name = "f.w-261111120000";
  EXPECT_EQ(got->Message, "FortiGate " + fake_.Host() + " uses " + name + " for example.com: imported " + name +
                              "; to replace not found: gone; removed f.w; removed f.w-250101000000; removed fxw");
  EXPECT_EQ(fake_.Locals(), (std::vector<std::string>{"Fortinet_Factory", "f.w-2501010000", "fxw-250101000000",
                                                      "f.wx-250101000000", name}));
}

TEST_F(FortiGateDeployerTest, SwitchesEveryPlaceOfThePreviousCertificate) {
  const std::string old = "fw-260912120000";
  fake_.AddLocal(old, old_.LeafPEM);
  fake_.SetObject("vpn.ssl", "settings", "", {{"servercert", old}});
  fake_.SetObject("firewall", "vip", "web", {{"ssl-certificate", nlohmann::json::array({{{"name", old}}})}});
  fake_.SetObject("firewall", "vip", "done", {{"ssl-certificate", nlohmann::json::array({{{"name", kNew}}})}});
  fake_.DropObject("web-proxy", "global");
  auto got = Deploy({{"vips", "done"}, {"vdom", "root"}});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Message, Prefix() + ": imported " + kNew + "; vpn.ssl settings servercert: " + kNew +
                              " instead of " + old + "; firewall vip \"web\" ssl-certificate: " + kNew +
                              " instead of " + old + "; removed " + old);
  EXPECT_EQ(fake_.Object("vpn.ssl", "settings")["servercert"], kNew);
  EXPECT_EQ(fake_.Locals(), (std::vector<std::string>{"Fortinet_Factory", kNew}));
}

TEST_F(FortiGateDeployerTest, SwitchesFollowTheStrictRule) {
  const struct {
    std::string name;
    nlohmann::json value;
    bool on;
  } kCases[] = {
      {"Yes", "Yes", false}, {"yes", "yes", true}, {"true", true, true}, {"1", "1", true}, {"false", false, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeFortiGate fake;
    const Options options = {{"host", fake.Host()}, {"api_token", "fg-token"}, {"cert_name", "fw"},
                             {"ssl_vpn", c.value}, {"auth_portal", c.value}};
    auto got = deployer_.Deploy(ctx_, Material(), options);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(fake.Object("vpn.ssl", "settings")["servercert"], c.on ? kNew : "Fortinet_Factory");
    EXPECT_EQ(fake.Object("user", "setting")["auth-cert"], c.on ? kNew : "Fortinet_Factory");
    const std::string notes = "FortiGate " + fake.Host() + " uses " + kNew + " for example.com: imported " + kNew;
    EXPECT_EQ(got->Message, c.on ? notes + "; vpn.ssl settings servercert: " + kNew + "; user setting auth-cert: " + kNew
                                 : notes + kClosing);
  }
}

TEST_F(FortiGateDeployerTest, AdminInterfaceOfAPreviousCertificateIsSwitchedThroughTheRestart) {
  const std::string old = "fw";
  fake_.AddLocal(old, old_.LeafPEM);
  fake_.SetObject("system", "global", "", {{"admin-server-cert", old}, {"hostname", "FGT"}});
  fake_.RestartAdminFor(std::chrono::milliseconds(300));
  for (bool chain : {true, false}) {
    SCOPED_TRACE(chain);
    fake_.ServeChain(chain);
    fake_.SetObject("system", "global", "", {{"admin-server-cert", old}, {"hostname", "FGT"}});
    auto got = Deploy({{"remove_old", "no"}});
    ASSERT_TRUE(got) << got.error().Message();
    std::string want = Prefix() + (chain ? ": imported " + kNew + "; " : ": ") + "system global admin-server-cert: " + kNew;
    if (!chain) want += "; note: " + fake_.Host() + " serves the certificate without its chain";
    EXPECT_EQ(got->Message, want);
    EXPECT_EQ(fake_.Object("system", "global")["admin-server-cert"], kNew);
  }
  EXPECT_EQ(fake_.Locals(), (std::vector<std::string>{"Fortinet_Factory", old, kNew}));
}

TEST_F(FortiGateDeployerTest, AdminInterfaceThatDoesNotComeBack) {
  fake_.RestartAdminFor(std::chrono::seconds(30));
  const FortiGateDeployer impatient(std::chrono::milliseconds(300), std::chrono::milliseconds(50));
  auto got = impatient.Deploy(ctx_, Material(), Config({{"admin_gui", "on"}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.deploy.fortigate_unreachable");
}

TEST_F(FortiGateDeployerTest, RefusedRemovalBecomesANote) {
  const std::string old = "fw-260912120000";
  fake_.AddLocal(old, old_.LeafPEM);
  fake_.Pin(old);
  auto got = Deploy();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Message, Prefix() + ": imported " + kNew + "; kept " + old + ": FortiGate API DELETE cmdb/vpn.certificate/local/" +
                              old + ": HTTP 500, -23: entry is used by other entries");
  EXPECT_EQ(fake_.Locals(), (std::vector<std::string>{"Fortinet_Factory", old, kNew}));
}

TEST_F(FortiGateDeployerTest, FailuresLeaveWhatWasDone) {
  const std::string old = "fw-260912120000";
  fake_.AddLocal(old, old_.LeafPEM);
  fake_.SetObject("vpn.ssl", "settings", "", {{"servercert", old}});
  auto got = Deploy({{"vips", "missing"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.deploy.fortigate_api");
  EXPECT_EQ(fake_.Object("vpn.ssl", "settings")["servercert"], kNew);
  EXPECT_EQ(fake_.Locals(), (std::vector<std::string>{"Fortinet_Factory", old, kNew}));

  const struct {
    std::string name;
    Bundle bundle;
    std::string key;
  } kCases[] = {
      {"no certificate", Bundle{.Domain = "example.com", .PrivateKeyPEM = base::Secret(material_.KeyPEM)},
       "err.deploy.cert_missing"},
      {"no key", Bundle{.Domain = "example.com", .CertificatePEM = material_.LeafPEM}, "err.deploy.key_missing"},
  };
  const std::size_t calls = fake_.Calls().size();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto bad = deployer_.Deploy(ctx_, c.bundle, Config());
    ASSERT_FALSE(bad);
    EXPECT_EQ(KeyOf(bad.error()), c.key);
  }
  EXPECT_EQ(fake_.Calls().size(), calls);
}

// A TLS port presenting chain_pem with key_pem.
class PresentingPort {
 public:
  PresentingPort(const std::string& chain_pem, const std::string& key_pem) {
    auto cert = httpd::Certificate::FromPEM(chain_pem, key_pem);
    QV_CHECK(cert.has_value(), "the test certificate loads");
    httpd::ServerOptions options{.Addr = "127.0.0.1:0", .Handler = [](httpd::Request&, httpd::Response&) {}};
    options.TLS = httpd::TLSOptions{.GetCertificate = [c = *cert] { return c; }};
    auto server = httpd::Server::Listen(std::move(options));
    QV_CHECK(server.has_value(), "a loopback port is free");
    server_ = std::move(*server);
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

 private:
  std::unique_ptr<httpd::Server> server_;
};

TEST(FortiGateServedNoteTest, Notes) {
  const FGMaterial issued = MakeFGMaterial(testing::kFGIssued);
  const FGMaterial other = MakeFGMaterial(testing::kFGIssued);
  const FGMaterial self = MakeFGMaterial(testing::kFGIssued, true);
  const struct {
    std::string name;
    FGMaterial leaf;
    std::string presented, key;
    std::string want;  // after "note: HOST"
  } kCases[] = {
      {"with chain", issued, issued.LeafPEM + issued.IssuerPEM, issued.KeyPEM, ""},
      {"without chain", issued, issued.LeafPEM, issued.KeyPEM, " serves the certificate without its chain"},
      {"another certificate", issued, other.LeafPEM + other.IssuerPEM, other.KeyPEM,
       " does not serve the new certificate yet"},
      {"self-signed alone", self, self.LeafPEM, self.KeyPEM, ""},
  };
  const base::Context ctx = base::Context::Background();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PresentingPort port(c.presented, c.key);
    auto leaf = parseCertificates(c.leaf.LeafPEM);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(servedNote(ctx, port.Host(), *leaf->front()), c.want.empty() ? "" : "note: " + port.Host() + c.want);
  }
  std::string closed;
  {
    PresentingPort gone(issued.LeafPEM, issued.KeyPEM);
    closed = gone.Host();
  }
  auto leaf = parseCertificates(issued.LeafPEM);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(servedNote(ctx, closed, *leaf->front()), "");
}

}  // namespace
}  // namespace quorvane::deploy
