#include "deploy/iis_deployer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/strings.h"
#include "deploy/cert_maker_testing.h"
#include "deploy/golden_test.h"
#include "deploy/iis_deployer_internal.h"
#include "deploy/ps_fake_test.h"
#include "deploy/win_system_sim.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"
#include "logging/logging.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::CertSpec;
using testing::ExpectGolden;
using testing::MadeCert;
using testing::MakeCert;
using testing::psFake;

constexpr std::string_view kOld = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kOld2 = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";
constexpr std::string_view kOther = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// The quotes psEscape doubles, with the characters PowerShell would expand
// or run outside single quotes.
const std::string kNasty = "it's \u2018a\u2019 \u201ab\u201b `whoami` $(Remove-Item C:\\) $env:PATH \"q\"";

// One output line of the bindings script.
std::string Line(std::string_view info, int flags, std::string_view hash, std::string_view store = "My",
                 std::string_view names = "") {
  return "QUORVANE-IIS-BINDING\t" + std::string(info) + "\t" + std::to_string(flags) + "\t" + std::string(hash) +
         "\t" + std::string(store) + "\t" + std::string(names) + "\r\n";
}

psFake NewIISFake() {
  return psFake({{"import", "Import-PfxCertificate"},
                 {"bindings", "IIS:\\SslBindings"},
                 {"create", "New-WebBinding"},
                 {"remove", "Remove-WebBinding"},
                 {"set", "AddSslCertificate"}});
}

class IISTest : public ::testing::Test {
 protected:
  void SetUp() override {
    leaf_ = MakeCert({.CN = "www.example.com", .DNS = {"www.example.com", "*.example.com"}});
    // As PowerShell would: the certificate lands in the named store.
    ps_.On("import", [this](const testing::psRun& run) {
      sys_->AddCert(run.env.at("QUORVANE_STORE"), leaf_.DER, true);
      return ShellResult{.Output = leaf_.Thumbprint + "\r\n", .Failure = std::nullopt};
    });
  }
  IISDeployer Deployer() {
    return IISDeployer(
        std::make_shared<psIISAdmin>(ps_.Runner(), sys_),
        [this](const base::Context& ctx, std::string_view address, std::string_view port,
               std::string_view host) -> quorvane::Result<std::string> {
          probes_.push_back(std::string(address) + " " + std::string(port) + " " + std::string(host));
          if (on_probe_) on_probe_(ctx);
          if (serve_error_) return *serve_error_;
          return serve_.empty() ? leaf_.Thumbprint : serve_;
        },
        [this] {
          exchange_asked_++;
          return exchange_;
        },
        std::make_shared<logging::Logger>(logging::Level::Info, logging::Format::Text, log_, clock_));
  }
  Bundle NewBundle() const {
    return Bundle{.Domain = "www.example.com",
                  .CertificatePEM = leaf_.PEM,
                  .PrivateKeyPEM = base::Secret(leaf_.KeyPEM),
                  .IssuerPEM = ""};
  }
  quorvane::Result<Result> Deploy(const Options& o) { return Deployer().Deploy(ctx_, NewBundle(), o); }
  void Bindings(std::string out) { ps_.On("bindings", std::move(out)); }
  // The changing scripts in order with their binding and thumbprint.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (const auto& line : ps_.Trace({"info", "ip", "hostName", "thumb", "store"})) {
      if (!line.starts_with("import") && !line.starts_with("bindings")) out.push_back(line);
    }
    return out;
  }
  std::string New() const { return leaf_.Thumbprint; }

  MadeCert leaf_;
  psFake ps_ = NewIISFake();
  base::FakeClock sys_clock_{base::Time{}};
  std::shared_ptr<testing::SimWinSystem> sys_ = std::make_shared<testing::SimWinSystem>(sys_clock_);
  std::string serve_;
  std::optional<Error> serve_error_;
  std::function<void(const base::Context&)> on_probe_;
  std::vector<std::string> probes_;
  bool exchange_ = false;
  int exchange_asked_ = 0;
  base::FakeClock clock_{base::Time{}};
  std::shared_ptr<logging::LineBuffer> log_ = std::make_shared<logging::LineBuffer>();
  const base::Context ctx_ = base::Context::Background();
};

