// Revoking certificates of the local CA over HTTP against a server with a
// real database, issuer and revocation-list service: the web form, the
// setting for superseded issuances, the management API with its bad
// bodies, the signed lists, and the detail page's revocation block.

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/secret.h"
#include "crlserver/service.h"
#include "httpd/exchange_testing.h"
#include "httpd/router.h"
#include "httpd/values.h"
#include "localca/certs.h"
#include "localca/issuer.h"
#include "ossl/ossl.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "store/history_repo.h"
#include "store/local_ca_repo.h"
#include "store/settings_repo.h"
#include "web/ca/ca.h"
#include "web/ca/ca_request_testing.h"
#include "web/deployments/deployments_testing.h"
#include "web/records_testing.h"

namespace quorvane::web {
namespace {

using testing::RecordsServer;
using testing::RecordsServerOptions;
using testing::TestSession;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kToken = "revoke-api-token";

using testing::Got;

// The serials of a DER list with their reason codes (-1: none given).
std::vector<std::pair<std::string, int>> ListEntries(const std::string& der) {
  std::vector<std::pair<std::string, int>> out;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  if (crl == nullptr) return out;
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    const X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
    int crit = 0;
    auto* reason = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(r, NID_crl_reason, &crit, nullptr));
    int code = reason != nullptr ? static_cast<int>(ASN1_ENUMERATED_get(reason)) : -1;
    ASN1_ENUMERATED_free(reason);
    out.emplace_back(localca::SerialHex(*X509_REVOKED_get0_serialNumber(r)), code);
  }
  X509_CRL_free(crl);
  return out;
}

class RevokeTest : public ::testing::Test {
 protected:
  RevokeTest()
      : t_(RecordsServerOptions{.Adjust = [this](ServerOptions& o) {
          o.db = &t_.db().db();
          cas_ = std::make_unique<store::LocalCARepo>(t_.db().db());
          issuer_ = std::make_unique<localca::Issuer>(cas_.get(), o.cipher, base::RealClock::Get());
          issuer_->BaseURL = [] { return std::string("http://crl.corp.example"); };
          settings_ = std::make_unique<store::SettingsRepo>(t_.db().db());
          crl_ = crlserver::New(crlserver::Options{.CAs = cas_.get(), .Issuer = issuer_.get(), .Settings = settings_.get()});
          o.localCA = issuer_.get();
          o.localCAs = cas_.get();
          o.crl = crl_.get();
          o.token = base::Secret(kToken);
        }}) {
    t_.server().UIRoutes(router_);
    t_.server().managementRoutes(onMux(router_));
    root_ = Created(Post(admin_, "/ca", {{"name", "Example Root CA"}, {"years", "5"}, {"key_type", "ec256"}}));
    ca_ = Created(Post(admin_, "/ca/" + root_ + "/intermediate",
                       {{"name", "Example TLS CA"}, {"purpose", "tls-server"}, {"years", "3"}, {"key_type", "ec256"}}));
  }

