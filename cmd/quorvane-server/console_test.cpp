#include "console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/base64.h"
#include "base/file.h"
#include "base/strings.h"
#include "cmd_test_support.h"
#include "config/config.h"
#include "config/files_testing.h"
#include "config/settings.h"
#include "config_deps.h"
#include "i18n/message.h"
#include "httpd/server.h"
#include "netproxy/discovery.h"
#include "netproxy/proxy.h"
#include "peers/peer.h"
#include "store/store_testing.h"
#include "svc/systemd.h"

namespace quorvane::servercmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class countingWaker final : public scheduler::Waker {
 public:
  void Wake() override { wakes++; }
  std::atomic<int> wakes{0};
};

class ConsoleTest : public testing::ProxyCommandTest {
 protected:
  store::Certificate Cert(std::string name, std::string status, std::string source = "acme", bool ca = false) {
    store::Certificate c{.CommonName = name, .SANs = {name}, .Status = status, .Source = source, .IsCA = ca};
    EXPECT_TRUE(certs_.Create(ctx_, c));
    // Create starts every row pending; the status under test is set after.
    db_.MustExec("UPDATE certificates SET status = '" + status + "', source = '" + source + "', is_ca = " +
                 (ca ? "1" : "0") + " WHERE id = '" + c.ID + "'");
    return c;
  }
  void Agent(std::string name, std::string status) {
    store::Agent a{.Name = name, .Hostname = name + ".lan", .Status = status, .SecretHash = "hash"};
    EXPECT_TRUE(agents_.Create(ctx_, a));
  }
  std::string Log() const { return base::Join(lines_->Lines(), "\n"); }

  base::Context ctx_ = base::Context::Background();
  store::testing::TestDB db_;
  crypto::Cipher cipher_ = store::testing::TestCipher('c');
  store::CertificateRepo certs_{db_.db(), &cipher_};
  store::AgentRepo agents_{db_.db()};
  store::SettingsRepo settings_{db_.db()};
  proxySecret secret_{settings_, cipher_};
  countingWaker waker_;
  std::shared_ptr<logging::LineBuffer> lines_ = std::make_shared<logging::LineBuffer>(1000);
  std::shared_ptr<logging::Logger> logger_ = logging::New("info", "text", lines_);
};

TEST_F(ConsoleTest, APIRowsAndCounts) {
  Cert("b.example", "active");
  Cert("a.example", "pending");
  Cert("c.example", "error");
  Cert("d.example", "revoked");
  Agent("web1", "online");
  Agent("web2", "offline");
  Agent("web3", "updating");
  localAPI api(certs_, agents_, &waker_);

  auto overview = api.Overview(ctx_).value();
  EXPECT_EQ(overview, (tui::Overview{.Domains = 4, .DomainsActive = 1, .DomainsPending = 1, .DomainsError = 1,
                                     .Agents = 3, .AgentsOnline = 1, .AgentsOffline = 1}));
  auto list = api.List(ctx_).value();
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c.CommonName);
  EXPECT_THAT(names, ElementsAre("a.example", "b.example", "c.example", "d.example"));
  EXPECT_EQ(list[0].NotAfter, std::nullopt) << "never issued";
  EXPECT_EQ(list[0].LastRenewedAt, std::nullopt);
  EXPECT_EQ(list[0].SANs, std::vector<std::string>{"a.example"});
  auto agents = api.Agents(ctx_).value();
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0].Name, "web1");
  EXPECT_EQ(agents[0].LastSeen, std::nullopt);
}