TEST(IISScriptTest, ScriptsMatchTheirGoldenFiles) {
  const iisBinding created{.Info = "*:443:shop.example.com", .IP = "*", .Port = 443, .Host = "shop.example.com",
                           .SNI = true};
  ExpectGolden("iis_bindings.ps1", iisBindingsScript("Default Web Site"));
  ExpectGolden("iis_set.ps1", iisSetCertScript("Default Web Site", "*:443:", std::string(kOld), "WebHosting"));
  ExpectGolden("iis_create.ps1", iisCreateScript("Default Web Site", created));
  ExpectGolden("iis_remove.ps1", iisRemoveScript("Default Web Site", "*:443:shop.example.com"));
  // An empty store is "My"; an empty thumbprint is only removed.
  EXPECT_NE(iisSetCertScript("s", "*:443:", "", "").find("$thumb = ''\n$store = 'My'\n"), std::string::npos);
  EXPECT_NE(iisCreateScript("s", {.Info = "*:8443:", .IP = "*", .Port = 8443}).find("-Port 8443 -HostHeader $hostName "
                                                                                     "-SslFlags 0 | Out-Null"),
            std::string::npos);
}

TEST(IISScriptTest, ValuesStandEscapedInSingleQuotes) {
  const std::string quoted = "'" + psEscape(kNasty) + "'";
  EXPECT_EQ(quoted, "'it''s \u2018\u2018a\u2019\u2019 \u201a\u201ab\u201b\u201b `whoami` $(Remove-Item C:\\) "
                    "$env:PATH \"q\"'");
  const iisBinding b{.Info = kNasty, .IP = kNasty, .Port = 443, .Host = kNasty, .SNI = true};
  const struct {
    std::string_view name;
    std::string script;
    std::vector<std::string> vars;
  } kCases[] = {
      {.name = "bindings", .script = iisBindingsScript(kNasty), .vars = {"site"}},
      {.name = "set", .script = iisSetCertScript(kNasty, kNasty, kNasty, kNasty),
       .vars = {"site", "info", "thumb", "store"}},
      {.name = "create", .script = iisCreateScript(kNasty, b), .vars = {"site", "ip", "hostName"}},
      {.name = "remove", .script = iisRemoveScript(kNasty, kNasty), .vars = {"site", "info"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t seen = 0;
    for (std::size_t at = c.script.find("whoami"); at != std::string::npos; at = c.script.find("whoami", at + 1)) {
      seen++;
    }
    EXPECT_EQ(seen, c.vars.size()) << "the value appears only in its assignments";
    for (const auto& v : c.vars) {
      EXPECT_NE(c.script.find("$" + v + " = " + quoted + "\n"), std::string::npos) << v;
    }
  }
}

TEST(IISParseTest, BindingInfo) {
  const struct {
    std::string_view name, info;
    std::optional<bindingInfo> want;
  } kCases[] = {
      {.name = "all addresses", .info = "*:443:", .want = bindingInfo{.IP = "*", .Port = 443, .Host = ""}},
      {.name = "host lower-cased", .info = "10.0.0.1:8443:Shop.Example.COM",
       .want = bindingInfo{.IP = "10.0.0.1", .Port = 8443, .Host = "shop.example.com"}},
      {.name = "ipv6", .info = "[::1]:443:", .want = bindingInfo{.IP = "[::1]", .Port = 443, .Host = ""}},
      {.name = "empty address", .info = ":443:h", .want = bindingInfo{.IP = "", .Port = 443, .Host = "h"}},
      {.name = "one colon", .info = "*:443", .want = std::nullopt},
      {.name = "no colon", .info = "garbage", .want = std::nullopt},
      {.name = "port not decimal", .info = "*:https:", .want = std::nullopt},
      {.name = "port signed", .info = "*:+443:", .want = std::nullopt},
      {.name = "port empty", .info = "*::", .want = std::nullopt},
      {.name = "NUL byte", .info = std::string_view("*:443:a\0b", 9), .want = std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseBindingInfo(c.info);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->IP, c.want->IP);
      EXPECT_EQ(got->Port, c.want->Port);
      EXPECT_EQ(got->Host, c.want->Host);
    }
  }
}

TEST(IISParseTest, ScriptOutput) {
  using namespace std::string_literals;
  const iisBinding kPlain{.Info = "*:443:", .IP = "*", .Port = 443, .Host = "", .SNI = false, .CCS = false,
                          .Hash = std::string(kOld), .Store = "My", .Names = {"www.example.com", "example.com"}};
  const struct {
    std::string_view name;
    std::string output;
    std::vector<iisBinding> want;
  } kCases[] = {
      {.name = "warnings between marker lines, CRLF, blanks around fields",
       .output = "WARNING: module loaded\r\n" + Line("*:443:", 0, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa ", " My ",
                                                       " www.example.com, ,example.com ,") +
                 "WARNING: QUORVANE-IIS-BINDING\t*:80:\t0\t\tMy\t\r\n" +
                 Line("[::]:8443:Shop.Example.com", 3, "", "", "") + "\r\n  \r\n",
       .want = {kPlain, iisBinding{.Info = "[::]:8443:Shop.Example.com", .IP = "[::]", .Port = 8443,
                                   .Host = "shop.example.com", .SNI = true, .CCS = true}}},
      {.name = "short lines and missing tabs",
       .output = "QUORVANE-IIS-BINDING\t*:443:\t0\tAAAA\tMy\r\nQUORVANE-IIS-BINDING *:443: 0 AAAA My x\n"
                 "QUORVANE-IIS-BINDING\n",
       .want = {}},
      {.name = "unreadable binding information and flags",
       .output = Line("*:https:", 0, kOld) + Line("nonsense", 0, kOld) + "QUORVANE-IIS-BINDING\t*:443:\tSSL\t" +
                 std::string(kOld) + "\tMy\twww.example.com,example.com\n",
       .want = {kPlain}},
      {.name = "extra fields are ignored",
       .output = "QUORVANE-IIS-BINDING\t*:443:\t0\t" + std::string(kOld) +
                 "\tMy\twww.example.com,example.com\textra\tmore\n",
       .want = {kPlain}},
      {.name = "marker must be exact", .output = "quorvane-iis-binding\t*:443:\t0\t\tMy\t\n", .want = {}},
      {.name = "NUL bytes",
       .output = "QUORVANE-IIS-BINDING\t*:443:\0evil\t0\t\tMy\t\n"s + "QUORVANE-IIS-BINDING\0\t*:443:\t0\t\tMy\t\n"s,
       .want = {}},
      {.name = "empty", .output = "", .want = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseIISBindings(c.output), c.want);
  }
}

TEST(IISParseTest, TenMebibytesOfOutput) {
  std::string out;
  const std::string noise(1023, 'x');
  while (out.size() < (10u << 20)) out += noise + "\n";
  out += Line("*:443:", 0, kOld);
  out += std::string(1u << 20, '\t');
  auto got = parseIISBindings(out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Info, "*:443:");
}

TEST(IISNamesTest, NameCovered) {
  const struct {
    std::string_view name;
    std::vector<std::string> patterns;
    std::string host;
    bool want;
  } kCases[] = {
      {.name = "equal", .patterns = {"shop.example.com"}, .host = "shop.example.com", .want = true},
      {.name = "case and trailing dots", .patterns = {"Shop.Example.COM."}, .host = "shop.example.com.", .want = true},
      {.name = "wildcard one label", .patterns = {"*.example.com"}, .host = "shop.example.com", .want = true},
      {.name = "wildcard with trailing dot", .patterns = {"*.example.com."}, .host = "shop.example.com", .want = true},
      {.name = "wildcard not the parent", .patterns = {"*.example.com"}, .host = "example.com", .want = false},
      {.name = "wildcard not two labels", .patterns = {"*.example.com"}, .host = "a.b.example.com", .want = false},
      {.name = "empty first label", .patterns = {"*.example.com"}, .host = ".example.com", .want = false},
      {.name = "no pattern", .patterns = {}, .host = "example.com", .want = false},
      {.name = "other name", .patterns = {"www.example.com", "*.example.org"}, .host = "shop.example.com",
       .want = false},
      {.name = "inner star is no wildcard", .patterns = {"shop*.example.com"}, .host = "shop1.example.com",
       .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nameCovered(c.patterns, c.host), c.want);
  }
}

TEST(IISNamesTest, ProbePlaceAndWhere) {
  const struct {
    std::string_view name;
    iisBinding b;
    std::string address, where;
  } kCases[] = {
      {.name = "star", .b = {.IP = "*", .Port = 443}, .address = "127.0.0.1",
       .where = i18n::MsgArg("msg.deploy.port", "443")},
      {.name = "any v4", .b = {.IP = "0.0.0.0", .Port = 443}, .address = "127.0.0.1",
       .where = i18n::MsgArg("msg.deploy.port", "443")},
      {.name = "empty", .b = {.IP = "", .Port = 8443}, .address = "127.0.0.1",
       .where = i18n::MsgArg("msg.deploy.port", "8443")},
      {.name = "any v6", .b = {.IP = "[::]", .Port = 443}, .address = "::1",
       .where = i18n::MsgArg("msg.deploy.port", "443")},
      {.name = "specific v6", .b = {.IP = "[fd00::5]", .Port = 443}, .address = "fd00::5", .where = "[fd00::5]:443"},
      {.name = "specific v4", .b = {.IP = "10.0.0.5", .Port = 443}, .address = "10.0.0.5", .where = "10.0.0.5:443"},
      {.name = "host", .b = {.IP = "*", .Port = 443, .Host = "shop.example.com"}, .address = "127.0.0.1",
       .where = "shop.example.com:443"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(iisProbeAddress(c.b.IP), c.address);
    EXPECT_EQ(iisWhereArg(c.b), c.where);
  }
}

TEST(IISNamesTest, ExchangeSite) {
  EXPECT_TRUE(exchangeSite("default web site", 443));
  EXPECT_TRUE(exchangeSite("EXCHANGE BACK END", 8443));
  EXPECT_TRUE(exchangeSite("Intranet", 444));
  EXPECT_FALSE(exchangeSite("Intranet", 443));
  EXPECT_FALSE(exchangeSite("Default Web Site 2", 443));
}

TEST(IISNamesTest, ExchangeLeaf) {
  const MadeCert sans = MakeCert({.CN = "cn.example.com", .DNS = {"a.example.com", "*.example.com"}});
  const MadeCert cn_only = MakeCert({.CN = "cn.example.com"});
  const MadeCert none = MakeCert({.CN = ""});
  const MadeCert bad_name = MakeCert({.CN = "x", .DNS = {"a.example.com", "b;rm.example.com"}});
  auto names = [](const MadeCert& c) { return exchangeLeaf(Bundle{.CertificatePEM = c.PEM}); };
  EXPECT_EQ(names(sans).value().Names, (std::vector<std::string>{"a.example.com", "*.example.com"}));
  EXPECT_EQ(names(cn_only).value().Names, std::vector<std::string>{"cn.example.com"});
  EXPECT_TRUE(names(none).value().Names.empty());
  EXPECT_EQ(KeyOf(names(bad_name).error()), "err.deploy.name_chars");
  auto missing = exchangeLeaf(Bundle{.CertificatePEM = "no pem here"});
  EXPECT_EQ(KeyOf(missing.error()), "err.deploy.cert_missing");
  auto broken = exchangeLeaf(Bundle{.CertificatePEM = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"});
  EXPECT_EQ(KeyOf(broken.error()), "err.deploy.parse_cert");
}

TEST_F(IISTest, ValidateAndCapabilities) {
  IISDeployer d = Deployer();
  for (const Options& o : {Options::object(), Options{{"site_name", ""}}, Options{{"site_name", 5}}, Options(nullptr)}) {
    SCOPED_TRACE(o.dump());
    auto v = d.Validate(o);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "iis deployer requires a non-empty \"site_name\"");
  }
  EXPECT_TRUE(d.Validate({{"site", "Intranet"}}));
  EXPECT_TRUE(d.Validate({{"site_name", ""}, {"site", "Intranet"}}));
  EXPECT_EQ(d.Capabilities().Platforms, std::vector<std::string>{"windows"});
  EXPECT_EQ(d.Type(), "iis");
}

TEST_F(IISTest, NewBindingWithoutAndWithHost) {
  const struct {
    std::string_view name;
    Options o;
    std::string info, sni_flag, probe;
  } kCases[] = {
      {.name = "no host", .o = {{"site_name", "Intranet"}}, .info = "*:443:", .sni_flag = "-SslFlags 0",
       .probe = "127.0.0.1 443 "},
      {.name = "host", .o = {{"site_name", "Intranet"}, {"host", " Shop.Example.com "}, {"ip", "10.0.0.5"}},
       .info = "10.0.0.5:443:shop.example.com", .sni_flag = "-SslFlags 1", .probe = "10.0.0.5 443 shop.example.com"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ps_.runs.clear();
    probes_.clear();
    Bindings(Line("*:8443:", 0, kOld) + Line("*:80:", 0, ""));
    auto r = Deploy(c.o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Message, "IIS site \"Intranet\" serves certificate " + New() + " for www.example.com on " + c.info +
                              " (new binding)");
    ASSERT_EQ(ps_.runs.size(), 4u);
    EXPECT_EQ(ps_.runs[2].kind, "create");
    EXPECT_NE(ps_.runs[2].script.find(c.sni_flag), std::string::npos);
    EXPECT_EQ(ps_.runs[3].kind, "set");
    EXPECT_EQ(ps_.runs[3].Var("info"), c.info);
    EXPECT_EQ(ps_.runs[3].Var("thumb"), New());
    EXPECT_EQ(probes_, std::vector<std::string>{c.probe});
  }
}

TEST_F(IISTest, ImportTravelsInTheEnvironment) {
  Bindings(Line("*:443:", 0, kOld));
  auto r = Deploy({{"site_name", "Intranet"}, {"store", "Web Hosting"}});
  ASSERT_TRUE(r) << r.error().Message();
  const auto& imp = ps_.runs.at(1);
  ASSERT_EQ(imp.kind, "import");
  EXPECT_EQ(imp.script, kImportPFXScript);
  EXPECT_TRUE(imp.pfx_existed);
  EXPECT_EQ(imp.env.at("QUORVANE_STORE"), "Web Hosting");
  const std::string password = imp.env.at("QUORVANE_PFX_PASSWORD");
  for (const auto& run : ps_.runs) {
    EXPECT_EQ(run.shell, "powershell");
    EXPECT_EQ(run.script.find(password), std::string::npos) << run.kind;
    if (run.kind != "import") {
      EXPECT_TRUE(run.env.empty()) << run.kind;
    }
    EXPECT_GT(run.time_left, std::chrono::seconds(100));
    EXPECT_LE(run.time_left, std::chrono::minutes(2));
  }
  EXPECT_EQ(ps_.runs.at(2).Var("store"), "Web Hosting");
}

TEST_F(IISTest, HostLessBindingPreferredWithoutHost) {
  Bindings(Line("*:443:www.example.com", 1, kOld) + Line("*:443:", 0, kOld2) + Line("*:443:shop.example.com", 1, kOld) +
           Line("*:8443:", 0, kOld));
  auto r = Deploy({{"site_name", "Intranet"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "IIS site \"Intranet\" serves certificate " + New() + " for www.example.com on *:443:");
  EXPECT_EQ(Changes(), std::vector<std::string>{"set *:443: " + New() + " My"});
}

TEST_F(IISTest, HostBindingsCoveredByTheNewCertificate) {
  // Without a host-less binding, the host bindings the certificate covers.
  Bindings(Line("*:443:www.example.com", 1, kOld) + Line("*:443:a.b.example.com", 1, kOld) +
           Line("*:443:shop.example.com", 1, kOld) + Line("*:443:www.example.org", 1, kOld));
  auto r = Deploy({{"site_name", "Intranet"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Changes(), (std::vector<std::string>{"set *:443:www.example.com " + New() + " My",
                                                 "set *:443:shop.example.com " + New() + " My"}));
  EXPECT_EQ(probes_, (std::vector<std::string>{"127.0.0.1 443 www.example.com", "127.0.0.1 443 shop.example.com"}));
}

TEST_F(IISTest, HostOptionChoice) {
  const struct {
    std::string_view name;
    std::string bindings;
    std::string host;
    std::vector<std::string> changes;
  } kCases[] = {
      {.name = "own host binding first",
       .bindings = Line("*:443:", 0, kOld, "My", "*.example.com") + Line("*:443:SHOP.example.com", 1, kOld2),
       .host = "shop.example.com", .changes = {"set *:443:SHOP.example.com " + New() + " My"}},
      {.name = "wildcard on a host-less binding covers the host",
       .bindings = Line("*:443:", 0, kOld, "My", "www.example.com,*.example.com") + Line("*:8443:", 0, kOld),
       .host = "shop.example.com", .changes = {"set *:443: " + New() + " My"}},
      {.name = "wildcard does not cover two labels",
       .bindings = Line("*:443:", 0, kOld, "My", "*.example.com"), .host = "a.shop.example.com",
       .changes = {"create * a.shop.example.com", "set *:443:a.shop.example.com " + New() + " My"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ps_.runs.clear();
    Bindings(c.bindings);
    auto r = Deploy({{"site_name", "Intranet"}, {"hostname", c.host}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Changes(), c.changes);
  }
}

TEST_F(IISTest, AlreadyUsedIsNeitherSetNorProbed) {
  Bindings(Line("*:443:", 0, base::ToLowerASCII(New())) + Line("[::]:443:", 0, New()));
  auto r = Deploy({{"site_name", "Intranet"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "IIS site \"Intranet\" already uses certificate " + New() + " on *:443:, [::]:443:");
  EXPECT_TRUE(Changes().empty());
  EXPECT_TRUE(probes_.empty());

  // One of two already uses it: only the other is set and probed.
  ps_.runs.clear();
  Bindings(Line("*:443:", 0, New()) + Line("[::]:443:", 0, kOld));
  auto mixed = Deploy({{"site_name", "Intranet"}});
  ASSERT_TRUE(mixed) << mixed.error().Message();
  EXPECT_EQ(Changes(), std::vector<std::string>{"set [::]:443: " + New() + " My"});
  EXPECT_EQ(probes_, std::vector<std::string>{"::1 443 "});
}

TEST_F(IISTest, FailedSecondSetRollsBackInReverseOrder) {
  Bindings(Line("*:443:", 0, kOld, "WebHosting") + Line("[::]:443:", 0, kOld2));
  int sets = 0;
  ps_.On("set", [&](const testing::psRun&) {
    ShellResult out;
    if (++sets == 2) out = ShellResult{.Output = "Exception: A specified logon session does not exist.\r\n",
                                       .Failure = Error("exit status 1")};
    return out;
  });
  auto r = Deploy({{"site_name", "Intranet"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.iis_binding_of");
  EXPECT_EQ(r.error().Message(),
            "IIS binding [::]:443:: script failed: exit status 1: Exception: A specified logon session does not exist.");
  EXPECT_EQ(Changes(), (std::vector<std::string>{"set *:443: " + New() + " My", "set [::]:443: " + New() + " My",
                                                 "set [::]:443: " + std::string(kOld2) + " My",
                                                 "set *:443: " + std::string(kOld) + " WebHosting"}));
  EXPECT_TRUE(probes_.empty());
}

TEST_F(IISTest, NotServedUndoesEverythingOnItsOwnContext) {
  const struct {
    std::string_view name;
    std::string serve;
    std::optional<Error> serve_error;
    std::string message;
  } kCases[] = {
      {.name = "other certificate", .serve = std::string(kOther), .serve_error = std::nullopt,
       .message = "the new certificate is not served, previous IIS binding restored: port 443 presents " +
                  std::string(kOther) + ", not "},
      {.name = "probe error", .serve = "", .serve_error = Error("dial tcp 127.0.0.1:443: connection refused"),
       .message = "the new certificate is not served, previous IIS binding restored: dial tcp 127.0.0.1:443: "
                  "connection refused"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ps_.runs.clear();
    serve_ = c.serve;
    serve_error_ = c.serve_error;
    Bindings(Line("*:443:", 0, ""));
    // The deployment is cancelled while the probe runs; the undo still runs.
    auto [ctx, cancel] = base::WithCancel(ctx_);
    on_probe_ = [cancel](const base::Context&) { cancel(); };
    auto r = Deployer().Deploy(ctx, NewBundle(), {{"site_name", "Intranet"}, {"port", 443}});
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), "err.deploy.iis_not_served");
    EXPECT_TRUE(r.error().Message().starts_with(c.message)) << r.error().Message();
    // The binding had no certificate: it is left without one.
    EXPECT_EQ(Changes(), (std::vector<std::string>{"set *:443: " + New() + " My", "set *:443:  My"}));
    const auto& undo = ps_.runs.back();
    EXPECT_FALSE(undo.done);
    EXPECT_GT(undo.time_left, std::chrono::seconds(100));
    EXPECT_LE(undo.time_left, std::chrono::seconds(120));
  }
}

TEST_F(IISTest, NotServedNewBindingIsRemoved) {
  Bindings("");
  serve_ = std::string(kOther);
  auto r = Deploy({{"site_name", "Intranet"}, {"host", "shop.example.com"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the new certificate is not served, previous IIS binding restored: "
                                 "shop.example.com:443 presents " + std::string(kOther) + ", not " + New());
  EXPECT_EQ(Changes(), (std::vector<std::string>{"create * shop.example.com",
                                                 "set *:443:shop.example.com " + New() + " My",
                                                 "remove *:443:shop.example.com"}));
}

TEST_F(IISTest, FailedUndoIsReportedAndLogged) {
  Bindings(Line("*:443:", 0, kOld) + Line("[::]:443:", 0, kOld));
  serve_ = std::string(kOther);
  ps_.On("set", [](const testing::psRun& run) {
    if (run.Var("info") == "[::]:443:" && run.Var("thumb") == kOld) {
      return ShellResult{.Output = "IIS binding [::]:443: not found on site Intranet",
                         .Failure = Error("exit status 1")};
    }
    return ShellResult{};
  });
  auto r = Deploy({{"site_name", "Intranet"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.iis_not_served");
  EXPECT_TRUE(r.error().Message().ends_with(
      "; binding [::]:443: could not be restored: script failed: exit status 1: IIS binding [::]:443: not found on "
      "site Intranet"))
      << r.error().Message();
  EXPECT_EQ(Changes().back(), "set *:443: " + std::string(kOld) + " My") << "the undo goes on after a failure";
  auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("[::]:443:"), std::string::npos) << lines[0];
}

TEST_F(IISTest, ExchangeGuardOnlyOnAnExchangeServer) {
  const std::vector<Options> kGuarded = {{{"site_name", "DEFAULT WEB SITE"}},
                                         {{"site", "exchange back end"}},
                                         {{"site_name", "Intranet"}, {"port", "444"}}};
  exchange_ = true;
  for (const auto& o : kGuarded) {
    SCOPED_TRACE(o.dump());
    auto r = Deploy(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), "err.deploy.iis_exchange");
    EXPECT_EQ(ArgsOf(r.error()), std::vector<std::string>{o.contains("site") ? "exchange back end"
                                                                             : o["site_name"].get<std::string>()});
  }
  EXPECT_TRUE(ps_.runs.empty());
  const int asked = exchange_asked_;
  Bindings(Line("*:443:", 0, kOld));
  ASSERT_TRUE(Deploy({{"site_name", "Intranet"}}));
  EXPECT_EQ(exchange_asked_, asked) << "other sites do not ask";

  exchange_ = false;
  for (const auto& o : kGuarded) {
    SCOPED_TRACE(o.dump());
    Bindings(Line("*:443:", 0, kOld) + Line("*:444:", 0, kOld));
    auto r = Deploy(o);
    EXPECT_TRUE(r) << r.error().Message();
  }
}

TEST_F(IISTest, CentralStoreRefusedBeforeImport) {
  Bindings(Line("*:443:", 0, kOld) + Line("*:443:www.example.com", 3, ""));
  auto r = Deploy({{"site_name", "Intranet"}, {"host", "www.example.com"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "IIS binding *:443:www.example.com uses the central certificate store, where "
                                 "Quorvane does not install certificates");
  EXPECT_EQ(ps_.Trace({}), std::vector<std::string>{"bindings"});
}

TEST_F(IISTest, ReadCreateAndImportFailures) {
  ps_.On("bindings", "IIS site not found: Intranet\r\n", "exit status 1");
  auto read = Deploy({{"site_name", "Intranet"}});
  ASSERT_FALSE(read);
  EXPECT_EQ(KeyOf(read.error()), "err.deploy.iis_read");
  EXPECT_EQ(read.error().Message(),
            "read IIS bindings of site Intranet: script failed: exit status 1: IIS site not found: Intranet");

  Bindings("");
  ps_.On("create", "New-WebBinding : Cannot add duplicate collection entry", "exit status 1");
  ps_.runs.clear();
  auto created = Deploy({{"site_name", "Intranet"}});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(),
            "IIS binding *:443:: script failed: exit status 1: New-WebBinding : Cannot add duplicate collection entry");
  EXPECT_EQ(ps_.Trace({}), (std::vector<std::string>{"bindings", "import", "create"})) << "nothing to undo";

  ps_.On("import", "Import-PfxCertificate : Access denied", "exit status 1");
  auto imported = Deploy({{"site_name", "Intranet"}});
  ASSERT_FALSE(imported);
  EXPECT_EQ(KeyOf(imported.error()), "err.deploy.import_pfx");

  auto no_cert = Deployer().Deploy(ctx_, Bundle{.Domain = "x", .CertificatePEM = ""}, {{"site_name", "Intranet"}});
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(KeyOf(no_cert.error()), "err.deploy.cert_missing");
}

TEST_F(IISTest, QuotedNamesAreEscapedNeverRun) {
  Bindings("");
  auto r = Deploy({{"site_name", kNasty}, {"host", kNasty}, {"store", kNasty}, {"ip", kNasty}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message.substr(0, 10 + base::Quote(kNasty).size()), "IIS site " + base::Quote(kNasty) + " ");
  const std::string lower = base::ToLowerASCII(kNasty);
  for (const auto& run : ps_.runs) {
    if (run.kind == "import") {
      EXPECT_EQ(run.env.at("QUORVANE_STORE"), kNasty);
      continue;
    }
    SCOPED_TRACE(run.kind);
    EXPECT_EQ(run.Var("site"), kNasty);
    if (run.kind == "create") {
      EXPECT_EQ(run.Var("hostName"), lower);
      EXPECT_EQ(run.Var("ip"), kNasty);
    }
    if (run.kind == "set") {
      EXPECT_EQ(run.Var("store"), kNasty);
    }
  }
}

}  // namespace
}  // namespace quorvane::deploy
