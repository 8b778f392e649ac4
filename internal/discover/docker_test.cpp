// Containers and Gitea through a fake docker program written from Docker's
// documented command line: the cache of one scan, path mapping through
// mounts, the Gitea app.ini reader, its App and suggested target, and
// docker failing, lying, hanging or belonging to somebody else.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/renewal_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"

namespace quorvane::discover {
namespace {

using namespace std::chrono_literals;
using testing::TestRoot;

// "docker ps -q" prints the IDs of bin/docker.ids, "docker inspect ID..."
// prints bin/docker.inspect; every argument list goes to bin/docker.log.
// bin/docker.mode: "fail" exits 1, "sleep" outlives the limit.
constexpr std::string_view kFakeDocker = R"(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/docker.log"
mode=$(cat "$d/docker.mode" 2>/dev/null)
case "$mode" in
  fail) echo "Cannot connect to the Docker daemon" >&2; exit 1 ;;
  sleep) exec sleep 60 ;;
esac
case "$1" in
  ps) cat "$d/docker.ids" 2>/dev/null ;;
  inspect) cat "$d/docker.inspect" ;;
  *) exit 2 ;;
esac
)";

class DockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Folder("/usr/local/bin");
    Docker();
  }
  void Docker(uid_t uid = 0) { root_.File("/usr/local/bin/docker", kFakeDocker, 0755, uid, 0); }
  void Containers(std::string ids, std::string inspect) {
    root_.File("/usr/local/bin/docker.ids", ids);
    root_.File("/usr/local/bin/docker.inspect", inspect);
  }
  void Mode(std::string_view mode) { root_.File("/usr/local/bin/docker.mode", mode); }
  std::vector<std::string> Log() const {
    auto text = base::ReadFile(root_.Host("/usr/local/bin/docker.log"));
    std::vector<std::string> out;
    if (!text) return out;
    for (auto l : base::Split(*text, "\n")) {
      if (!l.empty()) out.emplace_back(l);
    }
    return out;
  }
  env Env() const {
    env e = root_.Env();
    e.searchPath = "/usr/bin:/usr/sbin:/usr/local/bin";
    return e;
  }
  Report Scan(env& e) const {
    scanSteps steps;
    steps.rows.clear();
    for (const auto& row : scanners()) {
      if (row.kind == "gitea" || row.kind == "docker") steps.rows.push_back(row);
    }
    steps.detectRenewal = nullptr;
    return scan(base::Context::Background(), e, steps);
  }

  TestRoot root_;
};

const std::string kGiteaContainer = R"({
  "Name": "/gitea", "Args": ["/bin/s6-svscan", "/etc/s6"],
  "Config": {"Image": "gitea/gitea:1.21", "Labels": {
    "com.docker.compose.project.config_files": "/srv/gitea/docker-compose.yml",
    "com.docker.compose.service": "server"}},
  "Mounts": [{"Source": "/srv/gitea", "Destination": "/data", "RW": true},
             {"Source": "/srv/gitea-conf", "Destination": "/data/gitea/", "RW": true}],
  "HostConfig": {"PortBindings": {"3000/tcp": [{"HostIp": "", "HostPort": "3001"}, {"HostIp": "::", "HostPort": ""}],
                                   "22/tcp": [{"HostIp": "", "HostPort": "2222"}]}}})";

