// Traefik in the discovery test host: an installation from its systemd
// unit with a TOML static configuration, a container from a fake docker
// program on the host's search path, label routers of another container,
// and the host instance's suggestion deployed by the real traefik target
// and found again by the next scan.

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "deploy/traefik_deployer.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"
#include "peers/host_root.h"
#include "peers/peer.h"

namespace quorvane::discover {
namespace {

using peers::HostRoot;

TEST(TraefikHostTest, InTheTestHost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces and mounts";
  for (const char* p : {"unshare", "openssl"}) {
    if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  auto out = peers::RunInHostNamespace("TraefikNamespaceTest.*");
  ASSERT_TRUE(out) << out.error().Message();
}

const App* Find(const std::vector<App>& apps, std::string_view source, std::string_view name) {
  for (const auto& a : apps) {
    if (a.Source == source && a.Name == name) return &a;
  }
  return nullptr;
}

std::vector<App> ScanTraefik(const HostRoot& h) {
  HostAccess host;
  host.root = h.Root();
  host.goos = "linux";
  host.path = "/usr/bin:/usr/sbin:/usr/local/bin";
  host.trust = unixTrust::ForEnv();
  env e = newEnv(host);
  Report r = testing::ScanKinds(e, {"traefik"});
  EXPECT_TRUE(r.Errors.empty()) << r.Errors[0];
  return r.Apps;
}

TEST(TraefikNamespaceTest, HostAndContainerRoundTrip) {
  if (!peers::InHostNamespace()) GTEST_SKIP() << "runs inside the test host's namespace only";
  auto made = HostRoot::Make();
  ASSERT_TRUE(made) << made.error().Message();
  HostRoot& h = **made;
  const std::string name = "site.traefik.test";
  ASSERT_TRUE(h.WriteFile("/etc/systemd/system/traefik.service",
                          "[Service]\nExecStart=/usr/local/bin/traefik \"--configFile=/etc/traefik/traefik.toml\"\n"));
  ASSERT_TRUE(h.WriteFile("/etc/traefik/traefik.toml", "[entryPoints.websecure]\n  address = \":443\"\n"
                                                       "[providers.file]\n  directory = \"/etc/traefik/dynamic\"\n"));
  ASSERT_TRUE(h.WriteFile("/etc/traefik/dynamic/old.yml",
                          "tls:\n  certificates:\n    - certFile: /etc/traefik/dynamic/quorvane/" + name +
                              ".crt\n      keyFile: /etc/traefik/dynamic/quorvane/" + name + ".key\n"));
  // docker from the host's /usr/local/bin, which only the test writes to.
  ASSERT_TRUE(h.WriteFile("/usr/local/bin/docker",
                          "#!/bin/sh\nd=$(dirname \"$0\")\ncase \"$1\" in\n  ps) echo p1; echo s1 ;;\n"
                          "  inspect) cat \"$d/docker.inspect\" ;;\n  *) exit 2 ;;\nesac\n",
                          0755));
  ASSERT_TRUE(h.WriteFile("/usr/local/bin/docker.inspect", R"~([
    {"Name": "/proxy", "Args": ["--providers.file.directory=/dyn", "--entryPoints.web.address=:8080"],
     "Config": {"Image": "traefik:v3.1"}, "Mounts": [{"Source": "/srv/proxy", "Destination": "/dyn"}]},
    {"Name": "/shop", "Config": {"Image": "shop", "Labels": {
      "traefik.http.routers.shop.rule": "Host(`shop.traefik.test`)", "traefik.http.routers.shop.tls": "true"}}}])~"));
  ASSERT_TRUE(h.WriteFile("/srv/proxy/routes.yaml", "http:\n  routers:\n    api:\n      rule: Host(`api.traefik.test`)\n"
                                                    "      tls: {}\n"));

  std::vector<App> apps = ScanTraefik(h);
  const App* host = Find(apps, "/etc/traefik/traefik.toml", "");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->Listen, std::vector<std::string>{"443"});
  ASSERT_TRUE(host->Suggest);
  const App* old = Find(apps, "/etc/traefik/dynamic/old.yml", name + ".crt");
  ASSERT_NE(old, nullptr);
  ASSERT_TRUE(old->Suggest);
  ASSERT_EQ(old->Suggest->Config.at("takeover_file"), "/etc/traefik/dynamic/old.yml");
  const App* proxy = Find(apps, "docker:proxy", "");
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->Listen, std::vector<std::string>{"8080"});
  ASSERT_TRUE(proxy->Suggest);
  EXPECT_EQ(proxy->Suggest->Config.at("traefik_cert_path"), "/dyn/quorvane/{name}.crt");
  const App* api = Find(apps, "/srv/proxy/routes.yaml", "api");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Suggest, proxy->Suggest);
  const App* shop = Find(apps, "docker:shop", "shop");
  ASSERT_NE(shop, nullptr);
  EXPECT_EQ(shop->Hosts, std::vector<std::string>{"shop.traefik.test"});
  EXPECT_EQ(shop->Suggest, proxy->Suggest) << "the only container with a file provider";

  // The target writes below the test host's root; the dynamic file names
  // the files as Traefik on the host reads them.
  deploy::Options opts = nlohmann::json::object();
  for (const auto& [k, v] : host->Suggest->Config) {
    std::string filled = v;
    filled.replace(filled.find("{name}"), 6, name);
    opts[k] = h.Real(filled);
    if (k == "cert_path") opts["traefik_cert_path"] = filled;
    if (k == "key_path") opts["traefik_key_path"] = filled;
  }
  opts["takeover_file"] = h.Real(old->Suggest->Config.at("takeover_file"));
  base::TempDir tmp = base::TempDir::Make().value();
  const std::string cert = tmp.Path().string() + "/c.pem", key = tmp.Path().string() + "/k.pem";
  base::Command openssl;
  openssl.Args = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", key, "-out", cert, "-subj", "/CN=" + name, "-days", "3"};
  openssl.StderrToNull = true;
  auto ran = base::RunCommand(base::Context::Background(), openssl);
  ASSERT_TRUE(ran && ran->ExitCode == 0);
  deploy::Bundle bundle;
  bundle.Domain = name;
  bundle.CertificatePEM = base::ReadFile(cert).value();
  bundle.PrivateKeyPEM = base::Secret(base::ReadFile(key).value());
  auto done = deploy::TraefikDeployer().Deploy(base::Context::Background(), bundle, opts);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_NE(done->Message.find("retired"), std::string::npos) << done->Message;

  apps = ScanTraefik(h);
  EXPECT_EQ(Find(apps, "/etc/traefik/dynamic/old.yml", name + ".crt"), nullptr);
  EXPECT_EQ(Find(apps, "/etc/traefik/dynamic/old.yml.replaced-by-quorvane", name + ".crt"), nullptr);
  const App* written = Find(apps, "/etc/traefik/dynamic/quorvane-" + name + ".yml", name + ".crt");
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->CertFile, "/etc/traefik/dynamic/quorvane/" + name + ".crt");
  EXPECT_EQ(written->KeyFile, "/etc/traefik/dynamic/quorvane/" + name + ".key");
  ASSERT_TRUE(written->Cert);
  EXPECT_EQ(written->Cert->Subject, name);
  ASSERT_TRUE(written->Suggest);
  EXPECT_FALSE(written->Suggest->Config.contains("takeover_file"));
}

}  // namespace
}  // namespace quorvane::discover