  Got Send(httpd::TestRequest req) {
    req.Header.Set("Host", "certs.example.test");
    auto got = httpd::ServeForTest([this](httpd::Request& r, httpd::Response& w) { router_.Serve(r, w); }, std::move(req));
    return {.Status = got.Status, .Location = std::string(got.Header.Get("Location")), .Body = got.Body};
  }
  Got Post(const TestSession& s, std::string path, const Fields& fields, std::string lang = "en") {
    httpd::Values v;
    v.Add("csrf_token", s.CSRF);
    for (const auto& [k, val] : fields) v.Add(k, val);
    httpd::TestRequest req{.Method = "POST", .Target = std::move(path), .Body = v.Encode()};
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.Header.Set("Accept-Language", lang);
    req.Header.Set("Cookie", t_.CookieName() + "=" + s.Token);
    return Send(std::move(req));
  }
  Got Page(const TestSession& s, std::string path, std::string lang = "en") {
    httpd::TestRequest req{.Method = "GET", .Target = std::move(path)};
    req.Header.Set("Accept-Language", lang);
    req.Header.Set("Cookie", t_.CookieName() + "=" + s.Token);
    return Send(std::move(req));
  }
  Got API(const std::string& id, std::string body) {
    httpd::TestRequest req{.Method = "POST", .Target = "/api/v1/certificates/" + id + "/revoke", .Body = std::move(body)};
    req.Header.Set("Content-Type", "application/json");
    req.Header.Set("Authorization", "Bearer " + std::string(kToken));
    return Send(std::move(req));
  }
  static std::string Created(const Got& got) {
    EXPECT_EQ(got.Status, 303) << got.Body;
    return got.Location.substr(got.Location.rfind('/') + 1);
  }
  std::string Issue(std::string names = "app.corp.example") {
    return Created(Post(operator_, "/ca/" + ca_ + "/issue",
                        {{"names", names}, {"days", "90"}, {"key_type", "ec256"}, {"purpose", "tls-server"}}));
  }
  // A new issuance of the row, stored as its current certificate.
  std::string Renew(const std::string& id) {
    auto cert = t_.certs().Get(t_.ctx(), id).value();
    auto issued = issuer_->Issue(t_.ctx(), cert, [&](store::Tx& tx, const localca::IssueResult& res) {
      return t_.certs().StoreMaterial(
          tx, id, store::Material{.CertificatePEM = res.CertPEM, .ChainPEM = res.ChainPEM, .PrivateKeyEnc = res.KeyEnc});
    });
    EXPECT_TRUE(issued) << issued.error().Message();
    EXPECT_TRUE(t_.certs().MarkRenewed(t_.ctx(), id, issued->NotAfter));
    return Serial(id);
  }
  std::string Serial(const std::string& id) {
    auto pem = t_.certs().GetMaterial(t_.ctx(), id).value().CertificatePEM;
    return localca::SerialHex(*X509_get0_serialNumber(localca::ParseCert(pem).value().get()));
  }
  std::string Q(const std::string& sql) { return t_.db().Scalar(sql); }
  std::string Reasons(const std::string& id) {
    return Q("SELECT group_concat(serial || ':' || coalesce(reason, '') || ':' || (revoked_at IS NOT NULL), ',') "
             "FROM (SELECT * FROM local_ca_issued WHERE certificate_id = '" + id + "' ORDER BY serial)");
  }
  std::size_t Events(const std::string& id, std::string_view event) {
    std::size_t n = 0;
    auto entries = t_.history().ListByCertificate(t_.ctx(), id).value();
    for (const auto& e : entries) n += e.Event == event;
    return n;
  }
  std::vector<std::pair<std::string, int>> List(const std::string& ca) { return ListEntries(cas_->CRL(t_.ctx(), ca).value().DER); }

  std::unique_ptr<store::LocalCARepo> cas_;
  std::unique_ptr<localca::Issuer> issuer_;
  std::unique_ptr<store::SettingsRepo> settings_;
  std::unique_ptr<crlserver::Service> crl_;
  RecordsServer t_;
  httpd::Router router_;
  TestSession admin_ = t_.Session("ann", "admin");
  TestSession operator_ = t_.Session("otto", "operator");
  TestSession viewer_ = t_.Session("vera", "viewer");
  std::string root_;
  std::string ca_;
};

TEST_F(RevokeTest, FormRevokesWithTheReasonSignsTheListAndTracesIt) {
  std::string id = Issue();
  std::string serial = Serial(id);
  auto got = Post(operator_, "/certificates/" + id + "/revoke", {{"reason", "1"}});
  ASSERT_EQ(got.Status, 303) << got.Body;
  EXPECT_EQ(got.Location, "/certificates/" + id + "?notice=revoked");
  EXPECT_EQ(Reasons(id), serial + ":1:1");
  EXPECT_EQ(Q("SELECT status FROM certificates WHERE id = '" + id + "'"), "revoked");
  EXPECT_EQ(List(ca_), (std::vector<std::pair<std::string, int>>{{serial, 1}}));
  EXPECT_EQ(Events(id, "revoked"), 1u);
  EXPECT_EQ(Q("SELECT detail FROM cert_history WHERE event = 'revoked'"),
            "1 certificate revoked: Key compromise");
  EXPECT_EQ(Q("SELECT target || '|' || detail FROM audit_log WHERE action = 'certificate_revoke'"),
            "app.corp.example|1 certificate revoked: Key compromise");
}

