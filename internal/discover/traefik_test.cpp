// Traefik: its configuration in YAML and TOML written from Traefik's
// documented static and dynamic settings, router rules, the Apps of an
// instance and its dynamic files, instances on the host from systemd units
// and in containers from docker's inspect output, label routers and the
// suggestion they share.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "deploy/traefik_deployer.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"
#include "discover/services_internal.h"

namespace quorvane::discover {
namespace {

using testing::TestRoot;

constexpr std::string_view kStaticYAML = R"~(entryPoints:
  web:
    address: ":80"
  websecure:
    address: ":443"
certificatesResolvers:
  le:
    acme:
      email: admin@example.org
      storage: /etc/traefik/acme.json
providers:
  file:
    directory: /etc/traefik/dynamic
    watch: true
api:
  dashboard: true
  insecure: "yes"
log:
  maxSize: 0x1bb
)~";

constexpr std::string_view kStaticTOML = R"~([entryPoints]
  [entryPoints.web]
    address = ":80"
  [entryPoints.websecure]
    address = ":443"   # the TLS entry point

[certificatesResolvers.le.acme]
  email = "admin@example.org"
  storage = '/etc/traefik/acme.json'

[providers.file]
  directory = "/etc/traefik/dynamic"
  watch = true

[api]
  dashboard = true
  insecure = "yes"
[log]
  maxSize = 443
)~";

constexpr std::string_view kDynamicYAML = R"~(http:
  routers:
    app:
      rule: "Host(`app.example.org`) || HostSNI(`*`)"
      entryPoints: [web, websecure]
      tls: {}
    acme:
      rule: Host(`a.example.org`, `b.example.org`)
      tls:
        certResolver: le
        domains:
          - main: c.example.org
            sans: [d.example.org]
    plain:
      rule: HostRegexp(`{any:.+}`)
tls:
  certificates:
    - certFile: /certs/a.crt
      keyFile: /certs/a.key
    - certFile: /certs/b.crt
      keyFile: /certs/b.key
  stores:
    default:
      defaultCertificate:
        certFile: /certs/a.crt
        keyFile: /certs/a.key
)~";

constexpr std::string_view kDynamicTOML = R"~([http.routers.app]
  rule = "Host(`app.example.org`) || HostSNI(`*`)"
  entryPoints = ["web", "websecure"]
  [http.routers.app.tls]
[http.routers.acme]
  rule = "Host(`a.example.org`, `b.example.org`)"
  [http.routers.acme.tls]
    certResolver = "le"
    [[http.routers.acme.tls.domains]]
      main = "c.example.org"
      sans = ["d.example.org"]
[http.routers.plain]
  rule = "HostRegexp(`{any:.+}`)"

[[tls.certificates]]
  certFile = "/certs/a.crt"
  keyFile = "/certs/a.key"
[[tls.certificates]]
  certFile = "/certs/b.crt"   # second
  keyFile = "/certs/b.key"
[tls.stores.default.defaultCertificate]
  certFile = "/certs/a.crt"
  keyFile = "/certs/a.key"
)~";

TEST(TraefikConfigTest, YAMLAndTOMLFlattenAlike) {
  const flatConfig yaml = flattenConfig("/etc/traefik/traefik.yml", kStaticYAML);
  EXPECT_EQ(yaml.at("entrypoints.websecure.address"), ":443");
  EXPECT_EQ(yaml.at("api.insecure"), "yes");
  const flatConfig toml = flattenConfig("/etc/traefik/traefik.TOML", kStaticTOML);
  EXPECT_EQ(yaml.at("log.maxsize"), "443");
  EXPECT_EQ(toml.at("log.maxsize"), "443");
  EXPECT_EQ(yaml, toml);

  const flatConfig dy = flattenConfig("/d/x.yaml", kDynamicYAML);
  flatConfig dt = flattenConfig("/d/x.toml", kDynamicTOML);
  // An empty TOML table writes no key where the empty YAML mapping writes one.
  EXPECT_EQ(dy.at("http.routers.app.tls"), "");
  dt["http.routers.app.tls"] = "";
  EXPECT_EQ(dy, dt);
  EXPECT_EQ(dy.at("tls.certificates.1.certfile"), "/certs/b.crt");
  EXPECT_EQ(dy.at("http.routers.acme.tls.domains.0.sans.0"), "d.example.org");
}

