// quorvane-server.exe of the server-windows build under wine among real
// peers. One folder, one config file and one database pass from the Linux
// server to the Windows server and back: what one made (certificates whose
// keys, ACME account and deployment settings are sealed with the master
// key) the other lists, unseals and deploys. The Windows server orders from
// pebble through its own challenge listener, trusting pebble's HTTPS through
// the machine's Root store, and its file and PFX targets write on the
// Windows side. A Linux agent and a wine agent enrol with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_harness.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "httpd/values.h"
#include "peers/http_client.h"
#include "peers/pebble.h"
#include "peers/peer.h"
#include "server_program.h"
#include "web_client.h"
#include "wine_testing.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agenttest::AgentUnderTest;
using agenttest::KeyMatchesCertificate;
using base::testing::Eventually;
using servertest::Running;
using testing::WebClient;
using testing::WineEnv;
using testing::WinePath;

constexpr std::string_view kAPIToken = "windows-server-peers-api-token-0123";
constexpr std::string_view kEnrollToken = "windows-server-peers-enrol-token-01";
constexpr std::string_view kPassword = "Peers-Admin-Pass-1";

enum class Side { Linux, Windows };

std::string SideName(Side s) { return s == Side::Linux ? "linux" : "windows"; }

// A server of either build on the config file of one folder. Paths in the
// file are relative to it, so both builds read the same file.
class ServerRun {
 public:
  static std::unique_ptr<ServerRun> Start(Side side, const fs::path& dir, std::map<std::string, std::string> env) {
    servertest::RunSpec spec{.Args = {"-config", "config.yaml", "-no-tui"}, .Env = std::move(env), .Dir = dir,
                             .Program = QV_LINUX_SERVER};
    if (side == Side::Windows) {
      spec.Args.insert(spec.Args.begin(), {QV_WINE_RUN, QV_WINE_DEFAULT_PREFIX, QV_SERVER_PROGRAM});
      spec.Program = "/bin/bash";
      for (auto& [name, value] : WineEnv()) spec.Env[name] = value;
    }
    auto running = Running::Start(spec);
    EXPECT_TRUE(running) << running.error().Message();
    if (!running) return nullptr;
    std::unique_ptr<ServerRun> s(new ServerRun(side, std::move(*running)));
    const auto failed = [&] { return s->Log().find("error: ") != std::string::npos; };
    const auto listening = [&] {
      const std::string log = s->Log();
      return log.find("msg=\"http server listening\"") != std::string::npos &&
             log.find("msg=\"agent port listening\"") != std::string::npos;
    };
    EXPECT_TRUE(Eventually([&] { return listening() || failed(); }, 120s, "the server listens or fails")) << s->Log();
    if (!listening() || failed()) {
      ADD_FAILURE() << SideName(side) << " server did not start: " << s->Log();
      return nullptr;
    }
    return s;
  }

  ~ServerRun() {
    if (running_) (void)Stop();
  }

  std::string Log() const { return running_ ? running_->Err() : log_; }

  // A clean stop: SIGTERM for the Linux build; Ctrl+C for the Windows
  // program, whose console handler wine calls on SIGINT.
  std::string Stop() {
    int pid = running_->Pid();
    int sig = SIGTERM;
    if (side_ == Side::Windows) {
      pid = testing::ProgramProcess(running_->Pid());
      sig = SIGINT;
    }
    EXPECT_GT(pid, 0) << "no process of the program: " << running_->Err();
    if (pid > 0) ::kill(pid, sig);
    auto ended = running_->Wait(60s);
    EXPECT_TRUE(ended) << ended.error().Message();
    log_ = ended ? ended->Err : running_->Err();
    EXPECT_EQ(ended ? ended->ExitCode : -1, 0) << log_;
    EXPECT_NE(log_.find("msg=\"quorvane-server stopped\""), std::string::npos) << log_;
    running_.reset();
    return log_;
  }

 private:
  ServerRun(Side side, Running r) : side_(side), running_(std::move(r)) {}
  Side side_;
  std::optional<Running> running_;
  std::string log_;
};

