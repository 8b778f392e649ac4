#include "proxy.h"

#include <gtest/gtest.h>


#include "base/base64.h"
#include "base/file.h"
#include "base/strings.h"
#include "cmd_test_support.h"
#include "httpd/pki_testing.h"
#include "httpd/server.h"
#include "i18n/message.h"
#include "netproxy/discovery.h"
#include "netdiag/errors.h"
#include "netdiag/netdiag.h"
#include "netproxy/proxy.h"
#include <netdb.h>
#include "peers/peer.h"
#include "peers/silent_dns.h"
#include "peers/tinyproxy.h"
#include "store/store_testing.h"

namespace quorvane::servercmd {
namespace {

// A migrated database, the settings table over it, a cipher, a logger into
// memory and config files in the working folder.
class ProxyTest : public testing::ProxyCommandTest {
 protected:
  std::string Log() const { return base::Join(lines_->Lines(), "\n"); }
  bool Logged(std::string_view text) const { return Log().find(text) != std::string::npos; }
  std::string Stored() { return db_.Scalar("SELECT value FROM app_settings WHERE key = 'proxy_password'"); }
  preparedProxy Prepare(std::string_view url, const config::Environment& env = {}) {
    return prepareProxy(ctx_, "config.yaml", url, {"corp.example"}, secret_, *logger_, env);
  }

