// The web server detectors in the discovery test host: nginx, apache2,
// haproxy, Caddy and lighttpd chrooted into it with Debian's layouts, each
// checked by its own configuration test first. The scan gives exactly the
// expected applications, their ports replace the bare "tlsport" finds, and
// every TLS site serves the certificate the report names. Caddy's and
// lighttpd's suggestions, handed to the service target, make them serve a
// new certificate. The report then goes to the built quorvane-server's
// agent port in the same namespace.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent_client.h"
#include "agent_harness.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "deploy/deployer.h"
#include "discover/containers_internal.h"
#include "discover/proxies_internal.h"
#include "discover/scan.h"
#include "discover/scan_internal.h"
#include "host_testing.h"
#include "html/testing.h"
#include "peers/caddy.h"
#include "peers/host_root.h"
#include "peers/lighttpd.h"
#include "peers/peer.h"
#include "store/agent_repo.h"
#include "store/db.h"

namespace quorvane::discover {
namespace {

using peers::HostRoot;
using hosttest::Line;
using hosttest::RunTool;
using hosttest::MakeCert;
using hosttest::Served;

TEST(WebServersHostTest, InTheTestHost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces and mounts";
  for (const char* p : {"unshare", "ip", "ss", "openssl", "nginx", "apache2", "haproxy", "caddy", "lighttpd", "chroot",
                        "curl"}) {
    if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  auto out = peers::RunInHostNamespace("WebServersNamespaceTest.*");
  ASSERT_TRUE(out) << out.error().Message();
}


// The daemons start once for the binary's run inside the namespace, and
// one scan of their host serves every test.
class WebServersNamespaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!peers::InHostNamespace()) return;
    auto made = HostRoot::Make();
    if (!made) {
      failed_ = made.error().Message();
      return;
    }
    host_ = std::move(*made);
    StartDaemons(*host_);
    if (failed_.empty()) failed_ = ::testing::Test::HasFatalFailure() ? "the daemons did not start" : "";
    HostAccess host;
    host.root = host_->Root();
    host.goos = "linux";
    host.platform = "linux-amd64";
    host.path = "/usr/bin:/usr/sbin:/usr/local/bin";
    host.trust = unixTrust::ForEnv();
    report_ = Scan(base::Context::Background(), host);
  }
  static void TearDownTestSuite() {
    // Their daemons run inside the host root: they go first.
    caddy_.reset();
    light_.reset();
    host_.reset();
  }
  void SetUp() override {
    if (!peers::InHostNamespace()) GTEST_SKIP() << "runs inside the test host's namespace only";
    ASSERT_TRUE(failed_.empty()) << failed_;
  }

  static void StartDaemons(HostRoot& h);
  static void StartCaddyAndLighttpd(HostRoot& h);

  static inline std::unique_ptr<HostRoot> host_;
  static inline std::unique_ptr<peers::Caddy> caddy_;
  static inline std::unique_ptr<peers::Lighttpd> light_;
  static inline std::string failed_;
  static inline Report report_;
  static inline int nginxInherit = 0, nginxPlain = 0, apacheSite = 0, apacheSnake = 0, apachePlain = 0, haDir = 0,
                    haList = 0, caddyPort = 0, lightPort = 0;
  static inline std::map<std::string, std::string> fp;
};

