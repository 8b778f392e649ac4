// quorvane-agent.exe of the Windows builds under wine against the real
// server of this machine's build on loopback: enrolment with the agent CA's
// fingerprint, heartbeats with the build's platform and the Windows version's
// name, a file task into a drive path, the check command's line, HTTP-01
// answered into nginx's web root for pebble, the program as a service of
// wine's service manager, its removal on request, the program as make
// agents lays it out, handed out by the server, its setup package's setup
// and uninstall, and its self-update as a service.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_harness.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "httpd/values.h"
#include "ossl/ossl.h"
#include "peers/http_client.h"
#include "peers/nginx.h"
#include "peers/pebble.h"
#include "peers/peer.h"
#include "updatesig/updatesig_testing.h"
#include "wine_testing.h"

namespace quorvane::agenttest {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using testing::WinePath;

constexpr std::string_view kToken = "windows-agent-api-token-0123456789ab";

struct Build {
  const char* platform;  // as the heartbeat reports it
  const char* folder;    // the build's folder below build/, named after its preset
  const char* machine;   // what file(1) says of the program
};

constexpr Build kBuilds[] = {
    {"windows-amd64", "windows", "PE32+ executable (console) x86-64"},
    {"windows-386", "agent-windows-386", "PE32 executable (console) Intel 80386"},
};

void PrintTo(const Build& b, std::ostream* os) { *os << b.platform; }

std::filesystem::path ProgramOf(const Build& b) {
  return std::filesystem::path(QV_BUILD_ROOT) / b.folder / "cmd" / "quorvane-agent" / "quorvane-agent.exe";
}

// What wine needs of this process's environment: a home, and a wine
// session's prefix and display.
std::map<std::string, std::string> WineEnv() {
  std::map<std::string, std::string> env;
  for (const char* name : {"HOME", "TMPDIR", "DISPLAY", "QV_WINEPREFIX"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

// The names in a folder, for failure messages.
std::string Listing(const std::filesystem::path& dir) {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) out += e.path().string() + "\n";
  return out;
}

class WindowsAgentTest : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    for (const char* p : {"sqlite3", "openssl", "file", "wine"}) {
      if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    }
    // Machines with few cores build the 32-bit agent only when asked, and
    // make test-windows names it as left out.
    if (const char* with = std::getenv("QV_WINDOWS_386"); with != nullptr && std::string_view(with) == "no" &&
        std::string_view(GetParam().platform) == "windows-386") {
      GTEST_SKIP() << "the 32-bit Windows agent is left out on this machine (QV_WINDOWS_386=no)";
    }
    program_ = ProgramOf(GetParam());
    ASSERT_TRUE(std::filesystem::exists(program_))
        << program_ << " is not built: make test-windows builds it first";
  }

  void StartServer(const ServerExtras& extras = {}) {
    auto server = ServerUnderTest::Start(dir_.Path() / "server", extras);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  // The agent under wine in dir; its agent.yaml is written there and its
  // data folder is agent-data beside it.
  std::unique_ptr<AgentUnderTest> StartAgent(const std::filesystem::path& dir) {
    auto started = AgentUnderTest::Start(dir, {.ServerURL = server_->AgentPortURL(), .Fingerprint = server_->Fingerprint()},
                                         WineEnv(), {"/bin/bash", QV_WINE_RUN, QV_WINE_DEFAULT_PREFIX, program_.string()});
    EXPECT_TRUE(started) << started.error().Message();
    return started ? std::move(*started) : nullptr;
  }

  // wine turns neither SIGINT nor SIGTERM into a console stop request for a
  // program started without a console: SIGTERM ends it at once.
  static void StopAgent(AgentUnderTest& agent) {
    auto ended = agent.Stop();
    ASSERT_TRUE(ended) << ended.error().Message();
  }

  // The agent's ID once it has enrolled and its first heartbeat is recorded.
  std::optional<AgentRecord> Enrolled(AgentUnderTest& agent) {
    const auto id_file = agent.DataDir() / "agent-id";
    if (!Eventually([&] { return std::filesystem::exists(id_file); }, "the agent enrols")) {
      ADD_FAILURE() << agent.Log();
      return std::nullopt;
    }
    const std::string agent_id(base::TrimSpace(base::ReadFile(id_file).value_or("")));
    std::optional<AgentRecord> record;
    if (!Eventually(
            [&] {
              for (const auto& r : server_->Agents().value_or(std::vector<AgentRecord>{})) {
                if (r.ID == agent_id && !r.LastSeen.empty() && !r.Platform.empty()) record = r;
              }
              return record.has_value();
            },
            "a heartbeat is recorded")) {
      ADD_FAILURE() << agent.Log();
    }
    return record;
  }

  base::CommandResult Wine(std::vector<std::string> args) const {
    args.insert(args.begin(), program_.string());
    return testing::RunUnderWine(QV_WINE_DEFAULT_PREFIX, args);
  }

  base::TempDir dir_ = base::TempDir::Make("windows-agent").value();
  std::filesystem::path program_;
  std::unique_ptr<ServerUnderTest> server_;
};

TEST_P(WindowsAgentTest, EnrolsBeatsDeploysAFileAndChecks) {
  const Build& b = GetParam();
  auto described = peers::RunTool({"file", "-b", program_.string()});
  ASSERT_TRUE(described) << described.error().Message();
  EXPECT_NE(described->find(b.machine), std::string::npos) << *described;
  StartServer();
  if (HasFatalFailure()) return;

  // A certificate for the task, imported as an administrator would.
  auto imported = ImportTestCertificate(*server_, dir_.Path() / "keys", "windows.example.test");
  ASSERT_TRUE(imported) << imported.error().Message();

  const auto agent_dir = dir_.Path() / "agent";
  auto agent = StartAgent(agent_dir);
  ASSERT_TRUE(agent);
  auto record = Enrolled(*agent);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Platform, b.platform);
  EXPECT_EQ(record->Status, "online");
  EXPECT_TRUE(record->Version.starts_with("v")) << record->Version;
  EXPECT_NE(record->OSName.find("Windows "), std::string::npos) << record->OSName;
  EXPECT_NE(record->OSName.find("(build "), std::string::npos) << record->OSName;
  // The identity files were written where the agent's working folder is.
  EXPECT_TRUE(std::filesystem::exists(agent->DataDir() / "agent-key.pem"));

  // The file task's folder in the Windows form: a drive, backslashes.
  const auto out = dir_.Path() / "deployed";
  auto deployed =
      DeployThroughAgent(*server_, imported->ID, "file", record->ID, nlohmann::json{{"path", WinePath(out)}}.dump());
  ASSERT_TRUE(deployed) << deployed.error().Message() << agent->Log();
  EXPECT_EQ(base::ReadFile(out / "cert.pem").value_or(""), imported->CertPEM);
  EXPECT_EQ(KeyMatchesCertificate(out / "privkey.pem", out / "cert.pem").value_or(false), true)
      << "the deployed key belongs to the certificate";

  StopAgent(*agent);

  // The check, with the identity the run left: the agent port's certificate
  // is issued by the agent CA.
  auto checked = Wine({"check", "-config", WinePath(agent_dir / "agent.yaml")});
  EXPECT_EQ(checked.ExitCode, 0) << checked.Output;
  EXPECT_EQ(checked.Output, fmt::format("ok: TLS connection to 127.0.0.1:{} verified (certificate issued by "
                                        "\"Quorvane Agent CA\")\r\n",
                                        server_->AgentPort()));
}

// Wine's PowerShell ends with exit code 0 and prints nothing, as if every
// script had worked: the certificate-store target must not take that for an
// import. The trust store is written through crypt32, which wine implements,
// and is read back the same way before the task counts as deployed.
TEST_P(WindowsAgentTest, StoreTargetsReportOnlyWhatTheStoreHolds) {
  StartServer();
  if (HasFatalFailure()) return;
  auto imported = ImportTestCertificate(*server_, dir_.Path() / "keys", "store.example.test");
  ASSERT_TRUE(imported) << imported.error().Message();
  auto agent = StartAgent(dir_.Path() / "agent");
  ASSERT_TRUE(agent);
  auto record = Enrolled(*agent);
  ASSERT_TRUE(record);

  auto certstore = ReportedThroughAgent(*server_, imported->ID, "certstore", record->ID, R"({"store":"My"})");
  ASSERT_TRUE(certstore) << certstore.error().Message() << agent->Log();
  EXPECT_EQ(*certstore, "import into Cert:\\LocalMachine\\My: PowerShell printed \"\" instead of a thumbprint")
      << agent->Log();

  // The test certificate is self-signed: it belongs in Root.
  auto truststore = ReportedThroughAgent(*server_, imported->ID, "truststore", record->ID, "{}");
  ASSERT_TRUE(truststore) << truststore.error().Message() << agent->Log();
  EXPECT_EQ(*truststore, "") << agent->Log();
  StopAgent(*agent);
}

// The build as make agents lays it out for the server (scripts/place-agent.sh):
// stripped under its platform's key with its version, the setup download
// of that platform beginning with it, and the agent API's program route
// handing it out byte for byte once a signed release of the server's
// version lists it. The feed-test server trusts the signer its build made;
// with no feed there, the release is the signed manifest kept in agent-bin.
TEST_P(WindowsAgentTest, HandedOutAsMakeAgentsLaysItOut) {
  const Build& b = GetParam();
  StartServer({.Program = QV_FEEDTEST_SERVER});
  if (HasFatalFailure()) return;
  const auto bin = server_->DataDir() / "agent-bin";
  const auto laid_out = bin / b.platform / "quorvane-agent.exe";
  auto env = WineEnv();
  env["PATH"] = std::getenv("PATH");
  base::Command place{.Args = {"bash", QV_SOURCE_ROOT "/scripts/place-agent.sh", server_->DataDir().string(),
                               b.platform, program_.string()},
                      .Env = env,
                      .Timeout = std::chrono::minutes(3)};
  auto placed = base::RunCommand(base::Context::Background(), place);
  ASSERT_TRUE(placed) << placed.error().Message();
  ASSERT_EQ(placed->ExitCode, 0) << placed->Output;
  const std::string program = base::ReadFile(laid_out, 512u << 20).value_or("");
  ASSERT_FALSE(program.empty()) << placed->Output << Listing(bin);
  auto described = peers::RunTool({"file", "-b", laid_out.string()});
  ASSERT_TRUE(described) << described.error().Message();
  EXPECT_NE(described->find(b.machine), std::string::npos) << *described;
  auto line = Wine({"-version"});
  const auto words = base::Fields(line.Output);
  ASSERT_GE(words.size(), 2u) << line.Output;
  EXPECT_EQ(base::ReadFile(laid_out.string() + ".version").value_or(""), std::string(words[1]) + "\n");

  // The setup download: the program, then the trailer with this server's address.
  const auto setup = dir_.Path() / "setup.exe";
  auto status = server_->GetFile(std::string("/agents/setup/") + b.platform, setup);
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_EQ(*status, 200) << server_->Log();
  const std::string downloaded = base::ReadFile(setup, 512u << 20).value_or("");
  ASSERT_GT(downloaded.size(), program.size());
  EXPECT_TRUE(downloaded.compare(0, program.size(), program) == 0) << "the download begins with the laid-out program";
  EXPECT_NE(downloaded.find(server_->AgentPortURL(), program.size()), std::string::npos);

  // A signed release of the server's version listing the program.
  auto server_line = peers::RunTool({QV_FEEDTEST_SERVER, "-version"});
  ASSERT_TRUE(server_line) << server_line.error().Message();
  const auto server_words = base::Fields(*server_line);
  ASSERT_GE(server_words.size(), 2u) << *server_line;
  const std::string digest = ossl::Hex(ossl::SHA256(program), ossl::HexCase::Lower);
  std::string key = b.platform;
  std::replace(key.begin(), key.end(), '-', '/');
  const std::string manifest =
      nlohmann::json{{"version", server_words[1]},
                     {"binaries", {{key + "/quorvane-agent", {{"url", "agents/quorvane-agent.exe"}, {"sha256", digest}}}}}}
          .dump();
  auto bundle = updatesig::testing::SignManifestWithFiles(QV_FEEDTEST_SIGNER_DIR, manifest);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  ASSERT_TRUE(base::WriteFileAtomic(bin / "release.json", manifest, base::FileMode::OwnerOnly));
  ASSERT_TRUE(base::WriteFileAtomic(bin / "release.json.casig", *bundle, base::FileMode::OwnerOnly));

  // The program route, asked by an enrolled agent with its identity.
  auto agent = StartAgent(dir_.Path() / "agent");
  ASSERT_TRUE(agent);
  auto record = Enrolled(*agent);
  ASSERT_TRUE(record);
  StopAgent(*agent);
  const auto data = agent->DataDir();
  // The secret goes in a header file, never on the command line.
  const auto auth = dir_.Path() / "auth.h";
  ASSERT_TRUE(base::WriteFileAtomic(
      auth, "Authorization: Bearer " + std::string(base::TrimSpace(base::ReadFile(data / "agent-secret").value_or(""))) + "\n",
      base::FileMode::OwnerOnly));
  const std::string port = std::to_string(server_->AgentPort());
  const auto body = dir_.Path() / "program.exe";
  const auto headers = dir_.Path() / "program.headers";
  // The agent port's certificate names "localhost", not the loopback address.
  auto fetched = peers::RunTool({"curl", "-sS", "--noproxy", "*", "--resolve", "localhost:" + port + ":127.0.0.1",
                                 "--cacert", (data / "agent-ca.pem").string(), "--cert",
                                 (data / "agent-cert.pem").string(), "--key", (data / "agent-key.pem").string(), "-H",
                                 "@" + auth.string(), "-D", headers.string(), "-o", body.string(), "-w", "%{http_code}",
                                 "https://localhost:" + port + "/api/v1/agents/" + record->ID +
                                     "/program?platform=" + b.platform});
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_EQ(*fetched, "200") << base::ReadFile(body).value_or("") << server_->Log();
  EXPECT_TRUE(base::ReadFile(body, 512u << 20).value_or("") == program) << "the route hands out the laid-out program";
  EXPECT_NE(base::ReadFile(headers).value_or("").find("X-Quorvane-SHA256: " + digest), std::string::npos)
      << base::ReadFile(headers).value_or("");
}

TEST_P(WindowsAgentTest, AnswersHTTP01IntoAWebRoot) {
  for (const char* p : {"pebble", "pebble-challtestsrv", "nginx", "curl"}) {
    if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  auto chall = peers::ChallTestSrv::Start();
  ASSERT_TRUE(chall) << chall.error().Message();
  const auto& pki = httpd::TestPKI::Shared();
  auto nginx = peers::Nginx::Start({.CertFile = pki.ServerCertA, .KeyFile = pki.ServerKeyA});
  ASSERT_TRUE(nginx) << nginx.error().Message();
  // pebble validates on nginx's plain port, where only the challenge folder is served.
  auto pebble = peers::Pebble::Start({.DNSServer = (*chall)->DNSAddr(), .HTTP01Port = (*nginx)->HTTPPort()});
  ASSERT_TRUE(pebble) << pebble.error().Message();
  StartServer({.ServerLines = "  api_token: \"" + std::string(kToken) + "\"\n",
               .Env = {{"SSL_CERT_FILE", (*pebble)->TLSCAFile()}}});
  if (HasFatalFailure()) return;

  auto agent = StartAgent(dir_.Path() / "agent");
  ASSERT_TRUE(agent);
  auto record = Enrolled(*agent);
  ASSERT_TRUE(record);

  // The web root as a Windows path, with a trailing backslash.
  const nlohmann::json create = {{"common_name", "windows.example.test"},
                                 {"challenge", "http"},
                                 {"account_email", "ops@example.test"},
                                 {"ca", (*pebble)->DirectoryURL()},
                                 {"http_agent_id", record->ID},
                                 {"http_webroot", WinePath((*nginx)->WebRoot()) + "\\"}};
  auto issued = IssueThroughAPI(*server_, kToken, create.dump());
  ASSERT_TRUE(issued) << issued.error().Message() << agent->Log();
  // pebble read the key authorisation from nginx, which only the agent wrote there.
  const auto access = base::ReadFile((*nginx)->Dir() / "logs" / "access.log").value_or("");
  EXPECT_NE(access.find("GET /.well-known/acme-challenge/"), std::string::npos) << access;
  EXPECT_NE(access.find("\" 200 "), std::string::npos) << access;
  // IIS's switch for extension-less files stays in the challenge folder;
  // the token's file is gone after the cleanup.
  const auto challenge_dir = (*nginx)->ChallengeDir();
  const auto web_config = base::ReadFile(challenge_dir / "web.config").value_or("");
  EXPECT_NE(web_config.find("<mimeMap fileExtension=\".\" mimeType=\"text/plain\" />"), std::string::npos)
      << web_config;
  auto only_web_config = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(challenge_dir)) names.push_back(e.path().filename());
    return names == std::vector<std::string>{"web.config"};
  };
  EXPECT_TRUE(Eventually(only_web_config, "the cleanup ran")) << agent->Log();
  EXPECT_NE(agent->Log().find("http-01 challenge file handled\" action=present"), std::string::npos) << agent->Log();
  EXPECT_NE(agent->Log().find("http-01 challenge file handled\" action=cleanup"), std::string::npos) << agent->Log();
  StopAgent(*agent);
}