TEST_F(DockerTest, GiteaOnTheHostAndInContainers) {
  root_.File("/etc/gitea/app.ini",
             "WORK_PATH =\nCUSTOM_PATH=\n[server]\nPROTOCOL = HTTPS\nDOMAIN = git.example.com\n"
             "ROOT_URL = https://git.example.com:3000/\nCERT_FILE = https/cert.pem\nKEY_FILE = `https/key.pem`\n");
  root_.File("/etc/forgejo/app.ini", "[server]\nDOMAIN = never.example.com\n");
  root_.File("/srv/gitea-conf/conf/app.ini",
             "[server]\r\nPROTOCOL = http\r\nHTTP_PORT = 3000\r\nROOT_URL = http://[2001:db8::1]:3001/\r\n");
  root_.File("/srv/other/app.ini", "[server]\nENABLE_LETSENCRYPT = on\n");
  Containers("c1 c2 c3\n", "[" + kGiteaContainer + R"(,
    {"Name": "/proxy", "Config": {"Image": "traefik:3"},
     "HostConfig": {"PortBindings": {"443/tcp": [{"HostPort": "443"}]}}},
    {"Name": "/forge", "Config": {"Image": "codeberg.org/forgejo/forgejo:7", "Labels": null},
     "Mounts": [{"Source": "/srv/other", "Destination": "/etc/gitea"}]},
    {"Name": "/outside", "Config": {"Image": "gitea/gitea"}, "Mounts": [{"Source": "/srv/x", "Destination": "/database"}]}])");
  env e = Env();
  Report r = Scan(e);
  EXPECT_TRUE(r.Errors.empty()) << r.Errors[0];
  ASSERT_EQ(r.Apps.size(), 4u);

  const App& host = r.Apps[0];
  EXPECT_EQ(host.Kind, "gitea");
  EXPECT_EQ(host.Source, "/etc/gitea/app.ini");
  EXPECT_TRUE(host.TLS);
  EXPECT_EQ(host.Hosts, std::vector<std::string>{"git.example.com"});
  EXPECT_EQ(host.Listen, std::vector<std::string>{"3000"});
  EXPECT_EQ(host.CertFile, "/var/lib/gitea/custom/https/cert.pem");
  EXPECT_EQ(host.KeyFile, "/var/lib/gitea/custom/https/key.pem");
  ASSERT_TRUE(host.Suggest);
  EXPECT_EQ(host.Suggest->Config, (std::map<std::string, std::string>{
                                      {"app_ini", "/etc/gitea/app.ini"},
                                      {"cert_path", "/var/lib/gitea/custom/https/cert.pem"},
                                      {"key_path", "/var/lib/gitea/custom/https/key.pem"},
                                      {"cert_ref", "https/cert.pem"},
                                      {"key_ref", "https/key.pem"},
                                      {"restart_command", "systemctl restart gitea"}}));

  const App& box = r.Apps[1];
  EXPECT_EQ(box.Name, "gitea");
  EXPECT_EQ(box.Container, "gitea");
  EXPECT_EQ(box.Source, "/srv/gitea-conf/conf/app.ini") << "the longer mount decides";
  EXPECT_FALSE(box.TLS);
  EXPECT_EQ(box.Hosts, std::vector<std::string>{"2001:db8::1"});
  EXPECT_EQ(box.Listen, std::vector<std::string>{"3001"});
  ASSERT_TRUE(box.Suggest);
  EXPECT_EQ(box.Suggest->Type, "gitea");
  EXPECT_EQ(box.Suggest->Config, (std::map<std::string, std::string>{
                                     {"app_ini", "/srv/gitea-conf/conf/app.ini"},
                                     {"cert_path", "/srv/gitea-conf/https/cert.pem"},
                                     {"key_path", "/srv/gitea-conf/https/key.pem"},
                                     {"cert_ref", "https/cert.pem"},
                                     {"key_ref", "https/key.pem"},
                                     {"restart_command", "docker restart gitea"},
                                     {"compose_file", "/srv/gitea/docker-compose.yml"},
                                     {"compose_service", "server"}}))
      << "the proxy publishes 443: no https_port";

  const App& forge = r.Apps[2];
  EXPECT_EQ(forge.Source, "/srv/other/app.ini");
  EXPECT_EQ(forge.Managed, "acme");
  EXPECT_EQ(forge.ManagedBy, "Gitea (ACME)");
  EXPECT_FALSE(forge.Suggest);
  EXPECT_EQ(forge.Listen, std::vector<std::string>{"3000"});

  EXPECT_EQ(r.Apps[3].Kind, "docker");
  EXPECT_EQ(r.Apps[3].Name, "forge, gitea, outside, proxy");
  EXPECT_EQ(r.Apps[3].Source, "docker ps");
  EXPECT_EQ(Log(), (std::vector<std::string>{"ps -q", "inspect c1 c2 c3"})) << "one listing for both detectors";
  EXPECT_TRUE(DecodeReport(EncodeReport(r))) << "the server reads the report";
}