TEST(TraefikConfigTest, YAMLScalarsByTheCoreSchema) {
  struct tc {
    std::string yaml;
    std::string want;
  };
  const tc cases[] = {
      {"v: 443", "443"},         {"v: 0x1bb", "443"},        {"v: 0o673", "443"},   {"v: 1e3", "1000"},
      {"v: 1.5", "1.5"},         {"v: -7", "-7"},            {"v: +7", "7"},        {"v: 0443", "443"},
      {"v: .inf", ""},           {"v: -.Inf", ""},           {"v: .nan", ""},       {"v: true", "true"},
      {"v: False", "false"},     {"v: TRUE", "true"},        {"v: tRUE", "tRUE"},   {"v: yes", "yes"},
      {"v: on", "on"},           {"v: \"true\"", "true"},    {"v: '0x1bb'", "0x1bb"}, {"v: \"~\"", "~"},
      {"v: '1e3'", "1e3"},       {"v: !!int 0x10", "16"},
      {"v: '443'", "443"},       {"v: ~", ""},               {"v: NULL", ""},       {"v:", ""},
      {"v: \"null\"", "null"},   {"v: 0x", "0x"},            {"v: 1.2.3", "1.2.3"}, {"v: !!str 0x10", "0x10"},
      {"v: !!binary aGk=", "aGk="}, {"v: 99999999999999999999", "100000000000000000000"},
      {"v: 0x10000000000000000", "18446744073709551616"}, {"v: 0o2000000000000000000000", "18446744073709551616"},
      {"v: {1: a}", ""},         {"v: {? [a]: b}", ""},      {"v: {~: a}", ""},
  };
  for (const auto& c : cases) {
    const flatConfig got = flattenConfig("x.yml", c.yaml);
    ASSERT_EQ(got.size(), 1u) << c.yaml;
    EXPECT_EQ(got.begin()->first, "v") << c.yaml;
    EXPECT_EQ(got.begin()->second, c.want) << c.yaml;
  }
}

TEST(TraefikConfigTest, YAMLShapesAndHostileFiles) {
  EXPECT_EQ(flattenConfig("x.yml", ""), (flatConfig{{"", ""}}));
  EXPECT_EQ(flattenConfig("x.yml", "a: [\n"), flatConfig{});
  EXPECT_EQ(flattenConfig("x.yml", "A:\n  B: []\n  C: {}\n"), (flatConfig{{"a.c", ""}}));
  EXPECT_EQ(flattenConfig("noext", "a: 1"), (flatConfig{{"a", "1"}}));
  EXPECT_EQ(flattenConfig("x.yml", "a: {'1': x, \"True\": y}"), (flatConfig{{"a.1", "x"}, {"a.true", "y"}}))
      << "quoted keys are text";
  // Merge keys are plain keys here.
  EXPECT_EQ(flattenConfig("x.yml", "b: &x {c: 1}\nd:\n  <<: *x\n").at("d.<<.c"), "1");

  // Nine levels of ten aliases each stand for 10^9 leaves.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; i++) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; j++) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  EXPECT_EQ(flattenConfig("x.yml", bomb), flatConfig{});
  // Few nodes, but a long key and a long value under every one of them.
  const std::string wide = "k: &k {" + std::string(1 << 20, 'K') + ": &v " + std::string(1 << 20, 'v') + "}\n" +
                           "l: [" + [] {
                             std::string refs = "*k";
                             for (int i = 0; i < 200; i++) refs += ", *k";
                             return refs;
                           }() + "]\n";
  EXPECT_EQ(flattenConfig("x.yml", wide), flatConfig{});
  EXPECT_EQ(flattenConfig("x.yml", std::string(100000, '[') + std::string(100000, ']')), flatConfig{});
  std::string deep;
  for (int i = 0; i < 300; i++) deep += std::string(i, ' ') + "k:\n";
  EXPECT_EQ(flattenConfig("x.yml", deep), flatConfig{}) << "deeper than the walk goes";
}

