// Renewal tools on fixture hosts: certbot lineages and hooks, acme.sh homes,
// cron lines, enabled timers, ACME containers and the Windows tools, the
// path and name rules of the match and the "unknown" rule of recent files.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "discover/containers_internal.h"
#include "discover/renewal_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"

namespace quorvane::discover {
namespace {

using testing::TestRoot;

App TLSApp(std::string cert, std::string key = "") {
  return App{.Kind = "nginx", .TLS = true, .CertFile = std::move(cert), .KeyFile = std::move(key)};
}

std::pair<std::string, std::string> Mark(env& e, App app) {
  std::vector<App> apps = {std::move(app)};
  detectRenewal(base::Context::Background(), e, apps);
  return {apps[0].RenewedBy, apps[0].RenewalDetail};
}

using Mk = std::pair<std::string, std::string>;

TEST(RenewalTest, CertbotLineagesAndHooks) {
  TestRoot root;
  root.File("/etc/letsencrypt/renewal/site.example.com.conf",
            "version = 2.1.0\n"
            "cert = /etc/letsencrypt/live/site.example.com/cert.pem\n"
            "[renewalparams]\n"
            "deploy_hook = cp /etc/letsencrypt/live/site.example.com/fullchain.pem /etc/nginx/ssl/site.pem\n");
  root.File("/etc/letsencrypt/renewal-hooks/deploy/copy.sh", "#!/bin/sh\ninstall -m 600 key /srv/app/tls/app.key\n");
  root.File("/etc/letsencrypt/renewal-hooks/deploy/noop.sh", "#!/bin/sh\nsystemctl reload nginx\n");
  env e = root.Env(false);
  const std::string conf = "/etc/letsencrypt/renewal/site.example.com.conf";
  const struct {
    std::string_view name;
    App app;
    Mk want;
  } kCases[] = {
      {"deploy-hook copy", TLSApp("/etc/nginx/ssl/site.pem"), {"certbot", conf}},
      {"archive folder", TLSApp("/etc/letsencrypt/archive/site.example.com/cert3.pem"), {"certbot", conf}},
      {"sibling lineage", TLSApp("/etc/letsencrypt/archive/site.example.com2/cert.pem"), {"", ""}},
      {"hook file key", TLSApp("/srv/x.pem", "/srv/app/tls/app.key"),
       {"certbot", "/etc/letsencrypt/renewal-hooks/deploy/copy.sh"}},
      {"managed stays", App{.TLS = true, .CertFile = "/etc/nginx/ssl/site.pem", .Managed = "certbot"}, {"", ""}},
      {"not TLS", App{.CertFile = "/etc/nginx/ssl/site.pem"}, {"", ""}},
      {"by name, other case",
       App{.TLS = true, .Cert = Cert{.Subject = "x", .DNSNames = {"a.test", "SITE.Example.COM"}}}, {"certbot", conf}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Mark(e, c.app), c.want);
  }
  auto sources = certbotSources(e);
  ASSERT_EQ(sources.size(), 2u) << "a hook without paths gives nothing";
  EXPECT_EQ(sources[0].names, std::vector<std::string>{"site.example.com"});
  EXPECT_EQ(sources[0].paths,
            (std::vector<std::string>{"/etc/letsencrypt/live/site.example.com/",
                                      "/etc/letsencrypt/archive/site.example.com/",
                                      "/etc/letsencrypt/live/site.example.com/cert.pem",
                                      "/etc/letsencrypt/live/site.example.com/fullchain.pem", "/etc/nginx/ssl/site.pem"}));
}

TEST(RenewalTest, AcmeShHomesAndLinks) {
  TestRoot root;
  root.File("/root/.acme.sh/a.example.com/a.example.com.conf",
            "Le_Domain='a.example.com'\nLe_RealCertPath=\"/etc/ssl/a.crt\"\nLe_RealKeyPath=''\nLe_Keylength=2048\n");
  root.File("/root/.acme.sh/a.example.com/a.example.com.csr.conf", "Le_RealCertPath=/etc/ssl/csr.crt\n");
  root.File("/root/.acme.sh/a.example.com/a.example.com.cer", "x");
  root.File("/home/bob/.acme.sh/b.example.com_ecc/b.example.com.conf", "Le_Domain=b.example.com\n");
  root.Link("/etc/nginx/a.cer", "/root/.acme.sh/a.example.com/a.example.com.cer");
  env e = root.Env(false);
  const std::string a = "/root/.acme.sh/a.example.com/a.example.com.conf";
  const struct {
    std::string_view name;
    App app;
    Mk want;
  } kCases[] = {
      {"through a link", TLSApp("/etc/nginx/a.cer"), {"acme.sh", a}},
      {"directly", TLSApp("/root/.acme.sh/a.example.com/a.example.com.cer"), {"acme.sh", a}},
      {"installed copy", TLSApp("/etc/ssl/a.crt"), {"acme.sh", a}},
      {"csr conf ignored", TLSApp("/etc/ssl/csr.crt"), {"", ""}},
      {"home of a user, ECC", TLSApp("/home/bob/.acme.sh/b.example.com_ecc/fullchain.cer"),
       {"acme.sh", "/home/bob/.acme.sh/b.example.com_ecc/b.example.com.conf"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Mark(e, c.app), c.want);
  }
  EXPECT_EQ(e.realPath("/etc/nginx/a.cer"), "/root/.acme.sh/a.example.com/a.example.com.cer");
  EXPECT_EQ(e.realPath("/root/.acme.sh/a.example.com/a.example.com.cer"), "");
  EXPECT_EQ(e.realPath("/missing"), "");
  EXPECT_EQ(e.realPath(""), "");
}

TEST(RenewalTest, PathAndFolderRules) {
  TestRoot root;
  env e = root.Env(false);
  const std::vector<renewalSource> sources = {
      {.by = "p", .detail = "", .paths = {"/srv/exact.pem", "/srv/below/"}, .dirs = {}, .names = {}},
      {.by = "d", .detail = "", .paths = {}, .dirs = {"/data/certs", "/other/"}, .names = {}},
      {.by = "root", .detail = "", .paths = {}, .dirs = {"/"}, .names = {}},
  };
  const std::pair<std::string, std::string> kCases[] = {
      {"/srv/exact.pem", "p"},       {"/srv/exact.pem.bak", "root"}, {"/srv/below/x/y.pem", "p"},
      {"/data/certs/a.pem", "d"},    {"/data/certs2/a.pem", "root"}, {"/other/a.pem", "d"},
      {"/data/certs", "root"},
  };
  for (const auto& [path, by] : kCases) {
    const renewalSource* s = matchRenewal(e, TLSApp(path), sources);
    ASSERT_NE(s, nullptr) << path;
    EXPECT_EQ(s->by, by) << path;
  }
  EXPECT_EQ(matchRenewal(e, App{.TLS = true}, sources), nullptr);
}

TEST(RenewalTest, CronLinesAndTimers) {
  TestRoot root;
  root.File("/etc/cron.d/certbot",
            "# comment certbot\nSHELL=/bin/sh\n0 */12 * * * root test -x /usr/bin/certbot && certbot -q renew\n");
  root.File("/etc/crontab", "  17 * * * * root cp /srv/new.pem /etc/app/tls.pem  \n");
  root.File("/var/spool/cron/crontabs/root", "@daily \"/root/.acme.sh\"/acme.sh --cron --home /root/.acme.sh\n"
                                             "@weekly step ca renew --force /etc/step/site.crt /etc/step/site.key\n");
  root.Folder("/etc/cron.daily/sub");
  root.File("/etc/cron.weekly/long", "0 0 * * 0 cp /a.pem /b.pem " + std::string(1 << 20, 'x') + "\n");
  root.File("/lib/systemd/system/dehydrated.timer", "[Timer]\n");
  root.File("/usr/lib/systemd/system/certbot.timer", "[Timer]\n");
  root.File("/etc/systemd/system/backup.timer", "[Timer]\n");
  root.Link("/etc/systemd/system/timers.target.wants/dehydrated.timer", "/lib/systemd/system/dehydrated.timer");
  root.Link("/etc/systemd/system/timers.target.wants/backup.timer", "/etc/systemd/system/backup.timer");
  env e = root.Env(false);

  auto cron = cronSources(e);
  ASSERT_EQ(cron.size(), 5u);
  EXPECT_EQ(cron[0].by, "cron");
  EXPECT_EQ(cron[0].detail, "/etc/crontab: 17 * * * * root cp /srv/new.pem /etc/app/tls.pem");
  EXPECT_EQ(cron[0].paths, (std::vector<std::string>{"/srv/new.pem", "/etc/app/tls.pem"}));
  EXPECT_EQ(cron[1].by, "certbot");
  EXPECT_EQ(cron[1].detail, "cron /etc/cron.d/certbot: 0 */12 * * * root test -x /usr/bin/certbot && certbot -q renew");
  EXPECT_EQ(cron[1].dirs, std::vector<std::string>{"/etc/letsencrypt"});
  EXPECT_EQ(cron[2].by, "acme.sh");
  EXPECT_EQ(cron[2].dirs, std::vector<std::string>{"/root/.acme.sh"});
  EXPECT_EQ(cron[3].by, "step");
  EXPECT_EQ(cron[3].paths, (std::vector<std::string>{"/etc/step/site.crt", "/etc/step/site.key"}));
  EXPECT_TRUE(cron[3].dirs.empty());
  EXPECT_EQ(cron[4].by, "cron");
  const std::string shown = "0 0 * * 0 cp /a.pem /b.pem " + std::string(160 - 27, 'x') + "\u2026";
  EXPECT_EQ(cron[4].detail, "/etc/cron.weekly/long: " + shown);

  auto timers = timerSources(e);
  ASSERT_EQ(timers.size(), 1u) << "certbot.timer is not enabled, backup is no tool";
  EXPECT_EQ(timers[0], (renewalSource{.by = "dehydrated", .detail = "systemd dehydrated.timer", .paths = {},
                                      .dirs = {"/etc/letsencrypt"}, .names = {}}));

  EXPECT_EQ(Mark(e, TLSApp("/etc/letsencrypt/x/y.pem")), (Mk{"certbot", cron[1].detail}));
  EXPECT_EQ(Mark(e, TLSApp("/etc/app/tls.pem")), (Mk{"cron", cron[0].detail}));
  EXPECT_EQ(Mark(e, TLSApp("/etc/app/tls.pem.old")), (Mk{"", ""}));
}

// docker ps and inspect answered from canned text.
RunOutput FakeDocker(const std::vector<std::string>& args, const std::string& inspect) {
  if (args.at(0) == "ps") return {"abc\n", std::nullopt};
  return {inspect, std::nullopt};
}

TEST(RenewalTest, ContainersOfACMETools) {
  TestRoot root;
  env e = root.Env(false);
  const std::string inspect = R"([
    {"Name":"/web","Config":{"Image":"nginx:1"},"Mounts":[{"Source":"/","RW":true}]},
    {"Name":"/acme","Config":{"Image":"nginxproxy/acme-companion"},"Mounts":[
      {"Source":"/var/run/docker.sock","RW":true},{"Source":"/srv/certs","RW":true},{"Source":"/srv/ro","RW":false},
      {"Source":"","RW":true}]},
    {"Name":"/all","Config":{"Image":"certbot/certbot"},"Mounts":[{"Source":"/","RW":true}]}])";
  e.runner = [&](const base::Context&, const std::string&, const std::vector<std::string>& args) {
    return FakeDocker(args, inspect);
  };
  auto got = containerSources(base::Context::Background(), e);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (renewalSource{.by = "container", .detail = "acme (nginxproxy/acme-companion)", .paths = {},
                                   .dirs = {"/srv/certs"}, .names = {}}));
  EXPECT_EQ(Mark(e, TLSApp("/srv/certs/a/b.pem")), (Mk{"container", "acme (nginxproxy/acme-companion)"}));
  EXPECT_EQ(Mark(e, TLSApp("/opt/anything.pem")), (Mk{"container", "all (certbot/certbot)"}));

