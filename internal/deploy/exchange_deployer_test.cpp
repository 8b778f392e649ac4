#include "deploy/exchange_deployer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>

#include "base/strings.h"
#include "deploy/cert_maker_testing.h"
#include "deploy/exchange_deployer_internal.h"
#include "deploy/golden_test.h"
#include "deploy/ps_fake_test.h"
#include "deploy/win_system_sim.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"
#include "logging/logging.h"
#include "ossl/ossl.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::CertSpec;
using testing::ExpectGolden;
using testing::MadeCert;
using testing::MakeCert;
using testing::psFake;
using testing::psRun;

constexpr std::string_view kIISOld = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kBackEnd = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
constexpr std::string_view kInternal = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

const std::string kNasty = "EX1\\it's \u2018a\u2019 \u201ab\u201b `whoami` $(Remove-Item C:\\)";

// RSA keys take a while to make: one leaf for the whole suite.
const MadeCert& RSALeaf() {
  static const MadeCert leaf =
      MakeCert({.CN = "mail.example.com", .DNS = {"mail.example.com", "autodiscover.example.com"}, .RSA = true});
  return leaf;
}

psFake NewExchangeFake() {
  return psFake({{"main", "QUORVANE_EXCHANGE_NAMES"},
                 {"smtp", "Get-ReceiveConnector"},
                 {"rollback", "Set-ReceiveConnector -Identity '"},
                 {"reenable", "-Services IIS -Force"}});
}

std::string ConnectorLine(std::string_view id, std::string_view tls) {
  return std::string(kConnectorMarker) + "\t" + std::string(id) + "\t" + std::string(tls) + "\r\n";
}

TEST(ExchangeScriptTest, ScriptsMatchTheirGoldenFiles) {
  const std::string thumb(kIISOld);
  ExpectGolden("exchange_preamble.ps1", exchangePreamble(thumb));
  ExpectGolden("exchange_main.ps1", exchangeScript(thumb, {"IIS", "IMAP", "POP"}));
  ExpectGolden("exchange_reenable.ps1", exchangeReenableScript(thumb));
  ExpectGolden("exchange_smtp.ps1", exchangeSMTPScript(thumb));
  ExpectGolden("exchange_smtp_rollback.ps1",
               exchangeSMTPRollbackScript({{.id = "EX1\\Default Frontend EX1", .tls = "<I>CN=R3, O=Let's Encrypt<S>CN=mail.example.com"},
                                           {.id = "EX1\\Client Frontend EX1", .tls = ""}}));
  const std::string main = exchangeScript(thumb, {"IIS", "POP"});
  EXPECT_TRUE(main.starts_with(exchangePreamble(thumb)));
  EXPECT_NE(main.find("\n$services = 'IIS,POP'\n"), std::string::npos);
  EXPECT_TRUE(exchangeSMTPScript(thumb).starts_with(exchangePreamble(thumb)));
}

TEST(ExchangeScriptTest, ConnectorValuesStandEscapedInSingleQuotes) {
  const std::string script = exchangeSMTPRollbackScript({{.id = kNasty, .tls = kNasty}});
  const std::string quoted = "'" + psEscape(kNasty) + "'";
  EXPECT_NE(script.find("Set-ReceiveConnector -Identity " + quoted + " -TlsCertificateName " + quoted + "\n"),
            std::string::npos)
      << script;
  EXPECT_NE(quoted.find("it''s \u2018\u2018a\u2019\u2019 \u201a\u201ab\u201b\u201b"), std::string::npos);
  for (std::string_view script_of : {std::string_view("main"), std::string_view("reenable")}) {
    SCOPED_TRACE(script_of);
    const std::string s = script_of == "main" ? exchangeScript(kNasty, {kNasty}) : exchangeReenableScript(kNasty);
    EXPECT_NE(s.find("$thumb = " + quoted + "\n"), std::string::npos);
  }
}

