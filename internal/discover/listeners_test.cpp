// Listening ports: the ss and PowerShell listener lists, the choice of
// ports, probes of real TLS servers on loopback (certificates, silence,
// trickles, old protocols, oversized chains), the limit of probes at once,
// the drop of claimed finds and the HTTP.sys bindings.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/hostport.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"
#include "discover/tls_testing.h"
#include "discover/windows_testing.h"
#include "netscan/netscan_testing.h"

namespace quorvane::discover {
namespace {

using testing::Serve;
using testing::TestRoot;
using testing::TestTLSServer;

std::string RunTool(const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.Args = args;
  cmd.StderrToNull = true;
  auto res = base::RunCommand(base::Context::Background(), cmd);
  EXPECT_TRUE(res && res->ExitCode == 0) << args[0] << " " << (res ? res->Output : res.error().Message());
  return res ? res->Output : "";
}

// A runner that answers one program with canned output and counts its runs.
struct cannedRunner {
  std::string program;
  RunOutput out;
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  RunOutput operator()(const base::Context&, const std::string& p, const std::vector<std::string>&) const {
    if (p != program) return {"", i18n::E("err.scan.no_command")};
    (*runs)++;
    return out;
  }
};

std::string SSLine(std::string_view local, std::string_view users = "") {
  std::string line = "LISTEN 0      511    " + std::string(local) + "     0.0.0.0:*";
  if (!users.empty()) line += "    " + std::string(users);
  return line + "\n";
}

TEST(ListenersTest, SSLines) {
  const struct {
    std::string_view name;
    std::string line;
    std::vector<listener> want;
  } kCases[] = {
      {"v4 with process", SSLine("0.0.0.0:443", R"(users:(("nginx",pid=812,fd=6),("nginx",pid=813,fd=6)))"),
       {{.Addr = "0.0.0.0", .Port = 443, .PID = 812, .Name = "nginx"}}},
      {"v6 in brackets", SSLine("[::]:8443", R"(users:(("redis-server",pid=9,fd=7)))"),
       {{.Addr = "::", .Port = 8443, .PID = 9, .Name = "redis-server"}}},
      {"star and no process part", SSLine("*:80"), {{.Addr = "*", .Port = 80}}},
      {"port not a number", SSLine("127.0.0.1:abc"), {{.Addr = "127.0.0.1", .Port = 0}}},
      {"port out of range kept", SSLine("0.0.0.0:99999"), {{.Addr = "0.0.0.0", .Port = 99999}}},
      {"no colon", SSLine("nowhere"), {}},
      {"three fields", "LISTEN 0 511\n", {}},
      {"pid too large", SSLine("0.0.0.0:1", R"(users:(("x",pid=99999999999,fd=1)))"),
       {{.Addr = "0.0.0.0", .Port = 1, .Name = "x"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseSS(c.line);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].Addr, c.want[i].Addr);
      EXPECT_EQ(got[i].Port, c.want[i].Port);
      EXPECT_EQ(got[i].PID, c.want[i].PID);
      EXPECT_EQ(got[i].Name, c.want[i].Name);
    }
  }
  std::string big;
  for (int i = 0; i < 100000; i++) big += SSLine("0.0.0.0:" + std::to_string(i % 70000));
  EXPECT_EQ(parseSS(big).size(), 100000u);
}

TEST(ListenersTest, LinuxListenersReadProgramAndKeycloakHomeThroughTheRoot) {
  TestRoot root;
  root.Link("/proc/812/exe", "/usr/sbin/nginx");
  root.Link("/proc/900/exe", "/usr/lib/jvm/java-17/bin/java");
  root.File("/proc/900/cmdline", std::string("java\0-Dkc.home.dir=/opt/old\0-Dkc.home.dir=/opt/keycloak\0-jar", 58));
  env e = root.Env(false);
  cannedRunner ss{"ss",
                  {SSLine("0.0.0.0:443", R"(users:(("nginx",pid=812,fd=6)))") +
                       SSLine("[::]:8443", R"(users:(("java",pid=900,fd=6)))") + SSLine("*:22"),
                   std::nullopt}};
  e.runner = ss;
  auto [ls, err] = e.listeners(base::Context::Background());
  EXPECT_FALSE(err);
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(ls[0].Path, "/usr/sbin/nginx");
  EXPECT_EQ(ls[0].KC, "");
  EXPECT_EQ(ls[1].Path, "/usr/lib/jvm/java-17/bin/java");
  EXPECT_EQ(ls[1].KC, "/opt/keycloak");
  EXPECT_EQ(ls[2].Path, "");
  e.listeners(base::Context::Background());
  EXPECT_EQ(*ss.runs, 1) << "read once per scan";

  // A failing or missing ss gives nothing and no error line.
  env failing = root.Env(false);
  failing.runner = cannedRunner{"ss", {"", Error("exit status 1")}};
  EXPECT_EQ(scanTLSPorts(base::Context::Background(), failing).err, std::nullopt);
  env missing = root.Env(false);
  EXPECT_TRUE(missing.listeners(base::Context::Background()).first.empty());
}

TEST(ListenersTest, WindowsListenerList) {
  const struct {
    std::string_view name;
    std::string output;
    std::size_t count;
    std::string err;
  } kCases[] = {
      {"one object", R"( {"a":"0.0.0.0","port":443,"pid":4,"name":"System","path":null,"kc":"","sid":""} )", 1, ""},
      {"list", R"([{"a":"::","port":5986,"pid":1200,"name":"svchost.exe","path":"C:\\Windows\\system32\\svchost.exe"},{"a":"0.0.0.0","port":8443,"pid":77,"name":"java.exe","kc":"C:\\kc","sid":"S-1-5-18"}])",
       2, ""},
      {"empty", "  \r\n", 0, ""},
      {"not JSON", "Get-NetTCPConnection : access denied", 0, "decode listener list: not JSON"},
      {"port as text", R"([{"a":"::","port":1},{"a":"::","port":"2"}])", 0,
       "decode listener list: member port is not an integer"},
      {"deep", std::string(100000, '[') + std::string(100000, ']'), 0, "decode listener list: nested too deep"},
      {"cut", R"([{"a":"::","port":1},{"a":"::",)", 0, "decode listener list: not JSON"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    env e = root.Env(false);
    e.goos = "windows";
    // The system's table is read, never a program.
    e.runner = [](const base::Context&, const std::string& p, const std::vector<std::string>&) {
      ADD_FAILURE() << "ran " << p;
      return RunOutput{"", Error("no program")};
    };
    auto sim = simWinSys::Load(testing::kRegHeader, "/nonexistent");
    ASSERT_TRUE(sim);
    (*sim)->SetListeners(c.output);
    int reads = 0;
    e.win = std::make_shared<registryWinSys>(nullptr, nullptr, [&, sys = std::shared_ptr<simWinSys>(std::move(*sim))] {
      reads++;
      return sys->tcpListeners();
    });
    for (int round = 0; round < 2; round++) {
      auto [ls, err] = e.listeners(base::Context::Background());
      EXPECT_EQ(ls.size(), c.count);
      EXPECT_EQ(err ? err->Message() : "", c.err);
    }
    EXPECT_EQ(reads, 1);
    // The detector reports the error; later callers see the same.
    EXPECT_EQ(scanTLSPorts(base::Context::Background(), e).err.has_value(), !c.err.empty());
  }
  auto [one, err] = parseListenerJSON(kCases[1].output);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].Path, "C:\\Windows\\system32\\svchost.exe");
  EXPECT_EQ(one[1].KC, "C:\\kc");
  EXPECT_EQ(one[1].SID, "S-1-5-18");
  auto [part, cut] = parseListenerJSON(kCases[4].output);
  EXPECT_EQ(part.size(), 1u) << "what was decoded before the fault";