TEST_F(DockerTest, ComposeSettingsAndManyContainers) {
  root_.File("/srv/gitea-conf/conf/app.ini", "[server]\nPROTOCOL=https\nCERT_FILE=/data/gitea/c.pem\nKEY_FILE=k.pem\n");
  std::string inspect = "[" + kGiteaContainer;
  std::string ids = "c0";
  for (int i = 1; i <= 10; i++) {
    inspect += R"(,{"Name":"/n)" + std::to_string(i) + R"(","Config":{"Image":"busybox"}})";
    ids += " c" + std::to_string(i);
  }
  Containers(ids, inspect + "]");
  env e = Env();
  Report r = Scan(e);
  ASSERT_EQ(r.Apps.size(), 2u);
  const App& box = r.Apps[0];
  EXPECT_EQ(box.CertFile, "/srv/gitea-conf/c.pem");
  EXPECT_EQ(box.KeyFile, "/srv/gitea-conf/k.pem");
  EXPECT_EQ(box.Suggest->Config.at("cert_ref"), "/data/gitea/c.pem");
  EXPECT_EQ(box.Suggest->Config.at("key_ref"), "k.pem");
  EXPECT_EQ(box.Suggest->Config.at("https_port"), "443");
  EXPECT_EQ(r.Apps[1].Name, "gitea, n1, n10, n2, n3, n4, n5, n6, \u2026");

  // Two compose files: no compose settings at all.
  std::string two = kGiteaContainer;
  two.replace(two.find("/srv/gitea/docker-compose.yml"), 29, "a.yml,b.yml");
  Containers("c0", "[" + two + "]");
  env again = Env();
  Report r2 = Scan(again);
  ASSERT_FALSE(r2.Apps.empty());
  EXPECT_FALSE(r2.Apps[0].Suggest->Config.contains("compose_file"));
  EXPECT_FALSE(r2.Apps[0].Suggest->Config.contains("https_port"));
}

TEST_F(DockerTest, NoContainersAndNoDocker) {
  root_.File("/var/lib/gitea/custom/conf/app.ini", "[server]\nHTTP_PORT = 3003\n");
  Containers("", "");
  env e = Env();
  Report r = Scan(e);
  ASSERT_EQ(r.Apps.size(), 2u);
  EXPECT_EQ(r.Apps[0].Listen, std::vector<std::string>{"3003"});
  EXPECT_EQ(r.Apps[1].Kind, "docker");
  EXPECT_EQ(r.Apps[1].Name, "");
  EXPECT_EQ(Log(), std::vector<std::string>{"ps -q"});

  // A docker somebody else can change is never run: no line, no App.
  Docker(1000);
  env untrusted = Env();
  Report u = Scan(untrusted);
  EXPECT_TRUE(u.Errors.empty());
  ASSERT_EQ(u.Apps.size(), 1u);
  EXPECT_EQ(u.Apps[0].Kind, "gitea");
  EXPECT_EQ(Log().size(), 1u);
}

TEST_F(DockerTest, FailuresAreReportedUnderBothKinds) {
  root_.File("/etc/gitea/app.ini", "[server]\n");
  const struct {
    std::string_view name;
    std::string mode, inspect;
    std::string err;  // the text after "kind: "
  } kCases[] = {
      {"fails", "fail", "", "exit status 1"},
      {"not JSON", "", "Error: No such object", "decode docker inspect: not JSON"},
      {"deep", "", std::string(100000, '[') + std::string(100000, ']'), "decode docker inspect: nested too deep"},
      {"cut", "", std::string("[") + std::string(4u << 20, ' '), "decode docker inspect: not JSON"},
      {"label not text", "", R"([{"Name":"/a","Config":{"Labels":{"n":1}}}])",
       "decode docker inspect: label n is not text"},
      {"object", "", R"({"Name":"/a"})", "decode docker inspect: not an array"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Mode(c.mode);
    Containers("c1", c.inspect);
    env e = Env();
    Report r = Scan(e);
    ASSERT_EQ(r.Apps.size(), 1u) << "the host installation stays";
    EXPECT_EQ(r.Apps[0].Kind, "gitea");
    ASSERT_EQ(r.Errors.size(), 2u);
    EXPECT_TRUE(r.Errors[0].starts_with("gitea: ")) << r.Errors[0];
    EXPECT_TRUE(r.Errors[1].starts_with("docker: ")) << r.Errors[1];
    EXPECT_TRUE(r.Errors[1].ends_with(c.err)) << r.Errors[1];
    EXPECT_EQ(r.Errors[0].substr(7), r.Errors[1].substr(8));
  }
  // A docker that hangs ends at the program limit.
  Mode("sleep");
  env e = Env();
  e.commandLimit = 300ms;
  Report r = Scan(e);
  EXPECT_EQ(r.Errors.size(), 2u);
}

// Traefik lists the containers with runs of its own.
TEST_F(DockerTest, TheWholeScanRunsDockerTwiceEachForTheCacheTraefikAndRenewals) {
  Containers("c1", "[" + kGiteaContainer + "]");
  env e = Env();
  scanSteps steps;
  for (auto& row : steps.rows) {
    if (row.kind == "tlsport") row.check = [](const base::Context&, env&) { return scanResult{}; };
  }
  Report r = scan(base::Context::Background(), e, steps);
  EXPECT_EQ(Log(), (std::vector<std::string>{"ps -q", "inspect c1", "ps -q", "inspect c1", "ps -q", "inspect c1"}));
}

TEST(ToHostTest, Mounts) {
  dockerContainer c;
  c.Mounts = {{"/srv/data", "/data", true},   {"/srv/deep", "/data/gitea/", true},
              {"/srv/again", "/data", true},  {"/host", "/", false}};
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"/data", "/srv/data"},
      {"/data/x/../y", "/srv/data/y"},
      {"/data/gitea/conf/app.ini", "/srv/deep/conf/app.ini"},
      {"/data/gitea", "/srv/data/gitea"},  // "/data/gitea/" covers what lies below it only
      {"/database", "/host/database"},
      {"/etc/gitea/app.ini", "/host/etc/gitea/app.ini"},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(c.toHost(in), want) << in;
  dockerContainer bare;
  bare.Mounts = {{"/srv/data", "/data", true}};
  EXPECT_EQ(bare.toHost("/database"), "");
  EXPECT_EQ(bare.toHost("/"), "");
  EXPECT_EQ(bare.toHost("/data/../../etc/passwd"), "") << "no climbing out of the mount";
  EXPECT_EQ(bare.toHost("/data/a/../../data/b"), "/srv/data/b");
  EXPECT_EQ(bare.toHost("data/b"), "");
}