TEST(ExchangeServicesTest, List) {
  const struct {
    std::string_view name;
    Options o;
    std::vector<std::string> list;
    bool smtp = false;
    std::string error;
  } kCases[] = {
      {.name = "default", .o = Options::object(), .list = {"IIS", "IMAP", "POP"}},
      {.name = "empty text", .o = {{"services", ""}}, .list = {"IIS", "IMAP", "POP"}},
      {.name = "no text", .o = {{"services", 5}}, .list = {"IIS", "IMAP", "POP"}},
      {.name = "lower case with blanks", .o = {{"services", "iis, imap"}}, .list = {"IIS", "IMAP"}},
      {.name = "repeats and empty parts", .o = {{"services", "pop,,POP ,"}}, .list = {"POP", "POP"}},
      {.name = "SMTP is a flag", .o = {{"services", "IIS,smtp"}}, .list = {"IIS"}, .smtp = true},
      {.name = "SMTP alone with the switch", .o = {{"services", "SMTP"}, {"smtp_external", " Yes"}}, .list = {},
       .smtp = true},
      {.name = "unknown", .o = {{"services", "IIS,owa"}},
       .error = "exchange: unknown service \"OWA\" (IIS, IMAP, POP, SMTP)"},
      {.name = "quote in a name", .o = {{"services", "a\"b"}},
       .error = "exchange: unknown service \"A\\\"B\" (IIS, IMAP, POP, SMTP)"},
      {.name = "SMTP alone", .o = {{"services", "SMTP"}}, .error = "exchange: no services given"},
      {.name = "only commas", .o = {{"services", " , "}}, .error = "exchange: no services given"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = exchangeServiceList(c.o);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->List, c.list);
    EXPECT_EQ(got->SMTPNamed, c.smtp);
  }
  EXPECT_EQ(ArgsOf(exchangeServiceList({{"services", "owa"}}).error()), std::vector<std::string>{"\"OWA\""});
}