TEST(TraefikConfigTest, TOMLReader) {
  struct tc {
    std::string text;
    std::vector<tomlKV> want;
  };
  const tc cases[] = {
      {"entryPoints = [\"web\", \"websecure\"]", {{"entryPoints.0", "web"}, {"entryPoints.1", "websecure"}}},
      {"e = ['a', , 'b']", {{"e.0", "a"}, {"e.2", "b"}}},
      {"e = [\n  \"a\",\n  \"b\",\n]\n", {}},
      {"e = [\"a\"] # note", {{"e.0", "\"a\"] # note"}}},
      {"[a] # note\nk = 1", {{"a] # note.k", "1"}}},
      {"[[t]]\nk = 1\n[[t]]\nk = 2\n[[ t ]]\nk = 3", {{"t.0.k", "1"}, {"t.1.k", "2"}, {"t.2.k", "3"}}},
      {"k = \"a#b\" # c\r\nj = 'x'\r\n", {{"k", "a#b"}, {"j", "x"}}},
      {"k = 12 # c\nempty =\n\"q\" = 'v", {{"k", "12"}, {"empty", ""}, {"q", "'v"}}},
      {"k = \"unterminated\n[\nn = 1", {{"k", "\"unterminated"}, {"n", "1"}}},
      {"t = { a = 1 }\n# c\nnone", {{"t", "{ a = 1 }"}}},
      {"k = \"esc\\\"aped\"", {{"k", "esc\\\"aped"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTOML(c.text), c.want) << c.text;

  std::string many;
  for (int i = 0; i < 100000; i++) many += "[[x]]\n";
  many += "k = 1\n" + std::string(1 << 20, 'K') + " = v\n";
  const auto got = parseTOML(many);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].key, "x.99999.k");
  EXPECT_EQ(got[1].key.size(), std::string("x.99999.").size() + (1 << 20));
}

TEST(TraefikRulesTest, HostsFlagsAndLabels) {
  struct rule {
    std::string text;
    std::vector<std::string> want;
  };
  const rule rules[] = {
      {"Host(`a.example.org`) && HostSNI(`*`)", {"a.example.org"}},
      {"HostRegexp(`{any:.+}`)", {}},
      {"HostHeader(`h.example.org`)", {}},
      {"Host(\"a.org\", 'b.org') || PathPrefix(`/x`) || Host(`c.org`)", {"a.org", "b.org", "c.org"}},
      {"host(`a.org`)", {}},
      {"Host(`a.org`", {}},
  };
  for (const auto& r : rules) EXPECT_EQ(ruleHosts(r.text), r.want) << r.text;
  std::string big = "Host(";
  for (int i = 0; i < 60000; i++) big += "`h" + std::to_string(i) + ".org`,";
  big += ")";
  EXPECT_EQ(ruleHosts(big).size(), 60000u);

  EXPECT_EQ(traefikFlags({"traefik", "--configFile=/x/t.toml", "-v", "--Api.Insecure", "value", "--a=b=c", "--a=d",
                          "--", "--e="}),
            (std::map<std::string, std::string>{
                {"configfile", "/x/t.toml"}, {"api.insecure", "true"}, {"a", "d"}, {"", "true"}, {"e", ""}}));

  std::vector<std::string> words;
  for (int i = 0; i < 100000; i++) words.push_back("--f" + std::to_string(i % 50000) + "=" + std::to_string(i));
  const auto flags = traefikFlags(words);
  ASSERT_EQ(flags.size(), 50000u);
  EXPECT_EQ(flags.at("f0"), "50000") << "the later flag of a name counts";

  const std::map<std::string, std::string> labels = {
      {"traefik.http.routers.Web.rule", "Host(`w.example.org`)"},
      {"traefik.tcp.routers.web.entrypoints", "web,websecure"},
      {"traefik.http.routers.web.tls", "true"},
      {"traefik.http.routers.caps.tls", "TRUE"},
      {"traefik.http.routers.le.tls.certresolver", "le"},
      {"traefik.http.services.web.loadbalancer.server.port", "80"},
      {"traefik.http.routers.bad", "x"},
  };
  const auto apps = labelRouters("shop", labels);
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].Name, "caps");
  EXPECT_FALSE(apps[0].TLS);
  EXPECT_EQ(apps[1].Name, "le");
  EXPECT_EQ(apps[1].Managed, "acme");
  EXPECT_EQ(apps[1].ManagedBy, "Traefik (le)");
  EXPECT_TRUE(apps[1].TLS);
  EXPECT_EQ(apps[2].Name, "web");
  EXPECT_EQ(apps[2].Source, "docker:shop");
  EXPECT_EQ(apps[2].Container, "shop");
  EXPECT_EQ(apps[2].Hosts, std::vector<std::string>{"w.example.org"});
  EXPECT_EQ(apps[2].Listen, (std::vector<std::string>{"web", "websecure"}));
  EXPECT_TRUE(apps[2].TLS);

  std::map<std::string, std::string> many;
  for (int i = 0; i < 10000; i++) many["traefik.http.routers.r" + std::to_string(i) + ".tls"] = "true";
  EXPECT_EQ(labelRouters("c", many).size(), 10000u);
}

