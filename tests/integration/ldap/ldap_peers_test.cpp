#include <gtest/gtest.h>
#include <ldap.h>

#include <chrono>
#include <memory>
#include <string>

#include "auth/ldap.h"
#include "base/file.h"
#include "base/strings.h"
#include "fake_directory.h"
#include "peers/slapd.h"

namespace quorvane::auth {
namespace {

using peers::Slapd;
using std::chrono::milliseconds;

const std::string kBase = Slapd::kBase;
const std::string kPeople = "ou=people," + kBase;
const std::string kAdmins = "cn=admins,ou=groups," + kBase;
const std::string kStaff = "cn=staff,ou=groups," + kBase;

base::Secret Pw(std::string_view s) { return base::Secret(s); }

class LDAPPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!peers::HaveProgram("/usr/sbin/slapd")) return;
    auto s = Slapd::Start();
    ASSERT_TRUE(s) << s.error().Message();
    slapd_ = std::move(*s).release();
    // ou=ops may bind, so the case of an account equal to the unit shows.
    ASSERT_TRUE(RunLDAPModify("dn: ou=ops," + kPeople + "\nchangetype: modify\nadd: userPassword\nuserPassword: ops-pw\n"));
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  static bool RunLDAPModify(const std::string& ldif) {
    auto f = slapd_->WriteFile("mod.ldif", ldif);
    auto pw = slapd_->WriteFile("root.pw", Slapd::kRootPassword);
    auto r = peers::RunTool({"ldapmodify", "-x", "-H", slapd_->LDAPURL(), "-D", Slapd::kRootDN, "-y", pw->string(),
                             "-f", f->string()});
    if (!r) ADD_FAILURE() << r.error().Message();
    return r.has_value();
  }
  void SetUp() override {
    if (slapd_ == nullptr) GTEST_SKIP() << "slapd is not installed";
  }
  LDAPConfig Config() const {
    return {.URL = slapd_->LDAPURL(),
            .BaseDN = kBase,
            .UserFilter = "(uid=%s)",
            .AdminGroup = kAdmins,
            .ViewerGroup = kStaff};
  }
  static LDAP Must(LDAPConfig cfg) {
    auto l = NewLDAP(std::move(cfg));
    QV_CHECK(l.has_value(), "test settings are valid");
    return std::move(*l);
  }

  static inline Slapd* slapd_ = nullptr;
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(LDAPPeerTest, RolesFromGroupsUnitsAndDefault) {
  const std::string ou_mixed = "OU=Ops,Ou=PEOPLE,dc=Example,DC=test";
  const struct {
    std::string_view name;
    std::string admin_group = kAdmins;
    std::string default_role;
    std::string filter = "(uid=%s)";
    std::string user, password;
    bool accepted;
    std::string role, via;
    bool auth_accepted;
  } kCases[] = {
      {.name = "alice by admins", .user = "alice", .password = "alice-pw", .accepted = true, .role = "admin",
       .via = kAdmins, .auth_accepted = true},
      {.name = "bob by staff", .user = "bob", .password = "bob-pw", .accepted = true, .role = "viewer",
       .via = kStaff, .auth_accepted = true},
      {.name = "carol by default", .user = "carol", .password = "carol-pw", .accepted = true, .role = "viewer",
       .auth_accepted = true},
      {.name = "default admin gives viewer", .default_role = "admin", .user = "carol", .password = "carol-pw",
       .accepted = true, .role = "viewer", .auth_accepted = true},
      {.name = "default none", .default_role = "none", .user = "carol", .password = "carol-pw", .accepted = true,
       .role = "none", .auth_accepted = false},
      {.name = "nested membership not resolved", .default_role = "none", .user = "eve", .password = "eve-pw",
       .accepted = true, .role = "none", .auth_accepted = false},
      {.name = "unit in other letter case", .admin_group = ou_mixed, .user = "dave", .password = "dave-pw",
       .accepted = true, .role = "admin", .via = ou_mixed, .auth_accepted = true},
      {.name = "the unit itself does not count", .admin_group = ou_mixed, .filter = "(|(uid=%s)(ou=%s))",
       .user = "ops", .password = "ops-pw", .accepted = true, .role = "viewer", .auth_accepted = true},
      {.name = "wrong password", .user = "alice", .password = "nope", .accepted = false, .auth_accepted = false},
      {.name = "unknown user", .user = "zed", .password = "x", .accepted = false, .auth_accepted = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cfg = Config();
    cfg.AdminGroup = c.admin_group;
    cfg.DefaultRole = c.default_role;
    cfg.UserFilter = c.filter;
    const LDAP l = Must(std::move(cfg));
    auto r = l.Check(ctx_, c.user, Pw(c.password));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Accepted, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(r->User.Role, c.role);
      EXPECT_EQ(r->User.Via, c.via);
    }
    auto a = l.Authenticate(ctx_, c.user, Pw(c.password));
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->Accepted, c.auth_accepted);
    EXPECT_EQ(a->Role, c.auth_accepted ? c.role : "");
  }
}