TEST(ExchangeOutputTest, Marker) {
  const struct {
    std::string_view name;
    std::string output;
    markedOutput want;
  } kCases[] = {
      {.name = "warnings between marker lines, CRLF",
       .output = "imported\r\nWARNING: The certificate will expire soon.\r\nQUORVANE-INTERNAL-TLS\t ccc \r\n"
                 "QUORVANE-RECEIVE-CONNECTOR\tEX1\\Default\t<I>x<S>y\r\ndone\r\n",
       .want = {.Value = "CCC", .Rest = "imported\nWARNING: The certificate will expire soon.\ndone\n"}},
      {.name = "last marker wins, extra fields kept in the value",
       .output = "QUORVANE-INTERNAL-TLS\taaa\nQUORVANE-INTERNAL-TLS\tbbb\textra\n",
       .want = {.Value = "BBB\tEXTRA", .Rest = ""}},
      {.name = "marker without TAB is output",
       .output = "QUORVANE-INTERNAL-TLS\nQUORVANE-INTERNAL-TLSX\tz\n",
       .want = {.Value = "", .Rest = "QUORVANE-INTERNAL-TLS\nQUORVANE-INTERNAL-TLSX\tz\n"}},
      {.name = "empty marker value", .output = "QUORVANE-INTERNAL-TLS\t\r\nsmtp done",
       .want = {.Value = "", .Rest = "smtp done"}},
      {.name = "blank lines stay", .output = "\n\na\n", .want = {.Value = "", .Rest = "\n\na\n"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = exchangeMarker(c.output, kInternalTLSMarker);
    EXPECT_EQ(got.Value, c.want.Value);
    EXPECT_EQ(got.Rest, c.want.Rest);
  }
}

TEST(ExchangeOutputTest, LastLines) {
  const struct {
    std::string_view name, text;
    std::size_t n;
    std::string want;
  } kCases[] = {
      {.name = "last three", .text = "one\r\ntwo\r\n\r\n three \r\nfour\r\n  \r\n", .n = 3, .want = "two | three | four"},
      {.name = "fewer than asked", .text = "imported\ndone\n", .n = 3, .want = "imported | done"},
      {.name = "only blanks", .text = "\r\n \n\t\n", .n = 6, .want = ""},
      {.name = "short lines", .text = "a\nb\nc\nd\ne\nf\ng", .n = 6, .want = "b | c | d | e | f | g"},
      {.name = "lone carriage return kept inside", .text = "a\rb\n", .n = 1, .want = "a\rb"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lastLines(c.text, c.n), c.want);
  }
}

TEST(ExchangeOutputTest, Connectors) {
  const struct {
    std::string_view name;
    std::string output;
    std::vector<exchangeConnector> want;
  } kCases[] = {
      {.name = "lines among warnings, CRLF",
       .output = "WARNING: x\r\n" + ConnectorLine("EX1\\Default Frontend EX1", " <I>CN=R3<S>CN=mail ") +
                 "key access for NETWORK SERVICE not set: denied\r\n" + ConnectorLine(" EX1\\Open ", ""),
       .want = {{.id = "EX1\\Default Frontend EX1", .tls = "<I>CN=R3<S>CN=mail"}, {.id = " EX1\\Open ", .tls = ""}}},
      {.name = "tabs in the third field stay in it",
       .output = "QUORVANE-RECEIVE-CONNECTOR\tEX1\\A\t<I>a\tb<S>c\n",
       .want = {{.id = "EX1\\A", .tls = "<I>a\tb<S>c"}}},
      {.name = "two fields are no connector", .output = "QUORVANE-RECEIVE-CONNECTOR\tEX1\\A\n", .want = {}},
      {.name = "marker must be exact", .output = "QUORVANE-RECEIVE-CONNECTORS\ta\tb\nquorvane-receive-connector\ta\tb\n",
       .want = {}},
      {.name = "missing tabs", .output = "QUORVANE-RECEIVE-CONNECTOR EX1 x\n", .want = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchangeConnectors(c.output), c.want);
  }
  std::string big(10u << 20, 'x');
  big += "\n" + ConnectorLine("EX1\\Big", "t");
  EXPECT_EQ(exchangeConnectors(big), (std::vector<exchangeConnector>{{.id = "EX1\\Big", .tls = "t"}}));
  EXPECT_EQ(exchangeMarker(big, kInternalTLSMarker).Rest.size(), (10u << 20) + 1);
  EXPECT_EQ(lastLines(exchangeMarker(big, kInternalTLSMarker).Rest, 3), std::string(10u << 20, 'x'));
}

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.AutoAdvance(1);
    sys_->AddBinding({.Port = 443, .Hash = std::string(kIISOld)});
    sys_->AddBinding({.Port = 444, .Hash = std::string(kBackEnd)});
    ps_.On("main", "imported\r\nQUORVANE-INTERNAL-TLS\t" + std::string(kInternal) + "\r\ndone\r\n");
    ps_.On("smtp", ConnectorLine("EX1\\Default Frontend EX1", "<I>CN=R3<S>CN=old") + "QUORVANE-INTERNAL-TLS\t" +
                       std::string(kInternal) + "\r\nsmtp done\r\n");
  }
  ExchangeDeployer Deployer() {
    return ExchangeDeployer(
        sys_, Importing(ps_.Runner()),
        [this](const base::Context&, std::string_view port) -> quorvane::Result<std::string> {
          probes_.push_back(std::string(port));
          if (auto it = serve_.find(std::string(port)); it != serve_.end()) {
            if (it->second.starts_with("error:")) return Error(it->second.substr(6));
            return it->second;
          }
          return Thumb();
        },
        [this](const base::Context&) -> quorvane::Result<std::string> {
          probes_.push_back("25 STARTTLS");
          if (smtp_serve_.starts_with("error:")) return Error(smtp_serve_.substr(6));
          return smtp_serve_.empty() ? Thumb() : smtp_serve_;
        },
        std::make_shared<logging::Logger>(logging::Level::Info, logging::Format::Text, log_, clock_));
  }
  // Import-ExchangeCertificate puts the container's certificate into the
  // machine's personal store: so does every main script that succeeds,
  // unless imports_ is off.
  shellRunner Importing(shellRunner run) {
    return [this, run = std::move(run)](const base::Context& ctx, std::string_view shell, std::string_view script,
                                        const std::vector<std::string>& env) {
      ShellResult out = run(ctx, shell, script, env);
      if (script.find("QUORVANE_EXCHANGE_NAMES") == std::string_view::npos || !imports_ || out.Failure) return out;
      std::map<std::string, std::string> vars;
      for (const auto& e : env) vars[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
      auto pfx = base::ReadFile(vars["QUORVANE_EXCHANGE_PFX"]);
      EXPECT_TRUE(pfx && sys_->importPFX(*pfx, vars["QUORVANE_EXCHANGE_PFX_PASSWORD"], "My", ""));
      return out;
    };
  }
  Bundle NewBundle(std::string key = "") const {
    return Bundle{.Domain = "mail.example.com",
                  .CertificatePEM = RSALeaf().PEM,
                  .PrivateKeyPEM = base::Secret(key.empty() ? RSALeaf().KeyPEM : key),
                  .IssuerPEM = ""};
  }
  quorvane::Result<Result> Deploy(const Options& o = Options::object(), std::string key = "") {
    return Deployer().Deploy(ctx_, NewBundle(std::move(key)), o);
  }
  std::string Thumb() const { return RSALeaf().Thumbprint; }
  std::string Hash(std::string_view key) const {
    const auto listed = sys_->sslBindings();
    for (const auto& b : listed.value()) {
      if (b.Key == key) return b.Hash;
    }
    return "<none>";
  }
  std::vector<std::string> Kinds() const { return ps_.Trace({}); }
  std::string Start() const { return "Exchange uses certificate " + Thumb() + " for mail.example.com"; }

  base::FakeClock clock_{base::Time{}};
  std::shared_ptr<testing::SimWinSystem> sys_ = std::make_shared<testing::SimWinSystem>(clock_);
  psFake ps_ = NewExchangeFake();
  std::map<std::string, std::string> serve_;  // port to thumbprint, or "error:why"
  std::string smtp_serve_;
  std::vector<std::string> probes_;
  bool imports_ = true;
  std::shared_ptr<logging::LineBuffer> log_ = std::make_shared<logging::LineBuffer>();
  const base::Context ctx_ = base::Context::Background();
};

// A PowerShell that runs nothing (wine's ends with 0 and no output) must not
// pass for an import, also where no served port would show it.
TEST_F(ExchangeTest, ScriptThatImportedNothingIsNoDeployment) {
  imports_ = false;
  ps_.On("main", "");
  for (const char* services : {"IMAP,POP", "IIS"}) {
    SCOPED_TRACE(services);
    ps_.runs.clear();
    probes_.clear();
    auto r = Deploy({{"services", services}});
    ASSERT_FALSE(r) << r->Message;
    EXPECT_EQ(KeyOf(r.error()), "err.deploy.import_not_in_store");
    EXPECT_EQ(r.error().Message(),
              "import into Cert:\\LocalMachine\\My: the store does not hold certificate " + Thumb() + " afterwards");
    EXPECT_EQ(Kinds(), std::vector<std::string>{"main"}) << "nothing to enable again";
    EXPECT_TRUE(probes_.empty());
  }
}

TEST_F(ExchangeTest, DeploysAndReportsWhatStays) {
  auto r = Deploy();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, Start() + " (IIS, IMAP, POP); Back End (port 444) keeps " + std::string(kBackEnd) +
                            "; internal transport keeps " + std::string(kInternal) + "; imported | done");
  EXPECT_EQ(probes_, (std::vector<std::string>{"443", "993", "995"}));
  ASSERT_EQ(Kinds(), std::vector<std::string>{"main"});
  const psRun& main = ps_.runs[0];
  EXPECT_EQ(main.shell, "powershell");
  EXPECT_EQ(main.script, exchangeScript(Thumb(), {"IIS", "IMAP", "POP"}));
  EXPECT_EQ(main.env.size(), 4u);
  EXPECT_EQ(main.env.at("QUORVANE_EXCHANGE_NAMES"), "mail.example.com\nautodiscover.example.com");
  EXPECT_EQ(main.env.at("QUORVANE_EXCHANGE_IMAP_POP_NAME"), "");
  const std::string password = main.env.at("QUORVANE_EXCHANGE_PFX_PASSWORD");
  const std::filesystem::path pfx = main.env.at("QUORVANE_EXCHANGE_PFX");
  EXPECT_EQ(password.size(), 32u);
  EXPECT_EQ(main.script.find(password), std::string::npos);
  EXPECT_EQ(main.script.find(pfx.string()), std::string::npos);
  EXPECT_TRUE(main.pfx_existed);
  EXPECT_EQ(pfx.filename(), "cert.pfx");
  EXPECT_TRUE(pfx.parent_path().filename().string().starts_with("quorvane-exchange-"));
  EXPECT_FALSE(std::filesystem::exists(pfx.parent_path()));
  EXPECT_GT(main.time_left, std::chrono::minutes(9));
  EXPECT_LE(main.time_left, std::chrono::minutes(10));
  EXPECT_EQ(Hash("0.0.0.0:444"), kBackEnd);
  EXPECT_EQ(Deployer().Capabilities().Platforms, std::vector<std::string>{"windows"});
  EXPECT_EQ(Deployer().Type(), "exchange");
}