TEST_F(ConsoleTest, RenewRefusesWhatThisServerDoesNotRenew) {
  auto imported = Cert("imp.example", "active", "imported");
  auto ca = Cert("ca.example", "active", "internal", true);
  auto acme = Cert("acme.example", "active");
  localAPI api(certs_, agents_, &waker_);
  for (const auto* c : {&imported, &ca}) {
    SCOPED_TRACE(c->CommonName);
    auto r = api.Renew(ctx_, c->ID);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "this certificate is not renewed by Quorvane (imported, or a CA of the local CA)");
    EXPECT_EQ(certs_.Get(ctx_, c->ID).value().Status, "active");
  }
  EXPECT_EQ(waker_.wakes.load(), 0);

  ASSERT_TRUE(api.Renew(ctx_, acme.ID));
  EXPECT_EQ(certs_.Get(ctx_, acme.ID).value().Status, "pending");
  ASSERT_TRUE(api.Renew(ctx_, "no-such-id"));
  EXPECT_EQ(waker_.wakes.load(), 2);
  EXPECT_EQ(api.Overview(ctx_).value().Domains, 3);
}

TEST_F(ConsoleTest, ServiceManagerOverTheServiceWrapper) {
  std::filesystem::create_directories(Dir() / "units");
  std::filesystem::create_directories(Dir() / "bin");
  ASSERT_TRUE(base::WriteFileAtomic(Dir() / "bin/systemctl",
                                    "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (Dir() / "calls").string() + "'\n",
                                    base::FileMode::Executable));
  auto runner = svc::NewSystemdRunner({
      .UnitDir = Dir() / "units",
      .Env = std::map<std::string, std::string>{{"PATH", (Dir() / "bin").string() + ":/usr/bin:/bin"}},
      .Executable = "/opt/quorvane/quorvane-server",
  });
  Write("config.yaml", "server:\n  master_key: \"k\"\n");
  localServiceManager m((Dir() / "config.yaml").string(), logger_, *runner);
  EXPECT_EQ(m.Status().value(), "not installed");
  EXPECT_EQ(m.Platform(), "linux-systemd");
  ASSERT_TRUE(m.Install());
  EXPECT_THAT(Read("units/quorvane-server.service"),
              HasSubstr("ExecStart=/opt/quorvane/quorvane-server service run -config " +
                        (Dir() / "config.yaml").string() + "\n"));
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(m.Uninstall());
  EXPECT_EQ(Read("calls"), "daemon-reload\nenable quorvane-server.service\nstart quorvane-server.service\n"
                           "disable quorvane-server.service\ndaemon-reload\n");
}

TEST_F(ConsoleTest, SystemFigures) {
  base::FakeClock clock(base::Time{} + std::chrono::hours(500));
  const base::Time started = clock.Now() - std::chrono::minutes(5);
  localSystem sys("127.0.0.1:8443", started, clock);
  auto first = sys.System(ctx_).value();
  EXPECT_EQ(first.ListenAddr, "127.0.0.1:8443");
  EXPECT_EQ(first.CPUPercent, 0) << "no previous sample";
  EXPECT_GT(first.MemMB, 1.0);
  EXPECT_GE(first.Tasks, 1);
  EXPECT_EQ(first.Uptime, std::chrono::minutes(5));
  clock.Advance(std::chrono::seconds(2));
  auto second = sys.System(ctx_).value();
  EXPECT_GE(second.CPUPercent, 0);
  EXPECT_LE(second.CPUPercent, 100);
  EXPECT_EQ(second.Uptime, std::chrono::minutes(5) + std::chrono::seconds(2));
}

TEST_F(ConsoleTest, NoPrimaryAddressWithoutANetwork) {
  // A network namespace belongs to a thread: this one gets its own, which
  // holds only a loopback device that is down.
  std::optional<std::string> got;
  std::thread isolated([&] {
    if (::unshare(CLONE_NEWNET) == 0) got = primaryAddress();
  });
  isolated.join();
  if (!got) GTEST_SKIP() << "no right to make a network namespace";
  EXPECT_EQ(*got, "");
}

