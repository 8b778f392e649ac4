// The revocation lists on the pages against a server with a real database,
// issuer and revocation-list service listening on loopback: the settings
// section's save with its refusals and the self-check, the firewall states,
// signing a list anew, and a CA's list panel on its page.

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/timefmt.h"
#include "crlserver/service.h"
#include "httpd/exchange_testing.h"
#include "httpd/router.h"
#include "httpd/values.h"
#include "i18n/message.h"
#include "localca/certs.h"
#include "localca/issuer.h"
#include "peers/peer.h"
#include "store/certificate_repo.h"
#include "store/local_ca_repo.h"
#include "store/settings_repo.h"
#include "web/ca/ca.h"
#include "web/ca/ca_test_internal.h"
#include "web/ca/crl_settings_internal.h"
#include "web/records_testing.h"

namespace quorvane::web {
namespace {

using testing::RecordsServer;
using testing::RecordsServerOptions;
using testing::TestSession;
using testing::Fields;

using testing::Got;

TEST(PEMSerialTest, ReadsWhatAFullParseReads) {
  auto dir = base::TempDir::Make("pem-serial-test").value();
  auto path = [&](std::string_view name) { return (dir.Path() / std::string(name)).string(); };
  auto run = [&](std::vector<std::string> args) {
    auto made = peers::RunTool(args);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
  };
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       path("key.pem"), "-out", path("v3.pem"), "-subj", "/CN=v3", "-days", "30"});
  run({"openssl", "req", "-new", "-key", path("key.pem"), "-out", path("v1.csr"), "-subj", "/CN=v1"});
  run({"openssl", "x509", "-req", "-in", path("v1.csr"), "-signkey", path("key.pem"), "-out", path("v1.pem"),
       "-days", "30", "-set_serial", "0x00ff01"});
  run({"openssl", "req", "-x509", "-key", path("key.pem"), "-out", path("small.pem"), "-subj", "/CN=small",
       "-days", "30", "-set_serial", "7"});
  for (std::string_view file : {"v3.pem", "v1.pem", "small.pem"}) {
    SCOPED_TRACE(file);
    std::string pem = base::ReadFile(path(file)).value();
    auto cert = localca::ParseCert(pem).value();
    EXPECT_EQ(pemSerial("junk before\n" + pem), localca::SerialHex(*X509_get0_serialNumber(cert.get())));
  }
  EXPECT_EQ(pemSerial(base::ReadFile(path("v1.pem")).value()), "ff01");
  EXPECT_EQ(pemSerial(base::ReadFile(path("small.pem")).value()), "7");
  const struct {
    std::string_view name, text;
  } kBad[] = {
      {"empty", ""},
      {"no certificate", "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n"},
      {"not base64", "-----BEGIN CERTIFICATE-----\n!!!!****\n-----END CERTIFICATE-----\n"},
      {"no sequence", "-----BEGIN CERTIFICATE-----\nAgEH\n-----END CERTIFICATE-----\n"},
      {"cut in the header", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pemSerial(c.text), std::nullopt);
  }
}

class CRLPagesTest : public ::testing::Test {
 protected:
  // managed_firewall: the service gets a firewall function, which fails
  // while firewall_fails_ is set.
  explicit CRLPagesTest(bool managed_firewall = false)
      : firewall_(managed_firewall),
        t_(RecordsServerOptions{.Adjust = [this](ServerOptions& o) {
          o.db = &t_.db().db();
          cas_ = std::make_unique<store::LocalCARepo>(t_.db().db());
          issuer_ = std::make_unique<localca::Issuer>(cas_.get(), o.cipher, base::RealClock::Get());
          settings_ = std::make_unique<store::SettingsRepo>(t_.db().db());
          crlserver::Options opts{.CAs = cas_.get(), .Issuer = issuer_.get(), .Settings = settings_.get()};
          opts.Listen = [](httpd::ServerOptions so) {
            so.Addr = "127.0.0.1" + so.Addr;
            return httpd::Server::Listen(std::move(so));
          };
          if (firewall_) {
            opts.Firewall = [this](const base::Context&, int, bool) -> Result<void> {
              if (firewall_fails_) return i18n::Wrap(Error("netsh exited with 1"), "err.crl.firewall");
              return Ok();
            };
          }
          crl_ = crlserver::New(std::move(opts));
          issuer_->BaseURL = [svc = crl_.get()] { return svc->IssueBaseURL(); };
          o.localCA = issuer_.get();
          o.localCAs = cas_.get();
          o.crl = crl_.get();
        }}) {
    root_ = Created(Post(admin_, "/ca", {{"name", "Example Root CA"}, {"years", "5"}, {"key_type", "ec256"}}));
    ca_ = Created(Post(admin_, "/ca/" + root_ + "/intermediate",
                       {{"name", "Example TLS CA"}, {"purpose", "tls-server"}, {"years", "3"}, {"key_type", "ec256"}}));
  }

