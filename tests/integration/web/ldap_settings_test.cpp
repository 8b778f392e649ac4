// The directory section of the settings against a private slapd: tests,
// group searches and user checks of what the form holds, and saves that
// apply at once, through the route table with a real configuration file.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/file.h"
#include "base/strings.h"
#include "html/testing.h"
#include "httpd/exchange_testing.h"
#include "httpd/values.h"
#include "peers/peer.h"
#include "peers/slapd.h"
#include "store/audit_repo.h"
#include "web/signin/signin_testing.h"
#include "web/testing.h"

namespace quorvane::web {
namespace {

using peers::Slapd;
using testing::TestServer;
using testing::TestServerOptions;
using testing::TestSession;

const std::string kBase = Slapd::kBase;
const std::string kAdmins = "cn=admins,ou=groups," + kBase;
const std::string kStaff = "cn=staff,ou=groups," + kBase;

std::string ReadAll(const std::filesystem::path& p) { return base::ReadFile(p).value_or("<unreadable>"); }

class LDAPSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!peers::HaveProgram("/usr/sbin/slapd")) return;
    auto s = Slapd::Start();
    ASSERT_TRUE(s) << s.error().Message();
    slapd_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    if (slapd_ == nullptr) GTEST_SKIP() << "slapd is not installed";
    dir_ = std::make_unique<base::TempDir>(base::TempDir::Make("ldap-settings").value());
  }

  std::filesystem::path ConfigPath() const { return dir_->Path() / "config.yaml"; }

  // The saved directory: slapd's root as reader, the two groups, nobody else in.
  std::string SavedYAML(std::string url = "") const {
    if (url.empty()) url = slapd_->LDAPURL();
    return "auth:\n  ldap:\n    url: " + url + "\n    bind_dn: " + Slapd::kRootDN +
           "\n    bind_password: " + Slapd::kRootPassword + "\n    base_dn: " + kBase +
           "\n    user_filter: (uid=%s)\n    admin_group: " + kAdmins + "\n    viewer_group: " + kStaff +
           "\n    default_role: none\n";
  }

  // A server over the file; with_config false hands it none.
  void Start(std::string yaml, bool with_config = true, std::map<std::string, std::string> env = {}) {
    ASSERT_TRUE(base::WriteFileAtomic(ConfigPath(), yaml, base::FileMode::OwnerOnly).has_value());
    t_ = std::make_unique<TestServer>(TestServerOptions{.Adjust = [&](ServerOptions& o) {
      o.auth.LocalAdminHash = "h:right";
      if (with_config) o.config = ConfigDeps{.Path = ConfigPath().string(), .Env = env};
    }});
    testing::UseFakePasswordCheck(t_->server());
    admin_ = t_->Session("admin", "admin");
  }

  // The directory form as the page sends it, with the saved values.
  httpd::Values SavedForm() const {
    httpd::Values v;
    v.Set("auth.ldap.url", slapd_->LDAPURL());
    v.Set("auth.ldap.bind_dn", Slapd::kRootDN);
    v.Set("auth.ldap.bind_password", "");
    v.Set("auth.ldap.base_dn", kBase);
    v.Set("auth.ldap.user_filter", "(uid=%s)");
    v.Set("auth.ldap.admin_group", kAdmins);
    v.Set("auth.ldap.viewer_group", kStaff);
    v.Set("auth.ldap.default_role", "none");
    return v;
  }

  httpd::TestResult Post(std::string target, httpd::Values form, const TestSession& s) {
    form.Set("csrf_token", s.CSRF);
    httpd::TestRequest req{.Method = "POST", .Target = std::move(target), .Body = form.Encode()};
    req.Header.Set("Host", "q.example");
    req.Header.Set("Accept-Language", "en");
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.Header.Set("Cookie", t_->CookieName() + "=" + s.Token);
    req.Header.Set("HX-Target", "set-body");
    return httpd::ServeForTest(t_->Handler(), std::move(req));
  }
  // The stand-alone page of target for the administrator.
  httpd::TestResult Get(std::string target) {
    httpd::TestRequest req{.Target = std::move(target)};
    req.Header.Set("Host", "q.example");
    req.Header.Set("Accept-Language", "en");
    req.Header.Set("Cookie", t_->CookieName() + "=" + admin_.Token);
    return httpd::ServeForTest(t_->Handler(), std::move(req));
  }
  httpd::TestResult Login(std::string user, std::string password) {
    return httpd::ServeForTest(t_->Handler(), testing::LoginRequest("username=" + user + "&password=" + password));
  }

  // The outcome badge of the answer's test ("test") or trial sign-in
  // ("check"): "true" in the ok tone, else "false", and its text.
  static std::pair<std::string, std::string> Outcome(const httpd::TestResult& got, std::string_view which) {
    pugi::xml_document doc;
    EXPECT_TRUE(html::ParsePageForTest(got.Body, doc)) << got.Body;
    std::string xpath = which == "test" ? "//button[@formaction='/settings/ldap/test']/following-sibling::span[1]"
                                        : "//button[@formaction='/settings/ldap/check']/ancestor::section[1]/div[2]/span[1]";
    if (html::XPathCount(doc, xpath.c_str()) == 0) return {"", ""};
    bool ok = html::XPathCount(doc, (xpath + "[contains(@class,'bg-ok-bg')]").c_str()) == 1;
    return {ok ? "true" : "false", html::XPathString(doc, (xpath + "/span").c_str())};
  }

  std::vector<store::AuditEntry> Audit(std::string_view action) {
    std::vector<store::AuditEntry> out;
    for (auto& e : t_->audit().List(base::Context::Background(), 100).value_or(std::vector<store::AuditEntry>{})) {
      if (e.Action == action) out.push_back(e);
    }
    return out;
  }

  static inline Slapd* slapd_ = nullptr;
  std::unique_ptr<base::TempDir> dir_;
  std::unique_ptr<TestServer> t_;
  TestSession admin_;
};

