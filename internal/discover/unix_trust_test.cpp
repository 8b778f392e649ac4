// The Unix truster on a real tree as root: owners, modes, links and access
// lists below a temporary root, the account files, the cache, processes,
// and which paths of an application are judged.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "base/wait_testing.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"

namespace quorvane::discover {
namespace {

using testing::TestRoot;

constexpr std::string_view kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n"
    "  # a comment\n"
    "svc:x:999:999::/:/usr/sbin/nologin\n"
    "alice:x:1000:1000::/home/alice:/bin/sh\n"
    "big:x:4294967296:1:::\n";
constexpr std::string_view kGroup =
    "root:x:0:\n"
    "www-data:x:33:root,www-data\n"
    "web:x:2000:www-data, alice\n"
    "ghosts:x:2001:nobody-listed\n"
    "alice:x:1000:\n";

std::string Finding(const std::optional<distrust>& d) { return d ? d->msg.String() : ""; }

class UnixTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.File("/etc/passwd", kPasswd);
    root_.File("/etc/group", kGroup);
    root_.File("/etc/nginx/nginx.conf", "events {}\n");
    e_ = root_.Env();
  }
  std::string Check(std::string_view path, std::vector<std::string> accounts = {}) {
    return Finding(e_.trust->check(e_, path, accounts));
  }
  static void SetFacl(const std::string& spec, const std::string& path) {
    base::Command cmd;
    cmd.Args = {"setfacl", "-m", spec, path};
    auto r = base::RunCommand(base::Context::Background(), cmd);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->ExitCode, 0) << r->Output;
  }

  TestRoot root_;
  env e_;
};

TEST_F(UnixTrustTest, OwnersModesAndGroups) {
  root_.Folder("/srv/open", 0777);
  root_.File("/srv/open/cert.pem", "");
  root_.Folder("/srv/alice", 0755, 1000, 1000);
  root_.Folder("/srv/web-www", 0775, 0, 33);
  root_.Folder("/srv/web-mixed", 0775, 0, 2000);
  root_.Folder("/srv/ghosts", 0775, 0, 2001);
  root_.Folder("/srv/nogroup", 0775, 0, 3000);
  root_.Folder("/srv/sticky", 01777);
  root_.Folder("/srv/uid", 0755, 4000, 0);
  const struct {
    std::string_view name;
    std::string path;
    std::vector<std::string> accounts;
    std::string want;
  } kCases[] = {
      {.name = "root-owned 0644 below 0755 folders", .path = "/etc/nginx/nginx.conf", .want = ""},
      {.name = "an ordinary owner", .path = "/srv/alice/x.pem",
       .want = "/srv/alice belongs to alice, an account without administrator rights"},
      {.name = "the owner as a trusted account", .path = "/srv/alice/x.pem", .accounts = {"alice"}, .want = ""},
      {.name = "the owner as a trusted uid", .path = "/srv/alice/x.pem", .accounts = {"uid:1000"}, .want = ""},
      {.name = "an unknown owner by uid", .path = "/srv/uid/x",
       .want = "/srv/uid belongs to uid:4000, an account without administrator rights"},
      {.name = "every user may write the folder", .path = "/srv/open/cert.pem",
       .want = "/srv/open can be changed by every user"},
      {.name = "the sticky bit changes nothing", .path = "/srv/sticky/x",
       .want = "/srv/sticky can be changed by every user"},
      {.name = "a group of root and the service account", .path = "/srv/web-www/x", .accounts = {"www-data"},
       .want = ""},
      {.name = "the same group without the service account trusted", .path = "/srv/web-www/x",
       .want = "/srv/web-www can be changed by the group www-data"},
      {.name = "an ordinary member", .path = "/srv/web-mixed/x", .accounts = {"www-data"},
       .want = "/srv/web-mixed can be changed by the group web"},
      {.name = "a member passwd does not list", .path = "/srv/ghosts/x",
       .want = "/srv/ghosts can be changed by the group ghosts"},
      {.name = "a group nobody is in", .path = "/srv/nogroup/x", .want = ""},
      {.name = "a missing last element", .path = "/etc/nginx/missing.conf", .want = ""},
      {.name = "a missing folder", .path = "/nowhere/at/all", .want = ""},
      {.name = "relative paths are never judged", .path = "srv/open/cert.pem", .want = ""},
      {.name = "dots are resolved first", .path = "/etc/nginx/../../srv/open/./cert.pem",
       .want = "/srv/open can be changed by every user"},
      {.name = "an element too long to examine", .path = "/etc/" + std::string(300, 'x'),
       .want = "the access rights of /etc/" + std::string(300, 'x') + " cannot be read"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.path, c.accounts), c.want);
  }
}