TEST_F(ExchangeTest, KeyTypes) {
  ossl::PKeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), ed.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  const std::string ed_pem(data, static_cast<std::size_t>(size));
  const MadeCert ec = MakeCert({.CN = "mail.example.com"});
  const struct {
    std::string_view name;
    std::string key;
    std::string message;
  } kCases[] = {
      {.name = "ECDSA", .key = ec.KeyPEM, .message = "the key is ECDSA; Exchange SE takes"},
      {.name = "Ed25519", .key = ed_pem, .message = "the key is Ed25519; Exchange SE takes"},
      {.name = "unknown", .key = "not a key", .message = "the key is none; Exchange SE takes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Deploy(Options::object(), c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), "err.deploy.exchange_ecc");
    EXPECT_TRUE(r.error().Message().starts_with(c.message)) << r.error().Message();
  }
  EXPECT_TRUE(ps_.runs.empty()) << "nothing written or run";
  EXPECT_EQ(ArgsOf(Deploy(Options::object(), "not a key").error()), std::vector<std::string>{
                                                                         i18n::MsgArg("msg.deploy.none")});
  // With the override an ECDSA certificate goes ahead.
  serve_["993"] = ec.Thumbprint;
  auto ecc = Deployer().Deploy(ctx_, Bundle{.Domain = "mail.example.com", .CertificatePEM = ec.PEM,
                                            .PrivateKeyPEM = base::Secret(ec.KeyPEM)},
                               {{"allow_ecc", "on"}, {"services", "IMAP"}});
  ASSERT_TRUE(ecc) << ecc.error().Message();
  EXPECT_EQ(Kinds(), std::vector<std::string>{"main"});
}