  for (std::string bad : {std::string("not json"), std::string(100000, '['), std::string("{}")}) {
    e.runner = [&](const base::Context&, const std::string&, const std::vector<std::string>& args) {
      return FakeDocker(args, bad);
    };
    EXPECT_TRUE(containerSources(base::Context::Background(), e).empty());
  }
  e.runner = [](const base::Context&, const std::string&, const std::vector<std::string>&) {
    return RunOutput{"", Error("exit status 1")};
  };
  EXPECT_TRUE(containerSources(base::Context::Background(), e).empty());
}

TEST(RenewalTest, RecentlyReplacedPublicCertificates) {
  TestRoot root;
  root.File("/etc/ssl/a.pem", "x");
  env e = root.Env(false);
  auto age = [&](std::chrono::seconds ago) {
    const auto t = std::chrono::system_clock::now() - ago;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, root.Host("/etc/ssl/a.pem").c_str(), ts, 0), 0);
  };
  constexpr auto kDay = std::chrono::seconds(86400);
  const struct {
    std::string_view name;
    std::chrono::seconds ago;
    Cert cert;
    Mk want;
  } kCases[] = {
      {"74 days", 74 * kDay, Cert{.Issuer = "CN=R3,O=Let's Encrypt,C=US"}, {"unknown", "CN=R3,O=Let's Encrypt,C=US"}},
      {"75 days", 75 * kDay, Cert{.Issuer = "CN=R3,O=Let's Encrypt,C=US"}, {"", ""}},
      {"future", -kDay, Cert{.Issuer = "CN=E5"}, {"unknown", "CN=E5"}},
      {"self-signed R3", kDay, Cert{.Issuer = "CN=R3", .SelfSigned = true}, {"", ""}},
      {"private CA", kDay, Cert{.Issuer = "CN=Corp R30"}, {"", ""}},
      {"ZeroSSL", kDay, Cert{.Issuer = "CN=ZeroSSL RSA Domain Secure Site CA"},
       {"unknown", "CN=ZeroSSL RSA Domain Secure Site CA"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    age(c.ago);
    App app = TLSApp("/etc/ssl/a.pem");
    app.Cert = c.cert;
    EXPECT_EQ(Mark(e, app), c.want);
  }
  App missing = TLSApp("/etc/ssl/missing.pem");
  missing.Cert = Cert{.Issuer = "CN=R3"};
  EXPECT_EQ(Mark(e, missing), (Mk{"", ""}));

  // A link below the root is followed there; so is a Windows path.
  root.Link("/etc/nginx/a.pem", "/etc/ssl/a.pem");
  age(kDay);
  App linked = TLSApp("/etc/nginx/a.pem");
  linked.Cert = Cert{.Issuer = "CN=R3"};
  EXPECT_EQ(Mark(e, linked), (Mk{"unknown", "CN=R3"}));
  root.File("/C/certs/w.pem", "x");
  env win = root.Env(false);
  win.goos = "windows";
  EXPECT_TRUE(win.mtime("C:\\certs\\w.pem").second);
  EXPECT_FALSE(win.mtime("C:\\certs\\none.pem").second);
}

TEST(RenewalTest, WindowsTools) {
  TestRoot root;
  root.File("/C/ProgramData/win-acme/acme-v02.api.letsencrypt.org/x.renewal.json",
            R"({"Id":"x","LastFriendlyName":"shop.example.com","Target":{"Host":"www.example.com"},"File":"a.json","Cfg":"B.JSON"})");
  std::string db(4u << 20, '\x01');
  for (int i = 0; i < 300; i++) db.replace(static_cast<std::size_t>(i) * 1000, 20, "h" + std::to_string(i) + ".example.org\x01\x02");
  root.File("/C/ProgramData/certify/manageditems.db", db.substr(0, 4u << 20));
  root.File("/C/Users/ann/AppData/Local/Posh-ACME/LE_PROD/123/!.example.net/cert.cer", "x");
  root.File("/C/Users/ann/AppData/Local/Posh-ACME/LE_PROD/123/mail.example.net/fullchain.cer", "x");
  env e = root.Env(false);
  e.goos = "windows";
  auto got = windowsRenewal(e);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].by, "win-acme");
  EXPECT_EQ(got[0].names, (std::vector<std::string>{"shop.example.com", "www.example.com"}));
  EXPECT_EQ(got[1].by, "certify");
  EXPECT_EQ(got[1].detail, "C:\\ProgramData\\certify");
  EXPECT_EQ(got[1].names.size(), 200u);
  EXPECT_EQ(got[1].names[0], "h0.example.org");
  EXPECT_EQ(got[2].by, "posh-acme");
  const auto& names = got[2].names;
  EXPECT_NE(std::find(names.begin(), names.end(), "*.example.net"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "mail.example.net"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "!.example.net"), names.end());

  App app{.TLS = true, .Cert = Cert{.Subject = "*.EXAMPLE.net"}};
  EXPECT_EQ(Mark(e, app).first, "posh-acme");
  EXPECT_EQ(dirHosts(e, "C:\\Users\\nobody"), std::vector<std::string>{});
  EXPECT_EQ(jsonHosts("a.json b.example.com C.JSON"), std::vector<std::string>{"b.example.com"});
}

}  // namespace
}  // namespace quorvane::discover