void WebServersNamespaceTest::StartDaemons(HostRoot& h) {
  nginxInherit = peers::FreePort();
  nginxPlain = peers::FreePort();
  apacheSite = peers::FreePort();
  apacheSnake = peers::FreePort();
  apachePlain = peers::FreePort();
  haDir = peers::FreePort();
  haList = peers::FreePort();

  // nginx: Debian's nginx.conf with relative includes, a certificate in
  // http that one server inherits, and a server on one combined file.
  fp["inherit"] = MakeCert(h, "/etc/nginx/ssl/inherit.crt", "/etc/nginx/ssl/inherit.key", "inherit.nginx.test");
  fp["combined"] = MakeCert(h, "/etc/nginx/ssl/combined.pem", "/etc/nginx/ssl/combined.key", "combined.nginx.test", true);
  ASSERT_TRUE(h.WriteFile("/etc/nginx/nginx.conf",
                          "user www-data;\npid /run/nginx.pid;\nerror_log /var/log/nginx/error.log;\n"
                          "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
                          "  client_body_temp_path /var/lib/nginx/body; proxy_temp_path /var/lib/nginx/proxy;\n"
                          "  fastcgi_temp_path /var/lib/nginx/fastcgi; uwsgi_temp_path /var/lib/nginx/uwsgi;\n"
                          "  scgi_temp_path /var/lib/nginx/scgi;\n"
                          "  ssl_certificate /etc/nginx/ssl/inherit.crt;\n  ssl_certificate_key ssl/inherit.key;\n"
                          "  include conf.d/*.conf;\n  include sites-enabled/*;\n}\n"));
  ASSERT_TRUE(h.WriteFile("/etc/nginx/conf.d/inherit.conf",
                          "server {\n  listen " + std::to_string(nginxInherit) +
                              " ssl;\n  server_name inherit.nginx.test;\n  return 200 \"inherit\\n\";\n}\n"));
  ASSERT_TRUE(h.WriteFile("/etc/nginx/sites-enabled/default",
                          "server {\n  listen 443 ssl http2;\n  listen [::]:443 ssl http2;\n"
                          "  server_name combined.nginx.test;\n  ssl_certificate /etc/nginx/ssl/combined.pem;\n"
                          "  ssl_certificate_key /etc/nginx/ssl/combined.pem;\n  return 200 \"combined\\n\";\n}\n"
                          "server {\n  listen " + std::to_string(nginxPlain) + ";\n  server_name _;\n  return 200 \"plain\\n\";\n}\n"));
  std::filesystem::create_directories(h.Real("/var/log/nginx"));
  std::filesystem::create_directories(h.Real("/var/lib/nginx"));

  // apache2: Debian's layout with IncludeOptional and Define, a virtual
  // host inside IfModule, and default-ssl on the snakeoil pair.
  fp["site"] = MakeCert(h, "/etc/apache2/ssl/site.crt", "/etc/apache2/ssl/site.key", "site.apache.test");
  fp["snakeoil"] = MakeCert(h, "/etc/ssl/certs/ssl-cert-snakeoil.pem", "/etc/ssl/private/ssl-cert-snakeoil.key",
                            "snakeoil.apache.test");
  ASSERT_TRUE(h.WriteFile("/etc/apache2/apache2.conf",
                          "DefaultRuntimeDir /run/apache2\nPidFile /run/apache2/apache2.pid\n"
                          "Mutex file:/run/apache2 default\nErrorLog /var/log/apache2/error.log\n"
                          "User www-data\nGroup www-data\nServerName apache.test\n"
                          "Define SSLDIR /etc/apache2/ssl\n"
                          "IncludeOptional mods-enabled/*.load\nIncludeOptional mods-enabled/*.conf\n"
                          "Include ports.conf\nIncludeOptional conf-enabled/*.conf\n"
                          "IncludeOptional sites-enabled/*.conf\n"));
  std::string mods;
  for (const char* m : {"mpm_event", "authz_core", "socache_shmcb", "ssl"}) {
    mods += std::string("LoadModule ") + m + "_module /usr/lib/apache2/modules/mod_" + m + ".so\n";
  }
  ASSERT_TRUE(h.WriteFile("/etc/apache2/mods-enabled/all.load", mods));
  ASSERT_TRUE(h.WriteFile("/etc/apache2/mods-enabled/ssl.conf",
                          "<IfModule mod_ssl.c>\n  SSLSessionCache shmcb:/run/apache2/ssl_scache(512000)\n</IfModule>\n"));
  ASSERT_TRUE(h.WriteFile("/etc/apache2/ports.conf",
                          "Listen " + std::to_string(apachePlain) + "\n<IfModule ssl_module>\n  Listen " + std::to_string(apacheSite) +
                              "\n  Listen " + std::to_string(apacheSnake) + "\n</IfModule>\n"));
  ASSERT_TRUE(h.WriteFile("/etc/apache2/sites-enabled/000-default.conf",
                          "<VirtualHost *:" + std::to_string(apachePlain) + ">\n  ServerName plain.apache.test\n</VirtualHost>\n"));
  ASSERT_TRUE(h.WriteFile("/etc/apache2/sites-enabled/default-ssl.conf",
                          "<IfModule mod_ssl.c>\n<VirtualHost _default_:" + std::to_string(apacheSnake) +
                              ">\n  ServerName snakeoil.apache.test\n  SSLEngine on\n"
                              "  SSLCertificateFile /etc/ssl/certs/ssl-cert-snakeoil.pem\n"
                              "  SSLCertificateKeyFile /etc/ssl/private/ssl-cert-snakeoil.key\n"
                              "  <Directory /var/www>\n    Require all granted\n  </Directory>\n"
                              "</VirtualHost>\n</IfModule>\n"));
  ASSERT_TRUE(h.WriteFile("/etc/apache2/sites-enabled/site.conf",
                          "<VirtualHost *:" + std::to_string(apacheSite) +
                              ">\n  ServerName site.apache.test\n  ServerAlias www.site.apache.test\n  SSLEngine on\n"
                              "  SSLCertificateFile ${SSLDIR}/site.crt\n  SSLCertificateKeyFile ${SSLDIR}/site.key\n"
                              "</VirtualHost>\n"));
  std::filesystem::create_directories(h.Real("/var/log/apache2"));
  std::filesystem::create_directories(h.Real("/run/apache2"));

  // haproxy: crt-base, a crt folder with companion files, a crt-list,
  // and host and SNI conditions.
  fp["a"] = MakeCert(h, "/etc/haproxy/certs/dir/a.pem", "/etc/haproxy/certs/dir/a.pem.key", "a.haproxy.test");
  fp["b"] = MakeCert(h, "/etc/haproxy/certs/dir/b.pem", "/etc/haproxy/certs/dir/b.key", "b.haproxy.test", true);
  for (const char* companion : {"/etc/haproxy/certs/dir/gone.pem.ocsp", "/etc/haproxy/certs/dir/gone.pem.issuer"}) {
    ASSERT_TRUE(h.WriteFile(companion, "not read without its certificate\n"));
  }
  fp["l"] = MakeCert(h, "/etc/haproxy/certs/l.pem", "/etc/haproxy/certs/l.key", "list.haproxy.test", true);
  ASSERT_TRUE(h.WriteFile("/etc/haproxy/list.txt", "# the SNI list\nl.pem [alpn h2,http/1.1] list.haproxy.test\n"));
  ASSERT_TRUE(h.WriteFile("/etc/haproxy/haproxy.cfg",
                          "global\n  crt-base /etc/haproxy/certs\n  nbthread 1\n"
                          "defaults\n  mode http\n  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
                          "frontend fe_dir\n  bind :" + std::to_string(haDir) + " ssl crt dir\n"
                          "  acl site hdr(host) -i dir.haproxy.test\n"
                          "  http-request return status 200 content-type text/plain string dir if site\n"
                          "  http-request return status 404\n"
                          "frontend fe_list\n  bind :" + std::to_string(haList) + " ssl crt-list /etc/haproxy/list.txt\n"
                          "  http-request return status 200 if { ssl_fc_sni -i list.haproxy.test }\n"
                          "backend unused\n  server s 127.0.0.1:1 check\n  acl x hdr(host) backend.test\n"));

  // Each daemon's own configuration test, then the daemon.
  const std::string R = h.Root();
  for (const auto& check : std::vector<std::vector<std::string>>{
           {"chroot", R, "/usr/sbin/nginx", "-t", "-q", "-c", "/etc/nginx/nginx.conf"},
           {"chroot", R, "/usr/sbin/apache2", "-d", "/etc/apache2", "-f", "/etc/apache2/apache2.conf", "-t"},
           {"chroot", R, "/usr/sbin/haproxy", "-c", "-q", "-f", "/etc/haproxy/haproxy.cfg"}}) {
    auto ok = RunTool(check);
    ASSERT_TRUE(ok) << ok.error().Message();
  }
  ASSERT_TRUE(h.Start("nginx", {"/usr/sbin/nginx", "-c", "/etc/nginx/nginx.conf", "-g", "daemon off;"}));
  ASSERT_TRUE(h.Start("apache2", {"/usr/sbin/apache2", "-d", "/etc/apache2", "-f", "/etc/apache2/apache2.conf",
                                  "-DFOREGROUND"}));
  ASSERT_TRUE(h.Start("haproxy", {"/usr/sbin/haproxy", "-W", "-db", "-f", "/etc/haproxy/haproxy.cfg"}));
  for (int p : {443, nginxInherit, nginxPlain, apacheSite, apacheSnake, apachePlain, haDir, haList}) {
    ASSERT_TRUE(peers::WaitTCP(p)) << p << "\n" << h.Log("nginx") << h.Log("apache2") << h.Log("haproxy");
  }
  StartCaddyAndLighttpd(h);
}

