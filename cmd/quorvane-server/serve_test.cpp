#include "serve.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <utility>
#include <thread>

#include <openssl/ssl.h>

#include "agent_port.h"
#include "agentca/ca.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "cmd_test_support.h"
#include "httpd/pki_testing.h"
#include "httpd/router.h"
#include "httpd/tls_testing.h"
#include "logging/logging.h"
#include "netproxy/discovery.h"
#include "netproxy/proxy.h"
#include "peers/peer.h"
#include "store/certificate_repo.h"
#include "store/db.h"
#include "web/server.h"

namespace quorvane::servercmd {
namespace {

using base::testing::Eventually;
namespace fs = std::filesystem;

// A TCP connection to 127.0.0.1:port, closed on destruction.
class rawConn {
 public:
  explicit rawConn(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~rawConn() { ::close(fd_); }
  rawConn(const rawConn&) = delete;
  rawConn& operator=(const rawConn&) = delete;
  bool Connected() const { return connected_; }
  void Send(std::string_view data) const { (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  // Reads until the peer closes (bounded by the server's own limits).
  std::string ReadAll() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A socket that holds 127.0.0.1:port.
class heldPort {
 public:
  explicit heldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)), port_(port) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  ~heldPort() { ::close(fd_); }
  heldPort(const heldPort&) = delete;
  heldPort& operator=(const heldPort&) = delete;
  bool Held() const { return held_; }
  int Port() const { return port_; }
  // Whether a client connects (the kernel completes it; nobody accepts),
  // within the tests' wait limit.
  bool WaitConnection() const {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, static_cast<int>(base::testing::kWaitLimit.count())) == 1;
  }

 private:
  int fd_;
  int port_;
  bool held_ = false;
};

struct curlResult {
  int exit = -1;
  std::string out;
};

class ServeTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    mainPort_ = peers::FreePort();
    agentPort_ = peers::FreePort();
  }
  void TearDown() override {
    (void)Stop();
    CommandTest::TearDown();
  }

  // The configuration of a test run: free loopback ports, one master key
  // for every run of a test, the data folder and database beside the file,
  // and extra lines for the server section.
  std::string Config(std::string_view serverExtra = "", std::string_view masterKey = "test-master-key") const {
    return "server:\n  http_addr: \"127.0.0.1:" + std::to_string(mainPort_) + "\"\n  challenge_http_port: \"" +
           std::to_string(peers::FreePort()) + "\"\n  master_key: \"" + std::string(masterKey) + "\"\n" +
           std::string(serverExtra) + "agent:\n  listen_addr: \"127.0.0.1:" + std::to_string(agentPort_) + "\"\n";
  }