// Lines of a service command, console line ends folded.
std::string Lines(std::string out) {
  std::erase(out, '\r');
  return out;
}

TEST_P(WindowsAgentTest, RunsAsAServiceOfTheServiceManager) {
  StartServer();
  if (HasFatalFailure()) return;
  // A config folder with a blank in its name, as under Program Files: the
  // service's command line quotes it.
  const auto agent_dir = dir_.Path() / "Quorvane Agent";
  std::filesystem::create_directories(agent_dir);
  const std::string yaml = fmt::format(
      "agent:\n  server_url: \"{}\"\n  enroll_token: \"{}\"\n  server_ca_fingerprint: \"{}\"\n  poll_interval: \"1s\"\n",
      server_->AgentPortURL(), kEnrollToken, server_->Fingerprint());
  ASSERT_TRUE(base::WriteFileAtomic(agent_dir / "agent.yaml", yaml, base::FileMode::OwnerOnly));
  const std::string config = WinePath(agent_dir / "agent.yaml");

  // One service command: its exit and its one line.
  auto service = [&](std::vector<std::string> words, const std::string& want) {
    SCOPED_TRACE(base::Join(words, " "));
    words.insert(words.begin(), "service");
    auto r = Wine(words);
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(Lines(r.Output), want + "\n");
    return r.ExitCode == 0;
  };
  ASSERT_TRUE(service({"install", "-config", config}, "service installed: windows-service using config " + config));
  // Whatever happens below, the service leaves the wine prefix with the test.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } uninstall{[this] {
    (void)Wine({"service", "stop"});
    (void)Wine({"service", "uninstall"});
  }};
  service({"status"}, "service status: stopped (windows-service)");
  ASSERT_TRUE(service({"start"}, "service started"));
  service({"status"}, "service status: running (windows-service)");

  // The service runs in the config's folder: its data folder is beside it.
  const auto id_file = agent_dir / "agent-data" / "agent-id";
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(id_file); }, "the service's agent enrols"))
      << server_->Log();
  const std::string agent_id(base::TrimSpace(base::ReadFile(id_file).value_or("")));
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& r : server_->Agents().value_or(std::vector<AgentRecord>{})) {
          if (r.ID == agent_id && r.Platform == GetParam().platform) return true;
        }
        return false;
      },
      "the service's agent beats"));

  service({"stop"}, "service stopped");
  service({"status"}, "service status: stopped (windows-service)");
  // A service has no standard error: its log is in the data folder, from
  // the start to the stop the service manager asked for.
  const std::string log = base::ReadFile(agent_dir / "agent-data" / "service.log").value_or("");
  EXPECT_NE(log.find("msg=\"starting quorvane-agent\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"agent enrolled\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"quorvane-agent stopped\""), std::string::npos) << log;
  service({"uninstall"}, "service uninstalled");
  service({"status"}, "service status: not installed (windows-service)");
}