TEST_F(RevokeTest, FormCases) {
  std::string acme_id;
  {
    store::Certificate acme{.CommonName = "acme.example", .Status = "active", .Source = "acme"};
    ASSERT_TRUE(t_.certs().Create(t_.ctx(), acme));
    acme_id = acme.ID;
  }
  std::string ca_row = Q("SELECT certificate_id FROM local_cas WHERE id = '" + ca_ + "'");
  const struct {
    std::string_view name;
    bool acme = false, ca_row = false, unknown = false, viewer = false;
    Fields fields;
    std::string lang = "en";
    int status;
    std::string body;  // part of the answer
    std::string reasons;  // "" = no entry revoked; else the reason stored
    std::string status_after;
  } kCases[] = {
      {.name = "reason 9", .fields = {{"reason", "9"}}, .status = 400, .body = "unknown reason for the revocation: 9",
       .status_after = "active"},
      {.name = "reason 9 in German", .fields = {{"reason", "9"}}, .lang = "de", .status = 400,
       .body = "9", .status_after = "active"},
      {.name = "no reason revokes with 0", .fields = {}, .status = 303, .reasons = "0", .status_after = "revoked"},
      {.name = "reissue requests a renewal", .fields = {{"reason", "5"}, {"reissue", "1"}}, .status = 303,
       .reasons = "5", .status_after = "pending"},
      {.name = "acme", .acme = true, .fields = {{"reason", "1"}}, .status = 400,
       .body = "This certificate is not from a CA of its own and cannot be revoked here."},
      {.name = "the CA's own row", .ca_row = true, .fields = {{"reason", "1"}}, .status = 400,
       .body = "This certificate is not from a CA of its own and cannot be revoked here."},
      {.name = "unknown", .unknown = true, .fields = {{"reason", "1"}}, .status = 404, .body = "certificate not found"},
      {.name = "viewer", .viewer = true, .fields = {{"reason", "1"}}, .status = 403, .status_after = "active"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string id = Issue("case" + std::to_string(&c - kCases) + ".corp.example");
    std::string target = c.acme ? acme_id : c.ca_row ? ca_row : c.unknown ? std::string(32, 'f') : id;
    auto got = Post(c.viewer ? viewer_ : operator_, "/certificates/" + target + "/revoke", c.fields, c.lang);
    EXPECT_EQ(got.Status, c.status) << got.Body;
    EXPECT_NE(got.Body.find(c.body), std::string::npos) << got.Body;
    std::string want = c.reasons.empty() ? Serial(id) + ":0:0" : Serial(id) + ":" + c.reasons + ":1";
    EXPECT_EQ(Reasons(id), want);
    if (!c.status_after.empty()) {
      EXPECT_EQ(Q("SELECT status FROM certificates WHERE id = '" + id + "'"), c.status_after);
    }
  }
  EXPECT_EQ(Q("SELECT count(*) FROM local_ca_issued WHERE revoked_at IS NOT NULL AND certificate_id IN ('" + acme_id +
              "', '" + ca_row + "')"),
            "0");
}

TEST_F(RevokeTest, ReissueOfAnImportedCertificateMarksItRevoked) {
  std::string id = Issue();
  t_.db().MustExec("UPDATE certificates SET source = 'imported' WHERE id = '" + id + "'");
  auto got = Post(operator_, "/certificates/" + id + "/revoke", {{"reason", "3"}, {"reissue", "1"}});
  ASSERT_EQ(got.Status, 303) << got.Body;
  EXPECT_EQ(Q("SELECT status FROM certificates WHERE id = '" + id + "'"), "revoked");
  EXPECT_EQ(Reasons(id), Serial(id) + ":3:1");
}

TEST_F(RevokeTest, ACurrentCertificateMissingFromTheRegisterIsEnteredAndListed) {
  std::string id = Issue();
  std::string serial = Serial(id);
  t_.db().MustExec("DELETE FROM local_ca_issued WHERE certificate_id = '" + id + "'");
  auto got = API(id, R"({"reason": 1})");
  ASSERT_EQ(got.Status, 200) << got.Body;
  EXPECT_EQ(got.Body, "{\"revoked\":1}\n");
  EXPECT_EQ(Reasons(id), serial + ":1:1");
  EXPECT_EQ(List(ca_), (std::vector<std::pair<std::string, int>>{{serial, 1}}));
}

TEST_F(RevokeTest, AListThatCannotBeSignedStillTracesTheMarkAndARepeatCompletes) {
  std::string id = Issue();
  t_.db().MustExec(
      "CREATE TRIGGER refuse_list BEFORE UPDATE OF crl_number ON local_cas BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto failed = Post(operator_, "/certificates/" + id + "/revoke", {{"reason", "1"}, {"reissue", "1"}});
  EXPECT_EQ(failed.Status, 400);
  EXPECT_NE(failed.Body.find("disk full"), std::string::npos) << failed.Body;
  EXPECT_EQ(Reasons(id), Serial(id) + ":1:1");
  EXPECT_EQ(Events(id, "revoked"), 1u);
  EXPECT_EQ(Q("SELECT count(*) FROM audit_log WHERE action = 'certificate_revoke'"), "1");
  EXPECT_EQ(Q("SELECT status FROM certificates WHERE id = '" + id + "'"), "active");

  t_.db().MustExec("DROP TRIGGER refuse_list");
  auto again = Post(operator_, "/certificates/" + id + "/revoke", {{"reason", "1"}, {"reissue", "1"}});
  ASSERT_EQ(again.Status, 303) << again.Body;
  EXPECT_EQ(again.Location, "/certificates/" + id + "?notice=revoked_reissue");
  EXPECT_EQ(Q("SELECT status FROM certificates WHERE id = '" + id + "'"), "pending");
  EXPECT_EQ(List(ca_).size(), 1u);
}

TEST_F(RevokeTest, TwoConcurrentRevocationsGiveOneCountAndOneZero) {
  std::string id = Issue();
  Renew(id);
  Got a, b;
  std::thread first([&] { a = API(id, R"({"reason": 0})"); });
  std::thread second([&] { b = API(id, R"({"reason": 0})"); });
  first.join();
  second.join();
  std::vector<std::string> bodies{a.Body, b.Body};
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"{\"revoked\":0}\n", "{\"revoked\":2}\n"}));
}