TEST_F(LDAPPeerTest, CheckReportsDNAndGroups) {
  const LDAP l = Must(Config());
  auto r = l.Check(ctx_, "alice", Pw("alice-pw"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->User.DN, "uid=alice," + kPeople);
  EXPECT_EQ(r->User.Groups, (std::vector<std::string>{kAdmins, kStaff}));
}

TEST_F(LDAPPeerTest, NamesAreSearchedLiterally) {
  const struct {
    std::string_view name;
    std::string user, password;
    bool accepted;
    std::string dn;
  } kCases[] = {
      {.name = "asterisk", .user = "st*r", .password = "special-pw", .accepted = true, .dn = "uid=st*r," + kPeople},
      {.name = "parenthesis", .user = "pa(ren", .password = "special-pw", .accepted = true,
       .dn = "uid=pa(ren," + kPeople},
      {.name = "backslash", .user = "back\\slash", .password = "special-pw", .accepted = true,
       .dn = "uid=back\\5Cslash," + kPeople},
      {.name = "non-ascii", .user = "j\xc3\xbcrgen", .password = "special-pw", .accepted = true,
       .dn = "uid=j\xc3\xbcrgen," + kPeople},
      {.name = "lone asterisk matches no one", .user = "*", .password = "alice-pw", .accepted = false},
      {.name = "prefix wildcard", .user = "al*", .password = "alice-pw", .accepted = false},
      {.name = "filter injection", .user = "alice)(uid=*", .password = "alice-pw", .accepted = false},
      {.name = "nul byte", .user = std::string("alice\0x", 7), .password = "alice-pw", .accepted = false},
      {.name = "10 KB name", .user = std::string(10240, 'a'), .password = "alice-pw", .accepted = false},
      {.name = "10 KB of asterisks", .user = std::string(10240, '*'), .password = "alice-pw", .accepted = false},
  };
  const LDAP l = Must(Config());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = l.Check(ctx_, c.user, Pw(c.password));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Accepted, c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(base::EqualFoldASCII(r->User.DN, c.dn)) << r->User.DN;
    }
  }
}

TEST_F(LDAPPeerTest, ReaderBind) {
  auto cfg = Config();
  cfg.BindDN = "uid=bob," + kPeople;
  cfg.BindPassword = Pw("bob-pw");
  EXPECT_TRUE(Must(std::move(cfg)).TestConnection(ctx_));

  cfg = Config();
  cfg.BindDN = "uid=bob," + kPeople;
  cfg.BindPassword = Pw("wrong");
  auto r = Must(std::move(cfg)).TestConnection(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("ldap reader bind: Invalid credentials (49)")) << r.error().Message();

  cfg = Config();
  cfg.BaseDN = "ou=missing," + kBase;
  r = Must(std::move(cfg)).TestConnection(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("search base \"ou=missing,dc=example,dc=test\": No such object (32)"))
      << r.error().Message();
}

TEST_F(LDAPPeerTest, TLS) {
  const struct {
    std::string_view name;
    bool ldaps, start_tls, skip_verify;
    std::string ca;  // "right", "other" or "" for the system's roots
    std::string want_error_prefix;  // empty: success
  } kCases[] = {
      {.name = "starttls", .ldaps = false, .start_tls = true, .skip_verify = false, .ca = "right"},
      {.name = "ldaps", .ldaps = true, .start_tls = false, .skip_verify = false, .ca = "right"},
      {.name = "starttls wrong ca", .ldaps = false, .start_tls = true, .skip_verify = false, .ca = "other",
       .want_error_prefix = "ldap starttls: "},
      {.name = "ldaps wrong ca", .ldaps = true, .start_tls = false, .skip_verify = false, .ca = "other",
       .want_error_prefix = "ldap dial: "},
      {.name = "ldaps system roots", .ldaps = true, .start_tls = false, .skip_verify = false, .ca = "",
       .want_error_prefix = "ldap dial: "},
      {.name = "starttls skip verify", .ldaps = false, .start_tls = true, .skip_verify = true, .ca = "other"},
      {.name = "ldaps skip verify", .ldaps = true, .start_tls = false, .skip_verify = true, .ca = "other"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto cfg = Config();
    cfg.URL = c.ldaps ? slapd_->LDAPSURL() : slapd_->LDAPURL();
    cfg.StartTLS = c.start_tls;
    cfg.InsecureSkipVerify = c.skip_verify;
    cfg.CAFileForTest = c.ca == "right" ? slapd_->CAFile().string() : c.ca == "other" ? slapd_->OtherCAFile().string() : "";
    const LDAP l = Must(std::move(cfg));
    auto r = l.Authenticate(ctx_, "alice", Pw("alice-pw"));
    if (c.want_error_prefix.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->Accepted);
      EXPECT_EQ(r->Role, "admin");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.want_error_prefix)) << r.error().Message();
    }
  }
  // The connection really is TLS: slapd logged the handshake.
  EXPECT_NE(slapd_->Log().find("TLS established"), std::string::npos);
}