class TraefikTest : public ::testing::Test {
 protected:
  env Env() {
    env e = root_.Env(false);
    e.runner = [this](const base::Context&, const std::string& program, const std::vector<std::string>& args) {
      log_.push_back(program + " " + base::Join(args, " "));
      if (dockerFails_) return RunOutput{"", Error("exit status 1: Cannot connect to the Docker daemon")};
      if (args[0] == "ps") return RunOutput{ids_, std::nullopt};
      return RunOutput{inspect_, std::nullopt};
    };
    return e;
  }
  std::vector<App> Apps(env& e) {
    auto got = scanTraefik(base::Context::Background(), e);
    EXPECT_FALSE(got.err) << got.err->Message();
    std::vector<App> out;
    for (auto& f : got.apps) out.push_back(f.app);
    return out;
  }
  static const App* Named(const std::vector<App>& apps, std::string_view name, std::string_view source = "") {
    for (const auto& a : apps) {
      if (a.Name == name && (source.empty() || a.Source == source)) return &a;
    }
    return nullptr;
  }

  TestRoot root_;
  std::vector<std::string> log_;
  std::string ids_;
  std::string inspect_;
  bool dockerFails_ = false;
};

TEST_F(TraefikTest, HostInstanceWithDynamicFiles) {
  root_.File("/etc/traefik/traefik.yml", kStaticYAML);
  root_.File("/etc/traefik/dynamic/routers.yml", kDynamicYAML);
  root_.File("/etc/traefik/dynamic/sub/more.toml", "[http.routers.sub]\nrule = \"Host(`s.org`)\"\n");
  root_.File("/etc/traefik/dynamic/notes.txt", "http:\n  routers:\n    txt:\n      rule: x\n");
  env e = Env();
  const auto apps = Apps(e);
  ASSERT_FALSE(apps.empty());
  const App& inst = apps[0];
  EXPECT_EQ(inst.Kind, "traefik");
  EXPECT_EQ(inst.Source, "/etc/traefik/traefik.yml");
  EXPECT_EQ(inst.Listen, (std::vector<std::string>{"80", "443"}));
  EXPECT_EQ(inst.ManagedBy, "ACME: le");
  ASSERT_TRUE(inst.Suggest);
  EXPECT_EQ(inst.Suggest->Config, (std::map<std::string, std::string>{
                                      {"cert_path", "/etc/traefik/dynamic/quorvane/{name}.crt"},
                                      {"key_path", "/etc/traefik/dynamic/quorvane/{name}.key"},
                                      {"dynamic_file", "/etc/traefik/dynamic/quorvane-{name}.yml"}}));

  const std::string dyn = "/etc/traefik/dynamic/routers.yml";
  const App* app = Named(apps, "app");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->Source, dyn);
  EXPECT_EQ(app->Hosts, std::vector<std::string>{"app.example.org"});
  EXPECT_EQ(app->Listen, (std::vector<std::string>{"web", "websecure"}));
  EXPECT_TRUE(app->TLS);
  EXPECT_EQ(app->Suggest, inst.Suggest);
  const App* acme = Named(apps, "acme");
  ASSERT_NE(acme, nullptr);
  EXPECT_EQ(acme->Managed, "acme");
  EXPECT_EQ(acme->ManagedBy, "Traefik (le)");
  EXPECT_EQ(acme->Hosts, (std::vector<std::string>{"a.example.org", "b.example.org", "c.example.org", "d.example.org"}));
  EXPECT_FALSE(acme->Suggest);
  const App* plain = Named(apps, "plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->Hosts.empty());
  EXPECT_FALSE(plain->Suggest);
  EXPECT_NE(Named(apps, "sub"), nullptr);
  EXPECT_EQ(Named(apps, "txt"), nullptr);

  // The store's default certificate and the entry of the same files are two Apps.
  int aCerts = 0;
  for (const auto& a : apps) {
    if (a.Name != "a.crt") continue;
    aCerts++;
    EXPECT_EQ(a.CertFile, "/certs/a.crt");
    ASSERT_TRUE(a.Suggest);
    EXPECT_EQ(a.Suggest->Config.at("cert_path"), "/certs/a.crt");
    EXPECT_EQ(a.Suggest->Config.at("dynamic_file"), "/etc/traefik/dynamic/quorvane-{name}.yml");
    EXPECT_FALSE(a.Suggest->Config.contains("takeover_file")) << "the file holds routers too";
  }
  EXPECT_EQ(aCerts, 2);
  EXPECT_TRUE(log_.empty() || log_[0] == "docker ps -q");
}