TEST_F(UnixTrustTest, Links) {
  root_.Folder("/srv/open", 0777);
  root_.Folder("/srv/alice", 0755, 1000, 1000);
  root_.Link("/etc/nginx/rel", "../../srv/open");
  root_.Link("/etc/nginx/abs", "/srv/alice");
  root_.Link("/etc/nginx/safe", "nginx.conf");
  root_.Link("/loop/a", "/loop/b");
  root_.Link("/loop/b", "/loop/a");
  for (int i = 0; i < 17; i++) root_.Link("/chain/" + std::to_string(i), "/chain/" + std::to_string(i + 1));
  root_.File("/chain/17", "");
  for (int i = 0; i < 16; i++) root_.Link("/short/" + std::to_string(i), "/short/" + std::to_string(i + 1));
  root_.File("/short/16", "");
  const struct {
    std::string_view name, path, want;
  } kCases[] = {
      {"a relative target is walked from the root", "/etc/nginx/rel/x.pem", "/srv/open can be changed by every user"},
      {"an absolute target below the test root", "/etc/nginx/abs/x.pem",
       "/srv/alice belongs to alice, an account without administrator rights"},
      {"a link to a trusted file", "/etc/nginx/safe", ""},
      {"a loop", "/loop/a", "/loop/b leads through too many links"},
      {"seventeen links", "/chain/0", "/chain/17 leads through too many links"},
      {"sixteen links are fine", "/short/0", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.path), c.want);
  }
  EXPECT_EQ(e_.trust->owner(e_, "/etc/nginx/abs"), "uid:1000");
  EXPECT_EQ(e_.trust->owner(e_, "/loop/a"), "");
  EXPECT_EQ(e_.trust->owner(e_, "/missing"), "");
}