TEST_F(ExchangeTest, AlreadyImportedAndTheLastThreeLines) {
  ps_.On("main", "WARNING: This certificate will not be used for external TLS connections.\r\nalready imported\r\n"
                 "Imap name: mail.example.com\r\nPop name: mail.example.com\r\nQUORVANE-INTERNAL-TLS\t\r\ndone\r\n\r\n");
  auto r = Deploy();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Message.ends_with("; Back End (port 444) keeps " + std::string(kBackEnd) +
                                   "; Imap name: mail.example.com | Pop name: mail.example.com | done"))
      << r->Message;
  EXPECT_EQ(r->Message.find("internal transport"), std::string::npos) << "no thumbprint reported";
}

TEST_F(ExchangeTest, IMAPPOPNameTravelsInTheEnvironment) {
  auto r = Deploy({{"imap_pop_name", "imap.example.com"}, {"services", "imap,pop"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ps_.runs.at(0).env.at("QUORVANE_EXCHANGE_IMAP_POP_NAME"), "imap.example.com");
  EXPECT_EQ(ps_.runs.at(0).Var("services"), "IMAP,POP");
  EXPECT_EQ(probes_, (std::vector<std::string>{"993", "995"})) << "no IIS check without IIS";

  auto bad = Deploy({{"imap_pop_name", "imap.example.com; rm"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(KeyOf(bad.error()), "err.deploy.name_chars");
  EXPECT_EQ(ps_.runs.size(), 1u) << "refused before the script";
}

TEST_F(ExchangeTest, FailedScriptEndsWithItsLastLines) {
  ps_.On("main",
         "imported\r\nline 2\r\nline 3\r\nline 4\r\nline 5\r\nQUORVANE-INTERNAL-TLS\tIGNORED\r\nline 6\r\n"
         "No name for Imap: the certificate has only wildcard names; set imap_pop_name to a host name it covers "
         "(for example mail.example.com)\r\n",
         "exit status 1");
  auto r = Deploy();
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.exchange_script");
  EXPECT_EQ(r.error().Message(), "exchange: exit status 1: line 2 | line 3 | line 4 | line 5 | line 6 | No name for "
                                 "Imap: the certificate has only wildcard names; set imap_pop_name to a host name it "
                                 "covers (for example mail.example.com)");
  EXPECT_EQ(Kinds(), std::vector<std::string>{"main"}) << "nothing re-enabled";
  EXPECT_TRUE(probes_.empty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(ps_.runs[0].env.at("QUORVANE_EXCHANGE_PFX")).parent_path()));
}

TEST_F(ExchangeTest, MovedBackEndIsBoundBackAndIISReenabled) {
  ps_.On("main", [this](const psRun&) {
    // Enabling for IIS took the back end's binding along.
    EXPECT_TRUE(sys_->rebind({.Key = "0.0.0.0:444", .SNI = false, .Hash = std::string(kBackEnd)}, Thumb()));
    return ShellResult{.Output = "imported\r\ndone\r\n", .Failure = std::nullopt};
  });
  auto r = Deploy();
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.exchange_backend");
  EXPECT_EQ(r.error().Message(), "the Exchange Back End (port 444) was bound to " + Thumb() + " instead of " +
                                     std::string(kBackEnd) + " afterwards; its binding and IIS are set back");
  EXPECT_EQ(Hash("0.0.0.0:444"), kBackEnd);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"main", "reenable"}));
  EXPECT_EQ(ps_.runs[1].Var("thumb"), kIISOld);
  EXPECT_TRUE(ps_.runs[1].env.empty());
  EXPECT_TRUE(probes_.empty());
}

TEST_F(ExchangeTest, FailedSetBackIsReportedAndLogged) {
  ps_.On("main", [this](const psRun&) {
    EXPECT_TRUE(sys_->rebind({.Key = "0.0.0.0:444", .SNI = false, .Hash = std::string(kBackEnd)}, Thumb()));
    return ShellResult{.Output = "done", .Failure = std::nullopt};
  });
  // The move passes, the way back fails.
  sys_->Fail("rebind", testing::SysError("set binding: The parameter is incorrect."), "0.0.0.0:444", -1, 1);
  ps_.On("reenable", "Enable-ExchangeCertificate : The certificate was not found", "exit status 1");
  auto r = Deploy();
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.exchange_backend");
  EXPECT_TRUE(r.error().Message().ends_with(
      "its binding and IIS are set back; binding 0.0.0.0:444 could not be restored: set binding: The parameter is "
      "incorrect.; " +
      std::string(kIISOld) +
      " could not be enabled again: exit status 1: Enable-ExchangeCertificate : The certificate was not found"))
      << r.error().Message();
  EXPECT_EQ(log_->Lines().size(), 2u);
}

TEST_F(ExchangeTest, Port443StillOld) {
  serve_["443"] = std::string(kIISOld);
  auto r = Deploy();
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.exchange_iis");
  EXPECT_EQ(r.error().Message(), "IIS does not serve the new certificate, previous one (" + std::string(kIISOld) +
                                     ") enabled again: port 443 presents " + std::string(kIISOld));
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"main", "reenable"}));
  EXPECT_EQ(probes_, std::vector<std::string>{"443"}) << "IMAP and POP keep the new certificate unchecked";

  // Without a previous IIS certificate there is nothing to enable again.
  ps_.runs.clear();
  sys_ = std::make_shared<testing::SimWinSystem>(clock_);
  serve_["443"] = "error:dial tcp 127.0.0.1:443: connection refused";
  auto none = Deploy({{"services", "IIS"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "IIS does not serve the new certificate, previous one (none) enabled again: dial tcp 127.0.0.1:443: "
            "connection refused");
  EXPECT_EQ(Kinds(), std::vector<std::string>{"main"});
}

TEST_F(ExchangeTest, IMAPAndPOPOnlyReport) {
  serve_["993"] = "error:tls handshake: EOF";
  serve_["995"] = std::string(kIISOld);
  auto r = Deploy();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, Start() + " (IIS, IMAP, POP); IMAP (port 993) not checked: tls handshake: EOF; WARNING: POP "
                                  "(port 995) still presents " +
                            std::string(kIISOld) + "; Back End (port 444) keeps " + std::string(kBackEnd) +
                            "; internal transport keeps " + std::string(kInternal) + "; imported | done");
}