// The removal on the server's request, from a copy of the program in a
// folder of its own: the agent deletes its config and data, reports, and
// leaves the program and its folder to the pending step, which deletes them
// once the agent's process has ended.
TEST_P(WindowsAgentTest, RemovedOnRequestWithThePendingStep) {
  StartServer();
  if (HasFatalFailure()) return;
  const auto folder = dir_.Path() / "Quorvane Agent";
  std::filesystem::create_directories(folder);
  program_ = folder / "quorvane-agent.exe";
  std::error_code ec;
  std::filesystem::copy_file(ProgramOf(GetParam()), program_, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto agent = StartAgent(folder);
  ASSERT_TRUE(agent);
  auto record = Enrolled(*agent);
  ASSERT_TRUE(record);

  auto asked = server_->PostForm("/agents/" + record->ID + "/uninstall");
  ASSERT_TRUE(asked) << asked.error().Message();
  EXPECT_LT(*asked, 400);
  auto ended = agent->Wait(90s);
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(ended->ExitCode, 0) << ended->Err;
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& r : server_->Agents().value_or(std::vector<AgentRecord>{})) {
          if (r.ID == record->ID) return false;
        }
        return true;
      },
      "the server deletes the agent's record"))
      << server_->Log();
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(folder); }, 60s, "the pending step deletes the folder"))
      << agent->Log() << "left: " << Listing(folder);
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "server")) << "nothing outside the plan is deleted";
}