TEST_F(UnixTrustTest, AccessListsCount) {
  root_.File("/srv/acl/user-rw", "");
  root_.File("/srv/acl/user-masked", "");
  root_.File("/srv/acl/service", "");
  root_.File("/srv/acl/read-only", "");
  root_.Folder("/srv/acl-group");
  root_.Folder("/srv/acl-closed");
  SetFacl("u:1000:rw", root_.Host("/srv/acl/user-rw"));
  SetFacl("u:1000:rw,m::r", root_.Host("/srv/acl/user-masked"));
  SetFacl("u:33:rw", root_.Host("/srv/acl/service"));
  SetFacl("u:1000:r", root_.Host("/srv/acl/read-only"));
  SetFacl("g:2000:rwx", root_.Host("/srv/acl-group"));
  SetFacl("g:33:rwx", root_.Host("/srv/acl-closed"));
  const struct {
    std::string_view name, path;
    std::vector<std::string> accounts;
    std::string want;
  } kCases[] = {
      {.name = "a named user may write", .path = "/srv/acl/user-rw",
       .want = "/srv/acl/user-rw can be changed by the account alice"},
      {.name = "the mask takes the write away", .path = "/srv/acl/user-masked", .want = ""},
      {.name = "the service account may write", .path = "/srv/acl/service", .accounts = {"www-data"}, .want = ""},
      {.name = "the service account untrusted", .path = "/srv/acl/service",
       .want = "/srv/acl/service can be changed by the account www-data"},
      {.name = "reading is no change", .path = "/srv/acl/read-only", .want = ""},
      {.name = "a named group that is not closed", .path = "/srv/acl-group/x", .accounts = {"www-data"},
       .want = "/srv/acl-group can be changed by the group web"},
      {.name = "a named closed group", .path = "/srv/acl-closed/x", .accounts = {"www-data"}, .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = e_.trust->check(e_, c.path, c.accounts);
    EXPECT_EQ(Finding(got), c.want);
  }
  auto user = e_.trust->check(e_, "/srv/acl/user-rw", {});
  ASSERT_TRUE(user);
  EXPECT_EQ(user->msg, i18n::TextOf("msg.scan.untrusted.writable", "/srv/acl/user-rw",
                                    i18n::MsgArg("msg.scan.untrusted.user", "alice")));
  EXPECT_EQ(user->msg.In("de"), "/srv/acl/user-rw kann von das Konto alice geändert werden");
}

TEST_F(UnixTrustTest, EachPathAndAccountListIsWalkedOnce) {
  int calls = 0;
  auto counting = std::make_shared<unixTrust>(
      [&](const std::string& p) {
        calls++;
        return sysLstat(e_.abs(p));
      },
      [&](const std::string& p) { return e_.readlink(p); });
  e_.trust = counting;
  ASSERT_FALSE(counting->check(e_, "/etc/nginx/nginx.conf", {"www-data"}));
  const int first = calls;
  EXPECT_GT(first, 0);
  ASSERT_FALSE(counting->check(e_, "/etc/nginx/nginx.conf", {"www-data"}));
  EXPECT_EQ(calls, first);
  ASSERT_FALSE(counting->check(e_, "/etc/nginx/nginx.conf", {}));
  EXPECT_GT(calls, first);
}

TEST_F(UnixTrustTest, WhatOfAnApplicationIsJudged) {
  root_.Folder("/srv/open", 0777);
  root_.Folder("/srv/web-www", 0775, 0, 33);
  const Suggestion suggest{.Type = "nginx",
                           .Config = {{"cert_path", "/srv/open/{name}.pem"}, {"reload_command", "/srv/open/x"}}};
  const struct {
    std::string_view name;
    App app;
    appTrust tr;
    std::string want;
  } kCases[] = {
      {.name = "source only", .app = {.Kind = "nginx", .Source = "/etc/nginx/nginx.conf"}, .want = ""},
      {.name = "nginx's usual account shares the group",
       .app = {.Kind = "nginx", .Source = "/srv/web-www/nginx.conf"}, .want = ""},
      {.name = "caddy's usual accounts do not",
       .app = {.Kind = "caddy", .Source = "/srv/web-www/Caddyfile"},
       .want = "/srv/web-www can be changed by the group www-data"},
      {.name = "a hinted file", .app = {.Kind = "nginx", .Source = "/etc/nginx/nginx.conf"},
       .tr = {.files = {"/srv/open/home"}}, .want = "/srv/open can be changed by every user"},
      {.name = "cert file without a suggestion", .app = {.Kind = "nginx", .CertFile = "/srv/open/a.pem"}, .want = ""},
      {.name = "cert file with a suggestion",
       .app = {.Kind = "nginx", .CertFile = "/srv/open/a.pem", .Suggest = Suggestion{.Type = "nginx"}},
       .want = "/srv/open can be changed by every user"},
      {.name = "suggestion settings, {name} filled", .app = {.Kind = "nginx", .Suggest = suggest},
       .want = "/srv/open can be changed by every user"},
      {.name = "command settings are not paths",
       .app = {.Kind = "nginx", .Suggest = Suggestion{.Type = "nginx", .Config = {{"reload_command", "/srv/open/x"}}}},
       .want = ""},
      {.name = "a path with a variable", .app = {.Kind = "nginx", .Source = "/srv/open/$host.conf"}, .want = ""},
      {.name = "tlsport is never judged", .app = {.Kind = "tlsport", .Source = "/srv/open/x"}, .want = ""},
      {.name = "docker is never judged", .app = {.Kind = "docker", .Source = "/srv/open/x"}, .want = ""},
      {.name = "a detector's reason is used as it is", .app = {.Kind = "nginx", .Source = "/etc/nginx/nginx.conf"},
       .tr = {.reason = distrust{i18n::TextOf("msg.scan.untrusted.links", "/x")}},
       .want = "/x leads through too many links"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    App app = c.app;
    e_.judge(app, c.tr);
    EXPECT_EQ(app.UntrustedReason, c.want);
    EXPECT_EQ(app.Untrusted, !c.want.empty());
  }
}

TEST_F(UnixTrustTest, ServiceAccounts) {
  root_.File("/lib/systemd/system/web.service", "[Service]\n  User= webuser \n");
  root_.File("/etc/systemd/system/web.service", "[Service]\nUser=override\n");
  root_.File("/usr/lib/systemd/system/plain.service", "[Service]\nExecStart=/bin/true\n");
  root_.File("/srv/ct/app.conf", "", 0644, 1000, 1000);
  EXPECT_EQ(e_.unitUser("web"), "override");
  EXPECT_EQ(e_.unitUser("plain"), "");
  EXPECT_EQ(e_.unitUser("missing"), "");
  EXPECT_EQ(e_.serviceAccounts(App{.Kind = "postgresql"}, {.service = "web", .account = "pg"}),
            (std::vector<std::string>{"pg", "postgres", "override"}));
  EXPECT_EQ(e_.serviceAccounts(App{.Kind = "gitea", .Source = "/srv/ct/app.conf", .Container = "gitea"}, {}),
            (std::vector<std::string>{"git", "gitea", "uid:1000"}));
  EXPECT_TRUE(e_.serviceAccounts(App{.Kind = "unknown"}, {}).empty());
}

TEST_F(UnixTrustTest, ProcessesByTheirOwner) {
  root_.Link("/proc", "/proc");
  struct started {
    uid_t uid;
    std::string account;
    bool trusted;
  };
  const started kCases[] = {{0, "root", true}, {999, "uid:999", true}, {1000, "alice", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.account);
    base::Command cmd;
    const std::string ready = root_.Host("/ready-" + std::to_string(c.uid));
    pid_t pid = ::fork();
    if (pid == 0) {
      const std::string uid = std::to_string(c.uid);
      ::execlp("setpriv", "setpriv", ("--reuid=" + uid).c_str(), ("--regid=" + uid).c_str(), "--clear-groups",
               "sleep", "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // setpriv replaces itself with sleep under the new uid; wait for that.
    ASSERT_TRUE(base::testing::Eventually(
        [&] {
          auto st = sysLstat("/proc/" + std::to_string(pid));
          auto comm = base::ReadFile("/proc/" + std::to_string(pid) + "/comm").value_or("");
          return st && st->uid == c.uid && comm == "sleep\n";
        },
        "the process runs under its uid"));
    auto [account, trusted] = e_.trust->process(e_, listener{.PID = pid});
    EXPECT_EQ(account, c.account);
    EXPECT_EQ(trusted, c.trusted);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  auto [account, trusted] = e_.trust->process(e_, listener{.PID = 0});
  EXPECT_EQ(account, i18n::MsgArg("msg.scan.untrusted.unknown_account"));
  EXPECT_FALSE(trusted);
}

TEST(UnixUsersTest, AccountFiles) {
  const unixUsers u = parseUnixUsers(kPasswd, kGroup, "");
  EXPECT_EQ(u.uid.at("alice"), 1000u);
  EXPECT_EQ(u.name.at(33), "www-data");
  EXPECT_FALSE(u.uid.contains("big")) << "a uid beyond 32 bits";
  EXPECT_EQ(u.group.at(2000), "web");
  EXPECT_EQ(u.members.at(2000), (std::vector<std::string>{"www-data", "alice"}));
  EXPECT_EQ(u.uidMin, 1000u);

  const struct {
    std::string_view name, login_defs;
    std::uint32_t want;
  } kCases[] = {
      {"set", "UID_MIN 500\n", 500},
      {"with tabs", "\tUID_MIN\t\t2000\n", 2000},
      {"zero changes nothing", "UID_MIN 0\n", 1000},
      {"a third word changes nothing", "UID_MIN 500 # low\n", 1000},
      {"beyond 32 bits", "UID_MIN 4294967296\n", 1000},
      {"not a number", "UID_MIN 5x\n", 1000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseUnixUsers("", "", c.login_defs).uidMin, c.want);
  }
}

TEST_F(UnixTrustTest, AnAccountFileOfAMillionLinesIsNotRead) {
  std::string passwd(kPasswd);
  for (int i = 0; i < 1000000; i++) passwd += "u" + std::to_string(i) + ":x:" + std::to_string(i + 5000) + ":100:::\n";
  ASSERT_GT(passwd.size(), kMaxReadBytes);
  root_.File("/etc/passwd", passwd);
  root_.Folder("/srv/alice", 0755, 1000, 1000);
  // Too large to read, so no name is known: only root and uid accounts count.
  EXPECT_EQ(Check("/srv/alice/x", {"alice"}), "/srv/alice belongs to uid:1000, an account without administrator rights");
  EXPECT_EQ(Check("/srv/alice/x", {"uid:1000"}), "");
}

TEST(UnixUsersTest, AFileAtTheReadLimitIsParsedWhole) {
  std::string passwd;
  for (int i = 0; passwd.size() < kMaxReadBytes - 64; i++) {
    passwd += "u" + std::to_string(i) + ":x:" + std::to_string(i) + ":100:::\n";
  }
  const unixUsers u = parseUnixUsers(passwd, "", "");
  EXPECT_GT(u.uid.size(), 150000u);
  EXPECT_EQ(u.primary.at(100).size(), u.uid.size());
}

}  // namespace
}  // namespace quorvane::discover