  Got Post(const TestSession& s, std::string path, const Fields& fields, std::string lang = "en", bool csrf = true) {
    return testing::SendAs(t_.Handler(), t_.CookieName(), s, "POST", std::move(path), fields,
                           {.Lang = std::move(lang), .CSRF = csrf});
  }
  Got Page(const TestSession& s, std::string path, std::string lang = "en", bool dialog = false) {
    return testing::SendAs(t_.Handler(), t_.CookieName(), s, "GET", std::move(path), {},
                           {.Lang = std::move(lang), .Dialog = dialog});
  }
  static std::string Created(const Got& got) {
    EXPECT_EQ(got.Status, 303) << got.Body;
    return got.Location.substr(got.Location.rfind('/') + 1);
  }
  std::string Issue(std::string names = "app.corp.example") {
    return Created(Post(operator_, "/ca/" + ca_ + "/issue",
                        {{"names", names}, {"days", "90"}, {"key_type", "ec256"}, {"purpose", "tls-server"}}));
  }
  std::string Q(const std::string& sql) { return t_.db().Scalar(sql); }
  std::string Stored() {
    return Q("SELECT group_concat(key || '=' || value, ';') FROM (SELECT * FROM app_settings WHERE key LIKE 'crl.%' "
             "ORDER BY key)");
  }
  // Switches the service on at a free loopback port.
  std::string SwitchOn() {
    port_ = peers::FreePort();
    std::string port = std::to_string(port_);
    auto got = Post(admin_, "/settings/crl", {{"enabled", "1"}, {"base_url", "http://127.0.0.1:" + port}, {"port", port}});
    EXPECT_EQ(got.Status, 303) << got.Body;
    return port;
  }
  static std::size_t Count(const std::string& body, std::string_view part) {
    std::size_t n = 0;
    for (auto at = body.find(part); at != std::string::npos; at = body.find(part, at + part.size())) n++;
    return n;
  }

  bool firewall_ = false;
  bool firewall_fails_ = false;
  int port_ = 0;
  std::unique_ptr<store::LocalCARepo> cas_;
  std::unique_ptr<localca::Issuer> issuer_;
  std::unique_ptr<store::SettingsRepo> settings_;
  std::unique_ptr<crlserver::Service> crl_;
  RecordsServer t_;
  TestSession admin_ = t_.Session("ann", "admin");
  TestSession operator_ = t_.Session("otto", "operator");
  TestSession viewer_ = t_.Session("vera", "viewer");
  std::string root_;
  std::string ca_;
};