TEST(GiteaINITest, Reading) {
  auto [top, server] = parseGiteaINI(
      "APP_NAME = Gitea\n; comment\n# comment\nwork_path = /srv/w\n[ Server ]\nDomain = a.example.com\n"
      "KEY_FILE = \"k.pem\"\nCERT_FILE = 'c.pem'\nROOT_URL = http://x/#frag ; kept\n[database]\nDOMAIN = no\n[]\n"
      "CUSTOM_PATH = /srv/c\nnoequals\n[server]\nDOMAIN = b.example.com\n" +
      std::string("X = ") + std::string(65536, 'y') + "\nAFTER = lost\n");
  EXPECT_EQ(top, (iniMap{{"APP_NAME", "Gitea"}, {"WORK_PATH", "/srv/w"}, {"CUSTOM_PATH", "/srv/c"}}));
  EXPECT_EQ(server, (iniMap{{"DOMAIN", "b.example.com"},
                            {"KEY_FILE", "k.pem"},
                            {"CERT_FILE", "'c.pem'"},
                            {"ROOT_URL", "http://x/#frag ; kept"}}));
  auto [t2, s2] = parseGiteaINI(std::string("[server]\nA = 1\0\nB=2\n", 20));
  EXPECT_EQ(s2.size(), 2u);

  const std::pair<std::string_view, bool> kTrue[] = {{" Yes ", true}, {"on", true},  {"1", true}, {"TRUE", true},
                                                     {"no", false},   {"", false},   {"2", false}};
  for (const auto& [v, want] : kTrue) EXPECT_EQ(isTrue(v), want) << v;
}

TEST(GiteaINITest, AppAndSuggestion) {
  const pathMap same = [](std::string_view p) { return std::string(p); };
  const pathMap none = [](std::string_view) { return std::string(); };
  iniMap server = {{"PROTOCOL", "http"}, {"CERT_FILE", "a.pem"}, {"DOMAIN", "d.example.com"}, {"ROOT_URL", "nonsense"}};
  App app = giteaApp({}, server, "/etc/gitea/app.ini", "/var/lib/gitea/custom", same);
  EXPECT_FALSE(app.TLS);
  EXPECT_EQ(app.CertFile, "");
  EXPECT_EQ(app.Hosts, std::vector<std::string>{"d.example.com"});
  auto s = giteaSuggestion(app, {}, server, "/etc/gitea/app.ini", "/var/lib/gitea/custom", same, "r", {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Config.at("cert_path"), "/var/lib/gitea/custom/https/cert.pem");
  EXPECT_EQ(s->Config.at("cert_ref"), "https/cert.pem");
  EXPECT_FALSE(giteaSuggestion(app, {}, server, "/x", "/c", none, "r", {})) << "no host path for the files";
  server["ENABLE_ACME"] = "Yes";
  App acme = giteaApp({}, server, "/x", "/c", same);
  EXPECT_EQ(acme.Managed, "acme");
  EXPECT_FALSE(giteaSuggestion(acme, {}, server, "/x", "/c", same, "r", {}));
}

}  // namespace
}  // namespace quorvane::discover