  // Without access to the system there is nothing to list and no error.
  TestRoot root;
  env e = root.Env(false);
  e.goos = "windows";
  auto [ls, none] = e.listeners(base::Context::Background());
  EXPECT_TRUE(ls.empty());
  EXPECT_FALSE(none);
}

TEST(ListenersTest, PortChoice) {
  std::vector<listener> ls = {
      {.Addr = "127.0.0.1", .Port = 443},  // loopback does not block the port
      {.Addr = "0.0.0.0", .Port = 443},   {.Addr = "::", .Port = 443},      {.Addr = "0.0.0.0", .Port = 135},
      {.Addr = "0.0.0.0", .Port = 139},   {.Addr = "0.0.0.0", .Port = 445}, {.Addr = "0.0.0.0", .Port = 5985},
      {.Addr = "0.0.0.0", .Port = 47001}, {.Addr = "0.0.0.0", .Port = 49151}, {.Addr = "0.0.0.0", .Port = 49152},
      {.Addr = "0.0.0.0", .Port = 8080, .PID = 4}, {.Addr = "::1", .Port = 9443}, {.Addr = "*", .Port = 80},
  };
  std::vector<std::string> got;
  for (const auto& l : probeChoice(ls)) got.push_back(l.Addr + " " + std::to_string(l.Port));
  EXPECT_EQ(got, (std::vector<std::string>{"0.0.0.0 443", "0.0.0.0 49151", "* 80"}));

  std::vector<listener> many;
  for (int i = 0; i < 200; i++) many.push_back({.Addr = "0.0.0.0", .Port = 10000 - i});
  auto chosen = probeChoice(many);
  ASSERT_EQ(chosen.size(), 128u);
  EXPECT_EQ(chosen.front().Port, 10000);
  EXPECT_EQ(chosen.back().Port, 10000 - 127);
}

TEST(ListenersTest, LoopbackAndProgramNames) {
  const std::pair<std::string_view, bool> kLoop[] = {
      {"127.0.0.1", true}, {"127.255.3.4", true}, {"::1", true},       {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},  {"::", false},         {"10.0.0.1", false}, {"*", false},
      {"", false},         {"localhost", false},
  };
  for (const auto& [addr, want] : kLoop) EXPECT_EQ(isLoopback(addr), want) << addr;

  const struct {
    listener l;
    std::string want;
  } kNames[] = {
      {{.Port = 443, .Name = "nginx", .Path = "/usr/sbin/nginx"}, "nginx \u2013 sbin"},
      {{.Port = 8443,
        .Name = "tomcat9.exe",
        .Path = "C:\\Program Files\\Apache Software Foundation\\Tomcat 9.0\\bin\\tomcat9.exe"},
       "tomcat9.exe \u2013 Apache Software Foundation\\Tomcat 9.0"},
      {{.Port = 9000}, "port 9000"},
      {{.Port = 1, .Name = "java", .Path = "/usr/lib/jvm/java/bin/java"}, "java \u2013 lib/jvm"},
      {{.Port = 1, .Name = "x", .Path = "/usr/local/bin/x"}, "x"},
      {{.Port = 1, .Name = "x", .Path = "x"}, "x"},
      {{.Port = 7, .Path = "/opt//app/bin/run"}, "port 7 \u2013 app"},
  };
  for (const auto& c : kNames) EXPECT_EQ(programName(c.l), c.want) << c.l.Path;
}

TEST(ListenersTest, DropClaimed) {
  auto app = [](std::string kind, std::vector<std::string> listen, std::string name = "") {
    return App{.Kind = std::move(kind), .Name = std::move(name), .Listen = std::move(listen)};
  };
  const struct {
    std::string_view name;
    std::vector<App> in;
    std::vector<std::string> kept;  // kind/name of the kept ones
  } kCases[] = {
      {"nginx claims 443, 8443 stays",
       {app("nginx", {"443"}), app("tlsport", {"443"}, "a"), app("tlsport", {"8443"}, "b")},
       {"nginx/", "tlsport/b"}},
      {"claimed port drops both",
       {app("httpsys", {"443"}), app("tlsport", {"443"}), app("iis", {"80", "443"})},
       {"iis/"}},
      {"httpsys keeps, its port drops the tlsport",
       {app("tlsport", {"443"}, "t"), app("httpsys", {"443"}, "h")},
       {"httpsys/h"}},
      {"only the first entry counts",
       {app("nginx", {"80"}), app("tlsport", {"8443", "80"}, "t")},
       {"nginx/", "tlsport/t"}},
      {"tlsport does not claim", {app("tlsport", {"443"}, "a"), app("tlsport", {"443"}, "b")},
       {"tlsport/a", "tlsport/b"}},
      {"no listen entry: empty text", {app("nginx", {""}), app("tlsport", {}, "t"), app("httpsys", {}, "h")}, {"nginx/"}},
      {"text comparison", {app("nginx", {"0443"}), app("tlsport", {"443"}, "t")}, {"nginx/", "tlsport/t"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& a : dropClaimed(c.in)) got.push_back(a.Kind + "/" + a.Name);
    EXPECT_EQ(got, c.kept);
  }
}

// Real TLS servers on 127.0.0.1 made once for the binary.
class ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir(base::TempDir::Make().value());
    const std::string d = dir_->Path().string();
    RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         d + "/k.pem", "-out", d + "/c.pem", "-subj", "/CN=probe.test", "-days", "3"});
    std::string fp = RunTool({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", d + "/c.pem"});
    fp = std::string(base::TrimSpace(fp.substr(fp.find('=') + 1)));
    std::erase(fp, ':');
    *thumb_ = fp;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(std::string_view name) { return dir_->Path().string() + "/" + std::string(name); }

  // An environment whose ss lists these ports on addr, in this order.
  static env Env(const TestRoot& root, const std::vector<int>& ports, std::string_view addr = "0.0.0.0") {
    env e = root.Env(false);
    std::string out;
    for (int p : ports) out += SSLine(base::JoinHostPort(addr, std::to_string(p)), R"(users:(("qv",pid=1,fd=3)))");
    e.runner = cannedRunner{"ss", {out, std::nullopt}};
    return e;
  }

  static base::TempDir* dir_;
  static std::string* thumb_;
};
base::TempDir* ProbeTest::dir_ = nullptr;
std::string* ProbeTest::thumb_ = new std::string;

TEST_F(ProbeTest, UnspecifiedAddressesAreProbedOnLoopbackAndSortedByNumber) {
  auto srv = TestTLSServer::Start(3, Serve::Cert, File("c.pem"), File("k.pem")).value();
  std::vector<int> ports = srv->Ports();
  std::sort(ports.begin(), ports.end(), [](int a, int b) { return std::to_string(a) < std::to_string(b); });
  ports.insert(ports.begin(), ports.back());  // a second listener of one port: one probe
  TestRoot root;
  env e = Env(root, ports);
  scanResult r = scanTLSPorts(base::Context::Background(), e);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.apps.size(), 3u);
  std::vector<int> got;
  for (const auto& f : r.apps) {
    got.push_back(std::stoi(f.app.Listen.at(0)));
    EXPECT_EQ(f.app.Kind, "tlsport");
    EXPECT_TRUE(f.app.TLS);
    EXPECT_EQ(f.app.Name, "qv");
    EXPECT_EQ(f.app.Thumbprint, *thumb_);
    ASSERT_TRUE(f.app.Cert);
    EXPECT_EQ(f.app.Cert->Subject, "probe.test");
  }
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(srv->Accepted(), 3);
}