TEST_F(CRLPagesTest, SaveStoresTheNormalisedFormAndAudits) {
  const struct {
    std::string_view name;
    Fields fields;
    std::string stored;
  } kCases[] = {
      {.name = "off with an empty address", .fields = {{"base_url", ""}, {"port", "80"}},
       .stored = "crl.base_url=;crl.enabled=0;crl.port=80"},
      {.name = "capitals, port in the address, slash", .fields = {{"base_url", "http://CRL.Corp.Example:8080/"}, {"port", " 8080 "}},
       .stored = "crl.base_url=http://crl.corp.example:8080;crl.enabled=0;crl.port=8080"},
      {.name = "port 80 leaves no port", .fields = {{"base_url", "http://crl.corp.example"}, {"port", "80"}},
       .stored = "crl.base_url=http://crl.corp.example;crl.enabled=0;crl.port=80"},
      {.name = "IPv6 in brackets", .fields = {{"base_url", "http://[FD00::1]:8080"}, {"port", "8080"}},
       .stored = "crl.base_url=http://[fd00::1]:8080;crl.enabled=0;crl.port=8080"},
      {.name = "blanks only count as empty", .fields = {{"base_url", "   "}, {"port", "8080"}},
       .stored = "crl.base_url=;crl.enabled=0;crl.port=8080"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Post(admin_, "/settings/crl", c.fields);
    ASSERT_EQ(got.Status, 303) << got.Body;
    EXPECT_EQ(got.Location, "/settings?s=crl&crl=saved");
    EXPECT_EQ(Stored(), c.stored);
  }
  EXPECT_EQ(Q("SELECT target || '|' || detail FROM audit_log WHERE action = 'crl_settings' ORDER BY rowid DESC LIMIT 1"),
            "|off port 8080");
  std::string port = SwitchOn();
  EXPECT_TRUE(peers::WaitTCP(port_, std::chrono::seconds(5)));
  EXPECT_EQ(Q("SELECT target || '|' || detail FROM audit_log WHERE action = 'crl_settings' ORDER BY rowid DESC LIMIT 1"),
            "http://127.0.0.1:" + port + "|on port " + port);
}

TEST_F(CRLPagesTest, RefusalsKeepTheValuesAndStoreNothing) {
  std::string port = SwitchOn();
  std::string before = Stored();
  const struct {
    std::string_view name;
    Fields fields;
    std::string lang = "en";
    std::string alert;       // the alert's text, escaped as in the page
    std::string kept_url;    // the address field's value
    std::string kept_port;   // the port field's value
    bool ticked = true;
  } kCases[] = {
      {.name = "port 0", .fields = {{"enabled", "1"}, {"base_url", "http://crl.example"}, {"port", "0"}},
       .alert = "Invalid port 0.", .kept_url = "http://crl.example", .kept_port = port},
      {.name = "port 65536", .fields = {{"enabled", "1"}, {"base_url", "http://crl.example"}, {"port", "65536"}},
       .alert = "Invalid port 65536.", .kept_url = "http://crl.example", .kept_port = "65536"},
      {.name = "port -1", .fields = {{"enabled", "1"}, {"base_url", "http://crl.example"}, {"port", "-1"}},
       .alert = "Invalid port -1.", .kept_url = "http://crl.example", .kept_port = port},
      {.name = "port beyond int", .fields = {{"enabled", "1"}, {"base_url", "http://crl.example"}, {"port", "4294967376"}},
       .alert = "Invalid port 4294967376.", .kept_url = "http://crl.example", .kept_port = "4294967376"},
      {.name = "port beyond any number",
       .fields = {{"enabled", "1"}, {"base_url", "http://crl.example"}, {"port", "99999999999999999999"}},
       .alert = "Invalid port 0.", .kept_url = "http://crl.example", .kept_port = port},
      {.name = "port abc", .fields = {{"base_url", ""}, {"port", "abc"}}, .lang = "de",
       .alert = "Ungültiger Port 0.", .kept_url = "", .kept_port = port, .ticked = false},
      {.name = "on without address", .fields = {{"enabled", "1"}, {"base_url", " "}, {"port", port}},
       .alert = "Please enter the address of the revocation lists.", .kept_url = " ", .kept_port = port},
      {.name = "on without address, German", .fields = {{"enabled", "1"}, {"base_url", ""}, {"port", port}},
       .lang = "de", .alert = "Bitte geben Sie die Adresse der Sperrlisten ein.", .kept_url = "", .kept_port = port},
      {.name = "port mismatch", .fields = {{"enabled", "1"}, {"base_url", "http://crl.example:8080"}, {"port", port}},
       .alert = "The address names port 8080, the listener runs on port " + port +
                ". Clients would not find the revocation lists.",
       .kept_url = "http://crl.example:8080", .kept_port = port},
      {.name = "no port counts as 80", .fields = {{"enabled", "1"}, {"base_url", "http://crl.example"}, {"port", "8080"}},
       .lang = "de", .alert = "Die Adresse nennt Port 80, der Listener läuft auf Port 8080. Clients würden die Sperrlisten "
                              "nicht finden.",
       .kept_url = "http://crl.example", .kept_port = "8080"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Post(admin_, "/settings/crl", c.fields, c.lang);
    ASSERT_EQ(got.Status, 200) << got.Body;
    EXPECT_NE(got.Body.find("role=\"alert\">" + c.alert + "</div>"), std::string::npos) << got.Body;
    if (!c.kept_url.empty()) {
      EXPECT_NE(got.Body.find("name=\"base_url\" value=\"" + c.kept_url + "\""), std::string::npos);
    }
    EXPECT_NE(got.Body.find("name=\"port\" inputmode=\"numeric\" value=\"" + c.kept_port + "\""), std::string::npos);
    EXPECT_EQ(Count(got.Body, "name=\"enabled\" value=\"1\" checked"), c.ticked ? 1u : 0u);
    EXPECT_EQ(Stored(), before);
  }
  EXPECT_TRUE(crl_->Status().Listening);
  EXPECT_TRUE(crl_->Serves(port));
}

TEST_F(CRLPagesTest, AddressesThatAreNoHostAndPortAreRefused) {
  std::string before = Stored();
  const struct {
    std::string_view name, url;
    std::string lang = "en";
  } kCases[] = {
      {.name = "user information", .url = "http://user:pw@crl.example"},
      {.name = "path", .url = "http://crl.example/crl"},
      {.name = "query", .url = "http://crl.example?x=1"},
      {.name = "fragment", .url = "http://crl.example#top", .lang = "de"},
      {.name = "https", .url = "https://crl.example"},
      {.name = "control character", .url = "http://crl.exa\x01mple"},
      {.name = "IPv6 without brackets", .url = "http://fd00::1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Post(admin_, "/settings/crl", {{"enabled", "1"}, {"base_url", std::string(c.url)}, {"port", "80"}}, c.lang);
    ASSERT_EQ(got.Status, 200) << got.Body;
    EXPECT_NE(got.Body.find(c.lang == "en" ? "role=\"alert\">Invalid address " : "role=\"alert\">Ungültige Adresse "),
              std::string::npos)
        << got.Body;
    EXPECT_EQ(Stored(), before);
  }
  auto got = Post(admin_, "/settings/crl",
                  {{"enabled", "1"}, {"base_url", "http://" + std::string(10 * 1024, 'a') + ".example:8080"}, {"port", "80"}});
  ASSERT_EQ(got.Status, 200);
  EXPECT_NE(got.Body.find("role=\"alert\">The address names port 8080"), std::string::npos);
  EXPECT_EQ(Stored(), before);
  EXPECT_FALSE(crl_->Status().Listening);
}

TEST_F(CRLPagesTest, SaveNeedsTheTokenAndAnAdministrator) {
  std::string port = std::to_string(peers::FreePort());
  Fields on = {{"enabled", "1"}, {"base_url", "http://127.0.0.1:" + port}, {"port", port}};
  EXPECT_EQ(Post(admin_, "/settings/crl", on, "en", /*csrf=*/false).Status, 403);
  EXPECT_EQ(Post(operator_, "/settings/crl", on).Status, 403);
  EXPECT_EQ(Post(operator_, "/settings/crl/check", {}).Status, 403);
  EXPECT_EQ(Post(viewer_, "/ca/" + ca_ + "/crl/sign", {}).Status, 403);
  EXPECT_EQ(Stored(), "NULL") << "nothing stored";
  EXPECT_FALSE(crl_->Status().Listening);
}

TEST_F(CRLPagesTest, SectionOpensWithTheFlashInTheDialogAndStandAlone) {
  SwitchOn();
  const struct {
    std::string_view name, lang;
    bool dialog;
    std::string flash;
  } kCases[] = {
      {"dialog body", "en", true, "Settings of the revocation lists saved."},
      {"stand-alone page", "de", false, "Einstellungen der Sperrlisten gespeichert."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Page(admin_, "/settings?s=crl&crl=saved", std::string(c.lang), c.dialog);
    ASSERT_EQ(got.Status, 200);
    EXPECT_NE(got.Body.find(c.flash), std::string::npos);
    EXPECT_EQ(Count(got.Body, "id=\"crl-form\""), 1u);
    EXPECT_EQ(Count(got.Body, "form=\"crl-form\""), 1u);
    EXPECT_EQ(Count(got.Body, "<html"), c.dialog ? 0u : 1u);
    EXPECT_NE(got.Body.find("/crl/" + ca_ + ".crl</div>"), std::string::npos) << "the intermediate's example address";
  }
  EXPECT_EQ(Page(admin_, "/settings?crl=saved").Body.find("id=\"crl-form\"") != std::string::npos, true);
}

TEST_F(CRLPagesTest, CheckShowsTheOutcome) {
  SwitchOn();
  auto got = Post(admin_, "/settings/crl/check", {});
  ASSERT_EQ(got.Status, 303);
  EXPECT_EQ(got.Location, "/settings?s=crl");
  auto page = Page(admin_, "/settings?s=crl");
  // Both CAs were signed when the service came on; the root comes first by name.
  std::string want = "Answer 200 at http://127.0.0.1:" + std::to_string(port_) + "/crl/" + root_ + ".crl, ";
  EXPECT_NE(page.Body.find(want), std::string::npos) << page.Body;
  EXPECT_NE(page.Body.find(">reachable</span>"), std::string::npos);
}

TEST_F(CRLPagesTest, TakenPortShowsTheListenError) {
  int taken = peers::FreePort();
  httpd::ServerOptions other;
  other.Addr = "127.0.0.1:" + std::to_string(taken);
  other.Handler = [](httpd::Request&, httpd::Response& w) { w.WriteHeader(404); };
  auto holder = httpd::Server::Listen(std::move(other));
  ASSERT_TRUE(holder.has_value());
  std::string port = std::to_string(taken);
  auto got = Post(admin_, "/settings/crl", {{"enabled", "1"}, {"base_url", "http://127.0.0.1:" + port}, {"port", port}});
  ASSERT_EQ(got.Status, 303) << got.Body;
  const struct {
    std::string_view lang, state, listen, not_running;
  } kCases[] = {{"en", ">Failing</span>", "Port " , ">not running</span>"},
                {"de", ">Gestört</span>", "Port ", ">läuft nicht</span>"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lang);
    auto page = Page(admin_, "/settings?s=crl", std::string(c.lang)).Body;
    EXPECT_NE(page.find(c.state), std::string::npos);
    EXPECT_NE(page.find(c.not_running), std::string::npos);
    std::string listen = c.lang == "en" ? "Port " + port + " cannot be opened, another service probably uses it: "
                                        : "Port " + port + " lässt sich nicht öffnen, vermutlich verwendet ihn ein anderer Dienst: ";
    EXPECT_NE(page.find(listen), std::string::npos) << page;
  }
  (void)(*holder)->Shutdown(base::Context::Background());
}

TEST_F(CRLPagesTest, SignAnewRaisesTheNumberAndAudits) {
  SwitchOn();
  std::int64_t before = cas_->CRL(t_.ctx(), ca_).value().Number;
  auto got = Post(operator_, "/ca/" + ca_ + "/crl/sign", {});
  ASSERT_EQ(got.Status, 303) << got.Body;
  EXPECT_EQ(got.Location, "/ca/" + ca_);
  EXPECT_EQ(cas_->CRL(t_.ctx(), ca_).value().Number, before + 1);
  EXPECT_EQ(Q("SELECT target || '|' || detail FROM audit_log WHERE action = 'crl_sign'"), "Example TLS CA|");
  EXPECT_EQ(Post(operator_, "/ca/nope/crl/sign", {}).Status, 404);

  // A CA whose key is not here: refused with the issuer's text.
  store::LocalCA keyless = cas_->Get(t_.ctx(), ca_).value().value();
  keyless.ID.clear();
  keyless.Name = "Offline CA";
  keyless.KeyEnc.clear();
  keyless.CertificateID.clear();
  ASSERT_TRUE(cas_->Create(t_.ctx(), keyless).has_value());
  const struct {
    std::string_view lang, want;
  } kLangs[] = {{"en", "The key of the CA Offline CA is not in Quorvane"}, {"de", "Der Schlüssel der CA Offline CA"}};
  for (const auto& c : kLangs) {
    SCOPED_TRACE(c.lang);
    auto refused = Post(operator_, "/ca/" + keyless.ID + "/crl/sign", {}, std::string(c.lang));
    EXPECT_EQ(refused.Status, 400);
    EXPECT_NE(refused.Body.find(c.want), std::string::npos) << refused.Body;
  }
  auto page = Page(operator_, "/ca/" + keyless.ID).Body;
  EXPECT_EQ(page.find("id=\"crl\""), std::string::npos) << "a CA without key has no panel";
}

TEST_F(CRLPagesTest, PanelListsEarlierAndDeletedEntries) {
  SwitchOn();
  std::string renewed = Issue("app.corp.example");
  std::string gone = Issue("gone.corp.example");
  std::string kept = Issue("kept.corp.example");
  std::string first_serial = Q("SELECT serial FROM local_ca_issued WHERE certificate_id = '" + renewed + "'");
  ASSERT_EQ(Post(operator_, "/certificates/" + renewed + "/revoke", {{"reason", "4"}, {"reissue", "0"}}).Status, 303);
  ASSERT_EQ(Post(operator_, "/certificates/" + gone + "/revoke", {{"reason", "1"}}).Status, 303);
  ASSERT_EQ(Post(operator_, "/certificates/" + kept + "/revoke", {{"reason", "5"}}).Status, 303);
  // The revoked row gets a new current certificate, as a renewal leaves it.
  auto cert = t_.certs().Get(t_.ctx(), renewed).value();
  auto issued = issuer_->Issue(t_.ctx(), cert, [&](store::Tx& tx, const localca::IssueResult& res) {
    return t_.certs().StoreMaterial(
        tx, renewed, store::Material{.CertificatePEM = res.CertPEM, .ChainPEM = res.ChainPEM, .PrivateKeyEnc = res.KeyEnc});
  });
  ASSERT_TRUE(issued.has_value()) << issued.error().Message();
  ASSERT_TRUE(t_.certs().Delete(t_.ctx(), gone).value());

  const struct {
    std::string_view lang, earlier, badge;
  } kLangs[] = {{"en", "Previous", ">current</span>"}, {"de", "Vorherige", ">aktuell</span>"}};
  for (const auto& c : kLangs) {
    SCOPED_TRACE(c.lang);
    auto page = Page(operator_, "/ca/" + ca_, std::string(c.lang));
    ASSERT_EQ(page.Status, 200);
    const std::string& b = page.Body;
    EXPECT_NE(b.find(c.badge), std::string::npos);
    EXPECT_NE(b.find("<a href=\"/certificates/" + renewed + "\" class=\"font-semibold text-accent\">app.corp.example</a>"
                     "<span class=\"block text-xs text-slate-400\">" + std::string(c.earlier) + "</span>"),
              std::string::npos)
        << b;
    EXPECT_NE(b.find("<span class=\"font-semibold text-white\">gone.corp.example</span></td>"), std::string::npos);
    EXPECT_NE(b.find(">kept.corp.example</a></td>"), std::string::npos) << "its current issuance is no earlier one";
    EXPECT_EQ(b.find("/certificates/" + gone), std::string::npos);
    EXPECT_NE(b.find("title=\"" + first_serial + "\""), std::string::npos);
    EXPECT_NE(b.find("action=\"/ca/" + ca_ + "/crl/sign\""), std::string::npos);
  }
  EXPECT_EQ(Page(viewer_, "/ca/" + ca_).Body.find("/crl/sign"), std::string::npos);
}

TEST_F(CRLPagesTest, CAWithoutListSigningUsageIsMarkedUnable) {
  SwitchOn();
  auto dir = base::TempDir::Make("crl-pages-test").value();
  std::string key = (dir.Path() / "key.pem").string();
  std::string cert = (dir.Path() / "ca.pem").string();
  auto made = peers::RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                              "-keyout", key, "-out", cert, "-subj", "/CN=No List CA", "-days", "365", "-addext",
                              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  store::LocalCA ca{.Name = "No List CA", .Purpose = "any", .KeyType = "ec256",
                    .CertificatePEM = base::ReadFile(cert).value(),
                    .KeyEnc = t_.cipher().Encrypt(base::ReadFile(key).value()).value(), .Imported = true};
  ASSERT_TRUE(cas_->Create(t_.ctx(), ca).has_value());
  const struct {
    std::string_view lang, badge;
  } kLangs[] = {{"en", ">not possible</span>"}, {"de", ">nicht möglich</span>"}};
  for (const auto& c : kLangs) {
    SCOPED_TRACE(c.lang);
    auto page = Page(operator_, "/ca/" + ca.ID, std::string(c.lang)).Body;
    EXPECT_NE(page.find(c.badge), std::string::npos);
    EXPECT_EQ(page.find("/crl/sign"), std::string::npos);
  }
}

TEST_F(CRLPagesTest, ListRunsOutOnASetClock) {
  SwitchOn();
  base::Time next = cas_->CRL(t_.ctx(), ca_).value().NextUpdate;
  base::FakeClock later{next + std::chrono::seconds(1)};
  t_.server().SetClockForTest(later);
  EXPECT_NE(Page(operator_, "/ca/" + ca_).Body.find(">expired</span>"), std::string::npos);
  base::FakeClock at{next};
  t_.server().SetClockForTest(at);
  EXPECT_NE(Page(operator_, "/ca/" + ca_, "de").Body.find(">aktuell</span>"), std::string::npos);
  // Switched off, a current list is not served.
  ASSERT_EQ(Post(admin_, "/settings/crl", {{"base_url", "http://127.0.0.1:" + std::to_string(port_)},
                                           {"port", std::to_string(port_)}})
                .Status,
            303);
  EXPECT_NE(Page(operator_, "/ca/" + ca_).Body.find(">not served</span>"), std::string::npos);
  EXPECT_FALSE(peers::WaitTCP(port_, std::chrono::milliseconds(0)));
}

TEST_F(CRLPagesTest, WithoutFirewallTheOperatorOpensThePort) {
  std::string port = SwitchOn();
  auto page = Page(admin_, "/settings?s=crl").Body;
  EXPECT_NE(page.find("Allow TCP port " + port + " inbound."), std::string::npos);
  EXPECT_NE(page.find(">not managed</span>"), std::string::npos);
}

class CRLFirewallTest : public CRLPagesTest {
 protected:
  CRLFirewallTest() : CRLPagesTest(/*managed_firewall=*/true) {}
};

TEST_F(CRLFirewallTest, ManagedRuleSetUpOrFailed) {
  const struct {
    std::string_view name, lang;
    bool fails;
    std::vector<std::string> shown;
  } kCases[] = {
      {"set up", "en", false, {">set up</span>"}},
      {"failed", "en", true, {">failed</span>", "The firewall rule could not be set up: netsh exited with 1"}},
      {"failed, German", "de", true,
       {">fehlgeschlagen</span>", "Die Firewall-Regel konnte nicht eingerichtet werden: netsh exited with 1"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    firewall_fails_ = c.fails;
    SwitchOn();
    auto page = Page(admin_, "/settings?s=crl", std::string(c.lang)).Body;
    for (const auto& part : c.shown) EXPECT_NE(page.find(part), std::string::npos) << part;
    EXPECT_EQ(page.find("inbound."), std::string::npos);
    EXPECT_EQ(page.find("nicht verwaltet"), std::string::npos);
  }
}

}  // namespace

}  // namespace quorvane::web