TEST_F(TraefikTest, CertificateEntriesAndTakeOver) {
  std::string certs = "tls:\n  certificates:\n";
  for (int i = 0; i <= 10; i++) {
    certs += "    - certFile: /c/" + std::to_string(i) + ".crt\n      keyFile: /c/" + std::to_string(i) + ".key\n";
  }
  certs += "    - keyFile: /c/lonely.key\n";
  root_.File("/etc/traefik/traefik.toml", "[providers.file]\n  filename = \"/etc/traefik/certs.yml\"\n");
  root_.File("/etc/traefik/certs.yml", certs);
  env e = Env();
  auto apps = Apps(e);
  ASSERT_EQ(apps.size(), 12u);
  EXPECT_EQ(apps[0].Source, "/etc/traefik/traefik.toml");
  ASSERT_TRUE(apps[0].Suggest);
  EXPECT_EQ(apps[0].Suggest->Config.at("cert_path"), "/etc/traefik/quorvane/{name}.crt");
  EXPECT_FALSE(apps[0].Suggest->Config.contains("dynamic_file")) << "only a file, no folder";
  const char* order[] = {"0", "1", "10", "2", "3", "4", "5", "6", "7", "8", "9"};
  for (int i = 0; i < 11; i++) {
    EXPECT_EQ(apps[i + 1].Name, std::string(order[i]) + ".crt");
    ASSERT_TRUE(apps[i + 1].Suggest);
    EXPECT_EQ(apps[i + 1].Suggest->Config.at("takeover_file"), "/etc/traefik/certs.yml");
  }
  root_.File("/etc/traefik/certs.yml", "# Managed by Quorvane\n" + certs);
  apps = Apps(e);
  ASSERT_EQ(apps.size(), 12u);
  EXPECT_FALSE(apps[1].Suggest->Config.contains("takeover_file"));
}

