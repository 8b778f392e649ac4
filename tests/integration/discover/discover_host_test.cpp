// A scan of the discovery test host: nginx and redis chrooted into it and
// listening on every address of a network namespace that holds only lo,
// with plain, loopback-only, silent and excluded ports beside them, and
// Debian's certbot timer enabled.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/renewal_internal.h"
#include "discover/scan.h"
#include "discover/scan_internal.h"
#include "netscan/netscan_testing.h"
#include "peers/host_root.h"
#include "peers/pebble.h"
#include "peers/peer.h"

namespace quorvane::discover {
namespace {

using peers::HostRoot;

TEST(DiscoverHostTest, InTheTestHost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces and mounts";
  for (const char* p : {"unshare", "ip", "ss", "openssl", "nginx", "redis-server", "chroot"}) {
    if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  auto out = peers::RunInHostNamespace("DiscoverHostNamespaceTest.*");
  ASSERT_TRUE(out) << out.error().Message();
}

std::string Tool(const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.Args = args;
  cmd.StderrToNull = true;
  auto res = base::RunCommand(base::Context::Background(), cmd);
  EXPECT_TRUE(res && res->ExitCode == 0) << args[0] << ": " << (res ? res->Output : res.error().Message());
  return res ? res->Output : "";
}

// A self-signed certificate and key at host paths; returns the thumbprint.
std::string MakeCert(const HostRoot& h, const std::string& cert, const std::string& key, const std::string& cn) {
  std::filesystem::create_directories(std::filesystem::path(h.Real(cert)).parent_path());
  Tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        h.Real(key), "-out", h.Real(cert), "-subj", "/CN=" + cn, "-days", "3"});
  ::chmod(h.Real(key).c_str(), 0644);  // the daemons read it after dropping root
  std::string fp = Tool({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", h.Real(cert)});
  fp = std::string(base::TrimSpace(fp.substr(fp.find('=') + 1)));
  std::erase(fp, ':');
  return fp;
}

// nginx chrooted into the host with its TLS listen directives (certificate
// /etc/nginx/ssl/a.crt) and, when plain, HTTP on 80.
Result<void> StartNginx(HostRoot& h, const std::string& tls_listens, bool plain = true) {
  QV_RETURN_IF_ERROR(h.WriteFile("/etc/nginx/nginx.conf",
                                 "user www-data;\npid /run/nginx.pid;\nerror_log /var/log/nginx/error.log;\n"
                                 "events {}\nhttp {\n  access_log off;\n"
                                 "  client_body_temp_path /var/lib/nginx/body; proxy_temp_path /var/lib/nginx/proxy;\n"
                                 "  fastcgi_temp_path /var/lib/nginx/fastcgi; uwsgi_temp_path /var/lib/nginx/uwsgi;\n"
                                 "  scgi_temp_path /var/lib/nginx/scgi;\n"
                                 "  server { " + tls_listens +
                                     " ssl_certificate /etc/nginx/ssl/a.crt; ssl_certificate_key /etc/nginx/ssl/a.key;"
                                     " return 200 \"tls\\n\"; }\n"
                                 + std::string(plain ? "  server { listen 80; return 200 \"plain\\n\"; }\n}\n" : "}\n")));
  std::filesystem::create_directories(h.Real("/var/log/nginx"));
  std::filesystem::create_directories(h.Real("/var/lib/nginx"));
  return h.Start("nginx", {"/usr/sbin/nginx", "-c", "/etc/nginx/nginx.conf", "-e", "/var/log/nginx/error.log", "-g",
                           "daemon off;"});
}

HostAccess Access(const HostRoot& h) {
  HostAccess host;
  host.root = h.Root();
  host.goos = "linux";
  host.platform = "linux-amd64";
  host.path = "/usr/bin:/usr/sbin:/usr/local/bin";
  host.trust = unixTrust::ForEnv();
  return host;
}

TEST(DiscoverHostNamespaceTest, ListeningTLSPortsAndTimers) {
  if (!peers::InHostNamespace()) GTEST_SKIP() << "runs inside the test host's namespace only";
  auto made = HostRoot::Make();
  ASSERT_TRUE(made) << made.error().Message();
  HostRoot& h = **made;

  const std::string nginx_fp = MakeCert(h, "/etc/nginx/ssl/a.crt", "/etc/nginx/ssl/a.key", "nginx.test");
  const std::string redis_fp = MakeCert(h, "/etc/redis/r.crt", "/etc/redis/r.key", "redis.test");
  std::string tls_listens = "listen 0.0.0.0:443 ssl; listen [::]:443 ssl; listen 8443 ssl; listen 127.0.0.1:9443 ssl;";
  for (int p : {135, 139, 445, 5985, 47001, 49151, 49152}) tls_listens += " listen " + std::to_string(p) + " ssl;";
  ASSERT_TRUE(StartNginx(h, tls_listens));
  std::filesystem::create_directories(h.Real("/var/lib/redis"));
  ASSERT_TRUE(h.Start("redis", {"/usr/bin/redis-server", "--port", "0", "--tls-port", "6380", "--bind", "0.0.0.0",
                                "--tls-cert-file", "/etc/redis/r.crt", "--tls-key-file", "/etc/redis/r.key",
                                "--tls-auth-clients", "no", "--save", "", "--dir", "/var/lib/redis"}));
  for (int p : {443, 8443, 80, 9443, 49151, 6380}) {
    ASSERT_TRUE(peers::WaitTCP(p)) << p << "\n" << h.Log("nginx") << h.Log("redis");
  }
  // A listener of the test's own that accepts and never answers.
  const int silent_port = peers::FreePort();
  auto silent = netscan::SilentListener("0.0.0.0", silent_port);
  ASSERT_TRUE(silent);

  // Debian's own certbot timer, enabled.
  ASSERT_TRUE(h.WriteFile("/usr/lib/systemd/system/certbot.timer",
                          base::ReadFile("/lib/systemd/system/certbot.timer").value_or("[Timer]\n")));
  ASSERT_TRUE(h.Link("/etc/systemd/system/timers.target.wants/certbot.timer", "/lib/systemd/system/certbot.timer"));

  HostAccess host = Access(h);
  // Without the nginx detector, whose find claims its ports, every TLS port is probed.
  env probing = newEnv(host);
  scanSteps steps;
  std::erase_if(steps.rows, [](const scanner& row) { return row.kind == "nginx"; });
  Report r = scan(base::Context::Background(), probing, steps);
  EXPECT_TRUE(r.Errors.empty()) << r.Errors[0];

  std::vector<std::string> ports;
  for (const auto& a : r.Apps) {
    if (a.Kind != "tlsport") continue;
    ports.push_back(a.Listen.at(0));
    SCOPED_TRACE(a.Listen[0]);
    if (a.Listen[0] == "6380") {
      EXPECT_EQ(a.Thumbprint, redis_fp);
      EXPECT_EQ(a.Source, "/usr/bin/redis-check-rdb") << "Debian links redis-server there";
    } else {
      EXPECT_EQ(a.Thumbprint, nginx_fp);
      EXPECT_EQ(a.Name, "nginx \u2013 sbin");
      EXPECT_EQ(a.Source, "/usr/sbin/nginx");
    }
    EXPECT_FALSE(a.Untrusted) << a.UntrustedReason;
  }
  EXPECT_EQ(ports, (std::vector<std::string>{"443", "6380", "8443", "49151"}));
  auto decoded = DecodeReport(EncodeReport(r));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->Apps.size(), r.Apps.size());

  Report full = Scan(base::Context::Background(), host);
  EXPECT_TRUE(full.Errors.empty()) << full.Errors[0];
  std::vector<std::string> bare;
  for (const auto& a : full.Apps) {
    if (a.Kind == "tlsport") bare.push_back(a.Listen.at(0));
  }
  EXPECT_EQ(bare, std::vector<std::string>{"6380"}) << "the nginx find claims its ports";

  HostAccess same = host;
  env e = newEnv(same);
  // /lib leads into /usr, so both of its timer folders list the one file.
  auto timers = timerSources(e);
  ASSERT_EQ(timers.size(), 2u);
  for (const auto& t : timers) {
    EXPECT_EQ(t.by, "certbot");
    EXPECT_EQ(t.detail, "systemd certbot.timer");
    EXPECT_EQ(t.dirs, std::vector<std::string>{"/etc/letsencrypt"});
  }
  std::vector<App> apps = {App{.TLS = true, .CertFile = "/etc/letsencrypt/archive/x/cert1.pem"}};
  detectRenewal(base::Context::Background(), e, apps);
  EXPECT_EQ(apps[0].RenewedBy, "certbot");
  ::close(*silent);
}

TEST(DiscoverHostNamespaceTest, TwoHundredPortsGiveTheFirst128InTheOrderOfSS) {
  if (!peers::InHostNamespace()) GTEST_SKIP() << "runs inside the test host's namespace only";
  auto made = HostRoot::Make();
  ASSERT_TRUE(made) << made.error().Message();
  HostRoot& h = **made;
  const std::string fp = MakeCert(h, "/etc/nginx/ssl/a.crt", "/etc/nginx/ssl/a.key", "many.test");
  std::string listens;
  for (int p = 30000; p < 30200; p++) listens += " listen " + std::to_string(p) + " ssl;";
  ASSERT_TRUE(StartNginx(h, listens, false));
  ASSERT_TRUE(peers::WaitTCP(30199)) << h.Log("nginx");
  env e = newEnv(Access(h));
  auto [ls, err] = e.listeners(base::Context::Background());
  ASSERT_FALSE(err);
  std::vector<int> order;
  for (const auto& l : ls) order.push_back(l.Port);
  ASSERT_EQ(order.size(), 200u);
  std::vector<std::string> want;
  for (int i = 0; i < 128; i++) want.push_back(std::to_string(order[static_cast<std::size_t>(i)]));
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
  scanResult r = scanTLSPorts(base::Context::Background(), e);
  ASSERT_FALSE(r.err);
  std::vector<std::string> got;
  for (const auto& f : r.apps) {
    got.push_back(f.app.Listen.at(0));
    EXPECT_EQ(f.app.Thumbprint, fp);
  }
  EXPECT_EQ(got, want);
}

TEST(DiscoverHostNamespaceTest, AFailingDockerAndAnUntrustedOne) {
  if (!peers::InHostNamespace()) GTEST_SKIP() << "runs inside the test host's namespace only";
  auto made = HostRoot::Make();
  ASSERT_TRUE(made) << made.error().Message();
  HostRoot& h = **made;
  ASSERT_TRUE(h.WriteFile("/etc/gitea/app.ini", "[server]\nDOMAIN = git.test\n"));
  // Runs from the host's /usr/local/bin, which only the test writes to.
  ASSERT_TRUE(h.WriteFile("/usr/local/bin/docker",
                          "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/docker.log\"\n"
                          "echo 'Cannot connect to the Docker daemon' >&2\nexit 1\n",
                          0755));
  Report r = Scan(base::Context::Background(), Access(h));
  ASSERT_EQ(r.Errors.size(), 3u);
  EXPECT_EQ(r.Errors[0], "traefik: docker: exit status 1");
  EXPECT_EQ(r.Errors[1], "gitea: exit status 1");
  EXPECT_EQ(r.Errors[2], "docker: exit status 1");
  ASSERT_FALSE(r.Apps.empty());
  EXPECT_EQ(r.Apps[0].Kind, "gitea");
  EXPECT_EQ(r.Apps[0].Hosts, std::vector<std::string>{"git.test"});
  EXPECT_EQ(base::ReadFile(h.Real("/usr/local/bin/docker.log")).value_or(""), "ps -q\nps -q\nps -q\n")
      << "once for both detectors, once for Traefik's own list, once for the renewal step";

  ASSERT_EQ(::chown(h.Real("/usr/local/bin/docker").c_str(), 1000, 1000), 0);
  Report u = Scan(base::Context::Background(), Access(h));
  EXPECT_TRUE(u.Errors.empty()) << u.Errors[0];
  EXPECT_EQ(base::ReadFile(h.Real("/usr/local/bin/docker.log")).value_or(""), "ps -q\nps -q\nps -q\n")
      << "never run";
}

TEST(DiscoverHostNamespaceTest, CertbotLineageAgainstPebble) {
  if (!peers::InHostNamespace()) GTEST_SKIP() << "runs inside the test host's namespace only";
  if (!peers::HaveProgram("certbot") || !peers::HaveProgram("pebble")) GTEST_SKIP() << "certbot or pebble missing";
  auto made = HostRoot::Make();
  ASSERT_TRUE(made) << made.error().Message();
  HostRoot& h = **made;
  auto dns = peers::ChallTestSrv::Start();
  ASSERT_TRUE(dns) << dns.error().Message();
  auto pebble = peers::Pebble::Start({.DNSServer = (*dns)->DNSAddr()});
  ASSERT_TRUE(pebble) << pebble.error().Message();
  ASSERT_TRUE(h.WriteFile("/etc/pebble-ca.pem", base::ReadFile((*pebble)->TLSCAFile()).value()));
  std::filesystem::create_directories(h.Real("/etc/nginx/ssl"));

  base::Command certbot;
  certbot.Args = {"chroot", h.Root(), "certbot", "certonly", "--standalone", "--non-interactive", "--agree-tos",
                  "--register-unsafely-without-email", "--server", (*pebble)->DirectoryURL(), "--http-01-port",
                  std::to_string((*pebble)->HTTP01Port()), "--config-dir", "/etc/letsencrypt", "--work-dir",
                  "/var/lib/letsencrypt", "--logs-dir", "/var/log/letsencrypt", "-d", "site.test", "--deploy-hook",
                  "cp /etc/letsencrypt/live/site.test/fullchain.pem /etc/nginx/ssl/site.pem"};
  certbot.Env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"REQUESTS_CA_BUNDLE", "/etc/pebble-ca.pem"}};
  certbot.Timeout = std::chrono::minutes(2);
  auto ran = base::RunCommand(base::Context::Background(), certbot);
  ASSERT_TRUE(ran) << ran.error().Message();
  ASSERT_EQ(ran->ExitCode, 0) << ran->Output;
  ASSERT_TRUE(std::filesystem::exists(h.Real("/etc/nginx/ssl/site.pem")));

