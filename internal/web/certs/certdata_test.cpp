// DNS credentials, projects, imports and the absent administration
// services, over HTTP against a server with a real database.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "certimport/parse.h"
#include "localca/certs.h"
#include "localca/keys.h"
#include "html/testing.h"
#include "httpd/exchange_testing.h"
#include "i18n/message_testing.h"
#include "store/certificate.h"
#include "web/certs/certdata_internal.h"
#include "web/certs/certificates_test_internal.h"
#include "web/certs/certpages.h"
#include "web/core/admin_services.h"
#include "web/records_testing.h"
#include "web/views/credentials.h"
#include "web/views/settings.h"

namespace quorvane::web {

namespace {

using testing::RecordsServer;
using testing::RecordsServerOptions;
using testing::TestSession;
using Fields = std::vector<std::pair<std::string, std::string>>;

using i18n::testing::KeyOf;
using testing::Outcome;

// The stored secrets of a credential, unsealed.
std::map<std::string, std::string> SecretsOf(RecordsServer& t, std::string_view id) {
  auto cred = t.creds().Get(t.ctx(), id).value().value();
  auto plain = t.cipher().Decrypt(cred.SecretsEnc).value();
  return nlohmann::json::parse(plain.View()).get<std::map<std::string, std::string>>();
}

std::vector<std::string> AuditActions(RecordsServer& t) {
  std::vector<std::string> out;
  auto entries = t.audit().List(t.ctx(), 100).value();
  for (const auto& e : entries) out.push_back(e.Action);
  return out;
}

TEST(CredentialTextTest, TextFormatTable) {
  using Map = std::map<std::string, std::string>;
  const struct {
    std::string_view name, code, text;
    Map want;
    std::string_view key;  // catalogue key of the refusal, empty for success
  } kCases[] = {
      {.name = "comment, blank line and one bare token", .code = "hetzner", .text = "# token\n\n   tok123  \n",
       .want = {{"HETZNER_API_TOKEN", "tok123"}}},
      {.name = "bare token and an empty line of its name", .code = "hetzner",
       .text = "tok\nHETZNER_API_TOKEN=\n", .want = {{"HETZNER_API_TOKEN", "tok"}}},
      {.name = "bare token and a value of its name", .code = "hetzner", .text = "tok\nHETZNER_API_TOKEN=other\n",
       .key = "err.cred.twice"},
      {.name = "a lower-case name is a bare value", .code = "hetzner", .text = "hetzner_api_token=x",
       .want = {{"HETZNER_API_TOKEN", "hetzner_api_token=x"}}},
      {.name = "everything after the first equals sign", .code = "hetzner", .text = "HETZNER_API_TOKEN = a=b ",
       .want = {{"HETZNER_API_TOKEN", "a=b"}}},
      {.name = "a later entry replaces an earlier one", .code = "hetzner", .text = "A=1\r\nA=2\r\n",
       .want = {{"A", "2"}}},
      {.name = "two bare values", .code = "hetzner", .text = "one\ntwo", .key = "err.cred.needs"},
      {.name = "bare value for several required", .code = "cloudflare", .text = "tok", .key = "err.cred.needs"},
      {.name = "bare value for none required", .code = "exec", .text = "tok", .key = "err.cred.no_credentials"},
      {.name = "bare value for an unknown provider", .code = "nosuch", .text = "tok",
       .key = "err.cred.unknown_provider_bare"},
      {.name = "entries for an unknown provider", .code = "nosuch", .text = "X_1=a\nY=b", .want = {{"X_1", "a"}, {"Y", "b"}}},
      {.name = "a name starting with a digit", .code = "nosuch", .text = "1X=a", .key = "err.cred.unknown_provider_bare"},
      {.name = "nothing", .code = "hetzner", .text = " \n# only a comment\n", .want = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseCredentialSecrets(c.code, c.text);
    if (!c.key.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(KeyOf(got.error()), c.key);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Map(got->begin(), got->end()), c.want);
  }
  // The refusal names the variable and never the value.
  auto twice = parseCredentialSecrets("hetzner", "s3cr3t-bare\nHETZNER_API_TOKEN=s3cr3t-line");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().Message().find("HETZNER_API_TOKEN"), std::string::npos);
  EXPECT_EQ(twice.error().Message().find("s3cr3t"), std::string::npos);
}

TEST(CredentialTextTest, ProviderListEndsWithManualAndMarksThePopularOnes) {
  auto opts = dnsProviderOptions(i18n::WithLang(base::Context::Background(), "en"));
  ASSERT_GT(opts.size(), 100u);
  EXPECT_EQ(opts.back().Code, "manual");
  EXPECT_EQ(opts.back().Name, "Manual (no automation)");
  EXPECT_TRUE(opts.back().Keys.empty());
  std::vector<std::string> popular;
  for (const auto& o : opts) {
    if (o.Popular) popular.push_back(o.Code);
  }
  std::sort(popular.begin(), popular.end());
  std::vector<std::string> want(popularProviders.begin(), popularProviders.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(popular, want);
  auto hetzner = std::find_if(opts.begin(), opts.end(), [](const auto& o) { return o.Code == "hetzner"; });
  ASSERT_NE(hetzner, opts.end());
  EXPECT_EQ(hetzner->Keys, std::vector<std::string>{"HETZNER_API_TOKEN"});
}

class CredentialRoutesTest : public ::testing::Test {
 protected:
  RecordsServer t_;
  TestSession admin_ = t_.Session("ann", "admin");
  TestSession operator_ = t_.Session("otto", "operator");
};

TEST_F(CredentialRoutesTest, CreateUpdateMergesAndDeleteDetaches) {
  auto created = t_.Post(admin_, "/credentials",
                         {{"provider", "myprovider"}, {"name", " main "}, {"secrets", "A=alpha\nB=beta\n"}});
  ASSERT_EQ(created.Status, 303) << created.Body;
  EXPECT_EQ(created.Location, "/credentials?notice=credential_saved");
  auto creds = t_.creds().List(t_.ctx()).value();
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_EQ(creds[0].Name, "main");
  EXPECT_EQ(SecretsOf(t_, creds[0].ID), (std::map<std::string, std::string>{{"A", "alpha"}, {"B", "beta"}}));
  EXPECT_EQ(creds[0].SecretsEnc.find("alpha"), std::string::npos) << "sealed";

  // A keeps its value, C comes, B goes; an empty name keeps the name.
  auto updated =
      t_.Post(admin_, "/credentials/" + creds[0].ID, {{"provider", "myprovider"}, {"name", ""}, {"secrets", "A=\nC=gamma"}});
  ASSERT_EQ(updated.Status, 303) << updated.Body;
  EXPECT_EQ(SecretsOf(t_, creds[0].ID), (std::map<std::string, std::string>{{"A", "alpha"}, {"C", "gamma"}}));
  EXPECT_EQ(t_.creds().Get(t_.ctx(), creds[0].ID).value()->Name, "main");

  // The page lists names only, for everyone; its edit form only for administrators.
  auto page = t_.Get(admin_, "/credentials?edit=" + creds[0].ID);
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_EQ(page.Body.find("alpha"), std::string::npos);
  EXPECT_EQ(page.Body.find("gamma"), std::string::npos);
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(page.Body, doc));
  EXPECT_EQ(html::XPathCount(doc, "//form[@action=$a]", {{"a", "/credentials/" + creds[0].ID}}), 1u);
  auto seen = t_.Get(operator_, "/credentials?edit=" + creds[0].ID);
  ASSERT_EQ(seen.Status, 200);
  pugi::xml_document op_doc;
  ASSERT_TRUE(html::ParsePageForTest(seen.Body, op_doc));
  EXPECT_EQ(html::XPathCount(op_doc, "//form[@action=$a]", {{"a", "/credentials/" + creds[0].ID}}), 0u);
  EXPECT_NE(seen.Body.find("main"), std::string::npos);

  // A certificate that uses the credential loses it when it is deleted.
  store::Certificate cert{.CommonName = "a.example.test", .ChallengeType = "dns-01", .DNSProvider = "myprovider",
                          .DNSCredentialID = creds[0].ID};
  ASSERT_TRUE(t_.certs().Create(t_.ctx(), cert));
  auto deleted = t_.Post(admin_, "/credentials/" + creds[0].ID + "/delete", {});
  ASSERT_EQ(deleted.Status, 303) << deleted.Body;
  EXPECT_TRUE(t_.creds().List(t_.ctx()).value().empty());
  EXPECT_EQ(t_.certs().Get(t_.ctx(), cert.ID).value().DNSCredentialID, "");
  EXPECT_EQ(AuditActions(t_), (std::vector<std::string>{"credential_delete", "credential_update", "credential_create"}));
  // The entry keeps the name the credential had, which the log cannot look up any more.
  const auto entries = t_.audit().List(t_.ctx(), 1).value();
  EXPECT_EQ(entries.front().Target + " " + entries.front().Detail, creds[0].ID + " main");
  EXPECT_EQ(updated.Location, "/credentials?notice=credential_saved");
  EXPECT_EQ(deleted.Location, "/credentials?notice=credential_deleted");
}

// The page a redirect lands on says what the action did; a code that names
// no notice shows none, so no address puts its own words on the page.
TEST_F(CredentialRoutesTest, TheLandingPageShowsTheActionsNotice) {
  const struct {
    std::string_view name;
    std::string path;
    std::vector<std::string> notices;
  } kCases[] = {
      {.name = "saved", .path = "/credentials?notice=credential_saved", .notices = {"Credentials saved."}},
      {.name = "deleted", .path = "/credentials?notice=credential_deleted", .notices = {"Credentials deleted."}},
      {.name = "another page", .path = "/certificates?notice=project_saved", .notices = {"Project saved."}},
      {.name = "beside other parameters", .path = "/credentials?edit=x&notice=checked",
       .notices = {"Check started: certificates that are due are renewed now."}},
      {.name = "no notice", .path = "/credentials", .notices = {}},
      {.name = "unknown code", .path = "/credentials?notice=saved", .notices = {}},
      {.name = "markup as code", .path = "/credentials?notice=%3Cb%3Ehi%3C%2Fb%3E", .notices = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto page = t_.Get(operator_, c.path);
    ASSERT_EQ(page.Status, 200) << page.Body;
    pugi::xml_document doc;
    ASSERT_TRUE(html::ParsePageForTest(page.Body, doc));
    std::vector<std::string> notices;
    for (const auto& hit : doc.select_nodes("/html/body/main/div[@role='status'][@data-notice]")) {
      notices.emplace_back(hit.node().text().get());
    }
    EXPECT_EQ(notices, c.notices);
  }
}

TEST_F(CredentialRoutesTest, RefusalsAnswerWithTheirTextAndStoreNothing) {
  const struct {
    std::string_view name;
    const TestSession* session;
    std::string path;
    Fields fields;
    int status;
    std::string_view text;
  } kCases[] = {
      {"operator may not create", &operator_, "/credentials", {{"provider", "hetzner"}, {"secrets", "x"}}, 403, ""},
      {"bare value twice", &admin_, "/credentials",
       {{"provider", "hetzner"}, {"name", "h"}, {"secrets", "tok\nHETZNER_API_TOKEN=other"}}, 400,
       "HETZNER_API_TOKEN was given twice: remove either the bare value or the HETZNER_API_TOKEN= line"},
      {"needs several", &admin_, "/credentials", {{"provider", "hetzner"}, {"secrets", "a\nb"}}, 400,
       "Hetzner needs HETZNER_API_TOKEN: enter them as KEY=value, one per line"},
      {"a value that is not UTF-8", &admin_, "/credentials", {{"provider", "x"}, {"secrets", "A=\xff\xfe"}}, 500,
       "internal error"},
      {"update of an unknown credential", &admin_, "/credentials/nosuch", {{"provider", "x"}, {"secrets", "A=1"}}, 404,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = t_.Post(*c.session, c.path, c.fields);
    EXPECT_EQ(got.Status, c.status) << got.Body;
    if (!c.text.empty()) {
      EXPECT_EQ(got.Body, std::string(c.text) + "\n");
    }
    // What names nothing is the page in the frame.
    if (c.status == 404) {
      EXPECT_NE(got.Body.find("data-not-found"), std::string::npos) << got.Body;
    }
  }
  EXPECT_TRUE(t_.creds().List(t_.ctx()).value().empty());
  EXPECT_TRUE(AuditActions(t_).empty());
}

TEST(CredentialRoutesAbsentTest, WithoutCipherCredentialsAreUnavailable) {
  RecordsServer t(RecordsServerOptions{.Cipher = false});
  auto admin = t.Session("ann", "admin");
  auto got = t.Post(admin, "/credentials", {{"provider", "x"}, {"secrets", "A=1"}});
  EXPECT_EQ(got.Status, 503);
  EXPECT_EQ(got.Body, "credential storage unavailable\n");
}

TEST(CredentialRoutesAbsentTest, AFailedDeleteIsAnInternalErrorWithoutAudit) {
  RecordsServer t;
  auto admin = t.Session("ann", "admin");
  t.db().MustExec("DROP TABLE dns_credentials");
  auto got = t.Post(admin, "/credentials/some-id/delete", {});
  EXPECT_EQ(got.Status, 500);
  EXPECT_EQ(got.Body, "internal error\n");
  EXPECT_TRUE(AuditActions(t).empty());
}

TEST(AccountRowsTest, CountsPerDirectoryAndAddressAndNamesKnownCAs) {
  RecordsServer t;
  const std::string staging = resolveCADir("staging");
  ASSERT_TRUE(t.accounts().Upsert(t.ctx(), staging, "ops@example.test", "k"));
  ASSERT_TRUE(t.accounts().Upsert(t.ctx(), "https://ca.internal.test/dir", "ops@example.test", "k"));
  for (const auto& [dir, email] : std::vector<std::pair<std::string, std::string>>{
           {staging, "ops@example.test"}, {staging, "ops@example.test"}, {staging, "OPS@example.test"},
           {"https://ca.internal.test/dir", "ops@example.test"}}) {
    store::Certificate c{.CommonName = "x.example.test", .CADirURL = dir, .AccountEmail = email};
    ASSERT_TRUE(t.certs().Create(t.ctx(), c));
  }
  auto rows = t.server().credentials().accountRows(t.ctx());
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, views::AccountRow> by_dir;
  for (auto& r : rows) by_dir[r.CADir] = r;
  EXPECT_EQ(by_dir[staging].Certificates, 2) << "the e-mail is compared exactly";
  EXPECT_EQ(by_dir[staging].CA, "staging");
  EXPECT_EQ(by_dir["https://ca.internal.test/dir"].Certificates, 1);
  EXPECT_EQ(by_dir["https://ca.internal.test/dir"].CA, "") << "a directory of no CA choice";
}

// A posted form with a signed-in user in its context.
class SignedForm {
 public:
  SignedForm(const Fields& fields, std::string role) {
    httpd::Values v;
    for (const auto& [k, val] : fields) v.Add(k, val);
    httpd::TestRequest req{.Method = "POST", .Target = "/certificates", .Body = v.Encode()};
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    exchange_ = std::make_unique<httpd::TestExchange>(std::move(req));
    EXPECT_TRUE(exchange_->Req().ParseForm());
    exchange_->Req().SetContext(withUser(exchange_->Req().Context(), {.Username = "u", .Role = std::move(role)}));
  }
  httpd::Request& Req() { return exchange_->Req(); }

 private:
  std::unique_ptr<httpd::TestExchange> exchange_;
};

// Each form writes the credential and its audit entry together: the audit
// entry, written last, failing leaves the credentials as they were.
TEST_F(CredentialRoutesTest, AFailingAuditEntryLeavesTheCredentialsAsTheyWere) {
  ASSERT_EQ(t_.Post(admin_, "/credentials", {{"provider", "myprovider"}, {"name", "main"}, {"secrets", "A=alpha"}})
                .Status,
            303);
  const store::DNSCredential stored = t_.creds().List(t_.ctx()).value().at(0);
  const struct {
    std::string_view action;
    std::string path;
    Fields fields;
  } kCases[] = {
      {"credential_create", "/credentials", {{"provider", "myprovider"}, {"name", "other"}, {"secrets", "A=beta"}}},
      {"credential_update", "/credentials/" + stored.ID,
       {{"provider", "myprovider"}, {"name", "renamed"}, {"secrets", "A=gamma"}}},
      {"credential_delete", "/credentials/" + stored.ID + "/delete", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.action);
    t_.db().MustExec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log WHEN NEW.action = '" +
                     std::string(c.action) + "' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto got = t_.Post(admin_, c.path, c.fields);
    t_.db().MustExec("DROP TRIGGER refuse_audit");
    EXPECT_EQ(got.Status, 500) << got.Body;
    auto creds = t_.creds().List(t_.ctx()).value();
    ASSERT_EQ(creds.size(), 1u);
    EXPECT_EQ(creds[0].Name, "main");
    EXPECT_EQ(SecretsOf(t_, stored.ID), (std::map<std::string, std::string>{{"A", "alpha"}}));
  }
  EXPECT_EQ(AuditActions(t_), (std::vector<std::string>{"credential_create"}));
}

TEST(WizardCredentialTest, ChecksInOrderAndNamesANewCredentialAfterItsProvider) {
  RecordsServer t;
  const store::Certificate dns{.ChallengeType = "dns-01", .DNSProvider = "hetzner"};
  const struct {
    std::string_view name;
    std::string role;
    store::Certificate cert;
    Fields fields;
    std::string want;  // "ok", "none" or a catalogue key
  } kCases[] = {
      {"not dns-01", "viewer", {.ChallengeType = "http-01"}, {}, "none"},
      {"operator", "operator", dns, {{"new_cred_secrets", "tok"}}, "err.cred.admin_only"},
      {"unknown provider", "admin", {.ChallengeType = "dns-01", .DNSProvider = "nosuch"}, {}, "err.dns.unknown_provider"},
      {"provider without credentials", "admin", {.ChallengeType = "dns-01", .DNSProvider = "exec"}, {}, "none"},
      {"text refused", "admin", dns, {{"new_cred_secrets", "a\nb"}}, "err.cred.needs"},
      {"token missing", "admin", dns, {{"new_cred_secrets", "HETZNER_API_TOKEN="}}, "err.dns.add_missing"},
      {"value not UTF-8", "admin", dns, {{"new_cred_secrets", "\xff"}}, "err.cred.encode"},
      {"complete", "admin", dns, {{"new_cred_secrets", "tok"}, {"new_cred_name", "  "}}, "ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SignedForm form(c.fields, c.role);
    auto got = t.server().credentials().wizardCredential(form.Req(), c.cert);
    std::string outcome = !got ? KeyOf(got.error()) : (got->has_value() ? "ok" : "none");
    EXPECT_EQ(outcome, c.want);
    if (got && got->has_value()) {
      EXPECT_EQ((*got)->Name, "hetzner");
      EXPECT_EQ((*got)->Provider, "hetzner");
      EXPECT_EQ(t.cipher().Decrypt((*got)->SecretsEnc).value().View(), R"({"HETZNER_API_TOKEN":"tok"})");
    }
  }
  EXPECT_TRUE(t.creds().List(t.ctx()).value().empty()) << "nothing is stored by the check";
}

class ProjectPagesTest : public ::testing::Test {
 protected:
  store::DNSCredential AddCredential(std::string name, std::string provider) {
    store::DNSCredential c{.Name = std::move(name), .Provider = std::move(provider),
                           .SecretsEnc = t_.cipher().Encrypt(R"({"HETZNER_API_TOKEN":"t"})").value()};
    EXPECT_TRUE(t_.creds().Create(t_.ctx(), c));
    return c;
  }
  RecordsServer t_;
  TestSession operator_ = t_.Session("otto", "operator");
  TestSession admin_ = t_.Session("ann", "admin");
  TestSession viewer_ = t_.Session("vic", "viewer");
};

TEST_F(ProjectPagesTest, ChecksAnswerInOrder) {
  auto cloud = AddCredential("cloud", "cloudflare");
  const struct {
    std::string_view name;
    Fields fields;
    int status;
    std::string_view text;
  } kCases[] = {
      {"blank name", {{"name", "   "}}, 400, "a project needs a name"},
      {"CA with a capital", {{"name", "p"}, {"ca", "Staging"}}, 400, "unknown CA Staging"},
      {"e-mail without at sign", {{"name", "p"}, {"account_email", "ops"}}, 400, "the account e-mail is not an address"},
      {"credential gone", {{"name", "p"}, {"dns_provider", "hetzner"}, {"dns_credential_id", "nosuch"}}, 400,
       "the chosen DNS credential does not exist"},
      {"credential of another provider",
       {{"name", "p"}, {"dns_provider", "Hetzner"}, {"dns_credential_id", cloud.ID}},
       400,
       "the credential \"cloud\" belongs to cloudflare, not hetzner"},
      {"new credential by an operator",
       {{"name", "p"}, {"dns_provider", "hetzner"}, {"dns_credential_id", "new"}, {"new_cred_secrets", "t"}},
       400,
       "only an administrator can save DNS credentials; pick a stored credential"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = t_.Post(operator_, "/projects", c.fields);
    EXPECT_EQ(got.Status, c.status) << got.Body;
    EXPECT_EQ(got.Body, std::string(c.text) + "\n");
  }
  EXPECT_TRUE(t_.projects().List(t_.ctx()).value().empty());
  EXPECT_EQ(t_.Post(viewer_, "/projects", {{"name", "p"}}).Status, 403);
}

TEST_F(ProjectPagesTest, CredentialChangeReachesFollowersAndDeleteKeepsTheirDNS) {
  auto first = AddCredential("first", "hetzner");
  auto second = AddCredential("second", "hetzner");
  auto saved = t_.Post(operator_, "/projects",
                       {{"name", "Shop"}, {"dns_provider", " HETZNER "}, {"dns_credential_id", first.ID},
                        {"ca", "staging"}, {"account_email", "ops@example.test"}});
  ASSERT_EQ(saved.Status, 303) << saved.Body;
  auto projects = t_.projects().List(t_.ctx()).value();
  ASSERT_EQ(projects.size(), 1u);
  const store::Project p = projects[0];
  EXPECT_EQ(saved.Location, "/certificates?notice=project_saved#project-" + p.ID);
  EXPECT_EQ(p.DNSProvider, "hetzner");
  EXPECT_EQ(p.DNSCredentialID, first.ID);

  store::Certificate follows{.CommonName = "a.example.test", .ChallengeType = "dns-01", .DNSProvider = "hetzner",
                             .DNSCredentialID = first.ID, .ProjectID = p.ID, .DNSFromProject = true};
  store::Certificate own{.CommonName = "b.example.test", .ChallengeType = "dns-01", .DNSProvider = "hetzner",
                         .DNSCredentialID = first.ID, .ProjectID = p.ID};
  ASSERT_TRUE(t_.certs().Create(t_.ctx(), follows));
  ASSERT_TRUE(t_.certs().Create(t_.ctx(), own));

  auto changed = t_.Post(operator_, "/projects/" + p.ID,
                         {{"name", "Shop"}, {"dns_provider", "hetzner"}, {"dns_credential_id", second.ID}});
  ASSERT_EQ(changed.Status, 303) << changed.Body;
  EXPECT_EQ(t_.certs().Get(t_.ctx(), follows.ID).value().DNSCredentialID, second.ID);
  EXPECT_EQ(t_.certs().Get(t_.ctx(), own.ID).value().DNSCredentialID, first.ID);

  // A provider left empty saves no credential, whatever was chosen.
  ASSERT_EQ(t_.Post(operator_, "/projects/" + p.ID, {{"name", "Shop"}, {"dns_credential_id", second.ID}}).Status, 303);
  EXPECT_EQ(t_.projects().Get(t_.ctx(), p.ID).value()->DNSCredentialID, "");
  auto unknown = t_.Post(operator_, "/projects/nosuch", {{"name", "x"}});
  EXPECT_EQ(unknown.Status, 404);

  auto deleted = t_.Post(operator_, "/projects/" + p.ID + "/delete", {});
  ASSERT_EQ(deleted.Status, 303);
  EXPECT_EQ(deleted.Location, "/certificates");
  auto after = t_.certs().Get(t_.ctx(), own.ID).value();
  EXPECT_EQ(after.ProjectID, "");
  EXPECT_EQ(after.DNSProvider, "hetzner");
  EXPECT_EQ(after.DNSCredentialID, first.ID);
  EXPECT_EQ(AuditActions(t_), (std::vector<std::string>{"project_delete", "project_update", "project_update",
                                                        "project_create"}));
  EXPECT_EQ(t_.audit().List(t_.ctx(), 1).value().front().Detail, "Shop") << "the name as it was";
}

TEST_F(ProjectPagesTest, ANewCredentialGoesAgainWhenTheProjectIsNotWritten) {
  auto got = t_.Post(admin_, "/projects/nosuch",
                     {{"name", "p"}, {"dns_provider", "hetzner"}, {"dns_credential_id", "new"}, {"new_cred_secrets", "t"}});
  EXPECT_EQ(got.Status, 404);
  EXPECT_TRUE(t_.creds().List(t_.ctx()).value().empty());
  EXPECT_TRUE(AuditActions(t_).empty());

  auto made = t_.Post(admin_, "/projects",
                      {{"name", "p"}, {"dns_provider", "hetzner"}, {"dns_credential_id", "new"}, {"new_cred_secrets", "t"}});
  ASSERT_EQ(made.Status, 303) << made.Body;
  auto creds = t_.creds().List(t_.ctx()).value();
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_EQ(creds[0].Name, "hetzner");
  EXPECT_EQ(t_.projects().List(t_.ctx()).value().at(0).DNSCredentialID, creds[0].ID);
  EXPECT_EQ(AuditActions(t_), (std::vector<std::string>{"project_create", "credential_create"}));
}

// Each save writes its rows and its audit entries together: the audit
// entry, written last, failing leaves the store as it was.
TEST_F(ProjectPagesTest, AFailingAuditEntryLeavesNothingStored) {
  store::Project stored{.Name = "Shop", .DNSProvider = "hetzner"};
  ASSERT_TRUE(t_.projects().Create(t_.ctx(), stored));
  store::Certificate follows{.CommonName = "a.example.test", .ChallengeType = "dns-01", .DNSProvider = "hetzner",
                             .ProjectID = stored.ID, .DNSFromProject = true};
  ASSERT_TRUE(t_.certs().Create(t_.ctx(), follows));
  const Fields fresh_credential = {
      {"dns_provider", "hetzner"}, {"dns_credential_id", "new"}, {"new_cred_secrets", "t"}};
  const struct {
    std::string_view action;
    std::string path;
    Fields fields;
  } kCases[] = {
      {"project_create", "/projects", {{"name", "New"}}},
      {"project_create", "/projects", {{"name", "New"}, fresh_credential[0], fresh_credential[1], fresh_credential[2]}},
      {"project_update", "/projects/" + stored.ID,
       {{"name", "Renamed"}, fresh_credential[0], fresh_credential[1], fresh_credential[2]}},
      {"project_delete", "/projects/" + stored.ID + "/delete", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.fields.size()));
    t_.db().MustExec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log WHEN NEW.action = '" +
                     std::string(c.action) + "' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto got = t_.Post(admin_, c.path, c.fields);
    t_.db().MustExec("DROP TRIGGER refuse_audit");
    EXPECT_EQ(got.Status, 500) << got.Body;
    EXPECT_EQ(got.Body, "internal error\n");
    auto projects = t_.projects().List(t_.ctx()).value();
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0].Name, "Shop");
    EXPECT_EQ(projects[0].DNSCredentialID, "");
    auto cert = t_.certs().Get(t_.ctx(), follows.ID).value();
    EXPECT_EQ(cert.ProjectID, stored.ID);
    EXPECT_EQ(cert.DNSCredentialID, "");
    EXPECT_TRUE(t_.creds().List(t_.ctx()).value().empty());
    EXPECT_TRUE(AuditActions(t_).empty());
  }
}

TEST_F(ProjectPagesTest, FormPageAndFailedDelete) {
  store::Project p{.Name = "Shop", .DNSProvider = "hetzner", .CA = "buypass"};
  ASSERT_TRUE(t_.projects().Create(t_.ctx(), p));
  auto page = t_.Get(operator_, "/projects/" + p.ID + "/edit");
  ASSERT_EQ(page.Status, 200) << page.Body;
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(page.Body, doc));
  EXPECT_EQ(html::XPathCount(doc, "//form[@action=$a]", {{"a", "/projects/" + p.ID}}), 1u);
  EXPECT_EQ(t_.Get(operator_, "/projects/nosuch/edit").Status, 404);
  EXPECT_EQ(t_.Get(operator_, "/projects/new").Status, 200);

  t_.db().MustExec("DROP TABLE projects");
  auto failed = t_.Post(operator_, "/projects/" + p.ID + "/delete", {});
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(failed.Body, "internal error\n");
  EXPECT_TRUE(AuditActions(t_).empty());
}

TEST(ProjectGroupsTest, RowsJoinTheirProjectOrTheGroupWithout) {
  std::vector<views::ProjectOption> projects{{.ID = "p1", .Name = "A"}, {.ID = "p2", .Name = "B"}};
  std::vector<views::CertRow> rows{{.ID = "1", .ProjectID = "p2"}, {.ID = "2"}, {.ID = "3", .ProjectID = "gone"},
                                   {.ID = "4", .ProjectID = "p2"}};
  auto ids = [](const views::ProjectGroup& g) {
    std::vector<std::string> out;
    for (const auto& r : g.Rows) out.push_back(r.ID);
    return out;
  };
  using V = std::vector<std::string>;
  auto groups = projectGroups(projects, rows);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].Project.ID, "p1");
  EXPECT_EQ(ids(groups[0]), V{});
  EXPECT_EQ(ids(groups[1]), (V{"1", "4"}));
  EXPECT_EQ(groups[2].Project.ID, "");
  EXPECT_EQ(ids(groups[2]), (V{"2", "3"}));