// The folder both servers share: its config file, pebble, the ports.
class WindowsServerPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"pebble", "pebble-challtestsrv", "openssl", "curl", "sqlite3", "wine"}) {
      if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    }
    ASSERT_TRUE(fs::exists(QV_SERVER_PROGRAM)) << QV_SERVER_PROGRAM << " is not built: make test-windows builds it first";
    auto made = base::TempDir::Make("windows-server-peers");
    ASSERT_TRUE(made);
    temp_.emplace(std::move(*made));
    dir_ = temp_->Path() / "server";
    fs::create_directories(dir_);
    web_port_ = peers::FreePort();
    agent_port_ = peers::FreePort();
    challenge_port_ = peers::FreePort();
    const std::string yaml = "server:\n  http_addr: \"127.0.0.1:" + std::to_string(web_port_) +
                             "\"\n  data_dir: \"data\"\n  api_token: \"" + std::string(kAPIToken) +
                             "\"\n  challenge_http_iface: \"127.0.0.1\"\n  challenge_http_port: \"" +
                             std::to_string(challenge_port_) +
                             "\"\nauth:\n  local_admin_user: \"admin\"\n  local_admin_password: \"" +
                             std::string(kPassword) + "\"\nagent:\n  listen_addr: \"127.0.0.1:" +
                             std::to_string(agent_port_) + "\"\n  enroll_token: \"" + std::string(kEnrollToken) +
                             "\"\n";
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "config.yaml", yaml, base::FileMode::OwnerOnly));
  }

  // pebble validating HTTP-01 on the servers' shared challenge port.
  void StartPebble() {
    auto chall = peers::ChallTestSrv::Start();
    ASSERT_TRUE(chall) << chall.error().Message();
    chall_ = std::move(*chall);
    auto pebble = peers::Pebble::Start({.DNSServer = chall_->DNSAddr(), .HTTP01Port = challenge_port_});
    ASSERT_TRUE(pebble) << pebble.error().Message();
    pebble_ = std::move(*pebble);
  }

  // The Linux build trusts pebble's HTTPS through OpenSSL's variable, the
  // Windows build through the machine's Root store, where pebble's CA is
  // put before its first start.
  std::unique_ptr<ServerRun> StartServer(Side side) {
    std::map<std::string, std::string> env;
    if (pebble_ && side == Side::Linux) env["SSL_CERT_FILE"] = pebble_->TLSCAFile();
    if (pebble_ && side == Side::Windows && !pebble_trusted_) {
      TrustInWine(pebble_->TLSCAFile());
      if (HasFatalFailure()) return nullptr;
      pebble_trusted_ = true;
    }
    return ServerRun::Start(side, dir_, env);
  }

  // Adds the certificate to the local machine's Root store of the wine
  // prefix as Windows keeps it in the registry: under its SHA-1 thumbprint,
  // a serialised property list whose certificate element (property 32,
  // version 1, its length) holds the DER.
  void TrustInWine(const fs::path& pem) {
    const fs::path der = temp_->Path() / "root.der";
    ASSERT_TRUE(peers::RunTool({"openssl", "x509", "-in", pem.string(), "-outform", "DER", "-out", der.string()}));
    auto print = peers::RunTool({"openssl", "x509", "-in", pem.string(), "-noout", "-fingerprint", "-sha1"});
    ASSERT_TRUE(print) << print.error().Message();
    std::string thumbprint = print->substr(print->find('=') + 1);
    std::erase_if(thumbprint, [](char c) { return c == ':' || c == '\n' || c == '\r'; });
    const std::string bytes = base::ReadFile(der).value_or("");
    ASSERT_FALSE(bytes.empty());
    std::string blob;
    const auto add = [&](std::uint32_t v) {
      for (int i = 0; i < 4; i++) blob += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    add(32);
    add(1);
    add(static_cast<std::uint32_t>(bytes.size()));
    blob += bytes;
    std::string hex;
    for (unsigned char c : blob) hex += fmt::format("{}{:02x}", hex.empty() ? "" : ",", c);
    const fs::path reg = temp_->Path() / "root.reg";
    ASSERT_TRUE(base::WriteFileAtomic(reg,
                                      "Windows Registry Editor Version 5.00\r\n\r\n"
                                      "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" +
                                          thumbprint + "]\r\n\"Blob\"=hex:" + hex + "\r\n",
                                      base::FileMode::OwnerOnly));
    auto imported = testing::RunUnderWine(QV_WINE_DEFAULT_PREFIX, {"reg", "import", WinePath(reg)});
    ASSERT_EQ(imported.ExitCode, 0) << imported.Output;
  }

  std::string Web() const { return "http://127.0.0.1:" + std::to_string(web_port_); }

  // A browser with a cookie jar of its own: a session of one server is
  // none of the next one's.
  WebClient Browser() { return WebClient(Web(), temp_->Path() / ("cookies-" + std::to_string(++browsers_))); }

  // One call of the management API with the token.
  nlohmann::json API(const std::string& method, const std::string& path, const std::string& body = "") const {
    auto got = peers::Fetch({.Method = method,
                             .URL = Web() + path,
                             .Body = body,
                             .ContentType = body.empty() ? "" : "application/json",
                             .Headers = {"Authorization: Bearer " + std::string(kAPIToken)}});
    EXPECT_TRUE(got) << got.error().Message();
    if (!got) return {};
    EXPECT_LT(got->Status, 300) << method << " " << path << ": " << got->Body;
    return nlohmann::json::parse(got->Body, nullptr, false);
  }

  // Orders a certificate for name from pebble and waits until it is active;
  // its ID.
  std::string Issue(const std::string& name, const ServerRun& server) {
    const nlohmann::json create = {{"common_name", name},         {"challenge", "http"},
                                   {"account_email", "ops@example.test"}, {"ca", pebble_->DirectoryURL()},
                                   {"http_iface", "127.0.0.1"},   {"http_port", std::to_string(challenge_port_)}};
    const std::string id = API("POST", "/api/v1/certificates", create.dump()).value("id", "");
    EXPECT_FALSE(id.empty()) << server.Log();
    std::string state;
    EXPECT_TRUE(Eventually(
        [&] {
          const nlohmann::json got = API("GET", "/api/v1/certificates/" + id);
          state = got.value("status", "");
          return state == "active" || state == "error";
        },
        120s, name + " is issued"));
    EXPECT_EQ(state, "active") << API("GET", "/api/v1/certificates/" + id).dump() << server.Log();
    return id;
  }

  // The common names of the listed certificates with their status.
  std::map<std::string, std::string> Listed() const {
    std::map<std::string, std::string> out;
    const nlohmann::json list = API("GET", "/api/v1/certificates");
    const nlohmann::json& items = list.is_array() ? list : list.value("certificates", nlohmann::json::array());
    for (const auto& c : items) out[c.value("common_name", "")] = c.value("status", "");
    return out;
  }

  // Adds a deployment task run by the server itself, signed in as the
  // administrator; the server starts its pass at once.
  void AddServerTask(const std::string& cert_id, const std::string& type, const nlohmann::json& config) {
    WebClient browser = Browser();
    const std::string token = browser.SignIn("admin", std::string(kPassword));
    ASSERT_FALSE(token.empty());
    auto added = browser.Post("/certificates/" + cert_id + "/tasks",
                              "csrf_token=" + token + "&type=" + type + "&agent_id=server&config=" +
                                  httpd::QueryEscape(config.dump()));
    EXPECT_EQ(added.Status, 303) << added.Body;
  }

  std::string OrderAndDeploy(const ServerRun& server, const fs::path& out, const std::string& pfx_password);

  std::optional<base::TempDir> temp_;
  fs::path dir_;
  int web_port_ = 0, agent_port_ = 0, challenge_port_ = 0;
  std::unique_ptr<peers::ChallTestSrv> chall_;
  std::unique_ptr<peers::Pebble> pebble_;
  int browsers_ = 0;
  bool pebble_trusted_ = false;
};