TEST_F(LDAPPeerTest, SearchGroups) {
  const LDAP l = Must(Config());
  auto all = l.SearchGroups(ctx_, "  ");
  ASSERT_TRUE(all) << all.error().Message();
  auto find = [&](const std::string& dn) -> const Group* {
    for (const auto& g : *all)
      if (base::EqualFoldASCII(g.DN, dn)) return &g;
    return nullptr;
  };
  ASSERT_NE(find(kAdmins), nullptr);
  EXPECT_EQ(find(kAdmins)->Name, "admins");
  EXPECT_FALSE(find(kAdmins)->OU);
  ASSERT_NE(find("ou=groups," + kBase), nullptr);
  EXPECT_EQ(find("ou=groups," + kBase)->Name, "groups");  // no cn: the ou names it
  EXPECT_TRUE(find("ou=groups," + kBase)->OU);
  EXPECT_NE(find("ou=ops," + kPeople), nullptr);
  EXPECT_EQ(find("uid=alice," + kPeople), nullptr);
  EXPECT_EQ(all->size(), 6u);  // 3 groups and the units people, groups and ops

  const struct {
    std::string_view name;
    std::string query;
    std::vector<std::string> want;
  } kCases[] = {
      {.name = "part of cn", .query = "dmi", .want = {kAdmins}},
      {.name = "part of ou", .query = " ops ", .want = {"ou=ops," + kPeople}},
      {.name = "asterisk literal", .query = "*", .want = {}},
      {.name = "injection", .query = "x)(cn=*", .want = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = l.SearchGroups(ctx_, c.query);
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> dns;
    for (const auto& g : *r) dns.push_back(base::ToLowerASCII(g.DN));
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(base::ToLowerASCII(w));
    EXPECT_EQ(dns, want);
  }
}

// A second directory that lets a DN with an empty password bind
// anonymously and answers at most two entries per search.
class LoosePeerTest : public LDAPPeerTest {
 protected:
  static void SetUpTestSuite() {
    if (!peers::HaveProgram("/usr/sbin/slapd")) return;
    auto s = Slapd::Start({.AllowBindAnonDN = true, .SizeLimit = 2});
    ASSERT_TRUE(s) << s.error().Message();
    slapd_ = std::move(*s).release();
  }
};

TEST_F(LoosePeerTest, EmptyReaderPasswordNeverReachesTheDirectory) {
  auto cfg = Config();
  cfg.BindDN = "uid=alice," + kPeople;
  const LDAP l = Must(std::move(cfg));
  auto t = l.TestConnection(ctx_);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Message().starts_with("ldap reader bind: ")) << t.error().Message();
  auto c = l.Check(ctx_, "bob", Pw("bob-pw"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("ldap reader bind: ")) << c.error().Message();
  auto g = l.SearchGroups(ctx_, "");
  ASSERT_FALSE(g);

  // A real bind afterwards marks how far the log has got.
  auto bob = Must(Config()).Authenticate(ctx_, "bob", Pw("bob-pw"));
  ASSERT_TRUE(bob && bob->Accepted);
  std::string log;
  for (int i = 0; i < 100; ++i) {  // up to 10 s for slapd's log to show bob's bind
    log = slapd_->Log();
    if (log.find("BIND dn=\"uid=bob,") != std::string::npos) break;
    base::Context::Background().WaitFor(milliseconds(100));
  }
  ASSERT_NE(log.find("BIND dn=\"uid=bob,"), std::string::npos);
  EXPECT_EQ(log.find("BIND dn=\"uid=alice,"), std::string::npos);
  EXPECT_EQ(log.find("SRCH base"), log.find("SRCH base=\"dc=example,dc=test\" scope=2 deref=0 filter=\"(uid=bob)\""));
}

TEST_F(LoosePeerTest, SizeLimitKeepsTheEntriesReceived) {
  auto r = Must(Config()).SearchGroups(ctx_, "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), 2u);
}

TEST(LDAPTimeoutTest, SilentDirectory) {
  testing::SilentListener silent;
  const std::string ldap = "ldap://127.0.0.1:" + std::to_string(silent.Port());
  const std::string ldaps = "ldaps://127.0.0.1:" + std::to_string(silent.Port());
  const struct {
    std::string_view name;
    std::string url;
    bool start_tls = false;
    std::string bind_dn;
    milliseconds limit{300};
    milliseconds caller{0};  // 0: no limit of the caller
    std::string want_prefix;
  } kCases[] = {
      {.name = "search at the real 10 s", .url = ldap, .limit = milliseconds(0), .want_prefix = "ldap search: "},
      {.name = "reader bind", .url = ldap, .bind_dn = "cn=r", .want_prefix = "ldap reader bind: "},
      {.name = "starttls", .url = ldap, .start_tls = true, .want_prefix = "ldap starttls: "},
      {.name = "ldaps handshake", .url = ldaps, .want_prefix = "ldap dial: "},
      {.name = "caller's shorter limit", .url = ldap, .limit = milliseconds(0), .caller = milliseconds(200),
       .want_prefix = "ldap search: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto l = NewLDAP({.URL = c.url, .StartTLS = c.start_tls, .BindDN = c.bind_dn, .BindPassword = Pw("pw"),
                      .BaseDN = "dc=x", .TimeoutForTest = c.limit});
    ASSERT_TRUE(l);
    auto [ctx, cancel] = c.caller.count() > 0 ? base::WithTimeout(base::Context::Background(), c.caller)
                                              : base::WithCancel(base::Context::Background());
    auto r = l->Check(ctx, "alice", Pw("alice-pw"));
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.want_prefix + "context deadline exceeded");
  }
}