TEST_F(LDAPSettingsTest, ConnectionTest) {
  Start(SavedYAML());
  const struct {
    const char* name;
    std::map<std::string, std::string> change;
    std::string ok, message;
  } kCases[] = {
      {"saved values, stored password", {}, "true", "Connection, reader account and search base are fine."},
      {"ldaps without checking the certificate",
       {{"auth.ldap.url", slapd_->LDAPSURL()}, {"auth.ldap.insecure_skip_verify", "true"},
        {"auth.ldap.bind_password", Slapd::kRootPassword}},
       "true", "Connection, reader account and search base are fine."},
      {"StartTLS without checking the certificate",
       {{"auth.ldap.start_tls", "true"}, {"auth.ldap.insecure_skip_verify", "true"}}, "true",
       "Connection, reader account and search base are fine."},
      {"wrong password typed", {{"auth.ldap.bind_password", "nope"}}, "false", "ldap reader bind"},
      {"no address", {{"auth.ldap.url", " "}}, "false", "Please enter the server address first."},
      {"no search base", {{"auth.ldap.base_dn", ""}}, "false", "ldap: base_dn is required"},
      {"unknown scheme", {{"auth.ldap.url", "http://127.0.0.1:1"}}, "false", "ldap"},
      // The stored password goes only to the saved address and reader.
      {"another address, password left empty", {{"auth.ldap.url", slapd_->LDAPSURL()}, {"auth.ldap.insecure_skip_verify", "true"}},
       "false", "ldap reader bind"},
      {"another reader, password left empty", {{"auth.ldap.bind_dn", "uid=alice,ou=people," + kBase}}, "false",
       "ldap reader bind"},
      {"another reader with its password",
       {{"auth.ldap.bind_dn", "uid=alice,ou=people," + kBase}, {"auth.ldap.bind_password", "alice-pw"}}, "true",
       "Connection, reader account and search base are fine."},
  };
  std::string before = ReadAll(ConfigPath());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpd::Values form = SavedForm();
    for (const auto& [k, v] : c.change) form.Set(k, v);
    auto got = Post("/settings/ldap/test", form, admin_);
    ASSERT_EQ(got.Status, 200) << got.Body;
    auto [ok, message] = Outcome(got, "test");
    EXPECT_EQ(ok, c.ok);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  EXPECT_EQ(ReadAll(ConfigPath()), before) << "tests never write the file";
  EXPECT_TRUE(Audit("ldap_save").empty());
}