// The leaf and the key of a PFX container, written as PEM beside it.
struct OpenedPFX {
  fs::path Cert, Key;
};

std::optional<OpenedPFX> OpenPFX(const fs::path& pfx, const std::string& password) {
  const OpenedPFX out{.Cert = pfx.string() + ".crt.pem", .Key = pfx.string() + ".key.pem"};
  for (const auto& [part, file] : {std::pair{"-nokeys", out.Cert}, std::pair{"-nocerts", out.Key}}) {
    auto opened = peers::RunTool({"openssl", "pkcs12", "-in", pfx.string(), "-passin", "pass:" + password, part,
                                  "-clcerts", "-nodes", "-out", file.string()});
    if (!opened) {
      ADD_FAILURE() << pfx << ": " << opened.error().Message();
      return std::nullopt;
    }
  }
  return out;
}

// The certificate's subject line as openssl prints it.
std::string Subject(const fs::path& cert) {
  auto out = peers::RunTool({"openssl", "x509", "-in", cert.string(), "-noout", "-subject"});
  return out ? std::string(base::TrimSpace(*out)) : "<" + out.error().Message() + ">";
}

void ExpectPair(const fs::path& key, const fs::path& cert, const std::string& name) {
  SCOPED_TRACE(cert.string());
  EXPECT_EQ(Subject(cert), "subject=CN = " + name);
  auto matches = KeyMatchesCertificate(key, cert);
  ASSERT_TRUE(matches) << matches.error().Message();
  EXPECT_TRUE(*matches) << "the key belongs to the certificate";
}