TEST(LDAPBadDirectoryTest, GarbageAndHugeAnswers) {
  using namespace testing;  // NOLINT(google-build-using-namespace)
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back("cn=g" + std::to_string(i) + ",dc=x");
  many.push_back("cn=admins,dc=x");
  const struct {
    std::string_view name;
    std::function<void(int)> serve;
    bool want_error;
    std::string want_prefix;
    std::size_t groups = 0;
  } kCases[] = {
      {.name = "junk", .serve = [](int fd) { WriteAll(fd, std::string(4096, 'H')); }, .want_error = true,
       .want_prefix = "ldap search: "},
      {.name = "endless length",
       .serve =
           [](int fd) {
             int id = 0;
             unsigned long op = 0;
             if (!ReadRequest(fd, id, op)) return;
             WriteAll(fd, std::string("\x30\x84\x7f\xff\xff\xff\x02\x01\x01", 9));
             WriteAll(fd, std::string(1 << 20, 'x'));
           },
       .want_error = true, .want_prefix = "ldap search: "},
      {.name = "entry without DN",
       .serve =
           [](int fd) {
             int id = 0;
             unsigned long op = 0;
             if (!ReadRequest(fd, id, op)) return;
             WriteAll(fd, SearchEntry(id, "", "memberOf", {"cn=admins,dc=x"}) + SearchDone(id, 0));
             ReadRequest(fd, id, op);
           },
       .want_error = true, .want_prefix = "ldap search: entry without a DN"},
      {.name = "thousands of memberOf values",
       .serve =
           [&many](int fd) {
             int id = 0;
             unsigned long op = 0;
             while (ReadRequest(fd, id, op)) {
               if (op == LDAP_REQ_SEARCH) WriteAll(fd, SearchEntry(id, "uid=alice,dc=x", "memberOf", many) + SearchDone(id, 0));
               else if (op == LDAP_REQ_BIND) WriteAll(fd, BindResponse(id, 0));
               else return;
             }
           },
       .want_error = false, .groups = 5001},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeDirectory fake(c.serve);
    auto l = NewLDAP({.URL = fake.URL(), .BaseDN = "dc=x", .UserFilter = "(uid=%s)", .AdminGroup = "cn=admins,dc=x",
                      .TimeoutForTest = milliseconds(3000)});
    ASSERT_TRUE(l);
    auto r = l->Check(base::Context::Background(), "alice", Pw("alice-pw"));
    if (c.want_error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.want_prefix)) << r.error().Message();
      EXPECT_FALSE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Message();
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->Accepted);
      EXPECT_EQ(r->User.Groups.size(), c.groups);
      EXPECT_EQ(r->User.Role, "admin");
    }
  }
}

}  // namespace
}  // namespace quorvane::auth
