// HAProxy, Caddy and lighttpd: the line readers, certificate folders and
// crt-lists, host conditions, site blocks and includes, and the
// applications with their suggestions.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "discover/containers_internal.h"
#include "discover/proxies_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"

namespace quorvane::discover {
namespace {

using testing::ScanKinds;
using testing::TestRoot;
using Strings = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

TEST(HAProxyTest, HostConditions) {
  const struct {
    std::string_view line;
    Strings want;
  } kCases[] = {
      {"acl a hdr(host) -i a.test .b.test if x.test", {"a.test", "b.test"}},
      {"use_backend x if { req.ssl_sni -m str c.test } d.test", {"c.test"}},
      {"acl ip hdr_dom(HOST) 10.0.0.1 e.test", {"e.test"}},
      {"http-request deny if { ssl_fc_sni f.test } || g.test", {"f.test"}},
      {"acl v req.hdr(host) $x.test a/b.test \"q.test\" h.test unless i.test", {"h.test"}},
      {"acl none path_beg /x.test", {}},
      {"acl end hdr_end(host)", {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(hostMatches(c.line), c.want) << c.line;
  EXPECT_TRUE(looksLikeHost("a.b"));
  EXPECT_FALSE(looksLikeHost("1.2.3.4"));
  EXPECT_FALSE(looksLikeHost("localhost"));
  EXPECT_FALSE(looksLikeHost("a.b="));
}

TEST(HAProxyTest, FrontendsAndTheirApplications) {
  TestRoot root;
  root.File("/etc/haproxy/haproxy.cfg",
            "global\n  crt-base /etc/haproxy/certs\n"
            "defaults\n  mode http\n"
            "frontend web # the front\n"
            "  bind :443,[::]:8443 ssl crt dir alpn h2\n"
            "  acl h hdr(host) -i web.test\n"
            "frontend list\n  crt-base /ignored\n  bind *:9443 ssl crt-list /etc/haproxy/list.txt crt one.pem\n"
            "frontend plain\n  bind 127.0.0.1:80\n  use_backend b if { hdr(host) -i plain.test }\n"
            "backend b\n  server s 10.0.0.1:80 check\n  acl x hdr(host) back.test\n"
            "listen stats 0.0.0.0:8404\n");
  root.File("/etc/haproxy/certs/dir/a.pem", "x");
  root.File("/etc/haproxy/certs/dir/a.pem.key", "x");
  root.File("/etc/haproxy/certs/dir/b.pem", "x");
  for (auto skipped : {"b.pem.ocsp", "b.pem.issuer", "b.pem.sctl", "c.key"}) {
    root.File(std::string("/etc/haproxy/certs/dir/") + skipped, "x");
  }
  root.Folder("/etc/haproxy/certs/dir/sub");
  root.File("/etc/haproxy/list.txt", "# list\nl1.pem [alpn h2] l1.test\n\n  /abs/l2.pem\n");
  root.File("/etc/haproxy/certs/one.pem", "x");
  root.File("/etc/haproxy/certs/one.pem.key", "x");
  env e = root.Env();
  Report r = ScanKinds(e, {"haproxy"});
  EXPECT_TRUE(r.Errors.empty());
  const std::string src = "/etc/haproxy/haproxy.cfg";
  auto cert = [](std::string path, bool key) {
    Suggestion s{.Type = "haproxy", .Config = {{"cert_path", path}}};
    if (key) s.Config["key_path"] = path + ".key";
    return s;
  };
  const std::vector<App> want = {
      App{.Kind = "haproxy", .Name = "web", .Source = src, .Hosts = {"web.test"}, .Listen = {"443", "8443"},
          .TLS = true,
          .Suggest = Suggestion{.Type = "haproxy", .Config = {{"cert_path", "/etc/haproxy/certs/dir/{name}.pem"}}}},
      App{.Kind = "haproxy", .Name = "web \u00b7 a.pem", .Source = src, .Listen = {"443", "8443"}, .TLS = true,
          .CertFile = "/etc/haproxy/certs/dir/a.pem", .Suggest = cert("/etc/haproxy/certs/dir/a.pem", true)},
      App{.Kind = "haproxy", .Name = "web \u00b7 b.pem", .Source = src, .Listen = {"443", "8443"}, .TLS = true,
          .CertFile = "/etc/haproxy/certs/dir/b.pem", .Suggest = cert("/etc/haproxy/certs/dir/b.pem", false)},
      App{.Kind = "haproxy", .Name = "list", .Source = src, .Listen = {"9443"}, .TLS = true,
          .CertFile = "/etc/haproxy/certs/l1.pem", .Suggest = cert("/etc/haproxy/certs/l1.pem", false)},
      App{.Kind = "haproxy", .Name = "list", .Source = src, .Listen = {"9443"}, .TLS = true,
          .CertFile = "/abs/l2.pem", .Suggest = cert("/abs/l2.pem", false)},
      App{.Kind = "haproxy", .Name = "list", .Source = src, .Listen = {"9443"}, .TLS = true,
          .CertFile = "/etc/haproxy/certs/one.pem", .Suggest = cert("/etc/haproxy/certs/one.pem", true)},
      App{.Kind = "haproxy", .Name = "plain", .Source = src, .Hosts = {"plain.test"}, .Listen = {"80"}},
      App{.Kind = "haproxy", .Name = "stats", .Source = src, .Listen = {"8404"}},
  };
  EXPECT_EQ(r.Apps, want);
}

TEST(HAProxyTest, AnUnreadableFileAndAHugeFolder) {
  TestRoot root;
  root.Folder("/etc/haproxy/haproxy.cfg");
  env e = root.Env();
  Report r = ScanKinds(e, {"haproxy"});
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_TRUE(r.Errors[0].starts_with("haproxy: ")) << r.Errors[0];
  EXPECT_TRUE(r.Apps.empty());

  TestRoot big;
  big.File("/usr/local/etc/haproxy/haproxy.cfg", "frontend f\n bind :443 ssl crt /certs\n");
  big.Folder("/certs");
  for (int i = 0; i < 100000; i++) {
    const std::string p = big.Host("/certs/" + std::to_string(i) + ".pem");
    FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  env be = big.Env(false);
  auto found = scanHAProxy(base::Context::Background(), be);
  EXPECT_EQ(found.apps.size(), kMaxApps);
}

TEST(CaddyTest, SitesAndTheirApplications) {
  TestRoot root;
  root.File("/etc/caddy/Caddyfile",
            "{\n  email admin@example.com\n}\n(common) {\n  encode gzip\n}\n"
            "files.test, www.files.test:8443 {\n  import common\n  tls /etc/caddy/f.crt /etc/caddy/f.key\n}\n"
            "inner.test {\n  tls internal\n  handle {\n    tls /no.crt /no.key\n  }\n}\n"
            "# a comment {\n"
            "acme.test {\n  tls admin@acme.test\n}\n"
            ":8443 {\n  respond ok\n}\n"
            "http://plain.test {\n}\n");
  env e = root.Env();
  Report r = ScanKinds(e, {"caddy"});
  EXPECT_TRUE(r.Errors.empty());
  const std::string src = "/etc/caddy/Caddyfile";
  App inner{.Kind = "caddy", .Name = "inner.test", .Source = src, .Hosts = {"inner.test"}, .TLS = true,
            .Managed = "acme"};
  noteManagedBy(inner, "msg.scan.caddy_internal");
  const std::vector<App> want = {
      App{.Kind = "caddy", .Name = "files.test", .Source = src, .Hosts = {"files.test", "www.files.test"},
          .Listen = {"8443"}, .TLS = true, .CertFile = "/etc/caddy/f.crt", .KeyFile = "/etc/caddy/f.key",
          .Suggest = Suggestion{.Type = "service",
                                .Config = {{"cert_path", "/etc/caddy/f.crt"},
                                           {"key_path", "/etc/caddy/f.key"},
                                           {"reload_command", "systemctl reload caddy"}}}},
      inner,
      App{.Kind = "caddy", .Name = "acme.test", .Source = src, .Hosts = {"acme.test"}, .TLS = true,
          .Managed = "acme", .ManagedBy = "Caddy"},
      App{.Kind = "caddy", .Source = src, .TLS = true},
      App{.Kind = "caddy", .Name = "plain.test", .Source = src, .Hosts = {"plain.test"}},
  };
  EXPECT_EQ(r.Apps, want);
  EXPECT_EQ(inner.ManagedBy, "Caddy (internal CA)");
}

TEST(LighttpdTest, IncludesSocketsAndHosts) {
  TestRoot root;
  root.File("/etc/lighttpd/lighttpd.conf",
            "server.port = 80\ninclude \"conf-enabled/*.conf\"\ninclude_shell \"/bin/false\"\n"
            "$HTTP[\"host\"] == \"www.test\" {\n}\n$HTTP[\"host\"] =~ \"re\\.test\" {\n}\n");
  root.File("/etc/lighttpd/conf-enabled/10-ssl.conf",
            "$SERVER[\"socket\"] == \":443\" {\n  ssl.engine = \"enable\"\n"
            "  ssl.pemfile = \"/etc/lighttpd/site.pem\" # the pair\n  ssl.privkey = '/etc/lighttpd/site.key'\n"
            "  ssl.pemfile = \"/second.pem\"\n}\ninclude \"conf-more/*.conf\"\n");
  root.File("/etc/lighttpd/conf-more/a.conf", "$SERVER[\"socket\"] == \"[::]:8443\" { }\n");
  // A folder that includes itself at every level stays bounded.
  root.File("/etc/lighttpd/conf-more/b.conf", "include \"conf-more/*.conf\"\n");
  env e = root.Env();
  Report r = ScanKinds(e, {"lighttpd"});
  EXPECT_TRUE(r.Errors.empty());
  const std::vector<App> want = {
      App{.Kind = "lighttpd", .Name = "", .Source = "/etc/lighttpd/lighttpd.conf", .Hosts = {"www.test"},
          .Listen = {"443", "8443"}, .TLS = true, .CertFile = "/etc/lighttpd/site.pem",
          .KeyFile = "/etc/lighttpd/site.key",
          .Suggest = Suggestion{.Type = "service",
                                .Config = {{"cert_path", "/etc/lighttpd/site.pem"},
                                           {"key_path", "/etc/lighttpd/site.key"},
                                           {"reload_command", "systemctl restart lighttpd"}}}},
  };
  EXPECT_EQ(r.Apps, want);

  TestRoot none;
  none.Folder("/usr/local/etc/lighttpd/lighttpd.conf");
  env ne = none.Env();
  Report bare = ScanKinds(ne, {"lighttpd"});
  EXPECT_TRUE(bare.Errors.empty());
  EXPECT_EQ(bare.Apps, (std::vector<App>{App{.Kind = "lighttpd", .Source = "/usr/local/etc/lighttpd/lighttpd.conf"}}));
}

}  // namespace
}  // namespace quorvane::discover