TEST_F(ProbeTest, TheIPv6UnspecifiedAddressIsProbedAtItsLoopback) {
  auto srv = TestTLSServer::Start(1, Serve::Cert, File("c.pem"), File("k.pem")).value();
  TestRoot root;
  env e = Env(root, srv->Ports(), "::");
  // Nothing listens on ::1 at that port: the probe goes there and finds nothing.
  EXPECT_TRUE(scanTLSPorts(base::Context::Background(), e).apps.empty());
  EXPECT_EQ(srv->Accepted(), 0);
  listener l{.Addr = "::ffff:0.0.0.0", .Port = srv->Ports()[0]};
  EXPECT_TRUE(e.probeTLS(base::Context::Background(), l));
}

TEST_F(ProbeTest, ServersThatGiveNoCertificate) {
  const std::string d = dir_->Path().string();
  // A chain of about 1 MiB.
  std::string cert = base::ReadFile(File("c.pem")).value();
  std::string chain;
  while (chain.size() < (1u << 20)) chain += cert;
  ASSERT_TRUE(base::WriteFileAtomic(File("chain.pem"), chain, base::FileMode::Public));

  auto big = TestTLSServer::Start(1, Serve::Cert, File("chain.pem"), File("k.pem")).value();
  auto trickle = TestTLSServer::Start(1, Serve::Trickle).value();
  auto silent = netscan::SilentListener("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(*silent, reinterpret_cast<sockaddr*>(&sa), &len);
  const int silent_port = ntohs(sa.sin_port);

  // TLS 1.0 only, through openssl's own server on a port the probe may try.
  auto spare = TestTLSServer::Start(1, Serve::Hold).value();
  const int old_port = spare->Ports()[0];
  spare.reset();
  // And one without any certificate (anonymous ciphers only).
  auto spare2 = TestTLSServer::Start(1, Serve::Hold).value();
  const int anon_port = spare2->Ports()[0];
  spare2.reset();
  base::Command s_server, s_anon;
  s_server.Args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(old_port), "-cert", File("c.pem"),
                   "-key", File("k.pem"), "-tls1", "-cipher", "DEFAULT@SECLEVEL=0", "-quiet"};
  s_anon.Args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(anon_port), "-nocert",
                 "-tls1_2", "-cipher", "aNULL@SECLEVEL=0", "-quiet"};
  s_server.StderrToNull = s_anon.StderrToNull = true;
  auto [server_ctx, stop_server] = base::WithCancel(base::Context::Background());
  std::thread server([&, sctx = server_ctx] { (void)base::RunCommand(sctx, s_server); });
  std::thread anon([&, sctx = server_ctx] { (void)base::RunCommand(sctx, s_anon); });
  for (int port : {old_port, anon_port}) {
    ASSERT_TRUE(base::testing::Eventually(
        [&] {
          return netscan::SystemDialer()
              .Dial(base::Context::Background(), "127.0.0.1", port,
                    std::chrono::steady_clock::now() + std::chrono::seconds(1))
              .has_value();
        },
        "openssl s_server listens"));
  }

  TestRoot root;
  env e = Env(root, {big->Ports()[0], trickle->Ports()[0], silent_port, old_port, anon_port});
  const auto start = std::chrono::steady_clock::now();
  scanResult r = scanTLSPorts(base::Context::Background(), e);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.apps.empty());
  EXPECT_FALSE(r.err);
  EXPECT_LT(took, std::chrono::seconds(10)) << "each probe ends at its limit";
  EXPECT_GE(trickle->Accepted(), 1);
  stop_server();
  server.join();
  anon.join();
  ::close(*silent);
}