// Caddy: a site on its own files, one on Caddy's internal CA and one Caddy
// would obtain through ACME, all on one port. lighttpd: one TLS socket on a
// combined file and a host condition.
void WebServersNamespaceTest::StartCaddyAndLighttpd(HostRoot& h) {
  caddyPort = peers::FreePort();
  lightPort = peers::FreePort();
  fp["caddy"] = MakeCert(h, "/etc/caddy/files.crt", "/etc/caddy/files.key", "files.caddy.test");
  const std::string at = ":" + std::to_string(caddyPort);
  auto caddy = peers::Caddy::Start(
      h, {.Sites = "(common) {\n\tencode gzip\n}\n\n"
                   "files.caddy.test" + at + " {\n\timport common\n\ttls /etc/caddy/files.crt /etc/caddy/files.key\n"
                   "\trespond \"files\"\n}\n"
                   "internal.caddy.test" + at + " {\n\ttls internal\n}\n"
                   "acme.caddy.test" + at + " {\n\trespond \"acme\"\n}\n",
          .Port = caddyPort});
  ASSERT_TRUE(caddy) << caddy.error().Message();
  caddy_ = std::move(*caddy);

  fp["light"] = MakeCert(h, "/etc/lighttpd/server.pem", "/etc/lighttpd/server.key", "light.test", true);
  auto light = peers::Lighttpd::Start(
      h, {.Enabled = {{"10-ssl.conf", "server.modules += (\"mod_openssl\")\n"
                                      "$SERVER[\"socket\"] == \"127.0.0.1:" + std::to_string(lightPort) + "\" {\n"
                                      "  ssl.engine = \"enable\"\n  ssl.pemfile = \"/etc/lighttpd/server.pem\"\n}\n"
                                      "$HTTP[\"host\"] == \"light.test\" {\n}\n"}},
          .Ports = {lightPort}});
  ASSERT_TRUE(light) << light.error().Message();
  light_ = std::move(*light);
}