TEST_F(ConsoleTest, ToggleAndSetPort) {
  const struct {
    std::string_view name;
    std::string from;
    std::string want;
  } kToggles[] = {
      {.name = "loopback", .from = "127.0.0.1:443", .want = "0.0.0.0:443"},
      {.name = "all", .from = "0.0.0.0:8443", .want = "127.0.0.1:8443"},
      {.name = "empty host", .from = ":8080", .want = "127.0.0.1:8080"},
      {.name = "IPv6 loopback", .from = "[::1]:443", .want = "0.0.0.0:443"},
      {.name = "localhost", .from = "localhost:80", .want = "0.0.0.0:80"},
      {.name = "another address", .from = "192.0.2.4:443", .want = "127.0.0.1:443"},
  };
  for (const auto& c : kToggles) {
    SCOPED_TRACE(c.name);
    Write("config.yaml", "server:\n  http_addr: \"" + c.from + "\"\n");
    localListen listen("config.yaml", c.from);
    EXPECT_EQ(listen.Toggle().value(), c.want);
    EXPECT_EQ(listen.Addr(), c.want);
    EXPECT_EQ(config::Load("config.yaml", {}).value().Server.HTTPAddr, c.want);
  }

  const std::string file = "# mine\nserver:\n  http_addr: \"[::1]:443\"\n";
  Write("config.yaml", file);
  localListen listen("config.yaml", "[::1]:443");
  const struct {
    std::string_view name;
    int port;
    std::string error;
  } kPorts[] = {
      {.name = "zero", .port = 0, .error = "port 0 is not between 1 and 65535"},
      {.name = "too large", .port = 65536, .error = "port 65536 is not between 1 and 65535"},
      {.name = "unchanged", .port = 443},
  };
  for (const auto& c : kPorts) {
    SCOPED_TRACE(c.name);
    auto r = listen.SetPort(c.port);
    if (c.error.empty()) {
      EXPECT_EQ(r.value(), "[::1]:443");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(Read("config.yaml"), file) << "nothing written";
  }
  EXPECT_EQ(listen.SetPort(8443).value(), "[::1]:8443");
  EXPECT_EQ(Read("config.yaml"), "# mine\nserver:\n  http_addr: \"[::1]:8443\"\n");

  localListen bad("config.yaml", "no-port");
  auto r = bad.Toggle();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("listen address \"no-port\": ")) << r.error().Message();
}

TEST_F(ConsoleTest, AFileThatCannotBeWrittenLeavesMemoryAndFile) {
  const std::string flow = "server: {http_addr: \"127.0.0.1:443\"}\nproxy: {url: \"\"}\n";
  Write("config.yaml", flow);
  localListen listen("config.yaml", "127.0.0.1:443");
  EXPECT_FALSE(listen.Toggle());
  EXPECT_FALSE(listen.SetPort(9443));
  EXPECT_EQ(listen.Addr(), "127.0.0.1:443");
  localSettings settings({.cfgPath = "config.yaml", .listen = &listen, .secret = &secret_, .proxyURL = ""});
  EXPECT_FALSE(settings.Save({.Port = 443, .ProxyURL = "http://p.example:3128"}));
  EXPECT_EQ(settings.Current().ProxyURL, "");
  localDNSConfig dns("config.yaml", nullptr, {"google"});
  EXPECT_FALSE(dns.Save({"quad9"}));
  EXPECT_THAT(dns.Selected(), ElementsAre("google"));
  EXPECT_EQ(Read("config.yaml"), flow);
}