bool FileThere(const fs::path& p) {
  std::error_code ec;
  return fs::file_size(p, ec) > 0 && !ec;
}

// The task IDs on a certificate's page, in page order.
std::vector<std::string> TaskIDs(const std::string& page, const std::string& cert_id) {
  std::vector<std::string> ids;
  const std::string before = "/certificates/" + cert_id + "/tasks/", after = "/redeploy\"";
  for (std::size_t at = page.find(before); at != std::string::npos; at = page.find(before, at + 1)) {
    const std::size_t from = at + before.size(), end = page.find(after, from);
    if (end == std::string::npos) continue;
    const std::string id = page.substr(from, end - from);
    if (id.find_first_of("/\"") == std::string::npos) ids.push_back(id);
  }
  return ids;
}

std::string MasterKeyLine(const fs::path& config) {
  const std::string text = base::ReadFile(config).value_or("");
  const std::size_t at = text.find("  master_key: \"");
  return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

// An HTTPS endpoint on loopback that keeps the body of the last POST in a
// file and answers 200.
constexpr std::string_view kHookSink = R"(import http.server, os, ssl, sys
port, cert, key, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        with open(out + '.tmp', 'wb') as f:
            f.write(body)
        os.replace(out + '.tmp', out)
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
server = http.server.HTTPServer(('127.0.0.1', port), Hook)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
server.socket = tls.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

// The Windows server's own order: pebble reads the key authorisation from
// its challenge listener. It deploys to PEM and PFX folders named the
// Windows way, and to a webhook over HTTPS whose certificate (pebble's own,
// for localhost) only the machine's Root store vouches for. Its ID.
std::string WindowsServerPeersTest::OrderAndDeploy(const ServerRun& server, const fs::path& out,
                                                   const std::string& pfx_password) {
  const int hook_port = peers::FreePort();
  const fs::path hooked = out / "webhook.json";
  fs::create_directories(out);
  auto sink = Running::Start({.Args = {"-c", std::string(kHookSink), std::to_string(hook_port),
                                       (pebble_->Dir() / "tls-cert.pem").string(),
                                       (pebble_->Dir() / "tls-key.pem").string(), hooked.string()},
                              .Dir = out,
                              .Program = "/usr/bin/python3"});
  EXPECT_TRUE(sink) << sink.error().Message();
  EXPECT_TRUE(peers::WaitTCP(hook_port)) << (sink ? sink->Err() : "");

  const std::string id = Issue("windows.example.test", server);
  AddServerTask(id, "file", {{"path", WinePath(out / "pem")}});
  AddServerTask(id, "pfx", {{"path", WinePath(out / "pfx") + "\\"}, {"password", pfx_password}});
  AddServerTask(id, "webhook", {{"url", "https://localhost:" + std::to_string(hook_port) + "/hook"}});
  const fs::path pfx = out / "pfx" / "windows.example.test.pfx";
  EXPECT_TRUE(Eventually([&] { return FileThere(out / "pem" / "privkey.pem") && FileThere(pfx) && FileThere(hooked); },
                         60s, "the Windows server deploys to its folders and the webhook"))
      << server.Log();
  ExpectPair(out / "pem" / "privkey.pem", out / "pem" / "cert.pem", "windows.example.test");
  auto chain = peers::RunTool({"openssl", "verify", "-partial_chain", "-CAfile", (out / "pem" / "chain.pem").string(),
                               (out / "pem" / "cert.pem").string()});
  EXPECT_TRUE(chain) << chain.error().Message();
  if (auto opened = OpenPFX(pfx, pfx_password)) ExpectPair(opened->Key, opened->Cert, "windows.example.test");
  const nlohmann::json posted = nlohmann::json::parse(base::ReadFile(hooked).value_or(""), nullptr, false);
  if (!posted.is_object()) {
    ADD_FAILURE() << "the webhook received no JSON object";
    return id;
  }
  EXPECT_EQ(posted.value("domain", ""), "windows.example.test") << posted.dump();
  EXPECT_EQ(posted.value("certificate_pem", ""), base::ReadFile(out / "pem" / "fullchain.pem").value_or("-"));
  return id;
}

TEST_F(WindowsServerPeersTest, OneDatabasePassesFromLinuxToWindowsAndBack) {
  StartPebble();
  if (HasFatalFailure()) return;
  const fs::path out = temp_->Path() / "out";
  const std::string pfx_password = "Sealed-PFX-Pass-1";
  const fs::path linux_pfx = out / "linux-pfx" / "linux.example.test.pfx";

  // The Linux server makes the database: a certificate from pebble, its
  // ACME account and a PFX task whose password is sealed with it.
  std::string linux_id;
  {
    auto server = StartServer(Side::Linux);
    ASSERT_TRUE(server);
    linux_id = Issue("linux.example.test", *server);
    AddServerTask(linux_id, "pfx", {{"path", linux_pfx.parent_path().string()}, {"password", pfx_password}});
    ASSERT_TRUE(Eventually([&] { return FileThere(linux_pfx); }, 60s, "the Linux server writes its PFX"))
        << server->Log();
    server->Stop();
  }
  const std::string master_key = MasterKeyLine(dir_ / "config.yaml");
  ASSERT_FALSE(master_key.empty());
  fs::remove(linux_pfx);

  // The Windows server takes it over: the same rows, and what was sealed
  // opens with the same key. The Linux task's folder is a path from the
  // root of the current drive there, Z: under wine.
  std::string windows_id;
  {
    auto server = StartServer(Side::Windows);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->Log().find("generated a new master key"), std::string::npos) << server->Log();
    EXPECT_EQ(Listed(), (std::map<std::string, std::string>{{"linux.example.test", "active"}}));

    WebClient browser = Browser();
    const std::string token = browser.SignIn("admin", std::string(kPassword));
    const auto tasks = TaskIDs(browser.Get("/certificates/" + linux_id).Body, linux_id);
    ASSERT_EQ(tasks.size(), 1u) << browser.Get("/certificates/" + linux_id).Body;
    auto redeploy = browser.Post("/certificates/" + linux_id + "/tasks/" + tasks[0] + "/redeploy", "csrf_token=" + token);
    EXPECT_EQ(redeploy.Status, 303) << redeploy.Body;
    ASSERT_TRUE(Eventually([&] { return FileThere(linux_pfx); }, 60s, "the Windows server deploys the Linux task"))
        << server->Log();
    auto opened = OpenPFX(linux_pfx, pfx_password);
    ASSERT_TRUE(opened);
    ExpectPair(opened->Key, opened->Cert, "linux.example.test");

    windows_id = OrderAndDeploy(*server, out, pfx_password);
    server->Stop();
  }
  EXPECT_EQ(MasterKeyLine(dir_ / "config.yaml"), master_key);

  // Back on Linux: both certificates, and the key the Windows server stored
  // opens here.
  auto server = StartServer(Side::Linux);
  ASSERT_TRUE(server);
  EXPECT_EQ(Listed(), (std::map<std::string, std::string>{{"linux.example.test", "active"},
                                                          {"windows.example.test", "active"}}));
  AddServerTask(windows_id, "file", {{"path", (out / "back").string()}});
  ASSERT_TRUE(Eventually([&] { return FileThere(out / "back" / "privkey.pem"); }, 60s, "the Linux server deploys"))
      << server->Log();
  ExpectPair(out / "back" / "privkey.pem", out / "back" / "cert.pem", "windows.example.test");
  server->Stop();
}