TEST_F(ProbeTest, AtMostSixteenProbesAtOnceAndOnlyTheFirst128Ports) {
  auto hold = TestTLSServer::Start(40, Serve::Hold).value();
  TestRoot root;
  env e = Env(root, hold->Ports());
  EXPECT_TRUE(scanTLSPorts(base::Context::Background(), e).apps.empty());
  EXPECT_EQ(hold->MaxOpen(), 16);
  EXPECT_EQ(hold->Accepted(), 40);

  auto srv = TestTLSServer::Start(200, Serve::Cert, File("c.pem"), File("k.pem")).value();
  std::vector<int> ports = srv->Ports();
  std::reverse(ports.begin(), ports.end());
  env many = Env(root, ports);
  scanResult r = scanTLSPorts(base::Context::Background(), many);
  ASSERT_EQ(r.apps.size(), 128u);
  std::vector<int> want(ports.begin(), ports.begin() + 128), got;
  std::sort(want.begin(), want.end());
  for (const auto& f : r.apps) got.push_back(std::stoi(f.app.Listen[0]));
  EXPECT_EQ(got, want);
}

TEST_F(ProbeTest, AnEndedContextProbesNothing) {
  auto srv = TestTLSServer::Start(1, Serve::Cert, File("c.pem"), File("k.pem")).value();
  TestRoot root;
  env e = Env(root, srv->Ports());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(e.probeTLS(ctx, {.Addr = "0.0.0.0", .Port = srv->Ports()[0]}));
  auto [late, stop] = base::WithTimeout(base::Context::Background(), std::chrono::nanoseconds(0));
  EXPECT_FALSE(e.probeTLS(late, {.Addr = "0.0.0.0", .Port = srv->Ports()[0]}));
  stop();
  EXPECT_EQ(srv->Accepted(), 0);
  // A probe of the environment replaces the built-in one.
  e.probe = [](const listener& l) { return std::optional<Cert>(Cert{.Subject = std::to_string(l.Port)}); };
  EXPECT_EQ(e.probeTLS(ctx, {.Port = 5})->Subject, "5");
}