constexpr std::string_view kInspect = R"~([
 {"Name": "/proxy", "Args": ["--providers.file.directory=/etc/traefik/dynamic", "--providers.docker=true"],
  "Config": {"Image": "docker.io/library/Traefik:v3.1",
             "Labels": {"traefik.http.routers.dash.rule": "Host(`dash.example.org`)",
                        "traefik.http.routers.dash.tls": "true"}},
  "Mounts": [{"Source": "/srv/traefik", "Destination": "/etc/traefik"},
             {"Source": "/srv/everything", "Destination": "/"},
             {"Source": "/srv/nothing", "Destination": ""}]},
 {"Name": "/shop", "Config": {"Image": "shop:1",
  "Labels": {"traefik.http.routers.shop.rule": "Host(`shop.example.org`)", "traefik.http.routers.shop.tls": "true",
             "traefik.http.routers.le.tls.certresolver": "le", "traefik.http.routers.open.rule": "Host(`o.org`)"}}}
])~";

TEST_F(TraefikTest, ContainersAndTheSharedSuggestion) {
  root_.File("/srv/traefik/traefik.yml", "entryPoints:\n  websecure:\n    address: \":8443\"\n");
  root_.File("/srv/traefik/dynamic/certs.yml",
             "tls:\n  certificates:\n    - certFile: /etc/traefik/dynamic/x.crt\n      keyFile: /etc/traefik/dynamic/x.key\n"
             "    - certFile: /elsewhere/y.crt\n      keyFile: /elsewhere/y.key\n");
  ids_ = "aaa\nbbb\n";
  inspect_ = kInspect;
  env e = Env();
  auto apps = Apps(e);
  EXPECT_EQ(log_, (std::vector<std::string>{"docker ps -q", "docker inspect aaa bbb"}));
  ASSERT_GE(apps.size(), 1u);
  EXPECT_EQ(apps[0].Source, "/srv/traefik/traefik.yml");
  EXPECT_EQ(apps[0].Container, "proxy");
  EXPECT_EQ(apps[0].Listen, std::vector<std::string>{"8443"});
  ASSERT_TRUE(apps[0].Suggest);
  const std::map<std::string, std::string> want = {
      {"cert_path", "/srv/traefik/dynamic/quorvane/{name}.crt"},
      {"key_path", "/srv/traefik/dynamic/quorvane/{name}.key"},
      {"dynamic_file", "/srv/traefik/dynamic/quorvane-{name}.yml"},
      {"traefik_cert_path", "/etc/traefik/dynamic/quorvane/{name}.crt"},
      {"traefik_key_path", "/etc/traefik/dynamic/quorvane/{name}.key"}};
  EXPECT_EQ(apps[0].Suggest->Config, want);

  const App* x = Named(apps, "x.crt");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->CertFile, "/srv/traefik/dynamic/x.crt");
  EXPECT_EQ(x->Suggest->Config.at("traefik_cert_path"), "/etc/traefik/dynamic/x.crt");
  EXPECT_EQ(x->Suggest->Config.at("takeover_file"), "/srv/traefik/dynamic/certs.yml");
  // The "/" mount covers it, though "/" is nothing Traefik reads its files from.
  const App* y = Named(apps, "y.crt");
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->CertFile, "/srv/everything/elsewhere/y.crt");

  const App* dash = Named(apps, "dash", "docker:proxy");
  const App* shop = Named(apps, "shop", "docker:shop");
  const App* le = Named(apps, "le", "docker:shop");
  const App* open = Named(apps, "open", "docker:shop");
  ASSERT_TRUE(dash && shop && le && open);
  EXPECT_EQ(dash->Suggest->Config, want);
  EXPECT_EQ(shop->Suggest->Config, want);
  EXPECT_FALSE(le->Suggest);
  EXPECT_EQ(le->ManagedBy, "Traefik (le)");
  EXPECT_FALSE(open->Suggest) << "no TLS";

  // With a second file provider in a container nobody shares.
  std::string two(kInspect);
  two.insert(two.rfind(']'), R"~(, {"Name": "/edge", "Args": ["--providers.file.filename=/conf/d.yml"],
    "Config": {"Image": "traefik"}, "Mounts": [{"Source": "/srv/edge", "Destination": "/conf"}]})~");
  inspect_ = two;
  log_.clear();
  env e2 = Env();
  apps = Apps(e2);
  shop = Named(apps, "shop", "docker:shop");
  ASSERT_NE(shop, nullptr);
  EXPECT_FALSE(shop->Suggest);
  EXPECT_NE(Named(apps, "", "docker:edge"), nullptr) << "its configuration is not mapped, yet it is reported";
}