TEST_F(RevokeTest, APIBadInputIsRefusedAndRevokesNothing) {
  std::string id = Issue();
  std::string deep(100000, '[');
  const struct {
    std::string_view name;
    std::string target;
    std::string body;
    int status;
    std::string error;
  } kCases[] = {
      {"body over 1 MiB", id, R"({"reason": 1, "pad": ")" + std::string(1 << 20, 'a') + "\"}", 400, "invalid request body"},
      {"1 MiB + 1 of blanks", id, std::string((1 << 20) + 1 - 13, ' ') + R"({"reason": 1})", 400, "invalid request body"},
      {"nested 100,000 deep", id, R"({"reason": )" + deep, 400, "invalid request body"},
      {"unknown key", id, R"({"reason": 1, "force": true})", 400, "invalid request body"},
      {"reason as text", id, R"({"reason": "1"})", 400, "invalid request body"},
      {"reason 2.5", id, R"({"reason": 2.5})", 400, "invalid request body"},
      {"reason 1e400", id, R"({"reason": 1e400})", 400, "invalid request body"},
      {"reissue as text", id, R"({"reissue": "yes"})", 400, "invalid request body"},
      {"not an object", id, R"([1])", 400, "invalid request body"},
      {"reason 9", id, R"({"reason": 9})", 400, "unknown reason for the revocation: 9"},
      {"an agent's ID", Q("SELECT lower(hex(randomblob(16)))"), R"({"reason": 1})", 404, "certificate not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = API(c.target, c.body);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Body, R"({"error":")" + c.error + "\"}\n");
  }
  EXPECT_EQ(Reasons(id), Serial(id) + ":0:0");
  EXPECT_EQ(Q("SELECT count(*) FROM audit_log WHERE action = 'certificate_revoke'"), "0");
}

TEST_F(RevokeTest, SupersededIssuanceIsRevokedOnlyOnceEveryTargetHoldsTheNewOne) {
  std::string id = Issue();
  std::string first = Serial(id);
  std::vector<std::string> tasks;
  for (int i = 0; i < 2; ++i) {
    store::DeploymentTask task{.CertificateID = id, .Type = "file", .Config = "{}", .OnServer = true};
    ASSERT_TRUE(t_.tasks().Create(t_.ctx(), task));
    tasks.push_back(task.ID);
  }
  std::int64_t first_rev = t_.certs().GetMaterial(t_.ctx(), id).value().Rev;
  std::string second = Renew(id);
  base::Time expiry = t_.certs().Get(t_.ctx(), id).value().NotAfter;
  ASSERT_TRUE(t_.tasks().RecordDeployResult(t_.ctx(), tasks[0], expiry, "", ""));
  ASSERT_TRUE(t_.tasks().RecordDeployResult(t_.ctx(), tasks[1], expiry, "open folder: not a directory", ""));

  ASSERT_EQ(Post(operator_, "/certificates/" + id + "/revoke-superseded", {{"on", "1"}}).Status, 303);
  EXPECT_EQ(Q("SELECT revoke_superseded FROM certificates WHERE id = '" + id + "'"), "1");
  EXPECT_EQ(Q("SELECT count(*) FROM local_ca_issued WHERE revoked_at IS NOT NULL"), "0");

  // A target that delivered the material before, with an expiry in the
  // same second, still holds the earlier issuance.
  ASSERT_TRUE(t_.tasks().RecordDeployResult(t_.ctx(), tasks[1], expiry, "", "", first_rev));
  ASSERT_EQ(Post(operator_, "/certificates/" + id + "/revoke-superseded", {{"on", "1"}}).Status, 303);
  EXPECT_EQ(Q("SELECT count(*) FROM local_ca_issued WHERE revoked_at IS NOT NULL"), "0");

  ASSERT_TRUE(t_.tasks().RecordDeployResult(t_.ctx(), tasks[1], expiry, "", ""));
  ASSERT_EQ(Post(operator_, "/certificates/" + id + "/revoke-superseded", {{"on", "1"}}).Status, 303);
  EXPECT_EQ(Q("SELECT serial || ':' || reason FROM local_ca_issued WHERE revoked_at IS NOT NULL"), first + ":4");
  EXPECT_EQ(Q("SELECT revoked_at IS NULL FROM local_ca_issued WHERE serial = '" + second + "'"), "1");
  EXPECT_EQ(Events(id, "revoked"), 1u);
  EXPECT_EQ(List(ca_), (std::vector<std::pair<std::string, int>>{{first, 4}}));

  ASSERT_EQ(Post(operator_, "/certificates/" + id + "/revoke-superseded", {}).Status, 303);
  EXPECT_EQ(Q("SELECT revoke_superseded FROM certificates WHERE id = '" + id + "'"), "0");
  EXPECT_EQ(Q("SELECT count(*) FROM local_ca_issued WHERE revoked_at IS NOT NULL"), "1");
  EXPECT_EQ(Q("SELECT group_concat(detail, '|') FROM audit_log WHERE action = 'certificate_revoke_superseded'"),
            "on|on|on|off");
}

// A deployment result that completes the delivery of the current issuance
// revokes the one before in the result's own transaction: both stored, with
// the history entry, audit action and a signed list; or, when a part of the
// revocation fails, the result alone, with nothing of the revocation.
TEST_F(RevokeTest, TheLastDeploymentResultRevokesTheSupersededIssuanceInItsGroup) {
  const struct {
    std::string name;
    // A write of the revocation the store refuses; empty: none.
    std::string refuse;
    // The stored CA row no longer the one the issuer parsed.
    bool ca_changed = false;
    // The current issuance missing from the register.
    bool entry_missing = false;
    bool revoked;
    // Holds that wrote: the result with the deployment's history entry,
    // the revocation as a step of the result's group, the list's step; a
    // revocation whose step failed runs on its own, and one that fails there
    // tries again under the CA as read then (each undone, and none counts
    // when its first write is the one refused).
    std::uint64_t writes;
  } kCases[] = {
      {.name = "revoked with the result", .revoked = true, .writes = 3},
      {.name = "the current issuance entered with the result", .entry_missing = true, .revoked = true, .writes = 3},
      {.name = "the CA changed since it was parsed: revoked after the result",
       .ca_changed = true,
       .revoked = true,
       .writes = 3},
      {.name = "history entry refused",
       .refuse = "BEFORE INSERT ON cert_history WHEN NEW.event = 'revoked'",
       .revoked = false,
       .writes = 4},
      {.name = "audit action refused",
       .refuse = "BEFORE INSERT ON audit_log WHEN NEW.action = 'certificate_revoke'",
       .revoked = false,
       .writes = 4},
      {.name = "register entry refused",
       .refuse = "BEFORE UPDATE OF revoked_at ON local_ca_issued",
       .revoked = false,
       .writes = 1},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string id = Issue("app" + std::to_string(n++) + ".corp.example");
    std::string first = Serial(id);
    ASSERT_TRUE(t_.certs().SetRevokeSuperseded(t_.ctx(), id, true));
    store::DeploymentTask task{.CertificateID = id, .Type = "file", .Config = "{}", .OnServer = true};
    ASSERT_TRUE(t_.tasks().Create(t_.ctx(), task));
    std::string second = Renew(id);
    if (!c.refuse.empty()) {
      t_.db().MustExec("CREATE TRIGGER refuse_revocation " + c.refuse + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    if (c.ca_changed) {
      // The same key sealed anew: a row the issuer has not parsed.
      auto ca = cas_->Get(t_.ctx(), ca_).value().value();
      auto key = t_.cipher().Decrypt(ca.KeyEnc).value();
      ASSERT_TRUE(cas_->SetKey(t_.ctx(), ca_, t_.cipher().Encrypt(key.View()).value(), false));
    }
    if (c.entry_missing) t_.db().MustExec("DELETE FROM local_ca_issued WHERE serial = '" + second + "'");
    const std::string lists_before = Q("SELECT crl_number FROM local_cas WHERE id = '" + ca_ + "'");

    auto stored = t_.tasks().Get(t_.ctx(), task.ID).value().value();
    const std::uint64_t writes = t_.db().db().Writes();
    ASSERT_TRUE(t_.server().deployments().recordTaskResult(t_.ctx(), stored,
                                                           taskOutcome{.Success = true, .Message = "deployed"}));
    EXPECT_EQ(t_.db().db().Writes() - writes, c.writes);
    if (!c.refuse.empty()) t_.db().MustExec("DROP TRIGGER refuse_revocation");

    EXPECT_EQ(Q("SELECT last_deploy_error = '' AND last_deployed_material_rev IS NOT NULL FROM deployment_tasks "
                "WHERE id = '" + task.ID + "'"),
              "1");
    EXPECT_EQ(Events(id, "deployed"), 1u);
    const std::string audits =
        Q("SELECT count(*) FROM audit_log WHERE action = 'certificate_revoke' AND target = (SELECT common_name FROM "
          "certificates WHERE id = '" + id + "')");
    if (c.revoked) {
      EXPECT_EQ(Reasons(id), std::min(first, second) == first ? first + ":4:1," + second + ":0:0"
                                                              : second + ":0:0," + first + ":4:1");
      EXPECT_EQ(Events(id, "revoked"), 1u);
      EXPECT_EQ(audits, "1");
      auto listed = List(ca_);
      EXPECT_NE(std::find(listed.begin(), listed.end(), std::pair<std::string, int>{first, 4}), listed.end());
    } else {
      EXPECT_EQ(Q("SELECT count(*) FROM local_ca_issued WHERE certificate_id = '" + id + "' AND revoked_at IS NOT NULL"),
                "0");
      EXPECT_EQ(Events(id, "revoked"), 0u);
      EXPECT_EQ(audits, "0");
      EXPECT_EQ(Q("SELECT crl_number FROM local_cas WHERE id = '" + ca_ + "'"), lists_before);
    }
  }
}

TEST_F(RevokeTest, TheSupersededSettingIsStoredWithItsAuditEntryOrNotAtAll) {
  std::string id = Issue("setting.corp.example");
  t_.db().MustExec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_EQ(Post(operator_, "/certificates/" + id + "/revoke-superseded", {{"on", "1"}}).Status, 500);
  EXPECT_EQ(Q("SELECT revoke_superseded FROM certificates WHERE id = '" + id + "'"), "0");
}

TEST_F(RevokeTest, SupersededSettingRefusals) {
  std::string ca_row = Q("SELECT certificate_id FROM local_cas WHERE id = '" + ca_ + "'");
  std::string imported = Issue();
  t_.db().MustExec("UPDATE certificates SET source = 'imported' WHERE id = '" + imported + "'");
  const struct {
    std::string_view name;
    std::string id;
    int status;
    std::string body;
  } kCases[] = {{"the CA's own row", ca_row, 400, "cannot be revoked here"},
                {"imported", imported, 400, "cannot be revoked here"},
                {"unknown", std::string(32, 'e'), 404, "certificate not found"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Post(operator_, "/certificates/" + c.id + "/revoke-superseded", {{"on", "1"}});
    EXPECT_EQ(got.Status, c.status);
    EXPECT_NE(got.Body.find(c.body), std::string::npos) << got.Body;
  }
}

TEST_F(RevokeTest, DetailPutsTheNewerCurrentCertificateFirstAndDeleteRevokesFirst) {
  std::string id = Issue();
  std::string first = Serial(id);
  std::string second = Renew(id);
  t_.db().MustExec("DELETE FROM local_ca_issued WHERE serial = '" + second + "'");
  auto page = Page(operator_, "/certificates/" + id);
  ASSERT_EQ(page.Status, 200);
  auto at_second = page.Body.find("title=\"" + second + "\"");
  auto at_first = page.Body.find("title=\"" + first + "\"");
  ASSERT_NE(at_second, std::string::npos);
  ASSERT_NE(at_first, std::string::npos);
  EXPECT_LT(at_second, at_first);
  EXPECT_NE(page.Body.find("id=\"revoke-dialog\""), std::string::npos);
  EXPECT_NE(page.Body.find("http://crl.corp.example/crl/" + ca_ + ".crl"), std::string::npos);
  EXPECT_EQ(Page(viewer_, "/certificates/" + id).Body.find("delete-dialog"), std::string::npos);

  auto kept = Issue("kept.corp.example");
  ASSERT_EQ(Post(operator_, "/certificates/" + kept + "/delete", {{"reason", "1"}}).Status, 303);
  EXPECT_EQ(Q("SELECT count(*) FROM local_ca_issued WHERE certificate_id = '" + kept + "' AND revoked_at IS NOT NULL"),
            "0");
  ASSERT_EQ(Post(operator_, "/certificates/" + id + "/delete", {{"revoke", "1"}, {"reason", "5"}}).Status, 303);
  EXPECT_EQ(Q("SELECT group_concat(reason) FROM local_ca_issued WHERE certificate_id = '" + id + "' AND revoked_at IS NOT NULL"),
            "5,5");
  EXPECT_EQ(Q("SELECT count(*) FROM certificates WHERE id IN ('" + id + "', '" + kept + "')"), "0");
}

}  // namespace
}  // namespace quorvane::web