  std::vector<views::CertRow> empty;
  auto none = projectGroups({}, empty);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].Rows.empty());
  std::vector<views::CertRow> one{{.ID = "1", .ProjectID = "p1"}};
  EXPECT_EQ(projectGroups(projects, one).size(), 2u) << "no group without project";
}

TEST(AdminServicesTest, AbsentServicesAnswerAsWithoutALocalCA) {
  auto admin = absentAdminServices();
  auto ctx = base::Context::Background();
  auto cas = admin->knownCAs(ctx);
  ASSERT_TRUE(cas);
  EXPECT_TRUE(cas->empty());
  EXPECT_FALSE(admin->canRenewImported(ctx));
  std::vector<views::CertRow> rows{{.ID = "1", .LocalCAID = "ca"}, {.ID = "2"}};
  auto split = admin->caDomainGroup(ctx, rows);
  EXPECT_FALSE(split.Group);
  EXPECT_EQ(split.Rows.size(), 2u);
  store::Certificate cert{.ID = "1", .Source = "internal"};
  EXPECT_FALSE(admin->certRevocation(ctx, cert));
  auto revoked = admin->revokeCertificate(ctx, cert, 1, false);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(KeyOf(revoked.error()), "err.crl.not_revocable");
  std::vector<views::TaskRow> tasks{{.ID = "t", .LastDeployError = "boom"}};
  admin->addProblemDialogs(ctx, cert, tasks);
  EXPECT_FALSE(tasks[0].Problem);
}