TEST_F(TraefikTest, HostUnitsFailingDockerAndWindows) {
  root_.File("/etc/systemd/system/traefik.service",
             "[Service]\nExecStart=/usr/bin/traefik --configFile=/etc/traefik/traefik.yml\n");
  root_.File("/usr/lib/systemd/system/traefik.service",
             "[Service]\n  ExecStart = x\n  ExecStart=/usr/local/bin/traefik \"--configFile=/srv/conf/my traefik.toml\" "
             "'--providers.file.directory'\n");
  root_.File("/srv/conf/my traefik.toml", "[providers.file]\ndirectory = \"/srv/dyn\"\n[entryPoints.a]\naddress = \":1\"\n");
  root_.File("/etc/traefik/traefik.yml", "entryPoints:\n  b:\n    address: \":2\"\n");
  env host = Env();
  auto inst = nativeTraefik(host);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->source, "/srv/conf/my traefik.toml");
  EXPECT_EQ(inst->flags.at("configfile"), "/srv/conf/my traefik.toml");
  EXPECT_EQ(inst->get("providers.file.directory"), "true") << "the flag wins over the file";
  EXPECT_EQ(inst->get("entrypoints.a.address"), ":1");

  dockerFails_ = true;
  env e = Env();
  auto got = scanTraefik(base::Context::Background(), e);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(), "docker: exit status 1: Cannot connect to the Docker daemon");
  const auto* l = i18n::AsLocalized(*got.err);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->Key, "err.scan.docker");
  ASSERT_FALSE(got.apps.empty());
  EXPECT_EQ(got.apps[0].app.Source, "/srv/conf/my traefik.toml");
  Report r = testing::ScanKinds(e, {"traefik"});
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0], "traefik: docker: exit status 1: Cannot connect to the Docker daemon");
  ASSERT_EQ(r.ErrorsMsg.size(), 1u);
  EXPECT_EQ(r.ErrorsMsg[0].String(), r.Errors[0]);
  EXPECT_NE(r.ErrorsMsg[0].In("de").find("Docker: exit status 1"), std::string::npos) << r.ErrorsMsg[0].In("de");

  // Neither docker nor the Unix places of the configuration on Windows.
  TestRoot win;
  win.File("/etc/traefik/traefik.yml", "a: 1\n");
  env w = win.Env(false);
  w.goos = "windows";
  w.runner = Env().runner;
  log_.clear();
  EXPECT_TRUE(scanTraefik(base::Context::Background(), w).apps.empty());
  win.File("/C/Program Files/Traefik/traefik.toml", "[providers.file]\ndirectory = 'C:\\traefik\\dynamic'\n");
  const auto found = scanTraefik(base::Context::Background(), w);
  ASSERT_EQ(found.apps.size(), 1u);
  EXPECT_EQ(found.apps[0].app.Source, "C:\\Program Files\\Traefik\\traefik.toml");
  ASSERT_TRUE(found.apps[0].app.Suggest);
  EXPECT_EQ(found.apps[0].app.Suggest->Config.at("dynamic_file"), "C:\\traefik\\dynamic\\quorvane-{name}.yml");
  EXPECT_EQ(found.apps[0].app.Suggest->Config.at("cert_path"), "C:\\traefik\\dynamic\\quorvane\\{name}.crt");
  EXPECT_TRUE(log_.empty());
}