TEST_F(LDAPSettingsTest, GroupSearchAnswersTheFragment) {
  Start(SavedYAML());
  const struct {
    const char* name;
    std::string q, url;
    std::string has, lacks;
  } kCases[] = {
      {"by name", "adm", "", "cn=admins,ou=groups", "cn=staff"},
      {"everything", "", "", "cn=staff,ou=groups", ""},
      {"no hit", "zzz-nothing", "", "No matching groups or OUs.", "data-dn"},
      {"no address", "adm", " ", "Please enter the server address first.", "data-dn"},
      {"refused port", "adm", "ldap://127.0.0.1:1", "class=\"text-crit\"", "data-dn"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpd::Values form = SavedForm();
    form.Set("q", c.q);
    if (!c.url.empty()) form.Set("auth.ldap.url", c.url);
    auto got = Post("/settings/ldap/groups", form, admin_);
    ASSERT_EQ(got.Status, 200);
    EXPECT_EQ(got.Header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(got.Body.find("<html"), std::string::npos) << "the fragment alone";
    EXPECT_NE(got.Body.find(c.has), std::string::npos) << got.Body;
    if (!c.lacks.empty()) {
      EXPECT_EQ(got.Body.find(c.lacks), std::string::npos) << got.Body;
    }
  }
}

TEST_F(LDAPSettingsTest, UserCheck) {
  const struct {
    const char* name;
    std::string user, password;
    std::string ok, message, audit;
  } kCases[] = {
      {"admin by group", " alice ", "alice-pw", "true", "Sign-in works, role: admin", "true"},
      {"viewer by group", "bob", "bob-pw", "true", "Sign-in works, role: viewer", "true"},
      {"signs in without a role", "carol", "carol-pw", "true", "Sign-in works, role: no access", "true"},
      {"wrong password", "alice", "nope", "false", "Sign-in refused: user not found, ambiguous or wrong password.",
       "false"},
      {"unknown user", "nobody", "nobody-secret-pw", "false", "Sign-in refused", "false"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Start(SavedYAML());
    httpd::Values form = SavedForm();
    form.Set("check_user", c.user);
    form.Set("check_password", c.password);
    auto got = Post("/settings/ldap/check", form, admin_);
    ASSERT_EQ(got.Status, 200);
    auto [ok, message] = Outcome(got, "check");
    EXPECT_EQ(ok, c.ok);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(got.Body.find(c.password), std::string::npos) << "the password is not shown again";
    auto entries = Audit("ldap_check");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front().Target, std::string(base::TrimSpace(c.user)));
    EXPECT_EQ(entries.front().Detail, c.audit);
  }
  // No address: the check cannot run, and is audited all the same.
  Start(SavedYAML());
  httpd::Values form = SavedForm();
  form.Set("auth.ldap.url", "");
  form.Set("check_user", "alice");
  auto got = Post("/settings/ldap/check", form, admin_);
  EXPECT_EQ(Outcome(got, "check").second, "Please enter the server address first.");
  ASSERT_EQ(Audit("ldap_check").size(), 1u);
  EXPECT_EQ(Audit("ldap_check")[0].Detail, "false");
}

TEST_F(LDAPSettingsTest, SaveAppliesAtOnceAndEndsDirectorySessions) {
  // Saved without groups: alice gets no role yet.
  std::string yaml = SavedYAML();
  yaml.replace(yaml.find(kAdmins), kAdmins.size(), "cn=nobody," + kBase);
  Start(yaml);
  EXPECT_EQ(Login("alice", "alice-pw").Status, 401) << "no live client yet";
  auto bob = t_->Session("bob", "viewer");
  auto other_admin = t_->Session("admin", "admin");
  auto got = Post("/settings/ldap", SavedForm(), admin_);
  ASSERT_EQ(got.Status, 303) << got.Body;
  EXPECT_EQ(got.Header.Get("Location"), "/settings/ldap?saved=1");
  EXPECT_NE(ReadAll(ConfigPath()).find(kAdmins), std::string::npos);
  EXPECT_NE(ReadAll(ConfigPath()).find(Slapd::kRootPassword), std::string::npos)
      << "an empty password field keeps the stored one";
  auto saves = Audit("ldap_save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].Detail, "auth.ldap.admin_group");
  EXPECT_EQ(saves[0].Target, "config.yaml");
  auto ctx = base::Context::Background();
  EXPECT_FALSE(t_->sessions().Get(ctx, bob.Token)->has_value()) << "directory sessions end";
  EXPECT_TRUE(t_->sessions().Get(ctx, other_admin.Token)->has_value()) << "the local administrator's stay";
  EXPECT_TRUE(t_->sessions().Get(ctx, admin_.Token)->has_value()) << "the saver's stays";

  auto signed_in = Login("alice", "alice-pw");
  ASSERT_EQ(signed_in.Status, 303);
  std::string cookie(signed_in.Header.Get("Set-Cookie"));
  std::string token = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  EXPECT_EQ(t_->sessions().Get(ctx, token).value()->Role, "admin");

  // The saved page shows the notice and the values, never the password.
  auto page = Get("/settings/ldap?saved=1");
  ASSERT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find("Saved. Directory sign-in applies from the next sign-in."), std::string::npos);
  EXPECT_EQ(page.Body.find(Slapd::kRootPassword), std::string::npos);
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(page.Body, doc));
  EXPECT_EQ(html::XPathString(doc, "//input[@id='ldap-admin']/@value"), kAdmins);
  EXPECT_EQ(html::XPathString(doc, "//div[@class='set-section']/div/span[contains(@class,'badge')]"), "on");
  EXPECT_EQ(html::XPathCount(doc, "//div[@class='set-foot']/button[@form='ldap-form']"), 1u);
}

TEST_F(LDAPSettingsTest, SaveRules) {
  const struct {
    const char* name;
    std::map<std::string, std::string> change;
    int status;
    std::string detail;     // of ldap_save; "-" for no save
    std::string file_has;   // what the file holds afterwards
    std::string error;      // the page's error on a refusal
    bool sessions_end;
    bool live;  // alice signs in afterwards: the saved client is live and its reader binds
  } kCases[] = {
      {.name = "unchanged", .change = {}, .status = 303, .detail = "",
       .sessions_end = false, .live = true},
      {.name = "blanks around comma pieces", .change = {{"auth.ldap.admin_group", " cn=admins, ou=groups," + kBase + " "}},
       .status = 303, .detail = "", .sessions_end = false, .live = true},
      {.name = "empty address switches off", .change = {{"auth.ldap.url", ""}, {"auth.ldap.user_filter", "(cn=%s)"}},
       .status = 303, .detail = "", .file_has = "(cn=%s)", .sessions_end = true, .live = false},
      {.name = "address without search base", .change = {{"auth.ldap.base_dn", ""}}, .status = 200, .detail = "-",
       .error = "ldap: base_dn is required", .sessions_end = false, .live = false},
      {.name = "an option the select has not", .change = {{"auth.ldap.default_role", "operator"}}, .status = 200,
       .detail = "-", .error = "operator", .sessions_end = false, .live = false},
      // The section offers no removal of the reader password.
      {.name = "a removal request keeps the password", .change = {{"clear:auth.ldap.bind_password", "1"}}, .status = 303,
       .detail = "", .sessions_end = false, .live = true},
      {.name = "a new password", .change = {{"auth.ldap.bind_password", "new-pw"}}, .status = 303,
       .detail = "auth.ldap.bind_password", .file_has = "new-pw", .sessions_end = true, .live = false},
      // The stored password goes only to the saved address and reader: elsewhere it is entered again.
      {.name = "another address, password left empty",
       .change = {{"auth.ldap.url", slapd_->LDAPSURL()}, {"auth.ldap.insecure_skip_verify", "true"}}, .status = 200,
       .detail = "-", .error = "enter the reader account's password again", .sessions_end = false, .live = false},
      {.name = "another reader, password left empty", .change = {{"auth.ldap.bind_dn", "uid=alice,ou=people," + kBase}},
       .status = 200, .detail = "-", .error = "enter the reader account's password again", .sessions_end = false,
       .live = false},
      {.name = "another address with the password entered again",
       .change = {{"auth.ldap.url", slapd_->LDAPSURL()}, {"auth.ldap.insecure_skip_verify", "true"},
                  {"auth.ldap.bind_password", Slapd::kRootPassword}},
       .status = 303, .detail = "auth.ldap.bind_password, auth.ldap.insecure_skip_verify, auth.ldap.url",
       .file_has = slapd_->LDAPSURL(), .sessions_end = true, .live = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Start(SavedYAML());
    auto bob = t_->Session("bob", "viewer");
    std::string before = ReadAll(ConfigPath());
    httpd::Values form = SavedForm();
    for (const auto& [k, v] : c.change) form.Set(k, v);
    auto got = Post("/settings/ldap", form, admin_);
    ASSERT_EQ(got.Status, c.status) << got.Body;
    auto saves = Audit("ldap_save");
    if (c.detail == "-") {
      EXPECT_TRUE(saves.empty());
      EXPECT_EQ(ReadAll(ConfigPath()), before);
      pugi::xml_document doc;
      ASSERT_TRUE(html::ParsePageForTest(got.Body, doc));
      EXPECT_NE(html::XPathString(doc, "//div[contains(@class,'bg-crit-bg')][@role='alert']").find(c.error), std::string::npos) << got.Body;
    } else {
      ASSERT_EQ(saves.size(), 1u);
      if (std::string(c.name) != "empty address switches off") {
        EXPECT_EQ(saves[0].Detail, c.detail);
      }
      if (c.detail.empty() && std::string(c.name) != "empty address switches off") {
        EXPECT_EQ(ReadAll(ConfigPath()), before) << "nothing written";
      }
    }
    if (!c.file_has.empty()) {
      EXPECT_NE(ReadAll(ConfigPath()).find(c.file_has), std::string::npos);
    }
    if (std::string(c.name) == "a removal request keeps the password") {
      EXPECT_NE(ReadAll(ConfigPath()).find(Slapd::kRootPassword), std::string::npos);
    }
    EXPECT_EQ(!t_->sessions().Get(base::Context::Background(), bob.Token)->has_value(), c.sessions_end);
    if (c.status == 303) {
      // The live client follows the save (switched off by an empty address).
      EXPECT_EQ(Login("alice", "alice-pw").Status == 303, c.live);
    }
  }
}

TEST_F(LDAPSettingsTest, KeysSetByTheEnvironment) {
  Start(SavedYAML(), true, {{"QUORVANE_LDAP_BASE_DN", kBase}});
  std::string before = ReadAll(ConfigPath());
  httpd::Values form = SavedForm();
  form.Set("auth.ldap.base_dn", "dc=typed,dc=test");
  auto got = Post("/settings/ldap/test", form, admin_);
  EXPECT_EQ(Outcome(got, "test").first, "true") << "the environment's value is used";
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(got.Body, doc));
  EXPECT_EQ(html::XPathString(doc, "//label[@for='ldap-basedn']/span[contains(@class,'bg-info-bg')]"), "QUORVANE_LDAP_BASE_DN");
  EXPECT_EQ(html::XPathCount(doc, "//input[@id='ldap-basedn'][@disabled]"), 1u);

  form.Set("auth.ldap.user_filter", "(cn=%s)");
  got = Post("/settings/ldap", form, admin_);
  ASSERT_EQ(got.Status, 303) << got.Body;
  EXPECT_EQ(ReadAll(ConfigPath()).find("dc=typed"), std::string::npos) << "never written";
  EXPECT_EQ(Audit("ldap_save").at(0).Detail, "auth.ldap.user_filter");
}

TEST_F(LDAPSettingsTest, WithoutAConfigurationFile) {
  Start(SavedYAML(), /*with_config=*/false);
  for (const char* target : {"/settings/ldap", "/settings/ldap/test", "/settings/ldap/groups", "/settings/ldap/check"}) {
    SCOPED_TRACE(target);
    auto got = Post(target, SavedForm(), admin_);
    EXPECT_EQ(got.Status, 404);
    EXPECT_NE(got.Body.find("data-not-found"), std::string::npos) << got.Body;
  }
  auto page = Get("/settings/ldap");
  ASSERT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find("no configuration file is loaded"), std::string::npos);
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(page.Body, doc));
  EXPECT_EQ(html::XPathCount(doc, "//form[@id='ldap-form']"), 0u);
  EXPECT_EQ(html::XPathCount(doc, "//div[@class='set-foot']/button[@data-settings-close]"), 1u);
}

}  // namespace
}  // namespace quorvane::web