TEST_F(ConsoleTest, ResolverSelection) {
  Write("config.yaml", "server:\n  dns_resolvers: [\"google\"]\n");
  std::vector<std::vector<std::string>> applied;
  localDNSConfig dns("config.yaml", [&](const std::vector<std::string>& n) { applied.push_back(n); }, {"google"});
  EXPECT_EQ(dns.Presets().size(), 10u);
  EXPECT_EQ(dns.Presets()[0].Code, "cloudflare");
  auto bad = dns.Save({"quad9", "not a resolver!"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid resolver \"not a resolver!\": expected a preset code, an address or host:port");
  EXPECT_TRUE(applied.empty());
  ASSERT_TRUE(dns.Save({"quad9", "192.0.2.53"}));
  EXPECT_THAT(dns.Selected(), ElementsAre("quad9", "192.0.2.53"));
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_THAT(applied[0], ElementsAre("9.9.9.9:53", "149.112.112.112:53", "192.0.2.53:53"));
  EXPECT_EQ(config::Load("config.yaml", {}).value().Server.DNSResolvers, (std::vector<std::string>{"quad9", "192.0.2.53"}));
  ASSERT_TRUE(dns.Save({}));
  EXPECT_TRUE(applied.back().empty());
}

TEST_F(ConsoleTest, SettingsCurrentAndSave) {
  Write("config.yaml", "server:\n  http_addr: \"127.0.0.1:8443\"\nproxy:\n  url: \"\"\n");
  localListen listen("config.yaml", "127.0.0.1:8443");
  ASSERT_TRUE(secret_.Save(ctx_, base::Secret(std::string("old"))));
  localSettings settings({.cfgPath = "config.yaml",
                          .listen = &listen,
                          .runningAddr = "127.0.0.1:8443",
                          .secret = &secret_,
                          .proxyURL = "",
                          .noProxy = {"corp.example"},
                          .testURL = "https://updates.example/"});
  auto before = settings.Current();
  EXPECT_EQ(before.HTTPAddr, "127.0.0.1:8443");
  EXPECT_EQ(before.RunningAddr, "127.0.0.1:8443");
  EXPECT_EQ(before.NoProxy, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(before.ActiveProxy, "");
  EXPECT_EQ(before.ActiveSource, "");

  ASSERT_TRUE(settings.Save({.Port = 9443, .ProxyURL = "http://u:n%C3%A9w@p.example:3128", .NoProxy = {"a.example b.example"}}));
  auto after = settings.Current();
  EXPECT_EQ(after.HTTPAddr, "127.0.0.1:9443");
  EXPECT_EQ(after.RunningAddr, "127.0.0.1:8443") << "the listener changes at the next start";
  EXPECT_EQ(after.ProxyURL, "http://u:n%C3%A9w@p.example:3128");
  EXPECT_EQ(secret_.Load(ctx_).value().View(), "n\xC3\xA9w");
  auto cfg = config::Load("config.yaml", {}).value();
  EXPECT_EQ(cfg.Proxy.URL, "http://u@p.example:3128");
  EXPECT_EQ(cfg.Proxy.NoProxy, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(Read("config.yaml").find("n%C3%A9w"), std::string::npos) << "no password in the file";

  // A URL without password clears the stored one.
  ASSERT_TRUE(settings.Save({.Port = 9443, .ProxyURL = "http://p.example:3128"}));
  EXPECT_EQ(secret_.Load(ctx_).value().View(), "");

  const struct {
    std::string_view name;
    tui::SettingsUpdate update;
    std::string key;
  } kBad[] = {
      {.name = "CR/LF", .update = {.Port = 9443, .ProxyURL = "http://p.example:3128\r\nX: y"}, .key = "err.proxy."},
      {.name = "path", .update = {.Port = 9443, .ProxyURL = "http://p.example:3128/x"}, .key = "err.proxy.path"},
      {.name = "scheme", .update = {.Port = 9443, .ProxyURL = "socks5://p.example:1080"}, .key = "err.proxy.scheme"},
      {.name = "port 0", .update = {.Port = 9443, .ProxyURL = "http://p.example:0"}, .key = "err.proxy.port"},
      {.name = "port 70000", .update = {.Port = 9443, .ProxyURL = "http://p.example:70000"}, .key = "err.proxy.port"},
      {.name = "exception URL", .update = {.Port = 9443, .NoProxy = {"http://x.example"}}, .key = "err.proxy.exception_url"},
      {.name = "bad CIDR", .update = {.Port = 9443, .NoProxy = {"10.0.0.0/33"}}, .key = "err.proxy.exception_cidr"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    auto r = settings.Save(c.update);
    ASSERT_FALSE(r);
    auto* loc = i18n::AsLocalized(r.error());
    ASSERT_NE(loc, nullptr) << r.error().Message();
    EXPECT_TRUE(loc->Key.starts_with(c.key)) << loc->Key;
  }
}

TEST_F(ConsoleTest, ProxyTestHostIsTheTestPagesHost) {
  const struct {
    std::string_view url, want;
  } kCases[] = {
      {.url = "https://www.dorvik.de/", .want = "www.dorvik.de"},
      {.url = "https://updates.example:8443/check?x=1", .want = "updates.example"},
      {.url = "https://user@updates.example#top", .want = "updates.example"},
      {.url = "https://[2001:db8::1]:443/", .want = "2001:db8::1"},
      {.url = "https://[2001:db8::1]/", .want = "2001:db8::1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    localListen listen("config.yaml", "127.0.0.1:8443");
    localSettings settings({.listen = &listen, .secret = &secret_, .testURL = std::string(c.url)});
    EXPECT_EQ(settings.ProxyTestHost(), c.want);
  }
}

// The console's three writers and the web layer's settings saves change
// the one file from many threads at once; each change must land on the
// file as the last writer left it.
TEST_F(ConsoleTest, ConcurrentWritersAllLand) {
  constexpr int kRounds = 200;
  Write("config.yaml",
        "# managed by the tests\nserver:\n  http_addr: \"127.0.0.1:8443\"  # web port\n"
        "# sign-in\nauth:\n  local_admin_user: admin\n");
  // The port row is the environment's, so the settings save leaves
  // server.http_addr to the listen switch.
  const config::Environment env{{"QUORVANE_HTTP_ADDR", "127.0.0.1:8443"}};
  localListen listen("config.yaml", "127.0.0.1:8443");
  localSettings settings({.cfgPath = "config.yaml", .listen = &listen, .secret = &secret_, .env = env});
  localDNSConfig dns("config.yaml", nullptr, {});

  // Key and the value round i writes, for the web layer's saves.
  const std::vector<std::pair<std::string, std::function<std::string(int)>>> web = {
      {"server.deploy_retries", [](int i) { return std::to_string(i); }},
      {"server.data_dir", [](int i) { return "/data/" + std::to_string(i); }},
      {"database.dsn", [](int i) { return "db" + std::to_string(i) + ".sqlite"; }},
      {"auth.session_ttl", [](int i) { return std::to_string(i + 1) + "m"; }},
      {"agent.listen_addr", [](int i) { return ":" + std::to_string(20000 + i); }},
      {"auth.ldap.url", [](int i) { return "ldaps://dir" + std::to_string(i) + ":636"; }},
      {"auth.ldap.user_filter", [](int i) { return "(uid=u" + std::to_string(i) + ")"; }},
      {"auth.ldap.admin_group", [](int i) { return "admins" + std::to_string(i); }},
      {"auth.ldap.viewer_group", [](int i) { return "viewers" + std::to_string(i); }},
      {"update.interval", [](int i) { return std::to_string(i + 1) + "h"; }},
      {"server.challenge_http_port", [](int i) { return std::to_string(30000 + i); }},
      {"server.renew_interval", [](int i) { return std::to_string(i + 1) + "m"; }},
      {"server.tls_cert", [](int) { return ""; }},
  };
  std::vector<std::function<Result<void>(int)>> writers = {
      [&](int i) {
        return settings.Save({.ProxyURL = "http://proxy" + std::to_string(i) + ".corp:3128",
                              .NoProxy = {"host" + std::to_string(i) + ".corp"}});
      },
      [&](int) -> Result<void> {
        if (auto r = listen.Toggle(); !r) return r.error();
        return Ok();
      },
      [&](int i) { return dns.Save({"10.0.0." + std::to_string(i % 250 + 1) + ":53"}); },
  };
  for (const auto& [k, value] : web) {
    writers.push_back([&, k, value](int i) -> Result<void> {
      auto r = config::SaveSettings("config.yaml", {{k, value(i)}}, {});
      if (!r) return r.error();
      return Ok();
    });
  }
  ASSERT_EQ(writers.size(), 16u);

  auto failures = config::WriteConcurrently(writers, kRounds);
  for (std::size_t t = 0; t < writers.size(); t++) EXPECT_EQ(failures[t], "") << t;

  const std::string text = Read("config.yaml");
  EXPECT_THAT(text, HasSubstr("# managed by the tests\n"));
  EXPECT_THAT(text, HasSubstr("# sign-in\n"));
  EXPECT_THAT(text, HasSubstr("  # web port"));
  auto cfg = config::Load("config.yaml", {});
  ASSERT_TRUE(cfg) << cfg.error().Message() << "\n" << text;
  constexpr int last = kRounds - 1;
  EXPECT_EQ(cfg->Proxy.URL, "http://proxy" + std::to_string(last) + ".corp:3128");
  EXPECT_EQ(cfg->Proxy.NoProxy, std::vector<std::string>{"host" + std::to_string(last) + ".corp"});
  EXPECT_EQ(cfg->Server.HTTPAddr, listen.Addr()) << "an even number of switches";
  EXPECT_EQ(cfg->Server.HTTPAddr, "127.0.0.1:8443");
  EXPECT_EQ(cfg->Server.DNSResolvers, std::vector<std::string>{"10.0.0." + std::to_string(last % 250 + 1) + ":53"});
  auto shown = config::LoadSettings("config.yaml", {});
  ASSERT_TRUE(shown) << shown.error().Message();
  for (const auto& [k, value] : web) EXPECT_EQ(shown->Values[k], value(last)) << k;
}

TEST_F(ConsoleTest, SettingsLeaveWhatTheEnvironmentSets) {
  const std::string file = "server:\n  http_addr: \"127.0.0.1:8443\"\n";
  Write("config.yaml", file);
  localListen listen("config.yaml", "127.0.0.1:8443");
  localSettings settings({.cfgPath = "config.yaml",
                          .listen = &listen,
                          .secret = &secret_,
                          .active = {.URL = "http://env.example:3128", .Source = "config.yaml"},
                          .proxyURL = "http://env.example:3128",
                          .env = {{"QUORVANE_SERVER_HTTP_ADDR", "0.0.0.0:443"}, {"QUORVANE_PROXY_URL", "http://env.example:3128"}},
                          .testURL = "https://updates.example/"});
  ASSERT_TRUE(settings.Save({.Port = 1, .ProxyURL = "http://other.example:1", .NoProxy = {"x.example"}}));
  EXPECT_EQ(listen.Addr(), "127.0.0.1:8443");
  auto v = settings.Current();
  EXPECT_EQ(v.HTTPAddrEnv, "QUORVANE_SERVER_HTTP_ADDR");
  EXPECT_EQ(v.ProxyURLEnv, "QUORVANE_PROXY_URL");
  EXPECT_EQ(v.ProxyURL, "http://env.example:3128");
  EXPECT_EQ(v.NoProxy, std::vector<std::string>{"x.example"});
  EXPECT_EQ(config::Load("config.yaml", {}).value().Proxy.NoProxy, std::vector<std::string>{"x.example"});
  EXPECT_EQ(config::Load("config.yaml", {}).value().Proxy.URL, "");

  // Once a proxy is in use, its source is named after the variable.
  ASSERT_TRUE(netproxy::Apply("http://env.example:3128", {}));
  v = settings.Current();
  EXPECT_EQ(v.ActiveProxy, "http://env.example:3128");
  EXPECT_EQ(v.ActiveSource, "QUORVANE_PROXY_URL");
}

TEST_F(ConsoleTest, PortInUseForTheServersOwnPort) {
  const int port = peers::FreePort();
  localListen listen("config.yaml", "127.0.0.1:" + std::to_string(port));
  localSettings settings({.cfgPath = "config.yaml", .listen = &listen, .secret = &secret_});
  EXPECT_FALSE(settings.PortInUse(port));
  httpd::Runtime runtime;
  httpd::ServerOptions o;
  o.Addr = "127.0.0.1:" + std::to_string(port);
  o.Handler = [](httpd::Request&, httpd::Response& w) { w.WriteHeader(204); };
  o.Runtime = &runtime;
  auto server = httpd::Server::Listen(std::move(o));
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_TRUE(settings.PortInUse(port));
}

TEST_F(ConsoleTest, ConfigDepsForTheWebLayer) {
  serverConfig sc;
  EXPECT_FALSE(configDeps(sc, secret_, *logger_, "http://127.0.0.1:1/"));
  EXPECT_EQ(Log(), "") << "no config file is no problem";

  sc.cfgPath = "broken.yaml";
  Write("broken.yaml", "server: [\n");
  EXPECT_FALSE(configDeps(sc, secret_, *logger_, "http://127.0.0.1:1/"));
  EXPECT_THAT(Log(), HasSubstr("level=WARN msg=\"configuration page: could not read the config file\" "
                               "path=broken.yaml error="));

  Write("config.yaml", "proxy:\n  url: \"http://u@p.example:3128\"\nauth:\n  session_ttl: \"8h\"\n");
  sc.cfgPath = "config.yaml";
  const int closed = peers::FreePort();
  auto deps = configDeps(sc, secret_, *logger_, "http://127.0.0.1:" + std::to_string(closed) + "/");
  ASSERT_TRUE(deps);
  EXPECT_EQ(deps->Path, "config.yaml");
  EXPECT_EQ(deps->Running.at("proxy.url"), "http://u@p.example:3128");
  EXPECT_EQ(deps->Running.at("auth.session_ttl"), "8h");
  EXPECT_FALSE(deps->Restart) << "a console run has no restart";
  ASSERT_TRUE(deps->SaveProxyPassword(ctx_, base::Secret(std::string("pw"))));
  EXPECT_EQ(deps->ProxyPassword(ctx_).value().View(), "pw");
  ASSERT_TRUE(deps->SaveProxyPassword(ctx_, base::Secret(std::string(""))));
  EXPECT_EQ(deps->ProxyPassword(ctx_).value().View(), "");

  auto check = deps->TestProxy(ctx_, "", {});
  EXPECT_FALSE(check.OK);
  EXPECT_EQ(check.Problem, "connect");
  EXPECT_EQ(check.Via, "") << "no proxy anywhere: direct";
  EXPECT_EQ(check.Detail, "");
  EXPECT_TRUE(check.Err);

  int restarts = 0;
  sc.restart = [&] { restarts++; };
  auto service = configDeps(sc, secret_, *logger_, "http://127.0.0.1:1/");
  ASSERT_TRUE(service && service->Restart);
  ASSERT_TRUE(service->Restart());
  EXPECT_EQ(restarts, 1);
}

}  // namespace
}  // namespace quorvane::servercmd

namespace quorvane::servercmd {
namespace {

TEST(ServerWebURLTest, SchemeAsTheListenerServesAndPortOfTheAddress) {
  const struct {
    std::string_view name, addr, cert, key, want;
  } kCases[] = {
      {.name = "http", .addr = "127.0.0.1:8080", .cert = "", .key = "", .want = "http://localhost:8080"},
      {.name = "https", .addr = "0.0.0.0:8443", .cert = "/etc/web.pem", .key = "/etc/web.key",
       .want = "https://localhost:8443"},
      // The listener serves plain HTTP until the key is there too.
      {.name = "certificate without key", .addr = "0.0.0.0:8443", .cert = "/etc/web.pem", .key = "",
       .want = "http://localhost:8443"},
      {.name = "key without certificate", .addr = "0.0.0.0:8443", .cert = "", .key = "/etc/web.key",
       .want = "http://localhost:8443"},
      {.name = "empty host", .addr = ":9000", .cert = "", .key = "", .want = "http://localhost:9000"},
      {.name = "ipv6", .addr = "[::1]:443", .cert = "c.pem", .key = "k.pem", .want = "https://localhost:443"},
      {.name = "no port", .addr = "127.0.0.1", .cert = "", .key = "", .want = ""},
      {.name = "empty port", .addr = "127.0.0.1:", .cert = "", .key = "", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    config::Server server;
    server.TLSCert = c.cert;
    server.TLSKey = c.key;
    EXPECT_EQ(serverWebURL(c.addr, server.ServesHTTPS()), c.want);
  }
}

}  // namespace
}  // namespace quorvane::servercmd