  // Starts a run over config.yaml in the working folder; returns the start
  // error, or none once every listener is open.
  std::optional<Error> Start(const std::string& config) {
    Write("config.yaml", config);
    auto sc = loadServer(proc_, "config.yaml", RunMode::Headless);
    if (!sc) return sc.error();
    sc_.emplace(std::move(*sc));
    // Records the run's log where a test can read it while the run writes.
    sc_->logger = logging::New("info", "text", lines_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    auto listening = std::make_shared<std::promise<std::vector<std::string>>>();
    auto patterns = listening->get_future();
    done_ = std::async(std::launch::async, [this, ctx, listening] {
      bool heard = false;
      auto r = serve(ctx, *sc_, {.listening = [&](const httpd::Router& router) {
                                   heard = true;
                                   listening->set_value(router.Patterns());
                                 }});
      if (!r && !heard) listening->set_exception(std::make_exception_ptr(std::runtime_error(r.error().Message())));
      return r;
    });
    try {
      if (patterns.wait_for(base::testing::kWaitLimit) != std::future_status::ready) {
        return Error("the run neither listened nor failed");
      }
      patterns_ = patterns.get();
    } catch (const std::runtime_error& e) {
      done_.wait();
      return Error(e.what());
    }
    return std::nullopt;
  }

  // Ends the run as the signal would; returns what serve returned.
  Result<void> Stop() {
    if (!done_.valid()) return Ok();
    cancel_();
    return done_.get();
  }

  std::string Log() const { return base::Join(lines_->Lines(), "\n"); }

  curlResult Curl(std::vector<std::string> args) const {
    std::vector<std::string> full = {"curl", "-sS", "--max-time", "20", "--noproxy", "*"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = base::RunCommand(base::Context::Background(), {.Args = full, .Dir = Dir()});
    if (!r) return {-1, r.error().Message()};
    return {r->ExitCode, r->Output};
  }
  std::string MainURL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(mainPort_) + std::string(path); }
  std::string AgentURL(std::string_view path) const {
    return "https://localhost:" + std::to_string(agentPort_) + std::string(path);
  }
  std::string AgentCA() const { return (Dir() / "data" / "agent-ca" / "ca-cert.pem").string(); }

  // A client certificate issued by the run's agent CA, in agent.crt/agent.key.
  void MakeAgentClientCert() {
    auto r = base::RunCommand(base::Context::Background(),
                              {.Args = {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                        "-nodes", "-keyout", "agent.key", "-subj", "/CN=agent-1", "-out", "agent.csr"},
                               .Dir = Dir()});
    ASSERT_TRUE(r && r->ExitCode == 0) << (r ? r->Output : r.error().Message());
    auto ca = agentca::LoadOrCreate(Dir() / "data" / "agent-ca", base::RealClock::Get());
    ASSERT_TRUE(ca) << ca.error().Message();
    auto cert = ca->SignCSR(Read("agent.csr"), "agent-1");
    ASSERT_TRUE(cert) << cert.error().Message();
    Write("agent.crt", *cert);
  }

  // Starts a run whose web port serves the test PKI's first server
  // certificate and makes an agent client certificate; returns the PKI, or
  // none after a failure (already reported).
  std::optional<httpd::TestPKI> StartOnTestPKI() {
    fs::create_directories(Dir() / "pki");
    auto pki = httpd::TestPKI::Make(Dir() / "pki");
    if (!pki) {
      ADD_FAILURE() << pki.error().Message();
      return std::nullopt;
    }
    if (auto err = Start(Config("  tls_cert: \"" + pki->ServerCertA.string() + "\"\n  tls_key: \"" +
                                pki->ServerKeyA.string() + "\"\n"))) {
      ADD_FAILURE() << "start: " << err->Message();
      return std::nullopt;
    }
    MakeAgentClientCert();
    if (HasFatalFailure()) return std::nullopt;
    return std::move(*pki);
  }

  int mainPort_ = 0;
  int agentPort_ = 0;
  std::optional<serverConfig> sc_;
  base::CancelFunc cancel_;
  std::future<Result<void>> done_;
  std::vector<std::string> patterns_;
  std::shared_ptr<logging::LineBuffer> lines_ = std::make_shared<logging::LineBuffer>(10000);
};

TEST(ListenHintTest, NamesTheCauseItKnows) {
  const std::string taken =
      " (the port is taken by another program, e.g. a web server; stop it or set server.http_addr to another port "
      "such as 0.0.0.0:8443)";
  const std::string right =
      " (ports below 1024 need root or CAP_NET_BIND_SERVICE on Linux: run as a service, grant the capability with "
      "setcap, or set server.http_addr to a port above 1024)";
  struct Case {
    std::string name, error, hint;
  };
  const Case cases[] = {
      {"a taken port", "listen tcp 127.0.0.1:443: Address already in use", taken},
      {"the Windows wording", "Only one usage of each socket address is normally permitted", taken},
      {"a missing right", "listen tcp 127.0.0.1:443: permission denied", right},
      {"the Windows wording of it", "An attempt was made to access a socket forbidden by its Access Permissions", right},
      {"another cause", "listen tcp: no such host", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listenHint(Error(c.error)), c.hint);
  }
}

TEST_F(ServeTest, RoutesAreRegisteredInTheirGroupOrder) {
  ASSERT_EQ(Start(Config()), std::nullopt);
  // The same groups registered on an empty server give the expected order.
  auto web = web::NewServer({});
  httpd::Router groups;
  web->PublicRoutes(groups);
  std::vector<std::string> want = {"GET /health", "GET /healthz"};
  for (const auto& p : groups.Patterns()) want.push_back(p);
  for (const auto& route : web::APIRoutes()) {
    if (route.Access == "token") want.push_back(route.Pattern);
  }
  httpd::Router ui;
  web->UIRoutes(ui);
  for (const auto& p : ui.Patterns()) want.push_back(p);
  for (const auto& route : web::APIRoutes()) {
    if (route.Access != "token" && route.Access != "public") want.push_back(route.Pattern);
  }
  EXPECT_EQ(patterns_, want);
  EXPECT_EQ(patterns_.front(), "GET /health");
  EXPECT_EQ(patterns_[2], "GET /api/info") << "the public routes follow the health endpoint";
  EXPECT_EQ(patterns_.back(), "POST /api/v1/agents/{id}/certificate") << "the agent routes come last";
}

TEST_F(ServeTest, HealthAnswersOnBothPortsAndStopIsClean) {
  ASSERT_EQ(Start(Config()), std::nullopt);
  auto plain = Curl({"-i", MainURL("/health")});
  EXPECT_EQ(plain.exit, 0) << plain.out;
  EXPECT_NE(plain.out.find("Content-Type: application/json"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("{\"status\":\"ok\",\"version\":"), std::string::npos) << plain.out;
  EXPECT_EQ(Curl({MainURL("/healthz")}).out, Curl({MainURL("/health")}).out);
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", MainURL("/health")}).out, "405")
      << "another method is not answered by the health endpoint";

  struct Case {
    std::string name;
    std::string path;
    std::string status;
  };
  const Case cases[] = {{"health", "/health", "200"},
                        {"healthz", "/healthz", "200"},
                        {"the dashboard is not served here", "/", "404"},
                        {"nor the sign-in page", "/login", "404"},
                        {"agent API reaches the main router, behind the agent check", "/api/v1/agents/x/tasks", "401"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Curl({"--cacert", AgentCA(), "-o", "/dev/null", "-w", "%{http_code}", AgentURL(c.path)});
    EXPECT_EQ(got.exit, 0) << got.out;
    EXPECT_EQ(got.out, c.status);
  }
  EXPECT_NE(Log().find("agent port listening"), std::string::npos);
  EXPECT_NE(Log().find("ca_fingerprint=sha256:"), std::string::npos) << Log();

  auto stopped = Stop();
  EXPECT_TRUE(stopped) << stopped.error().Message();
  EXPECT_NE(Log().find("shutdown signal received"), std::string::npos);
  EXPECT_NE(Log().find("quorvane-server stopped"), std::string::npos);
  EXPECT_FALSE(rawConn(mainPort_).Connected()) << "nothing listens after the stop";
  EXPECT_FALSE(rawConn(agentPort_).Connected());
}

TEST_F(ServeTest, TheProxyPasswordMovesIntoTheDatabaseAndComesBack) {
  ASSERT_EQ(Start(Config() + "# our gateway\nproxy:\n  url: \"http://alice:pw-9@192.0.2.1:3128\"\n"), std::nullopt);
  ASSERT_TRUE(Stop());
  const std::string file = Read("config.yaml");
  EXPECT_NE(file.find("# our gateway\nproxy:\n  url: \"http://alice@192.0.2.1:3128\"\n"), std::string::npos) << file;
  EXPECT_NE(Log().find("moved the proxy password from the config file into the database (encrypted)"), std::string::npos)
      << Log();
  EXPECT_NE(Log().find("internet connections use a proxy\" source=config.yaml proxy=http://192.0.2.1:3128"),
            std::string::npos)
      << Log();

  // The next start reads the password back from the settings table.
  netproxy::InitProcess({}, nullptr);
  ASSERT_EQ(Start(file), std::nullopt);
  EXPECT_EQ(netproxy::ProcessSelector().ProxyFor("https://acme.example/"), "http://alice:pw-9@192.0.2.1:3128");
  ASSERT_TRUE(Stop());
  EXPECT_EQ(Log().find("pw-9"), std::string::npos) << "no log line holds the password";
  netproxy::InitProcess({}, nullptr);
}

// The sign-in page refuses frames; over plain HTTP nothing asks the browser
// to keep to HTTPS.
TEST_F(ServeTest, PagesRefuseFramesOverPlainHTTP) {
  ASSERT_EQ(Start(Config()), std::nullopt);
  auto plain = Curl({"-i", MainURL("/login")});
  EXPECT_EQ(plain.exit, 0) << plain.out;
  EXPECT_NE(plain.out.find("X-Frame-Options: DENY"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("Content-Security-Policy: frame-ancestors 'none'"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("Strict-Transport-Security"), std::string::npos) << plain.out;
}

// Over TLS every answer of the web port tells the browser to keep to HTTPS.
TEST_F(ServeTest, HTTPSAnswersKeepToHTTPS) {
  auto pki = StartOnTestPKI();
  ASSERT_TRUE(pki);
  for (std::string path : {"/login", "/health"}) {
    SCOPED_TRACE(path);
    auto tls = Curl({"-i", "--cacert", pki->CACert.string(), "https://localhost:" + std::to_string(mainPort_) + path});
    EXPECT_EQ(tls.exit, 0) << tls.out;
    EXPECT_NE(tls.out.find("Strict-Transport-Security: max-age=31536000"), std::string::npos) << tls.out;
  }
}

TEST_F(ServeTest, ClientCertificatesOnTheTLSPorts) {
  auto pki = StartOnTestPKI();
  ASSERT_TRUE(pki);
  const std::string mainURL = "https://localhost:" + std::to_string(mainPort_) + "/health";
  struct Case {
    std::string name;
    std::string url, ca;
    std::vector<std::string> client;
    bool accepted;
  };
  const Case cases[] = {
      {"main port without a client certificate", mainURL, pki->CACert.string(), {}, true},
      {"main port with an agent certificate", mainURL, pki->CACert.string(), {"--cert", "agent.crt", "--key", "agent.key"}, true},
      {"main port with a foreign certificate",
       mainURL,
       pki->CACert.string(),
       {"--cert", pki->ForeignClientCert.string(), "--key", pki->ForeignClientKey.string()},
       false},
      {"agent port without a client certificate", AgentURL("/health"), AgentCA(), {}, true},
      {"agent port with an agent certificate", AgentURL("/health"), AgentCA(), {"--cert", "agent.crt", "--key", "agent.key"}, true},
      {"agent port with a foreign certificate",
       AgentURL("/health"),
       AgentCA(),
       {"--cert", pki->ForeignClientCert.string(), "--key", pki->ForeignClientKey.string()},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--cacert", c.ca, "-o", "/dev/null", "-w", "%{http_code}"};
    args.insert(args.end(), c.client.begin(), c.client.end());
    args.push_back(c.url);
    auto got = Curl(args);
    if (c.accepted) {
      EXPECT_EQ(got.exit, 0) << got.out;
      EXPECT_EQ(got.out, "200");
    } else {
      EXPECT_NE(got.exit, 0) << "the handshake fails: " << got.out;
    }
  }
  EXPECT_NE(Log().find("tls=true"), std::string::npos) << Log();
}

// Agents never resume a TLS session, so the agent port issues none: a
// client that keeps its sessions gets neither a ticket nor a resumable
// session there and is served after a full handshake each time; on the web
// port, where browsers resume, it resumes.
TEST_F(ServeTest, OnlyTheWebPortHandsOutTLSSessions) {
  auto pki = StartOnTestPKI();
  ASSERT_TRUE(pki);
  const struct {
    std::string_view name;
    int port, version;
    bool resumes;
  } kCases[] = {
      {.name = "agent port, TLS 1.3", .port = agentPort_, .version = TLS1_3_VERSION, .resumes = false},
      {.name = "agent port, TLS 1.2", .port = agentPort_, .version = TLS1_2_VERSION, .resumes = false},
      {.name = "web port, TLS 1.3", .port = mainPort_, .version = TLS1_3_VERSION, .resumes = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto seen = httpd::ProbeResumption(
        {.Port = c.port, .Version = c.version, .ClientCert = Dir() / "agent.crt", .ClientKey = Dir() / "agent.key"});
    ASSERT_TRUE(seen) << seen.error().Message();
    EXPECT_EQ(seen->FirstStatus, "HTTP/1.1 200 OK");
    EXPECT_EQ(seen->SecondStatus, "HTTP/1.1 200 OK");
    EXPECT_EQ(seen->Sessions > 0, c.resumes) << seen->Sessions << " sessions";
    EXPECT_EQ(seen->Resumed, c.resumes);
  }
}

TEST_F(ServeTest, BadBytesOnTheTLSPortsLeaveTheServerServing) {
  ASSERT_EQ(Start(Config()), std::nullopt);
  // A client hello record far over any real one, then plain HTTP.
  std::string hugeHello = std::string("\x16\x03\x01\xff\xff\x01\xff\xff\xfc", 9) + std::string(70000, 'A');
  const std::string inputs[] = {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", hugeHello, std::string(1 << 16, '\0')};
  for (const auto& in : inputs) {
    rawConn c(agentPort_);
    ASSERT_TRUE(c.Connected());
    c.Send(in);
    (void)c.ReadAll();
  }
  auto got = Curl({"--cacert", AgentCA(), AgentURL("/health")});
  EXPECT_EQ(got.exit, 0) << got.out;
  EXPECT_TRUE(Stop());
}

TEST_F(ServeTest, StopWithIdleAndHalfSentConnectionsOpen) {
  ASSERT_EQ(Start(Config()), std::nullopt);
  std::vector<std::unique_ptr<rawConn>> conns;
  for (int i = 0; i < 20; ++i) {
    auto idle = std::make_unique<rawConn>(i % 2 == 0 ? mainPort_ : agentPort_);
    ASSERT_TRUE(idle->Connected());
    conns.push_back(std::move(idle));
  }
  auto half = std::make_unique<rawConn>(mainPort_);
  half->Send("GET /health HTTP/1.1\r\nHost: x\r\n");
  auto body = std::make_unique<rawConn>(mainPort_);
  body->Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nuser=");
  ASSERT_EQ(Curl({MainURL("/health")}).exit, 0) << "served beside the open connections";
  auto stopped = Stop();
  EXPECT_TRUE(stopped) << stopped.error().Message();
  EXPECT_NE(Log().find("quorvane-server stopped"), std::string::npos) << Log();
}

TEST_F(ServeTest, StartFailures) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::function<std::string()> config;
    std::string wantPrefix;
    std::string wantSuffix;
  };
  const std::string takenHint =
      " (the port is taken by another program, e.g. a web server; stop it or set server.http_addr to another port "
      "such as 0.0.0.0:8443)";
  std::shared_ptr<heldPort> held;
  const Case cases[] = {
      {"a data folder that cannot be made",
       [this] { Write("blocker", "a file"); },
       [this] { return Config("  data_dir: \"blocker/data\"\n"); },
       "create data dir: ",
       ""},
      {"a web certificate that is no PEM",
       [this] {
         Write("web.crt", "this is no certificate\n");
         Write("web.key", "nor a key\n");
       },
       [this] { return Config("  tls_cert: \"web.crt\"\n  tls_key: \"web.key\"\n"); },
       "load web UI certificate: ",
       ""},
      {"a taken main port",
       [this, &held] { held = std::make_shared<heldPort>(mainPort_); },
       [this] { return Config(); },
       "http server: listen tcp 127.0.0.1:",
       takenHint},
      {"a taken agent port",
       [this, &held] { held = std::make_shared<heldPort>(agentPort_); },
       [this] { return Config(); },
       "http server: agent port 127.0.0.1:",
       takenHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mainPort_ = peers::FreePort();
    agentPort_ = peers::FreePort();
    held.reset();
    c.prepare();
    auto err = Start(c.config());
    ASSERT_NE(err, std::nullopt);
    EXPECT_TRUE(err->Message().starts_with(c.wantPrefix)) << err->Message();
    EXPECT_TRUE(err->Message().ends_with(c.wantSuffix)) << err->Message();
    done_ = {};
    held.reset();
    EXPECT_FALSE(rawConn(mainPort_).Connected()) << "nothing listens after a failed start";
    EXPECT_FALSE(rawConn(agentPort_).Connected());
  }
}

TEST_F(ServeTest, ARunningRenewalEndsBeforeTheStopLine) {
  // A CA that takes the connection and never answers holds the renewal.
  heldPort silentCA(peers::FreePort());
  ASSERT_TRUE(silentCA.Held());
  {
    auto db = store::DB::Open("sqlite", (Dir() / "quorvane.db").string());
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(db->Migrate(base::Context::Background()));
    store::Certificate c;
    c.CommonName = "held.example.test";
    c.SANs = {c.CommonName};
    c.Status = "pending";
    c.Source = "acme";
    c.ChallengeType = "http-01";
    c.AccountEmail = "ops@example.test";
    c.CADirURL = "https://127.0.0.1:" + std::to_string(silentCA.Port()) + "/directory";
    ASSERT_TRUE(store::CertificateRepo(*db).Create(base::Context::Background(), c));
  }
  ASSERT_EQ(Start(Config()), std::nullopt);
  ASSERT_TRUE(silentCA.WaitConnection()) << "the renewal reaches its CA";
  ASSERT_TRUE(Stop());
  const std::string log = Log();
  const auto renewing = log.find("renewing certificate");
  const auto ended = log.find("renewal interrupted by shutdown");
  const auto schedulerStopped = log.find("renewal scheduler stopped");
  const auto stopped = log.find("quorvane-server stopped");
  ASSERT_NE(renewing, std::string::npos) << log;
  ASSERT_NE(ended, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(renewing, ended);
  EXPECT_LT(ended, schedulerStopped);
  EXPECT_LT(schedulerStopped, stopped);
}

TEST_F(ServeTest, WrongMasterKeyStopsBeforeAnythingListens) {
  ASSERT_EQ(Start(Config("", "first-key")), std::nullopt);
  ASSERT_TRUE(Stop());
  auto err = Start(Config("", "another-key"));
  ASSERT_NE(err, std::nullopt);
  EXPECT_EQ(err->Message(), "master key does not match the one used to encrypt this database");
  EXPECT_FALSE(rawConn(mainPort_).Connected());
  EXPECT_FALSE(rawConn(agentPort_).Connected());
}

TEST_F(ServeTest, NoAgentPortWithoutItsAddressAndWarningsWithoutHTTPS) {
  ASSERT_EQ(Start("server:\n  http_addr: \"127.0.0.1:" + std::to_string(mainPort_) +
                  "\"\nagent:\n  listen_addr: \"\"\n"),
            std::nullopt);
  EXPECT_EQ(Log().find("agent port listening"), std::string::npos);
  EXPECT_NE(Log().find("the dashboard runs without HTTPS and the agent port is off"), std::string::npos);
  EXPECT_NE(Log().find("management API disabled"), std::string::npos);
  EXPECT_NE(Log().find("tls=false"), std::string::npos) << Log();
  EXPECT_TRUE(Stop());
}

TEST_F(ServeTest, StopDuringStartUpStillStopsCleanly) {
  Write("config.yaml", Config());
  auto sc = loadServer(proc_, "config.yaml", RunMode::Headless);
  ASSERT_TRUE(sc) << sc.error().Message();
  sc->logger = logging::New("info", "text", lines_);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = serve(ctx, *sc);
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_NE(Log().find("database ready"), std::string::npos) << "the start's own limits are not cut short";
  EXPECT_NE(Log().find("quorvane-server stopped"), std::string::npos);
}

// The program itself, as an operator runs it.
class ServerBinaryTest : public ServeTest {
 protected:
  // Starts the program over config.yaml with its output in server.out.
  void Spawn() {
    Write("config.yaml", Config());
    outFD_ = ::open((Dir() / "server.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(outFD_, 0);
    auto pid = base::SpawnInGroup({.Program = QV_SERVER_BINARY,
                                   .Args = {QV_SERVER_BINARY, "-config", "config.yaml"},
                                   .Env = {{"PATH", "/usr/bin:/bin"}},
                                   .Dir = Dir(),
                                   .StdinFD = -1,
                                   .StdoutFD = outFD_,
                                   .StderrFD = outFD_});
    ASSERT_TRUE(pid) << pid.error().Message();
    pid_ = *pid;
  }
  // Waits for the exit; returns the exit status, -1 when it did not end.
  int Exit() {
    int status = 0;
    const bool ended = Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, "the program exits");
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFD_ >= 0) ::close(outFD_);
    ServeTest::TearDown();
  }

  int pid_ = -1;
  int outFD_ = -1;
};

TEST_F(ServerBinaryTest, ServesUntilSIGTERMThenExitsZero) {
  Spawn();
  ASSERT_TRUE(Eventually([&] { return Curl({"--cacert", AgentCA(), AgentURL("/health")}).exit == 0; },
                         "the agent port answers"));
  EXPECT_EQ(Curl({MainURL("/health")}).exit, 0);
  rawConn idle(mainPort_);
  rawConn half(mainPort_);
  half.Send("GET /health HTTP/1.1\r\nHost: x");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(Exit(), 0) << Read("server.out");
  EXPECT_NE(Read("server.out").find("quorvane-server stopped"), std::string::npos) << Read("server.out");
}

TEST_F(ServerBinaryTest, ATakenAgentPortEndsWithStatusOneAndTheHint) {
  heldPort held(agentPort_);
  ASSERT_TRUE(held.Held());
  Spawn();
  EXPECT_EQ(Exit(), 1);
  const std::string out = Read("server.out");
  EXPECT_NE(out.find("error: http server: agent port 127.0.0.1:" + std::to_string(agentPort_)), std::string::npos)
      << out;
  EXPECT_NE(out.find("(the port is taken by another program"), std::string::npos) << out;
}

}  // namespace
}  // namespace quorvane::servercmd