TEST_F(WebServersNamespaceTest, DetectorsAgainstTheRealDaemons) {
  const Report& r = report_;
  EXPECT_TRUE(r.Errors.empty()) << r.Errors[0];

  std::vector<std::string> got;
  std::map<std::string, std::string> thumbprints;
  for (const auto& a : r.Apps) {
    if (a.Kind == "tlsport") ADD_FAILURE() << "a bare port stays: " << a.Listen.at(0);
    got.push_back(Line(a));
    if (a.Cert) thumbprints[a.Kind + " " + a.Name] = a.Cert->Thumbprint;
  }
  const std::string ng = "/etc/nginx/", ap = "/etc/apache2/";
  const std::vector<std::string> want = {
      "nginx|inherit.nginx.test|" + ng + "conf.d/inherit.conf|inherit.nginx.test|" + std::to_string(nginxInherit) + "|tls|" + ng +
          "ssl/inherit.crt|" + ng + "ssl/inherit.key|||nginx cert_path=" + ng + "ssl/inherit.crt key_path=" + ng +
          "ssl/inherit.key",
      "nginx|combined.nginx.test|" + ng + "sites-enabled/default|combined.nginx.test|443|tls|" + ng + "ssl/combined.pem|" +
          ng + "ssl/combined.pem|||nginx cert_path=" + ng + "ssl/combined.pem key_path=" + ng + "ssl/combined.pem",
      "nginx||" + ng + "sites-enabled/default||" + std::to_string(nginxPlain) + "|plain|||||",
      "apache|plain.apache.test|" + ap + "sites-enabled/000-default.conf|plain.apache.test|" + std::to_string(apachePlain) +
          "|plain|||||",
      "apache|snakeoil.apache.test|" + ap + "sites-enabled/default-ssl.conf|snakeoil.apache.test|" + std::to_string(apacheSnake) +
          "|tls|/etc/ssl/certs/ssl-cert-snakeoil.pem|/etc/ssl/private/ssl-cert-snakeoil.key|system||",
      "apache|site.apache.test|" + ap + "sites-enabled/site.conf|site.apache.test,www.site.apache.test|" + std::to_string(apacheSite) +
          "|tls|" + ap + "ssl/site.crt|" + ap + "ssl/site.key|||apache cert_path=" + ap + "ssl/site.crt key_path=" + ap +
          "ssl/site.key",
      "haproxy|fe_dir|/etc/haproxy/haproxy.cfg|dir.haproxy.test|" + std::to_string(haDir) +
          "|tls|||||haproxy cert_path=/etc/haproxy/certs/dir/{name}.pem",
      "haproxy|fe_dir \u00b7 a.pem|/etc/haproxy/haproxy.cfg||" + std::to_string(haDir) +
          "|tls|/etc/haproxy/certs/dir/a.pem||||haproxy cert_path=/etc/haproxy/certs/dir/a.pem "
          "key_path=/etc/haproxy/certs/dir/a.pem.key",
      "haproxy|fe_dir \u00b7 b.pem|/etc/haproxy/haproxy.cfg||" + std::to_string(haDir) +
          "|tls|/etc/haproxy/certs/dir/b.pem||||haproxy cert_path=/etc/haproxy/certs/dir/b.pem",
      "haproxy|fe_list|/etc/haproxy/haproxy.cfg|list.haproxy.test|" + std::to_string(haList) +
          "|tls|/etc/haproxy/certs/l.pem||||haproxy cert_path=/etc/haproxy/certs/l.pem",
      "caddy|files.caddy.test|/etc/caddy/Caddyfile|files.caddy.test|" + std::to_string(caddyPort) +
          "|tls|/etc/caddy/files.crt|/etc/caddy/files.key|||service cert_path=/etc/caddy/files.crt "
          "key_path=/etc/caddy/files.key reload_command=systemctl reload caddy",
      "caddy|internal.caddy.test|/etc/caddy/Caddyfile|internal.caddy.test|" + std::to_string(caddyPort) +
          "|tls|||acme|Caddy (internal CA)|",
      "caddy|acme.caddy.test|/etc/caddy/Caddyfile|acme.caddy.test|" + std::to_string(caddyPort) + "|tls|||acme|Caddy|",
      "lighttpd||/etc/lighttpd/lighttpd.conf|light.test|" + std::to_string(lightPort) +
          "|tls|/etc/lighttpd/server.pem||||service cert_path=/etc/lighttpd/server.pem "
          "reload_command=systemctl restart lighttpd",
  };
  EXPECT_EQ(got, want);

  // The report's certificate of every TLS site is the one it serves.
  const std::map<std::string, std::pair<int, std::string>> sites = {
      {"nginx inherit.nginx.test", {nginxInherit, "inherit.nginx.test"}},
      {"nginx combined.nginx.test", {443, "combined.nginx.test"}},
      {"apache site.apache.test", {apacheSite, "site.apache.test"}},
      {"apache snakeoil.apache.test", {apacheSnake, "snakeoil.apache.test"}},
      {"haproxy fe_dir \u00b7 a.pem", {haDir, "a.haproxy.test"}},
      {"haproxy fe_dir \u00b7 b.pem", {haDir, "b.haproxy.test"}},
      {"haproxy fe_list", {haList, "list.haproxy.test"}},
      {"caddy files.caddy.test", {caddyPort, "files.caddy.test"}},
      {"lighttpd ", {lightPort, "light.test"}},
  };
  for (const auto& [name, at] : sites) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(thumbprints.contains(name));
    EXPECT_EQ(Served(at.first, at.second), thumbprints[name]);
  }
  EXPECT_EQ(thumbprints["nginx combined.nginx.test"], fp["combined"]);
  EXPECT_EQ(thumbprints["caddy files.caddy.test"], fp["caddy"]);
  EXPECT_EQ(thumbprints["lighttpd "], fp["light"]);
  EXPECT_EQ(Served(443, "other.test"), fp["combined"]) << "the only server on 443";
}