TEST_F(ExchangeTest, SMTPNamedWithoutTheSwitchIsANote) {
  auto r = Deploy({{"services", "IIS, SMTP"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->Message.find(" (IIS); Back End (port 444) keeps " + std::string(kBackEnd) +
                            "; SMTP not changed: switch on SMTP from the Internet for that, the internal transport "
                            "keeps its certificate in any case; internal transport keeps"),
            std::string::npos)
      << r->Message;
  EXPECT_EQ(Kinds(), std::vector<std::string>{"main"});
}

TEST_F(ExchangeTest, SMTPFromTheInternet) {
  ps_.On("smtp", ConnectorLine("EX1\\Default Frontend EX1", "<I>CN=R3<S>CN=old") +
                     ConnectorLine("EX1\\Open Relay EX1", "") + "QUORVANE-INTERNAL-TLS\t" + std::string(kInternal) +
                     "\r\nsmtp done\r\n");
  auto r = Deploy({{"services", "SMTP"}, {"smtp_external", "true"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, Start() + " (); Back End (port 444) keeps " + std::string(kBackEnd) +
                            "; SMTP from the Internet (EX1\\Default Frontend EX1, EX1\\Open Relay EX1) presents it" +
                            "; internal transport keeps " + std::string(kInternal) + "; imported | done");
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"main", "smtp"}));
  EXPECT_EQ(ps_.runs[0].Var("services"), "");
  EXPECT_EQ(ps_.runs[1].script, exchangeSMTPScript(Thumb()));
  EXPECT_TRUE(ps_.runs[1].env.empty());
  EXPECT_EQ(probes_, std::vector<std::string>{"25 STARTTLS"});
}

TEST_F(ExchangeTest, SMTPFailures) {
  const std::string rest_tail = "QUORVANE-INTERNAL-TLS\t" + std::string(kInternal) + "\r\n";
  const struct {
    std::string_view name;
    std::string output, failure, smtp_serve;
    std::string message;
    std::vector<std::string> kinds;
    std::string rollback;  // the roll-back script's connector lines
  } kCases[] = {
      {.name = "no qualifying connector",
       .output = "no front end receive connector takes mail from the Internet on port 25\r\n",
       .failure = "exit status 1",
       .message = "SMTP from the Internet not changed, the receive connectors keep their setting: exit status 1: no "
                  "front end receive connector takes mail from the Internet on port 25",
       .kinds = {"main", "smtp"}},
      {.name = "internal transport changed",
       .output = ConnectorLine("EX1\\Default Frontend EX1", "<I>CN=R3<S>CN=old") +
                 "the internal transport certificate changed from C to D; C is set again\r\n",
       .failure = "exit status 1",
       .message = "SMTP from the Internet not changed, the receive connectors keep their setting: exit status 1: the "
                  "internal transport certificate changed from C to D; C is set again",
       .kinds = {"main", "smtp", "rollback"},
       .rollback = "Set-ReceiveConnector -Identity 'EX1\\Default Frontend EX1' -TlsCertificateName '<I>CN=R3<S>CN=old'\n"},
      {.name = "port 25 still old, connectors already set and without setting",
       .output = ConnectorLine("EX1\\Default Frontend EX1", "<I>CN=R3<S>CN=mail.example.com") +
                 ConnectorLine("EX1\\Open", " ") + rest_tail + "smtp done\r\n",
       .smtp_serve = std::string(kIISOld),
       .message = "port 25 does not present the new certificate after STARTTLS, the receive connectors have their "
                  "previous setting again: port 25 presents " + std::string(kIISOld),
       .kinds = {"main", "smtp", "rollback"},
       .rollback = "Set-ReceiveConnector -Identity 'EX1\\Default Frontend EX1' -TlsCertificateName "
                   "'<I>CN=R3<S>CN=mail.example.com'\nSet-ReceiveConnector -Identity 'EX1\\Open' "
                   "-TlsCertificateName $null\n"},
      {.name = "STARTTLS probe fails",
       .output = ConnectorLine("EX1\\Default Frontend EX1", "") + "smtp done\r\n",
       .smtp_serve = "error:smtp: 421 4.3.2 Service not available",
       .message = "port 25 does not present the new certificate after STARTTLS, the receive connectors have their "
                  "previous setting again: smtp: 421 4.3.2 Service not available",
       .kinds = {"main", "smtp", "rollback"},
       .rollback = "Set-ReceiveConnector -Identity 'EX1\\Default Frontend EX1' -TlsCertificateName $null\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ps_.runs.clear();
    ps_.On("smtp", c.output, c.failure);
    smtp_serve_ = c.smtp_serve;
    auto r = Deploy({{"smtp_external", "1"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(Kinds(), c.kinds);
    if (!c.rollback.empty()) {
      EXPECT_NE(ps_.runs.back().script.find(c.rollback + "Restart-Service MSExchangeFrontEndTransport\n"),
                std::string::npos)
          << ps_.runs.back().script;
    }
  }
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(ExchangeTest, FailedConnectorRollBackIsReportedAndLogged) {
  smtp_serve_ = std::string(kIISOld);
  ps_.On("rollback", "Set-ReceiveConnector : The operation couldn't be performed\r\n", "exit status 1");
  auto r = Deploy({{"smtp_external", "yes"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.exchange_smtp_not_served");
  EXPECT_TRUE(r.error().Message().ends_with(
      "port 25 presents " + std::string(kIISOld) +
      "; the receive connectors could not be restored: exit status 1: Set-ReceiveConnector : The operation couldn't "
      "be performed"))
      << r.error().Message();
  auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
}

TEST_F(ExchangeTest, ValidateIsTheServiceList) {
  ExchangeDeployer d = Deployer();
  EXPECT_TRUE(d.Validate(Options::object()));
  EXPECT_TRUE(d.Validate(Options(nullptr)));
  EXPECT_EQ(d.Validate({{"services", "owa"}}).error().Message(),
            "exchange: unknown service \"OWA\" (IIS, IMAP, POP, SMTP)");
  EXPECT_EQ(d.Validate({{"services", "SMTP"}}).error().Message(), "exchange: no services given");
  auto r = Deploy({{"services", "SMTP"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(ps_.runs.empty());
}

}  // namespace
}  // namespace quorvane::deploy