TEST(AdminServicesTest, FormReasonAndProblemFlashReadTheirFields) {
  const struct {
    std::string_view body;
    std::int64_t want;
  } kReasons[] = {{"reason=4", 4}, {"reason=", 0}, {"reason=x", 0}, {"reason=4x", 0}, {"", 0}, {"reason=-1", -1}};
  for (const auto& c : kReasons) {
    SCOPED_TRACE(c.body);
    httpd::TestRequest req{.Method = "POST", .Target = "/x", .Body = std::string(c.body)};
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    httpd::TestExchange ex(std::move(req));
    EXPECT_EQ(formReason(ex.Req()), c.want);
  }
  const struct {
    std::string_view query, text;
    bool error;
    std::string_view task;
  } kFlashes[] = {
      {"?reported=R-123", "Reported as R-123. Thank you.", false, ""},
      {"?reported=R-1234567890123", "", false, ""},
      {"?reported=X-1", "", false, ""},
      {"?problem_error=throttled&problem_task=t1",
       "This installation sent many reports just now. Please try again later or save the report as a file.", true,
       "t1"},
      {"?problem_error=other&problem_task=t2", "The report was not accepted. Save it as a file and upload it in the customer area.",
       true, "t2"},
      {"?problem_error=weird&problem_task=t3", "", false, ""},
  };
  for (const auto& c : kFlashes) {
    SCOPED_TRACE(c.query);
    httpd::TestRequest req{.Target = "/certificates/1" + std::string(c.query)};
    req.Header.Set("Accept-Language", "en");
    httpd::TestExchange ex(std::move(req));
    problemFlashResult got = problemFlash(ex.Req());
    EXPECT_EQ(got.Text, c.text);
    EXPECT_EQ(got.Error, c.error);
    EXPECT_EQ(got.TaskID, c.task);
  }
}