// What 127.0.0.1:port serves for sni once that is want, else the last
// thumbprint seen in ten seconds: lighttpd serves a new pair only when the
// graceful restart its signal starts is done.
std::string ServedWhenDone(int port, const std::string& sni, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string got = Served(port, sni);
  while (got != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = Served(port, sni);
  }
  return got;
}

// Caddy's and lighttpd's suggestions go to the target they name, with the
// running daemon's own reload: each then serves the new certificate.
TEST_F(WebServersNamespaceTest, TheSuggestionsDeployAndServe) {
  struct Case {
    std::string app;
    int port;
    std::string sni;
    std::string reload;
    const peers::Peer* daemon;
  };
  const Case cases[] = {
      {"caddy files.caddy.test", caddyPort, "files.caddy.test", caddy_->ReloadCommand(), caddy_.get()},
      {"lighttpd ", lightPort, "light.test", light_->ReloadCommand(), light_.get()},
  };
  const deploy::Registry targets = deploy::DefaultRegistry();
  HostRoot& h = *host_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    const App* app = nullptr;
    for (const auto& a : report_.Apps) {
      if (a.Kind + " " + a.Name == c.app) app = &a;
    }
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(app->Suggest);
    const deploy::Deployer* target = targets.Get(app->Suggest->Type);
    ASSERT_NE(target, nullptr) << app->Suggest->Type;
    const std::string fresh = MakeCert(h, "/tmp/new.crt", "/tmp/new.key", c.sni);
    const deploy::Options options = hosttest::SuggestedOptions(h, *app->Suggest, c.reload);
    ASSERT_TRUE(target->Validate(options)) << options.dump();
    auto done = target->Deploy(base::Context::Background(),
                               hosttest::BundleOf(h, "/tmp/new.crt", "/tmp/new.key", c.sni), options);
    ASSERT_TRUE(done) << done.error().Message() << "\n" << c.daemon->Log();
    EXPECT_EQ(ServedWhenDone(c.port, c.sni, fresh), fresh) << c.daemon->Log();
  }
}