INSTANTIATE_TEST_SUITE_P(Builds, WindowsAgentTest, ::testing::ValuesIn(kBuilds),
                         [](const ::testing::TestParamInfo<Build>& row) {
                           std::string name = row.param.platform;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });


// ---- The service from its setup to its uninstall, and its self-update.

// The Windows agent's service name with the service manager.
constexpr std::string_view kServiceName = "quorvane-agent";

// Lays the program out in the server's agent-bin as make agents does; the
// laid-out bytes.
std::string LayOut(const ServerUnderTest& server, std::string_view platform, const std::filesystem::path& program) {
  auto env = WineEnv();
  env["PATH"] = std::getenv("PATH");
  base::Command place{.Args = {"bash", QV_SOURCE_ROOT "/scripts/place-agent.sh", server.DataDir().string(),
                               std::string(platform), program.string()},
                      .Env = env,
                      .Timeout = std::chrono::minutes(3)};
  auto placed = base::RunCommand(base::Context::Background(), place);
  EXPECT_TRUE(placed) << placed.error().Message();
  EXPECT_EQ(placed ? placed->ExitCode : -1, 0) << (placed ? placed->Output : "");
  const auto laid_out = server.DataDir() / "agent-bin" / std::string(platform) / "quorvane-agent.exe";
  return base::ReadFile(laid_out, 512u << 20).value_or("");
}