TEST(HTTPSysTest, Bindings) {
  TestRoot root;
  root.Folder("/stores/My");
  const std::string reg = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\HTTP\Parameters\SslBindingInfo\[::]:443]
"SslCertHash"=hex:ab,cd,ef

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\HTTP\Parameters\SslBindingInfo\0.0.0.0:443]
"SslCertHash"=hex:11,22

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\HTTP\Parameters\SslBindingInfo\0.0.0.0:10443]
"SslCertHash"=hex:33

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\HTTP\Parameters\SslBindingInfo\0.0.0.0:5986]
"SslCertHash"=hex:

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\HTTP\Parameters\SslBindingInfo\nocolon]
"SslCertHash"=hex:44

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\HTTP\Parameters\SslSniBindingInfo\www.example.com:443]
"SslCertHash"=hex:55,66
)";
  auto win = simWinSys::Load(reg, root.Host("/stores"));
  ASSERT_TRUE(win) << win.error().Message();
  env e = root.Env(false);
  e.goos = "windows";
  e.win = std::move(*win);
  scanResult r = scanHTTPSys(base::Context::Background(), e);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.apps.size(), 3u);
  const App& sni = r.apps[0].app;
  EXPECT_EQ(sni.Name, "www.example.com:443");
  EXPECT_EQ(sni.Source, "HTTP.sys www.example.com:443");
  EXPECT_EQ(sni.Hosts, std::vector<std::string>{"www.example.com"});
  EXPECT_EQ(sni.Thumbprint, "5566");
  EXPECT_FALSE(sni.Cert) << "not in the store";
  EXPECT_EQ(sni.Suggest, (Suggestion{.Type = "httpsys", .Config = {{"host", "www.example.com"}, {"port", "443"}}}));
  // Address bindings by port text: "10443" before "443".
  EXPECT_EQ(r.apps[1].app.Name, "0.0.0.0:10443");
  const App& both = r.apps[2].app;
  EXPECT_EQ(both.Name, "0.0.0.0:443, [::]:443");
  EXPECT_EQ(both.Thumbprint, "1122");
  EXPECT_TRUE(both.Hosts.empty());
  EXPECT_EQ(both.Listen, std::vector<std::string>{"443"});
  EXPECT_EQ(both.Suggest, (Suggestion{.Type = "httpsys", .Config = {{"port", "443"}}}));

  env unix = root.Env(false);
  EXPECT_TRUE(scanHTTPSys(base::Context::Background(), unix).apps.empty());
}

}  // namespace
}  // namespace quorvane::discover