// The agent's ID once it has enrolled with the server.
std::string EnrolledID(AgentUnderTest& agent) {
  const auto id_file = agent.DataDir() / "agent-id";
  if (!Eventually([&] { return FileThere(id_file); }, 120s, "the agent enrols")) {
    ADD_FAILURE() << agent.Log();
    return "";
  }
  return std::string(base::TrimSpace(base::ReadFile(id_file).value_or("")));
}

TEST_F(WindowsServerPeersTest, LinuxAndWineAgentsEnrol) {
  const fs::path wine_agent = QV_WINDOWS_AGENT;
  ASSERT_TRUE(fs::exists(wine_agent)) << wine_agent << " is not built: make test-windows builds it first";
  auto server = StartServer(Side::Windows);
  ASSERT_TRUE(server);
  const std::string log = server->Log();
  const std::size_t at = log.find("msg=\"agent port listening\"");
  const std::string fingerprint = [&] {
    const std::size_t f = log.find("ca_fingerprint=", at);
    return f == std::string::npos ? "" : log.substr(f + 15, log.find_first_of(" \n", f) - f - 15);
  }();
  ASSERT_FALSE(fingerprint.empty()) << log;

  const agenttest::AgentConfig config{.ServerURL = "https://127.0.0.1:" + std::to_string(agent_port_),
                                      .EnrollToken = std::string(kEnrollToken),
                                      .Fingerprint = fingerprint};
  auto linux_agent = AgentUnderTest::Start(temp_->Path() / "linux-agent", config);
  ASSERT_TRUE(linux_agent) << linux_agent.error().Message();
  auto wine = AgentUnderTest::Start(temp_->Path() / "wine-agent", config, WineEnv(),
                                    {"/bin/bash", QV_WINE_RUN, QV_WINE_DEFAULT_PREFIX, wine_agent.string()});
  ASSERT_TRUE(wine) << wine.error().Message();
  const std::string linux_id = EnrolledID(**linux_agent), wine_id = EnrolledID(**wine);
  ASSERT_FALSE(linux_id.empty());
  ASSERT_FALSE(wine_id.empty());
  EXPECT_NE(linux_id, wine_id);

  // Both heartbeat: the server records each with its platform.
  const auto platform = [&](const std::string& id) {
    // The IDs are the server's own hexadecimal ones.
    if (id.find_first_not_of("0123456789abcdef-") != std::string::npos) return std::string("<bad id>");
    auto got = peers::RunTool({"sqlite3", "-cmd", ".timeout 5000", "-readonly", (dir_ / "quorvane.db").string(),
                               "SELECT platform FROM agents WHERE id = '" + id + "' AND last_seen_at IS NOT NULL"});
    return got ? std::string(base::TrimSpace(*got)) : "";
  };
  EXPECT_TRUE(Eventually([&] { return platform(linux_id) == "linux-amd64"; }, 60s, "the Linux agent's heartbeat"))
      << platform(linux_id) << (*linux_agent)->Log();
  EXPECT_TRUE(Eventually([&] { return platform(wine_id) == "windows-amd64"; }, 60s, "the wine agent's heartbeat"))
      << platform(wine_id) << (*wine)->Log();
  (void)(*linux_agent)->Stop();
  (void)(*wine)->Stop();
  server->Stop();
}

}  // namespace
}  // namespace quorvane