// What the service manager holds for the agent's service: its state and
// the command line in the registry.
std::string ServiceState() {
  return testing::RunUnderWine(QV_WINE_DEFAULT_PREFIX, {"sc", "query", std::string(kServiceName)}).Output;
}
base::CommandResult ServiceImagePath() {
  return testing::RunUnderWine(QV_WINE_DEFAULT_PREFIX, {"reg", "query",
                                                        "HKLM\\System\\CurrentControlSet\\Services\\" +
                                                            std::string(kServiceName),
                                                        "/v", "ImagePath"});
}

// Stops and unregisters the service at the end of the scope, whatever the test left.
struct ServiceLeaves {
  std::function<base::CommandResult(std::vector<std::string>)> wine;
  ~ServiceLeaves() {
    (void)wine({"service", "stop"});
    (void)wine({"service", "uninstall"});
  }
};

std::string YAMLQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out + "\"";
}

// The setup package the server hands out, run with setup under wine:
// program, agent.yaml and data folder in the folder given, the service
// registered with the service manager on the installed program and
// running. Then uninstall from the downloaded package: the service gone
// from the manager, the folder gone, the agent's record deleted. Wine's
// stand-ins answer some calls with success and no effect: every step is
// read back from the service manager, the registry and the files.
TEST_P(WindowsAgentTest, RunsAsAServiceFromItsSetupUntilUninstalled) {
  const Build& b = GetParam();
  StartServer();
  if (HasFatalFailure()) return;
  const std::string program = LayOut(*server_, b.platform, program_);
  ASSERT_FALSE(program.empty());
  const auto setup = dir_.Path() / "quorvane-agent-setup.exe";
  auto status = server_->GetFile(std::string("/agents/setup/") + b.platform, setup);
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_EQ(*status, 200) << server_->Log();
  ASSERT_EQ(ServiceImagePath().ExitCode, 1) << "no service of another test is left";
  const auto install = dir_.Path() / "Quorvane Agent";
  auto package = [&](std::vector<std::string> words) {
    words.insert(words.begin(), setup.string());
    return testing::RunUnderWine(QV_WINE_DEFAULT_PREFIX, words);
  };
  ServiceLeaves leaves{[this](std::vector<std::string> w) { return Wine(std::move(w)); }};

  auto set_up = package({"setup", "-dir", WinePath(install)});
  EXPECT_EQ(set_up.ExitCode, 0) << set_up.Output;
  const std::string said = Lines(set_up.Output);
  EXPECT_NE(said.find("installed to " + WinePath(install) + "\n"), std::string::npos) << said;
  EXPECT_NE(said.find("service running; the agent connects to " + server_->AgentPortURL() +
                      " and appears under Agents in a moment\n"),
            std::string::npos)
      << said;
  EXPECT_TRUE(base::ReadFile(install / "quorvane-agent.exe", 512u << 20).value_or("") == program)
      << "the installed program is the package without its configuration";
  const std::string yaml = base::ReadFile(install / "agent.yaml").value_or("");
  EXPECT_TRUE(yaml.starts_with("agent:\n  server_url: \"" + server_->AgentPortURL() + "\"\n")) << yaml;
  EXPECT_NE(yaml.find("  server_ca_fingerprint: \"" + server_->Fingerprint() + "\"\n"), std::string::npos) << yaml;
  EXPECT_TRUE(yaml.ends_with("  data_dir: " + YAMLQuoted(WinePath(install / "agent-data")) + "\n")) << yaml;

  EXPECT_NE(ServiceState().find("RUNNING"), std::string::npos) << ServiceState();
  auto image = ServiceImagePath();
  EXPECT_EQ(image.ExitCode, 0) << image.Output;
  EXPECT_NE(image.Output.find(WinePath(install / "quorvane-agent.exe")), std::string::npos) << image.Output;
  EXPECT_NE(image.Output.find("service run -config"), std::string::npos) << image.Output;
  EXPECT_NE(image.Output.find(WinePath(install / "agent.yaml")), std::string::npos) << image.Output;
  // The installed service enrols, and its first heartbeat ends the window of re-enrolment.
  const auto data = install / "agent-data";
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(data / "agent-id"); }, "the installed agent enrols"))
      << base::ReadFile(data / "service.log").value_or("") << server_->Log();
  const std::string agent_id(base::TrimSpace(base::ReadFile(data / "agent-id").value_or("")));
  auto recorded = [&] {
    for (const auto& r : server_->Agents().value_or(std::vector<AgentRecord>{})) {
      if (r.ID == agent_id) return std::optional<AgentRecord>(r);
    }
    return std::optional<AgentRecord>();
  };
  EXPECT_TRUE(Eventually([&] { return recorded() && recorded()->Platform == b.platform; }, "its heartbeat"));
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(data / "reenroll-if-unknown"); }, "the marker goes"));

  auto removed = package({"uninstall", "-dir", WinePath(install)});
  EXPECT_EQ(removed.ExitCode, 0) << removed.Output;
  const std::string told = Lines(removed.Output);
  EXPECT_NE(told.find("removed: service " + std::string(kServiceName)), std::string::npos) << told;
  EXPECT_NE(told.find("the server deleted the agent's record\n"), std::string::npos) << told;
  EXPECT_NE(told.find("agent uninstalled\n"), std::string::npos) << told;
  EXPECT_EQ(ServiceState().find("RUNNING"), std::string::npos) << ServiceState();
  EXPECT_EQ(ServiceImagePath().ExitCode, 1) << "the registration is gone";
  EXPECT_FALSE(std::filesystem::exists(install)) << Listing(install);
  EXPECT_FALSE(recorded().has_value()) << "the server deleted the agent's record";
  EXPECT_TRUE(std::filesystem::exists(setup)) << "the package that uninstalled stays";
}