// A page of the web interface, signed in with a session of role.
Result<std::string> GetPage(const agenttest::ServerUnderTest& server, const std::filesystem::path& dir,
                            const std::string& role, const std::string& path) {
  QV_ASSIGN_OR_RETURN(std::string made, peers::RunTool({agenttest::SessionTool(),
                                                        (server.DataDir() / "quorvane.db").string(), "op", role}));
  std::string token;
  for (auto line : base::Split(made, "\n")) {
    if (line.starts_with("token ")) token = std::string(line.substr(6));
  }
  if (token.empty()) return Error("session tool: " + made);
  // The cookie goes in a header file, not on curl's command line.
  const auto header = dir / "cookie.h";
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(
      header, "Cookie: __Host-quorvane_session=" + token + "; quorvane_session=" + token + "\n", base::FileMode::OwnerOnly));
  return peers::RunTool({"curl", "-s", "--fail", "--noproxy", "*", "--cacert", server.PKI().CACert.string(), "-H",
                         "@" + header.string(), server.MainURL() + path});
}

TEST_F(WebServersNamespaceTest, TheReportReachesTheServer) {
  auto dir = base::TempDir::Make();
  ASSERT_TRUE(dir) << dir.error().Message();
  auto server = agenttest::ServerUnderTest::Start(dir->Path() / "server");
  ASSERT_TRUE(server) << server.error().Message();
  const auto& srv = **server;
  std::filesystem::create_directories(dir->Path() / "agent");
  testsupport::AgentClient agent({.BaseURL = "https://localhost:" + std::to_string(srv.AgentPort()),
                                  .TrustFile = srv.DataDir() / "agent-ca" / "ca-cert.pem",
                                  .Dir = dir->Path() / "agent"});
  auto enrolled = agent.Enroll(agenttest::kEnrollToken, {{"hostname", "web.test"}, {"csr", agent.NewCSR()}});
  ASSERT_EQ(enrolled.Status, 201) << enrolled.Body << srv.Log();

  const std::string uploaded = EncodeReport(report_);
  auto answer = agent.Inventory(uploaded);
  EXPECT_EQ(answer.Status, 200) << answer.Body;

  auto db = store::DB::Open("sqlite", (srv.DataDir() / "quorvane.db").string());
  ASSERT_TRUE(db) << db.error().Message();
  store::AgentRepo agents(*db);
  auto stored = agents.ReadInventory(base::Context::Background(), agent.ID());
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->JSON, uploaded);

  auto page = GetPage(srv, dir->Path(), "operator", "/agents/" + agent.ID());
  ASSERT_TRUE(page) << page.error().Message();
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(*page, doc));
  const std::pair<const char*, const char*> kListed[] = {{"nginx", "combined.nginx.test"},
                                                         {"nginx", "inherit.nginx.test"},
                                                         {"apache", "site.apache.test"},
                                                         {"apache", "snakeoil.apache.test"}};
  for (const auto& [kind, name] : kListed) {
    EXPECT_EQ(html::XPathCount(doc, "//li[@data-app][@data-kind=$k and contains(., $n)]",
                               {{"k", kind}, {"n", name}}),
              1u)
        << kind << " " << name;
  }
}

}  // namespace
}  // namespace quorvane::discover