TEST_F(TraefikTest, WithoutDockerOnlyTheHostCounts) {
  root_.File("/etc/traefik/traefik.yml", "providers:\n  file:\n    directory: /nowhere\n");
  env e = root_.Env(false);
  e.searchPath = "/nonexistent";
  auto got = scanTraefik(base::Context::Background(), e);
  EXPECT_FALSE(got.err);
  ASSERT_EQ(got.apps.size(), 1u);

  // A dynamic folder of more files than a walk collects.
  root_.Folder("/nowhere");
  for (int i = 0; i < 2100; i++) std::ofstream(root_.Host("/nowhere/f" + std::to_string(10000 + i) + ".yml")) << "a: 1\n";
  traefikInstance inst;
  inst.staticConfig["providers.file.directory"] = "/nowhere";
  EXPECT_EQ(e.files("/nowhere").size(), kMaxWalkEntries + 1);
  EXPECT_EQ(inst.apps(e).size(), 1u) << "such files hold no Apps, yet each is read";
}

// The suggestion of a container's instance, filled as the server fills it,
// deployed by the traefik target, and the next scan's view of the result.
TEST_F(TraefikTest, RoundTripThroughTheTarget) {
  const std::string name = "site.example.org";
  root_.File("/srv/traefik/dynamic/old.yml", "tls:\n  certificates:\n"
             "    - certFile: /etc/traefik/dynamic/quorvane/" + name + ".crt\n"
             "      keyFile: /etc/traefik/dynamic/quorvane/" + name + ".key\n");
  ids_ = "aaa";
  inspect_ = R"~([{"Name": "/proxy", "Args": ["--providers.file.directory=/etc/traefik/dynamic"],
    "Config": {"Image": "traefik:v3"}, "Mounts": [{"Source": "/srv/traefik", "Destination": "/etc/traefik"}]}])~";
  env e = Env();
  auto apps = Apps(e);
  ASSERT_EQ(apps.size(), 2u);
  ASSERT_TRUE(apps[0].Suggest);
  ASSERT_TRUE(apps[1].Suggest);
  const std::string takeover = apps[1].Suggest->Config.at("takeover_file");
  EXPECT_EQ(takeover, "/srv/traefik/dynamic/old.yml");

  deploy::Options opts = nlohmann::json::object();
  for (const auto& [k, v] : apps[0].Suggest->Config) {
    std::string filled = v;
    filled.replace(filled.find("{name}"), 6, name);
    opts[k] = k.starts_with("traefik_") ? filled : root_.Host(filled);
  }
  opts["takeover_file"] = root_.Host(takeover);

  base::TempDir tmp = base::TempDir::Make().value();
  const std::string cert = tmp.Path().string() + "/c.pem", key = tmp.Path().string() + "/k.pem";
  base::Command openssl;
  openssl.Args = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", key, "-out", cert, "-subj", "/CN=" + name, "-days", "3"};
  auto made = base::RunCommand(base::Context::Background(), openssl);
  ASSERT_TRUE(made && made->ExitCode == 0);
  deploy::Bundle bundle;
  bundle.Domain = name;
  bundle.CertificatePEM = base::ReadFile(cert).value();
  bundle.PrivateKeyPEM = base::Secret(base::ReadFile(key).value());
  auto done = deploy::TraefikDeployer().Deploy(base::Context::Background(), bundle, opts);
  ASSERT_TRUE(done) << done.error().Message();

  apps = Apps(e);
  ASSERT_EQ(apps.size(), 2u) << "the retired file is no longer read";
  EXPECT_TRUE(e.exists("/srv/traefik/dynamic/old.yml.replaced-by-quorvane"));
  EXPECT_FALSE(e.exists("/srv/traefik/dynamic/old.yml"));
  const App& written = apps[1];
  EXPECT_EQ(written.Source, "/srv/traefik/dynamic/quorvane-" + name + ".yml");
  EXPECT_EQ(written.CertFile, "/srv/traefik/dynamic/quorvane/" + name + ".crt");
  EXPECT_EQ(written.KeyFile, "/srv/traefik/dynamic/quorvane/" + name + ".key");
  ASSERT_TRUE(written.Suggest);
  EXPECT_FALSE(written.Suggest->Config.contains("takeover_file"));
  found f{written, {}};
  finishApp(e, f);
  ASSERT_TRUE(f.app.Cert);
  EXPECT_EQ(f.app.Cert->Subject, name);
}

}  // namespace
}  // namespace quorvane::discover