// This build's older test program as the service, updated on the
// administrator's request to the build's own test program that the
// feed-test server hands out under the signed release of its version,
// once the agent trusts its signer: the running program moved aside, the
// new one in place, the service restarted and beating with the server's
// version.
TEST_P(WindowsAgentTest, RunsAsAServiceThatUpdatesItself) {
  const Build& b = GetParam();
  const auto built = program_.parent_path();
  if (std::string_view(b.platform) == "windows-386" && !std::filesystem::exists(built / "quorvane_agent_older.exe")) {
    GTEST_SKIP() << "the 32-bit build makes the agent and its unit tests only, no test programs of other versions";
  }
  StartServer({.Program = QV_FEEDTEST_SERVER});
  if (HasFatalFailure()) return;
  const std::string current = LayOut(*server_, b.platform, built / "quorvane_agent_current.exe");
  ASSERT_FALSE(current.empty());
  auto server_line = peers::RunTool({QV_FEEDTEST_SERVER, "-version"});
  ASSERT_TRUE(server_line) << server_line.error().Message();
  const auto server_words = base::Fields(*server_line);
  ASSERT_GE(server_words.size(), 2u) << *server_line;
  const std::string new_version(server_words[1]);
  std::string key = b.platform;
  std::replace(key.begin(), key.end(), '-', '/');
  const std::string manifest = nlohmann::json{{"version", new_version},
                                              {"binaries",
                                               {{key + "/quorvane-agent",
                                                 {{"url", "agents/quorvane-agent.exe"},
                                                  {"sha256", ossl::Hex(ossl::SHA256(current), ossl::HexCase::Lower)}}}}}}
                                   .dump();
  auto bundle = updatesig::testing::SignManifestWithFiles(QV_FEEDTEST_SIGNER_DIR, manifest);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  const auto bin = server_->DataDir() / "agent-bin";
  ASSERT_TRUE(base::WriteFileAtomic(bin / "release.json", manifest, base::FileMode::OwnerOnly));
  ASSERT_TRUE(base::WriteFileAtomic(bin / "release.json.casig", *bundle, base::FileMode::OwnerOnly));

  const auto folder = dir_.Path() / "Quorvane Agent";
  std::filesystem::create_directories(folder);
  program_ = folder / "quorvane-agent.exe";
  std::error_code ec;
  std::filesystem::copy_file(built / "quorvane_agent_older.exe", program_, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_FALSE(base::ReadFile(program_, 512u << 20).value_or("") == current) << "the older program differs";
  // The test programs trust the roots of the file beside them: first a
  // root of their own, then the feed-test signer's.
  const std::string trust_file = program_.string() + ".test-roots";
  ASSERT_TRUE(base::WriteFileAtomic(trust_file, updatesig::testing::Hierarchy{}.Root.PEM(), base::FileMode::Public));
  const std::string yaml = fmt::format(
      "agent:\n  server_url: \"{}\"\n  enroll_token: \"{}\"\n  server_ca_fingerprint: \"{}\"\n  poll_interval: \"1s\"\n"
      "  scan_interval: \"off\"\n",
      server_->AgentPortURL(), kEnrollToken, server_->Fingerprint());
  ASSERT_TRUE(base::WriteFileAtomic(folder / "agent.yaml", yaml, base::FileMode::OwnerOnly));
  ServiceLeaves leaves{[this](std::vector<std::string> w) { return Wine(std::move(w)); }};
  for (const char* action : {"install", "start"}) {
    auto done = Wine({"service", action, "-config", WinePath(folder / "agent.yaml")});
    ASSERT_EQ(done.ExitCode, 0) << done.Output;
  }

  const auto data = folder / "agent-data";
  auto log = [&] { return base::ReadFile(data / "service.log").value_or(""); };
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(data / "agent-id"); }, "the service's agent enrols"))
      << log() << server_->Log();
  const std::string agent_id(base::TrimSpace(base::ReadFile(data / "agent-id").value_or("")));
  auto beats_as = [&](const std::string& want) {
    return Eventually(
        [&] {
          for (const auto& r : server_->Agents().value_or(std::vector<AgentRecord>{})) {
            if (r.ID == agent_id && r.Version == want && r.Capabilities.find("update") != std::string::npos) return true;
          }
          return false;
        },
        180s, "a heartbeat with " + want);
  };
  ASSERT_TRUE(beats_as("v0.0.1.1+0000000")) << log();
  auto ask = [&] {
    auto asked = server_->PostForm("/agents/" + agent_id + "/update", "back=list");
    ASSERT_TRUE(asked) << asked.error().Message();
    EXPECT_EQ(*asked, 303);
  };

  // A release signed outside the agent's trust is refused, and the old program goes on.
  ask();
  ASSERT_TRUE(Eventually([&] { return log().find("update failed; the agent keeps running") != std::string::npos; },
                         "the refusal"))
      << log();
  EXPECT_NE(log().find("the release the server handed out is not signed by"), std::string::npos) << log();
  const auto seen = server_->Agents().value_or(std::vector<AgentRecord>{});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(Eventually(
      [&] {
        auto now = server_->Agents().value_or(std::vector<AgentRecord>{});
        return now.size() == 1 && now[0].LastSeen != seen[0].LastSeen && now[0].Version == "v0.0.1.1+0000000";
      },
      "a heartbeat of the old program"));
  EXPECT_TRUE(base::ReadFile(program_, 512u << 20).value_or("") != current) << "the old program stays";

  ASSERT_TRUE(base::WriteFileAtomic(trust_file,
                                    base::ReadFile(std::filesystem::path(QV_FEEDTEST_SIGNER_DIR) / "root.pem").value(),
                                    base::FileMode::Public));
  ask();
  ASSERT_TRUE(beats_as(new_version)) << log() << server_->Log();
  EXPECT_TRUE(base::ReadFile(program_, 512u << 20).value_or("") == current) << "the signed program is in place";
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(program_.string() + ".old"); },
                         "the new program's start removes the old one"))
      << Listing(folder);
  EXPECT_FALSE(std::filesystem::exists(program_.string() + ".new"));
  EXPECT_NE(log().find("signed agent program verified"), std::string::npos) << log();
  EXPECT_NE(log().find("new program in place; restarting"), std::string::npos) << log();
  EXPECT_NE(ServiceState().find("RUNNING"), std::string::npos) << ServiceState();
}

}  // namespace
}  // namespace quorvane::agenttest