  HostAccess host;
  host.root = h.Root();
  host.goos = "linux";
  host.path = "/usr/bin:/usr/sbin:/usr/local/bin";
  env e = newEnv(host);
  scanSteps steps;
  steps.rows = {{"nginx", {}, [](const base::Context&, env&) {
                   scanResult r;
                   r.apps.push_back({App{.Name = "copy", .CertFile = "/etc/nginx/ssl/site.pem"}, {}});
                   r.apps.push_back({App{.Name = "live", .CertFile = "/etc/letsencrypt/live/site.test/fullchain.pem"}, {}});
                   return r;
                 }}};
  Report r = scan(base::Context::Background(), e, steps);
  ASSERT_EQ(r.Apps.size(), 2u);
  EXPECT_EQ(r.Apps[0].RenewedBy, "certbot");
  EXPECT_EQ(r.Apps[0].RenewalDetail, "/etc/letsencrypt/renewal/site.test.conf");
  ASSERT_TRUE(r.Apps[0].Cert);
  EXPECT_EQ(r.Apps[0].Cert->Subject, "site.test");
  EXPECT_EQ(r.Apps[1].Managed, "certbot");
  EXPECT_EQ(r.Apps[1].RenewedBy, "");
  EXPECT_EQ(r.Apps[1].RenewalDetail, "");
}

}  // namespace
}  // namespace quorvane::discover