  base::Context ctx_ = base::Context::Background();
  store::testing::TestDB db_;
  store::SettingsRepo settings_{db_.db()};
  crypto::Cipher cipher_ = store::testing::TestCipher('p');
  proxySecret secret_{settings_, cipher_};
  std::shared_ptr<logging::LineBuffer> lines_ = std::make_shared<logging::LineBuffer>(1000);
  std::shared_ptr<logging::Logger> logger_ = logging::New("debug", "text", lines_);
};

TEST_F(ProxyTest, SecretRoundTripsEveryPassword) {
  EXPECT_EQ(secret_.Load(ctx_).value().View(), "") << "nothing stored yet";
  for (std::string pw : {"plain", "with:colon", "with@at", "Pässwörd-ü€", "a b%2F"}) {
    SCOPED_TRACE(pw);
    ASSERT_TRUE(secret_.Save(ctx_, base::Secret(pw)));
    EXPECT_EQ(secret_.Load(ctx_).value().View(), pw);
    EXPECT_EQ(Stored().find(pw), std::string::npos) << "stored sealed";
    EXPECT_TRUE(base::DecodeBase64(Stored())) << "standard Base64";
  }
  ASSERT_TRUE(secret_.Save(ctx_, base::Secret(std::string(""))));
  EXPECT_EQ(Stored(), "") << "the row stays, emptied";
  EXPECT_EQ(secret_.Load(ctx_).value().View(), "");
}

TEST_F(ProxyTest, SecretLoadFailures) {
  ASSERT_TRUE(settings_.Set(ctx_, "proxy_password", "not base64!"));
  auto bad = secret_.Load(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode stored proxy password: ")) << bad.error().Message();

  ASSERT_TRUE(secret_.Save(ctx_, base::Secret(std::string("pw"))));
  crypto::Cipher other = store::testing::TestCipher('o');
  auto wrong = proxySecret(settings_, other).Load(ctx_);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("decrypt stored proxy password: ")) << wrong.error().Message();
}

TEST_F(ProxyTest, PasswordInTheFileMovesIntoTheDatabase) {
  Write("config.yaml",
        "# outbound\nproxy:\n  url: \"http://alice:s3cr%40t@proxy.corp.example:3128\"  # the gateway\n"
        "  no_proxy: [\"corp.example\"]\n");
  auto got = Prepare("http://alice:s3cr%40t@proxy.corp.example:3128");
  EXPECT_EQ(got.URL, "http://alice:s3cr%40t@proxy.corp.example:3128") << "this run uses it";
  EXPECT_EQ(got.Exceptions, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(secret_.Load(ctx_).value().View(), "s3cr@t");
  const std::string file = Read("config.yaml");
  EXPECT_EQ(file,
            "# outbound\nproxy:\n  url: \"http://alice@proxy.corp.example:3128\"  # the gateway\n"
            "  no_proxy: [\"corp.example\"]\n");
  EXPECT_TRUE(Logged("moved the proxy password from the config file into the database (encrypted)\" "
                     "path=config.yaml proxy=http://alice@proxy.corp.example:3128"))
      << Log();

  // The next start finds the URL without password and completes it.
  auto next = Prepare("http://alice@proxy.corp.example:3128");
  EXPECT_EQ(next.URL, "http://alice:s3cr%40t@proxy.corp.example:3128");
  EXPECT_EQ(Log().find("s3cr"), std::string::npos) << Log();
}

TEST_F(ProxyTest, PreparationProblemsAreLoggedAndTheRunGoesOn) {
  {
    SCOPED_TRACE("the settings table cannot be written");
    Write("config.yaml", "proxy:\n  url: \"http://bob:pw1@p.example:8080\"\n");
    db_.MustExec("CREATE TRIGGER no_settings BEFORE INSERT ON app_settings BEGIN SELECT RAISE(ABORT, 'read-only'); END");
    auto got = Prepare("http://bob:pw1@p.example:8080");
    EXPECT_EQ(got.URL, "http://bob:pw1@p.example:8080");
    EXPECT_EQ(Read("config.yaml"), "proxy:\n  url: \"http://bob:pw1@p.example:8080\"\n");
    EXPECT_TRUE(Logged("level=ERROR msg=\"could not store the proxy password in the database; it stays in the "
                       "config file\" error="))
        << Log();
    db_.MustExec("DROP TRIGGER no_settings");
  }
  {
    SCOPED_TRACE("the file cannot be edited");
    Write("config.yaml", "proxy: {url: \"http://bob:pw2@p.example:8080\"}\n");
    Prepare("http://bob:pw2@p.example:8080");
    EXPECT_EQ(secret_.Load(ctx_).value().View(), "pw2");
    EXPECT_EQ(Read("config.yaml"), "proxy: {url: \"http://bob:pw2@p.example:8080\"}\n");
    EXPECT_TRUE(Logged("stored the proxy password in the database but could not remove it from the config file\" "
                       "path=config.yaml"))
        << Log();
  }
  {
    SCOPED_TRACE("a stored password that no longer opens");
    Write("config.yaml", "proxy:\n  url: \"http://bob@p.example:8080\"\n");
    crypto::Cipher other = store::testing::TestCipher('o');
    auto got = prepareProxy(ctx_, "config.yaml", "http://bob@p.example:8080", {}, proxySecret(settings_, other),
                            *logger_, {});
    EXPECT_EQ(got.URL, "http://bob@p.example:8080");
    EXPECT_TRUE(Logged("could not read the proxy password from the database; the proxy is used without it\" "
                       "error=\"decrypt stored proxy password: "))
        << Log();
  }
  {
    SCOPED_TRACE("an unreadable file");
    Write("config.yaml", "proxy: [\n");
    EXPECT_EQ(Prepare("").URL, "");
    EXPECT_TRUE(Logged("level=WARN msg=\"could not read proxy.url from the config file\""));
  }
  EXPECT_EQ(Log().find("pw1"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("pw2"), std::string::npos) << Log();
}

TEST_F(ProxyTest, StoredPasswordIsAddedOnlyToAFileURLWithoutOne) {
  ASSERT_TRUE(secret_.Save(ctx_, base::Secret(std::string("stored"))));
  Write("config.yaml", "proxy:\n  url: \"http://p.example:8080\"\n");
  const struct {
    std::string_view name;
    std::string url;
    config::Environment env;
    std::string want;
  } kCases[] = {
      {.name = "file URL", .url = "http://p.example:8080", .want = "http://:stored@p.example:8080"},
      {.name = "set by the environment",
       .url = "http://env.example:3128",
       .env = {{"QUORVANE_PROXY_URL", "http://env.example:3128"}},
       .want = "http://env.example:3128"},
      {.name = "with a password of its own", .url = "http://u:own@p.example:8080", .want = "http://u:own@p.example:8080"},
      {.name = "none configured", .url = "", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Prepare(c.url, c.env).URL, c.want);
  }
}

TEST_F(ProxyTest, ApplyLogsWhatItChose) {
  {
    SCOPED_TRACE("configured, set by the environment");
    auto choice = applyProxy("http://u:pw@192.0.2.10:3128", {"corp.example"}, *logger_,
                             {{"QUORVANE_PROXY_URL", "http://u:pw@192.0.2.10:3128"}});
    EXPECT_EQ(choice.Source, "config.yaml");
    EXPECT_TRUE(Logged("msg=\"internet connections use a proxy\" source=QUORVANE_PROXY_URL proxy=http://192.0.2.10:3128 "
                       "no_proxy=corp.example,localhost,127.0.0.1"))
        << Log();
    EXPECT_EQ(netproxy::InUse("https://acme.example/"), "http://192.0.2.10:3128");
    // Children see the proxy, never its password.
    auto child = netproxy::ChildEnvironment();
    EXPECT_EQ(child["HTTPS_PROXY"].find("pw"), std::string::npos) << child["HTTPS_PROXY"];
  }
  {
    SCOPED_TRACE("invalid");
    auto choice = applyProxy("ftp://p.example:21", {}, *logger_, {});
    EXPECT_EQ(choice, netproxy::Choice{});
    EXPECT_TRUE(Logged("level=ERROR msg=\"proxy not applied; internet connections go out directly\" "
                       "source=config.yaml error="))
        << Log();
  }
  {
    SCOPED_TRACE("the environment at start");
    netproxy::InitProcess({{"HTTPS_PROXY", "http://envuser:envpw@198.51.100.7:8080"}}, nullptr);
    auto choice = applyProxy("", {}, *logger_, {});
    EXPECT_EQ(choice.Source, "environment (HTTPS_PROXY)");
    EXPECT_TRUE(Logged("msg=\"internet connections use a proxy\" source=\"environment (HTTPS_PROXY)\" "
                       "proxy=http://198.51.100.7:8080\n") ||
                Log().ends_with("proxy=http://198.51.100.7:8080"))
        << Log();
  }
  {
    SCOPED_TRACE("a Windows proxy that bypasses every host");
    auto sim = std::make_unique<netproxy::SimWinHTTP>();
    sim->Default = netproxy::WinHTTP::DefaultConfig{.AccessType = 3, .Proxy = u"wpad.corp:8080", .Bypass = u"*"};
    netproxy::InitProcess({}, std::move(sim));
    auto choice = applyProxy("", {}, *logger_, {});
    EXPECT_TRUE(choice.BypassAll);
    EXPECT_TRUE(Logged("msg=\"the system proxy is bypassed for all hosts; internet connections go out directly\" "
                       "source=\"Windows WinHTTP\""))
        << Log();
    EXPECT_EQ(netproxy::InUse("https://acme.example/"), "");
  }
  {
    SCOPED_TRACE("nothing anywhere");
    netproxy::InitProcess({}, nullptr);
    lines_ = std::make_shared<logging::LineBuffer>(10);
    logger_ = logging::New("debug", "text", lines_);
    EXPECT_EQ(applyProxy("", {}, *logger_, {}), netproxy::Choice{});
    EXPECT_EQ(Log(), "");
  }
  EXPECT_EQ(Log().find("pw"), std::string::npos);
}

TEST(DescribeProbeTest, NameResolutionFailure) {
  Error err = netdiag::ResolveError("updates.example", EAI_NONAME);
  auto got = describeProbe({.Err = err, .Problem = netdiag::ProblemOf(err)}, "https://updates.example/");
  EXPECT_FALSE(got.OK);
  EXPECT_EQ(got.Problem, "dns");
  EXPECT_EQ(got.Detail, err.Message() + " (via a direct connection)");
  EXPECT_EQ(got.Hint,
            "the server cannot resolve updates.example; it probably has no direct internet access: set the proxy "
            "(proxy.url in config.yaml or the Settings tab of the console window, or HTTPS_PROXY) or allow DNS and "
            "HTTPS to updates.example");
  auto ok = describeProbe({.Took = std::chrono::microseconds(1'204'400), .Via = "http://p:3128 (Windows WinHTTP)"},
                          "https://updates.example:8443/x");
  EXPECT_EQ(ok, (tui::ProxyTestResult{.OK = true,
                                      .Detail = "updates.example answered in 1.204s via http://p:3128 (Windows WinHTTP)"}));
}

// tinyproxy and an origin of our own on 127.0.0.1: "/" answers 200,
// anything else 404.
class ProxyPeerTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    if (!peers::HaveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    httpd::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = [](httpd::Request& req, httpd::Response& w) {
      w.WriteHeader(req.Path() == "/" ? 200 : 404);
      w.Write("ok");
    };
    o.Runtime = &runtime_;
    auto origin = httpd::Server::Listen(std::move(o));
    ASSERT_TRUE(origin) << origin.error().Message();
    origin_ = std::move(*origin);
  }
  // 0.0.0.0 reaches the origin but is no loopback address: the rules send it
  // through the proxy.
  std::string ViaProxy(std::string_view path) const {
    return "http://0.0.0.0:" + std::to_string(origin_->Port()) + std::string(path);
  }

  httpd::Runtime runtime_;
  std::unique_ptr<httpd::Server> origin_;
};

TEST_F(ProxyPeerTest, ThroughTinyproxyWithAndWithoutItsPassword) {
  auto proxy = peers::Tinyproxy::Start("proxyuser", "proxy-Pw.1");
  ASSERT_TRUE(proxy) << proxy.error().Message();

  auto without = testProxy(ctx_, ViaProxy("/"), (*proxy)->URL(), {});
  EXPECT_FALSE(without.OK);
  EXPECT_EQ(without.Problem, "http");
  EXPECT_EQ(without.Detail, "answered 407 Proxy Authentication Required (via " + (*proxy)->URL() + ")");
  EXPECT_EQ(without.Hint, "0.0.0.0 answered with an error; it is retried automatically");

  // The password the start moved into the database opens the proxy again.
  ASSERT_TRUE(secret_.Save(ctx_, base::Secret(std::string("proxy-Pw.1"))));
  Write("config.yaml", "proxy:\n  url: \"http://proxyuser@127.0.0.1:" + std::to_string((*proxy)->Port()) + "\"\n");
  auto prepared = Prepare("http://proxyuser@127.0.0.1:" + std::to_string((*proxy)->Port()));
  auto with = testProxy(ctx_, ViaProxy("/"), prepared.URL, {});
  EXPECT_TRUE(with.OK) << with.Detail;
  EXPECT_TRUE(with.Detail.starts_with("0.0.0.0 answered in ")) << with.Detail;
  EXPECT_TRUE(with.Detail.ends_with(" via " + (*proxy)->URL())) << with.Detail;
  EXPECT_EQ(with.Problem, "");
  EXPECT_EQ(with.Hint, "");
}

TEST_F(ProxyPeerTest, EachProblemFromARealFailure) {
  auto proxy = peers::Tinyproxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().Message();
  const std::string closed = "127.0.0.1:" + std::to_string(peers::FreePort());
  auto silent = peers::SilentDNS::Start();
  ASSERT_TRUE(silent) << silent.error().Message();
  std::filesystem::create_directories(Dir() / "pki");
  auto pki = httpd::TestPKI::Make(Dir() / "pki");
  ASSERT_TRUE(pki) << pki.error().Message();
  auto cert = httpd::Certificate::LoadFiles(pki->ServerCertA, pki->ServerKeyA);
  ASSERT_TRUE(cert) << cert.error().Message();
  httpd::ServerOptions o;
  o.Addr = "127.0.0.1:0";
  o.Handler = [](httpd::Request&, httpd::Response& w) { w.WriteHeader(200); };
  o.TLS = httpd::TLSOptions{.GetCertificate = [c = *cert] { return c; }};
  o.Runtime = &runtime_;
  auto untrusted = httpd::Server::Listen(std::move(o));
  ASSERT_TRUE(untrusted) << untrusted.error().Message();

  const struct {
    std::string_view name;
    std::string testURL;
    std::string proxy;
    std::chrono::milliseconds limit;
    std::string problem;
    std::string detailEnd;
    std::string hintStart;
  } kCases[] = {
      {.name = "refused port",
       .testURL = "http://" + closed + "/",
       .problem = "connect",
       .detailEnd = " (via a direct connection)",
       .hintStart = "the connection to 127.0.0.1 on port 443 was refused or the network is unreachable"},
      {.name = "silent port",
       .testURL = "http://" + (*silent)->Addr() + "/",
       .limit = std::chrono::milliseconds(500),
       .problem = "timeout",
       .hintStart = "127.0.0.1 did not answer in time: a firewall probably drops the connection; allow HTTPS to "
                    "127.0.0.1 or set a proxy"},
      {.name = "self-signed server",
       .testURL = "https://127.0.0.1:" + std::to_string((*untrusted)->Port()) + "/",
       .problem = "tls",
       .hintStart = "the certificate of 127.0.0.1 is not trusted, usually because a firewall or proxy inspects TLS"},
      {.name = "not found",
       .testURL = ViaProxy("/missing"),
       .proxy = (*proxy)->URL(),
       .problem = "http",
       .detailEnd = "answered 404 Not Found (via " + (*proxy)->URL() + ")",
       .hintStart = "0.0.0.0 answered with an error"},
      {.name = "closed proxy port",
       .testURL = ViaProxy("/"),
       .proxy = "http://" + closed,
       .problem = "proxy",
       .detailEnd = " (via http://" + closed + ")",
       .hintStart = "the proxy cannot be reached or refused the connection: check its address and port"},
      {.name = "invalid proxy",
       .testURL = ViaProxy("/"),
       .proxy = "http://p.example:70000",
       .problem = "other",
       .detailEnd = ")",
       .hintStart = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.limit.count() > 0 ? base::WithTimeout(ctx_, c.limit) : base::WithCancel(ctx_);
    auto got = testProxy(ctx, c.testURL, c.proxy, {});
    cancel();
    EXPECT_FALSE(got.OK);
    EXPECT_EQ(got.Problem, c.problem) << got.Detail;
    EXPECT_TRUE(got.Detail.ends_with(c.detailEnd)) << got.Detail;
    EXPECT_TRUE(got.Hint.starts_with(c.hintStart)) << got.Hint;
    if (c.hintStart.empty()) {
      EXPECT_EQ(got.Hint, "");
    }
  }
}

}  // namespace
}  // namespace quorvane::servercmd