TEST(PlaceImportedTest, LinksToTheIssuingCAAndHandsOverOnlyWhenItQualifies) {
  const base::Clock& clock = base::RealClock::Get();
  auto root = localca::NewRoot(clock, {.Name = "Root", .Organization = "Test", .Years = 5, .KeyType = "ec256"}).value();
  auto root_key = localca::ParseKey(root.KeyPEM.View()).value();
  auto inter = localca::NewIntermediate(clock, *root.Cert, *root_key,
                                        {.Name = "Inter", .Purpose = "tls-server", .Years = 2, .KeyType = "ec256"})
                   .value();
  auto inter_key = localca::ParseKey(inter.KeyPEM.View()).value();
  auto leaf = localca::IssueLeaf(clock, *inter.Cert, *inter_key, *root.Cert,
                                 {.CAPurpose = "tls-server", .Names = {"a.example.test"}, .Purpose = "tls-server",
                                  .Days = 90, .KeyType = "rsa2048"})
                  .value();
  std::vector<std::string_view> files{leaf.CertPEM, leaf.KeyPEM.View()};
  auto parsed = certimport::Parse(clock, files, base::Secret()).value();
  std::vector<std::string_view> ca_file{inter.CertPEM};
  auto parsed_ca = certimport::Parse(clock, ca_file, base::Secret()).value();

  enum class Known { Both, InterWithoutKey, RootOnly };
  auto known = [&](Known which) {
    std::vector<knownCA> out;
    out.push_back({.CA = {.ID = "root", .Name = "Root", .Purpose = "any", .CertificatePEM = root.CertPEM,
                          .KeyEnc = "sealed"},
                   .Cert = ossl::Share(*root.Cert)});
    if (which == Known::RootOnly) return out;
    out.push_back({.CA = {.ID = "inter", .Name = "Inter", .ParentID = "root", .Purpose = "tls-server",
                          .CertificatePEM = inter.CertPEM, .ChainPEM = root.CertPEM,
                          .KeyEnc = which == Known::Both ? "sealed" : ""},
                   .Cert = ossl::Share(*inter.Cert)});
    return out;
  };
  const struct {
    std::string_view name;
    Known cas;
    bool ca_file, takeover;
    std::string_view linked;
    bool renews;
  } kCases[] = {
      {"linked, no takeover wished", Known::Both, false, false, "inter", false},
      {"handed over", Known::Both, false, true, "inter", true},
      {"issuing CA without key", Known::InterWithoutKey, false, true, "inter", false},
      {"issuer not known", Known::RootOnly, false, true, "", false},
      {"a CA certificate stays alone", Known::Both, true, true, "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const certimport::Result& res = c.ca_file ? parsed_ca : parsed;
    store::Imported rec{.Issuer = res.Issuer, .Material = {.ChainPEM = "uploaded chain"}};
    auto placed = placeImported(rec, res, known(c.cas), c.takeover);
    EXPECT_EQ(rec.LocalCAID, c.linked);
    EXPECT_EQ(placed.has_value(), !c.linked.empty());
    if (c.linked.empty()) {
      EXPECT_EQ(rec.Material.ChainPEM, "uploaded chain");
      EXPECT_FALSE(rec.Renew);
      continue;
    }
    EXPECT_EQ(rec.Material.ChainPEM, inter.CertPEM + root.CertPEM);
    ASSERT_EQ(rec.Renew.has_value(), c.renews);
    if (c.renews) {
      EXPECT_EQ(rec.Renew->Purpose, "tls-server");
      EXPECT_EQ(rec.Renew->ValidityDays, 90);
      EXPECT_EQ(rec.Renew->KeyType, "rsa2048");
      EXPECT_EQ(rec.Renew->RenewBeforeDays, 30);
      EXPECT_EQ(rec.Issuer, "Inter");
    } else {
      EXPECT_EQ(rec.Issuer, res.Issuer);
    }
  }
}

}  // namespace
}  // namespace quorvane::web
