#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "agent_testing.h"
#include "agentca/server.h"
#include "agentsetup/trailer.h"
#include "base/process.h"
#include "base/self_testing.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "cli/captured_testing.h"
#include "install.h"
#include "localca/certs.h"
#include "localca/keys.h"

namespace quorvane::agentcmd {
namespace {

namespace fs = std::filesystem;
using base::testing::Eventually;
using cli::testing::Captured;

unsigned modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool present(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

void writeFile(const fs::path& p, std::string_view text, base::FileMode mode = base::FileMode::OwnerOnly) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(p, text, mode));
}

// Replaces the host's operations for one test and puts them back after.
class OpsSwap {
 public:
  explicit OpsSwap(systemOps ops) : saved_(hostOps()) { hostOps() = std::move(ops); }
  ~OpsSwap() { hostOps() = saved_; }
  OpsSwap(const OpsSwap&) = delete;
  OpsSwap& operator=(const OpsSwap&) = delete;

 private:
  systemOps saved_;
};

// ---- the connection check ----

// A TLS listener on loopback whose certificate the test picks.
class TLSListener {
 public:
  explicit TLSListener(std::string addr = "127.0.0.1:0") {
    router_.Handle("/", [](httpd::Request&, httpd::Response& res) { res.WriteHeader(204); });
    httpd::TLSOptions tls{.GetCertificate = [this] {
      std::lock_guard lock(mu_);
      return cert_;
    }};
    server_ = httpd::Server::Listen({.Addr = std::move(addr), .Handler = router_.AsHandler(), .TLS = tls, .Runtime = &runtime_})
                  .value();
  }
  void Present(std::shared_ptr<const httpd::Certificate> c) {
    std::lock_guard lock(mu_);
    cert_ = std::move(c);
  }
  int Port() const { return server_->Port(); }

 private:
  std::mutex mu_;
  std::shared_ptr<const httpd::Certificate> cert_;
  httpd::Runtime runtime_{httpd::RuntimeOptions{.IOThreads = 1, .Workers = 4}};
  httpd::Router router_;
  std::unique_ptr<httpd::Server> server_;
};

// A certificate for 127.0.0.1 below a root named root_name.
std::shared_ptr<const httpd::Certificate> IssuedBelow(const std::string& root_name) {
  const auto& clock = base::RealClock::Get();
  auto root = localca::NewRoot(clock, {.Name = root_name, .Organization = "Corp", .Years = 1, .KeyType = "ec256"}).value();
  auto key = localca::ParseKey(root.KeyPEM.View()).value();
  auto sub = localca::NewIntermediate(clock, *root.Cert, *key, {.Name = "Sub", .Purpose = "tls", .Years = 1, .KeyType = "ec256"})
                 .value();
  auto sub_key = localca::ParseKey(sub.KeyPEM.View()).value();
  auto leaf = localca::IssueLeaf(clock, *sub.Cert, *sub_key, *root.Cert,
                                 {.CAPurpose = "tls", .Names = {"127.0.0.1"}, .Purpose = "tls-server", .Days = 30, .KeyType = "ec256"})
                  .value();
  return httpd::Certificate::FromPEM(leaf.CertPEM + sub.CertPEM + root.CertPEM, leaf.KeyPEM.View()).value();
}

class CheckTest : public ::testing::Test {
 protected:
  config::Agent Cfg(std::string url) {
    config::Agent c = config::Default().Agent;
    c.ServerURL = std::move(url);
    c.DataDir = (dir_.Path() / "data").string();
    return c;
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(listener_.Port()); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(listener_.Port()); }
  agentca::SystemRoots TestStore() const {
    auto& m = testing::Material::Get();
    return testing::StoreOf(m.Read(m.PKI.CACert));
  }
  std::shared_ptr<const httpd::Certificate> PKICert() const {
    auto& m = testing::Material::Get();
    return httpd::Certificate::LoadFiles(m.PKI.ServerCertA, m.PKI.ServerKeyA).value();
  }

  base::TempDir dir_ = base::TempDir::Make("agent-check").value();
  TLSListener listener_;
};

TEST_F(CheckTest, AddressesThatCannotBeChecked) {
  const struct {
    std::string url, want;
  } cases[] = {
      {"", "agent.server_url \"\" is not a URL"},
      {"no-scheme", "agent.server_url \"no-scheme\" is not a URL"},
      {"http://127.0.0.1:8080", "agent.server_url \"http://127.0.0.1:8080\" does not use HTTPS: nothing to check"},
  };
  for (const auto& c : cases) {
    auto r = checkServer(base::Context::Background(), Cfg(c.url));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(CheckTest, VerdictsOfTheServerCheck) {
  auto& m = testing::Material::Get();
  agentca::ServerCert agent_port(m.CA, {"127.0.0.1"});
  auto port_cert = agent_port.GetCertificate().value();
  auto agent_cert = httpd::Certificate::FromPEM(ossl::EncodePEM("CERTIFICATE", port_cert->Certificate[0]) +
                                                    ossl::EncodePEM("CERTIFICATE", port_cert->Certificate[1]),
                                                localca::EncodeKey(*port_cert->PrivateKey).value().View())
                        .value();
  const fs::path data = dir_.Path() / "data";

  // Trusted by the system's store, enrolled without a record: verified, and the record written.
  writeFile(data / kIDFile, "agent-1");
  listener_.Present(PKICert());
  auto ok = checkServer(base::Context::Background(), Cfg(URL()), TestStore());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->starts_with("TLS connection to " + Addr() + " verified (certificate issued by \"")) << *ok;
  EXPECT_EQ(base::ReadFile(data / kTrustFile).value_or(""), "system\n" + URL() + "\n");

  // Not in the store: unknown issuer.
  auto unknown = checkServer(base::Context::Background(), Cfg(URL()), testing::StoreOf(""));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with("connect to " + Addr() + ": ")) << unknown.error().Message();

  // Pinned to the agent CA: the store's certificate is refused.
  writeFile(data / kTrustFile, "agent-ca\n" + URL() + "\n");
  auto pinned = checkServer(base::Context::Background(), Cfg(URL()), TestStore());
  ASSERT_FALSE(pinned);
  EXPECT_NE(pinned.error().Find<agentca::PinnedError>(), nullptr) << pinned.error().Message();

  // The agent CA before enrolment: without the fingerprint it is refused, with it verified.
  fs::remove_all(data);
  listener_.Present(agent_cert);
  auto no_fp = checkServer(base::Context::Background(), Cfg(URL()), TestStore());
  ASSERT_FALSE(no_fp);
  EXPECT_NE(no_fp.error().Message().find("server_ca_fingerprint"), std::string::npos) << no_fp.error().Message();
  auto cfg = Cfg(URL());
  cfg.ServerCAFingerprint = m.CA.Fingerprint();
  auto with_fp = checkServer(base::Context::Background(), cfg, TestStore());
  ASSERT_TRUE(with_fp) << with_fp.error().Message();
  EXPECT_EQ(*with_fp, "TLS connection to " + Addr() + " verified (certificate issued by \"Quorvane Agent CA\")");

  // TLS inspection: named, and found by inspectionWarning.
  listener_.Present(IssuedBelow("Zscaler Root CA"));
  auto inspected = checkServer(base::Context::Background(), Cfg(URL()), TestStore());
  ASSERT_FALSE(inspected);
  std::string warning = inspectionWarning(inspected.error());
  EXPECT_NE(warning.find("Zscaler"), std::string::npos) << inspected.error().Message();
  EXPECT_NE(inspected.error().Message().find(warning), std::string::npos);
  EXPECT_EQ(inspectionWarning(Error("plain")), "");

  // insecure_skip_verify accepts anything.
  cfg = Cfg(URL());
  cfg.InsecureSkipVerify = true;
  EXPECT_TRUE(checkServer(base::Context::Background(), cfg));
}

TEST_F(CheckTest, AnIPv6LiteralInBrackets) {
  TLSListener v6("[::1]:0");
  v6.Present(PKICert());
  auto cfg = Cfg("https://[::1]:" + std::to_string(v6.Port()) + "/");
  cfg.InsecureSkipVerify = true;
  auto ok = checkServer(base::Context::Background(), cfg);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->starts_with("TLS connection to [::1]:" + std::to_string(v6.Port()) + " verified")) << *ok;
}

// Port 443 needs an address of the test's own: the check runs again inside
// a network namespace of its own, where nothing else listens.
constexpr const char* kNetnsVar = "QV_AGENT_CHECK_NETNS";

TEST(CheckDefaultPortTest, InANetworkNamespace) {
  if (std::getenv(kNetnsVar) != nullptr) GTEST_SKIP() << "the inner run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the network namespace";
  for (const char* p : {"/usr/bin/unshare", "/usr/sbin/ip", "/bin/sh"}) {
    if (!fs::exists(p)) GTEST_SKIP() << p << " is not installed";
  }
  auto ran = base::RunCommand(
      base::Context::Background(),
      {.Args = {"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                "/usr/sbin/ip link set lo up && exec " + base::testing::SelfCommand() +
                    " --gtest_filter=CheckDefaultPortInside.*"},
       .Env = std::map<std::string, std::string>{{kNetnsVar, "1"}},
       .Timeout = std::chrono::minutes(2)});
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->ExitCode, 0) << ran->Output;
  EXPECT_NE(ran->Output.find("[  PASSED  ] 1 test."), std::string::npos) << ran->Output;
  EXPECT_EQ(ran->Output.find("[  SKIPPED ]"), std::string::npos) << ran->Output;
}

TEST(CheckDefaultPortInside, AnAddressWithoutPortIs443) {
  if (std::getenv(kNetnsVar) == nullptr) GTEST_SKIP() << "runs only inside the namespace of CheckDefaultPortTest";
  TLSListener listener("127.0.0.1:443");
  auto& m = testing::Material::Get();
  listener.Present(httpd::Certificate::LoadFiles(m.PKI.ServerCertA, m.PKI.ServerKeyA).value());
  config::Agent cfg = config::Default().Agent;
  cfg.ServerURL = "https://127.0.0.1";
  cfg.InsecureSkipVerify = true;
  auto ok = checkServer(base::Context::Background(), cfg);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->starts_with("TLS connection to 127.0.0.1:443 verified")) << *ok;
}

TEST_F(CheckTest, CommandLines) {
  listener_.Present(PKICert());
  Captured out, err;
  process proc{.Out = out.File(), .Err = err.File(), .Env = {}, .WatchSignals = false};
  writeFile(dir_.Path() / "agent.yaml", "agent:\n  server_url: http://127.0.0.1:1\n");
  std::vector<std::string> words{"check", "-config", (dir_.Path() / "agent.yaml").string()};
  EXPECT_EQ(dispatch(proc, words), 1);
  EXPECT_EQ(err.Take(), "error: agent.server_url \"http://127.0.0.1:1\" does not use HTTPS: nothing to check\n");
  writeFile(dir_.Path() / "agent.yaml", "agent:\n  server_url: " + URL() + "\n  insecure_skip_verify: true\n");
  EXPECT_EQ(dispatch(proc, words), 0);
  EXPECT_TRUE(out.Take().starts_with("ok: TLS connection to " + Addr() + " verified"));
  // Nothing listens on this port.
  writeFile(dir_.Path() / "agent.yaml", "agent:\n  server_url: https://127.0.0.1:1\n");
  EXPECT_EQ(dispatch(proc, words), 1);
  EXPECT_TRUE(err.Take().starts_with("error: connect to 127.0.0.1:1: "));
}

TEST_F(CheckTest, FindingsAtSetup) {
  Captured out;
  process proc{.Out = out.File(), .Err = stderr, .Env = {}, .WatchSignals = false};
  setupConfig c{.ServerURL = "http://127.0.0.1:1", .DataDir = (dir_.Path() / "data").string()};
  checkAtSetup(proc, c);
  EXPECT_EQ(out.Take(), "") << "no check over plain http";

  c.ServerURL = URL();
  listener_.Present(IssuedBelow("Zscaler Root CA"));
  checkAtSetup(proc, c);
  const std::string text = out.Take();
  auto lines = base::Split(text, "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("WARNING: ") && lines[0].find("Zscaler") != std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "WARNING: the service is installed and connects as soon as the server is exempted from TLS inspection.");

  // Nothing listens on this port.
  c.ServerURL = "https://127.0.0.1:1";
  checkAtSetup(proc, c);
  const std::string failed = out.Take();
  EXPECT_TRUE(failed.starts_with("warning: the connection check failed: connect to 127.0.0.1:1: ")) << failed;
}

// ---- removal: plan, deletion, report ----

class RemovalTest : public ::testing::Test {
 protected:
  std::unique_ptr<agent> Agent(std::string data_dir, std::string config_path = "") {
    config::Agent cfg;
    cfg.ServerURL = server_.URL();
    cfg.DataDir = std::move(data_dir);
    auto a = testing::MakeAgent(cfg, clock_, log_);
    a->setIdentity("agent-1", base::Secret(std::string("sec")));
    a->configPath = std::move(config_path);
    return a;
  }
  fs::path Root() const { return dir_.Path(); }

  base::TempDir dir_ = base::TempDir::Make("agent-remove").value();
  base::FakeClock clock_{base::Time{} + std::chrono::hours(1000)};
  std::shared_ptr<logging::LineBuffer> log_ = std::make_shared<logging::LineBuffer>();
  testing::ScriptedServer server_;
};

TEST_F(RemovalTest, Plans) {
  const fs::path prog = Root() / "opt" / "quorvane-agent";
  writeFile(prog, "program", base::FileMode::Executable);
  const struct {
    std::string name, data_dir, config;
    fs::path want_data;
    bool own;
  } cases[] = {
      {"agent-data", (Root() / "opt" / "agent-data").string(), "", Root() / "opt" / "agent-data", true},
      {"agent-data with slash", (Root() / "opt" / "agent-data/").string(), "", Root() / "opt" / "agent-data/", true},
      {"other name", (Root() / "opt" / "state").string(), (Root() / "opt" / "agent.yaml").string(), Root() / "opt" / "state",
       false},
      {"the program's folder", (Root() / "opt").string(), "", Root() / "opt", false},
      {"a root", "/", "", "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Agent(c.data_dir, c.config);
    removalPlan plan = a->planRemoval(prog);
    EXPECT_EQ(plan.dataDir, c.want_data);
    EXPECT_EQ(plan.ownDataDir, c.own);
    EXPECT_EQ(plan.configPath, fs::path(c.config));
    ASSERT_EQ(plan.programs.size(), 3u);
    EXPECT_EQ(plan.programs[1], fs::path(prog.string() + ".old"));
    EXPECT_EQ(plan.programs[2], fs::path(prog.string() + ".new"));
    EXPECT_EQ(plan.programDir, Root() / "opt");
  }
  // A data folder named agent-data that is the program's folder stays.
  const fs::path in_data = Root() / "agent-data" / "quorvane-agent";
  writeFile(in_data, "program", base::FileMode::Executable);
  EXPECT_FALSE(Agent((Root() / "agent-data").string())->planRemoval(in_data).ownDataDir);
}

TEST_F(RemovalTest, DeletesOnlyWhatThePlanNames) {
  const fs::path opt = Root() / "opt";
  const fs::path prog = opt / "quorvane-agent";
  // An own data folder goes whole; a foreign one keeps what is not the agent's.
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "agent-data" : "state");
    const fs::path data = opt / (own ? "agent-data" : "state");
    writeFile(prog, "program", base::FileMode::Executable);
    writeFile(fs::path(prog.string() + ".old"), "old", base::FileMode::Executable);
    writeFile(opt / "agent.yaml", "agent: {}\n");
    for (auto name : stateFiles()) writeFile(data / name, "x");
    writeFile(data / "keep.txt", "someone else's");
    auto a = Agent(data.string(), (opt / "agent.yaml").string());
    removalPlan plan = a->planRemoval(prog);
    removalLists lists;
    removeConfigAndIdentity(plan, lists);
    auto pending = removeProgram(plan, lists);
    ASSERT_TRUE(pending);
    EXPECT_FALSE(*pending);
    EXPECT_TRUE(lists.notRemoved.empty()) << lists.notRemoved.front();
    EXPECT_FALSE(present(opt / "agent.yaml"));
    EXPECT_FALSE(present(prog));
    if (own) {
      EXPECT_FALSE(present(opt)) << "the emptied program folder goes";
      EXPECT_EQ(lists.removed, (std::vector<std::string>{(opt / "agent.yaml").string(), data.string(), prog.string(),
                                                         prog.string() + ".old", opt.string()}));
    } else {
      EXPECT_TRUE(present(data / "keep.txt"));
      for (auto name : stateFiles()) EXPECT_FALSE(present(data / name)) << name;
      EXPECT_EQ(lists.removed.size(), 1u + 8u + 2u) << "the folder that is not empty is not in the list";
      fs::remove_all(opt);
    }
  }
  // A data folder that is a link named agent-data: the link goes, not what it points to.
  writeFile(Root() / "elsewhere" / "precious", "x");
  fs::create_directories(opt);
  fs::create_directory_symlink(Root() / "elsewhere", opt / "agent-data");
  removalLists lists;
  removeConfigAndIdentity(Agent((opt / "agent-data").string())->planRemoval(prog), lists);
  EXPECT_TRUE(present(Root() / "elsewhere" / "precious"));
  EXPECT_FALSE(present(opt / "agent-data"));
}

TEST_F(RemovalTest, SmallPieces) {
  removalLists lists;
  note(lists, "/a", Ok());
  note(lists, "/b", Error("busy"));
  EXPECT_EQ(lists.removed, std::vector<std::string>{"/a"});
  EXPECT_EQ(lists.notRemoved, std::vector<std::string>{"/b: busy"});
  EXPECT_TRUE(removeFile(Root() / "never-there"));
  fs::create_directories(Root() / "dir" / "inside");
  EXPECT_FALSE(removeFile(Root() / "dir"));

  const struct {
    std::string text;
    bool missing;
  } services[] = {{"service quorvane-agent is Not Installed", true},
                  {"unit does not exist", true},
                  {"The specified service does not exist as an installed service.", true},
                  {"file not exist", true},
                  {"access denied", false},
                  {"", false}};
  for (const auto& s : services) EXPECT_EQ(serviceMissing(Error(s.text)), s.missing) << s.text;

  EXPECT_EQ(removalReport(true, false, {}), R"({"errors":null,"local":false,"ok":true,"removed":null})");
  EXPECT_EQ(removalReport(false, true, {.removed = {"a"}, .notRemoved = {"b: c"}}),
            R"({"errors":["b: c"],"local":true,"ok":false,"removed":["a"]})");
}

TEST_F(RemovalTest, RemoveWithRetryRetriesOnlyBusyFiles) {
  const struct {
    std::string text;
    int calls;
  } cases[] = {{"The process cannot access the file because it is being used by another process.", kRemoveAttempts},
               {"Access is denied.", kRemoveAttempts},
               {"read-only file system", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::atomic<int> calls = 0;
    base::FakeClock clock(base::Time{});
    clock.AutoAdvance(1);
    auto r = removeWithRetry("/x", clock, [&](const fs::path&) -> Result<void> {
      calls++;
      return Error(c.text);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(clock.Now() - base::Time{}, (c.calls - 1) * kRemoveRetryWait);
  }
  std::atomic<int> calls = 0;
  base::FakeClock clock(base::Time{});
  clock.AutoAdvance(1);
  EXPECT_TRUE(removeWithRetry("/x", clock, [&](const fs::path&) -> Result<void> {
    if (++calls < 3) return Error("Access is denied.");
    return Ok();
  }));
  EXPECT_EQ(calls, 3);
}

TEST_F(RemovalTest, ReportTriesThreeTimesWithWaits) {
  server_.Script("/api/v1/agents/agent-1/removed", {500, R"({"error":"down"})"});
  auto a = Agent((Root() / "data").string());
  std::optional<Result<void>> result;
  std::thread t([&] { result.emplace(a->reportRemoved(base::Context::Background(), true, true, {})); });
  for (int attempt = 1; attempt <= kReportAttempts; attempt++) {
    ASSERT_TRUE(Eventually(
        [&] { return server_.Requests().size() == static_cast<std::size_t>(attempt) && clock_.Sleepers() == 1; },
        "the report waits after its failure"));
    clock_.Advance(kReportRetryWait);
  }
  t.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_NE(result->error().Message().find("server returned 500"), std::string::npos);
  auto log = testing::Joined(*log_);
  EXPECT_NE(log.find("attempt=3"), std::string::npos) << log;
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Body, R"({"errors":null,"local":true,"ok":true,"removed":null})");

  // An ending context ends the wait at once.
  server_.Clear();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t2([&, c = ctx] { result.emplace(a->reportRemoved(c, true, true, {})); });
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 1; }, "the report waits"));
  cancel();
  t2.join();
  EXPECT_FALSE(*result);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// The agent as a service removing itself on the server's request, with the
// service manager and the end of the process replaced.
TEST_F(RemovalTest, RemoveNowAsAService) {
  const fs::path opt = Root() / "opt";
  const fs::path prog = opt / "quorvane-agent";
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "unregistering refused" : "removed");
    writeFile(prog, "program", base::FileMode::Executable);
    writeFile(opt / "agent.yaml", "agent: {}\n");
    writeFile(opt / "agent-data" / kIDFile, "agent-1");
    server_.Clear();
    server_.Script("/api/v1/agents/agent-1/removed", {200, R"({"status":"removed"})"});
    std::vector<std::string> calls;
    systemOps ops = realSystemOps();
    ops.RunningProgram = [&]() -> Result<fs::path> { return prog; };
    ops.ServiceUninstall = [&](const base::Context&) -> Result<void> {
      calls.push_back("uninstall");
      if (refuse) return Error("systemctl disable: permission denied");
      return Ok();
    };
    ops.FinishRemoval = [&](const pendingStep&, bool as_service) {
      calls.push_back(as_service ? "finish as service" : "finish");
    };
    OpsSwap swap(ops);
    auto a = Agent((opt / "agent-data").string(), (opt / "agent.yaml").string());
    a->inService = true;
    a->removeNow(base::Context::Background());
    auto seen = server_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    auto body = nlohmann::json::parse(seen[0].Body);
    EXPECT_EQ(body["local"], false);
    if (refuse) {
      EXPECT_EQ(calls, std::vector<std::string>{"uninstall"});
      EXPECT_EQ(body["ok"], false);
      EXPECT_EQ(body["errors"], nlohmann::json::array({"unregister service quorvane-agent: systemctl disable: permission denied"}));
      EXPECT_TRUE(body["removed"].is_null());
      EXPECT_TRUE(present(prog));
      EXPECT_FALSE(a->removing.load()) << "the agent goes on running";
    } else {
      EXPECT_EQ(calls, (std::vector<std::string>{"uninstall", "finish as service"}));
      EXPECT_EQ(body["ok"], true);
      EXPECT_TRUE(body["errors"].is_null());
      EXPECT_EQ(body["removed"][0], "service quorvane-agent");
      EXPECT_EQ(body["removed"].back(), opt.string());
      EXPECT_FALSE(present(opt));
      // A second request while one ran (the flag stays set) does nothing.
      a->removeNow(base::Context::Background());
      EXPECT_EQ(server_.Requests().size(), 1u);
    }
  }
}

// ---- setup and uninstall in a folder of the test's ----

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_ = realSystemOps();
    ops_.RunningProgram = [this]() -> Result<fs::path> { return package_; };
    ops_.RunProgram = [this](const fs::path& p, const std::vector<std::string>& args) {
      std::string line = p.filename().string();
      for (const auto& a : args) line += " " + a;
      std::lock_guard lock(mu_);
      runs_.push_back(line);
      if (auto it = answers_.find(line); it != answers_.end() && !it->second.empty()) {
        programRun r = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
        return r;
      }
      return programRun{.Output = "", .Err = std::nullopt};
    };
    ops_.ServiceStatus = [this](const base::Context&) -> Result<std::string> { return status_; };
    ops_.ServiceStop = [this](const base::Context&) -> Result<void> {
      runs_.push_back("stop");
      return Ok();
    };
    ops_.ServiceUninstall = [this](const base::Context&) -> Result<void> {
      runs_.push_back("unregister");
      if (unregister_error_) return *unregister_error_;
      return Ok();
    };
    ops_.FinishRemoval = [this](const pendingStep&, bool) { runs_.push_back("finish"); };
  }
  void Package(std::string_view config) {
    writeFile(package_, agentsetup::Append(kProgram, config).value(), base::FileMode::Executable);
  }
  int Run(std::vector<std::string> words) {
    OpsSwap swap(ops_);
    process proc{.Out = out_.File(), .Err = err_.File(), .Env = {}, .WatchSignals = false};
    return dispatch(proc, words);
  }
  fs::path Dir() const { return dir_.Path() / "opt" / "quorvane-agent"; }

  static constexpr std::string_view kProgram = "#!/bin/sh\necho program\n";
  base::TempDir dir_ = base::TempDir::Make("agent-setup").value();
  fs::path package_ = dir_.Path() / "download" / "quorvane-agent-linux-amd64";
  systemOps ops_;
  std::mutex mu_;
  std::vector<std::string> runs_;
  std::map<std::string, std::vector<programRun>> answers_;
  std::string status_ = "running";
  std::optional<Error> unregister_error_;
  Captured out_, err_;
};

TEST_F(SetupTest, RefusalsBeforeAnythingChanges) {
  const std::string dir = Dir().string();
  const struct {
    std::string name, config;  // config "" with no trailer at all
    std::vector<std::string> extra;
    std::string want;
  } cases[] = {
      {"bad flag", "agent:\n  server_url: https://x\n", {"-nope"}, "error: flag provided but not defined: -nope"},
      {"unreadable -config", "", {"-config", "/nonexistent/agent.yaml"}, "/nonexistent/agent.yaml"},
      {"no trailer", "", {}, "error: this program carries no configuration: download the setup package"},
      {"YAML", "agent: [\n", {}, "error: configuration: "},
      {"tab", "agent:\n\tserver_url: https://x\n", {}, "error: configuration: "},
      {"invalid UTF-8", "agent:\n  name: \xff\n  server_url: https://x\n", {}, "error: configuration: "},
      {"not a mapping", "agent: 5\n", {}, "error: configuration: "},
      {"no server", "logging:\n  level: debug\n", {}, "error: configuration: agent.server_url is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.config.empty()) {
      writeFile(package_, kProgram, base::FileMode::Executable);
    } else {
      Package(c.config);
    }
    std::vector<std::string> words{"setup", "-dir", dir};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    EXPECT_NE(Run(words), 0);
    EXPECT_NE(err_.Take().find(c.want), std::string::npos);
    EXPECT_FALSE(present(Dir()));
    EXPECT_TRUE(runs_.empty());
  }
  // A damaged trailer: a length beyond the file.
  std::string damaged = agentsetup::Append(kProgram, "agent: {}").value();
  damaged[damaged.size() - 17] = '\x7f';
  writeFile(package_, damaged, base::FileMode::Executable);
  EXPECT_EQ(Run({"setup", "-dir", dir}), 1);
  EXPECT_EQ(err_.Take(), "error: setup package: damaged configuration trailer\n");
  // -dir naming a file.
  Package("agent:\n  server_url: https://x\n");
  writeFile(dir_.Path() / "a-file", "x");
  EXPECT_EQ(Run({"setup", "-dir", (dir_.Path() / "a-file").string()}), 1);
  EXPECT_TRUE(err_.Take().starts_with("error: create " + (dir_.Path() / "a-file").string() + " (run as administrator?): "));
}

TEST_F(SetupTest, InstallsAndInstallsAgain) {
  Package("agent:\n  server_url: http://127.0.0.1:1\n  enroll_token: tok-SECRET-123\n  data_dir: /elsewhere\n"
          "  max_parallel: 9\nlogging:\n  level: debug\n");
  ASSERT_EQ(Run({"setup", "-dir", Dir().string()}), 0) << err_.Take();
  const fs::path program = Dir() / "quorvane-agent";
  EXPECT_EQ(modeOf(Dir()), 0755u);
  EXPECT_EQ(modeOf(program), 0755u);
  EXPECT_EQ(modeOf(Dir() / "agent.yaml"), 0600u);
  EXPECT_EQ(modeOf(Dir() / "agent-data"), 0700u);
  EXPECT_EQ(modeOf(Dir() / "agent-data" / kReenrollMarker), 0600u);
  EXPECT_EQ(base::ReadFile(program).value(), kProgram) << "the trailer stays behind";
  auto yaml = base::ReadFile(Dir() / "agent.yaml").value();
  EXPECT_EQ(yaml, "agent:\n  server_url: \"http://127.0.0.1:1\"\n  enroll_token: \"tok-SECRET-123\"\n  data_dir: \"" +
                      (Dir() / "agent-data").string() + "\"\n");
  auto loaded = config::Load((Dir() / "agent.yaml").string(), {}).value();
  EXPECT_EQ(loaded.Agent.DataDir, (Dir() / "agent-data").string());
  EXPECT_EQ(out_.Take(), "installed to " + Dir().string() +
                             "\nservice running; the agent connects to http://127.0.0.1:1 and appears under Agents in a moment\n");
  EXPECT_EQ(runs_, (std::vector<std::string>{"quorvane-agent service install -config " + (Dir() / "agent.yaml").string(),
                                             "quorvane-agent service start"}));

  // Again, over the registered service, with agent.yaml made readable by hand.
  fs::permissions(Dir() / "agent.yaml", fs::perms(0644));
  writeFile(Dir() / "agent-data" / kIDFile, "agent-1");
  runs_.clear();
  answers_["quorvane-agent service install -config " + (Dir() / "agent.yaml").string()] = {
      {.Output = "error: unit quorvane-agent.service already exists\n", .Err = Error("exit status 1")}};
  ASSERT_EQ(Run({"setup", "-dir", Dir().string()}), 0) << err_.Take();
  EXPECT_NE(out_.Take().find("service already installed; starting it with the new program\n"), std::string::npos);
  EXPECT_EQ(modeOf(Dir() / "agent.yaml"), 0600u);
  EXPECT_EQ(base::ReadFile(Dir() / "agent-data" / kIDFile).value(), "agent-1");
  EXPECT_EQ(runs_, (std::vector<std::string>{"quorvane-agent service stop",
                                             "quorvane-agent service install -config " + (Dir() / "agent.yaml").string(),
                                             "quorvane-agent service stop", "quorvane-agent service start"}));

  // From the installed program itself: nothing stopped, nothing copied.
  package_ = program;
  runs_.clear();
  answers_.clear();
  ASSERT_EQ(Run({"setup", "-dir", Dir().string(), "-config", (Dir() / "agent.yaml").string()}), 0) << err_.Take();
  EXPECT_EQ(runs_.front(), "quorvane-agent service install -config " + (Dir() / "agent.yaml").string());
}

TEST_F(SetupTest, ServiceStartAttempts) {
  Package("agent:\n  server_url: http://127.0.0.1:1\n");
  const std::string start = "quorvane-agent service start";
  const std::string status = "quorvane-agent service status";
  // A failed start while the status says running counts as started.
  answers_[start] = {{.Output = "job failed", .Err = Error("exit status 1")}};
  answers_[status] = {{.Output = "service status: running (linux-systemd)\n", .Err = std::nullopt}};
  ASSERT_EQ(Run({"setup", "-dir", Dir().string()}), 0) << err_.Take();
  out_.Take();

  // Five failures, each followed by a wait of 2 s.
  answers_[status] = {{.Output = "service status: stopped (linux-systemd)\n", .Err = std::nullopt}};
  runs_.clear();
  base::FakeClock clock(base::Time{});
  clock.AutoAdvance(1);
  OpsSwap swap(ops_);
  process proc{.Out = out_.File(), .Err = err_.File(), .Env = {}, .WatchSignals = false};
  auto r = startService(proc, Dir() / "quorvane-agent", Dir() / "agent.yaml", clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "start the service: exit status 1: job failed");
  EXPECT_EQ(std::count(runs_.begin(), runs_.end(), start), kStartAttempts);
  EXPECT_EQ(clock.Now() - base::Time{}, kStartAttempts * kStartRetryWait);
  // Another registration failure is reported with its output.
  answers_["quorvane-agent service install -config " + (Dir() / "agent.yaml").string()] = {
      {.Output = "  no service system  \n", .Err = Error("exit status 1")}};
  r = startService(proc, Dir() / "quorvane-agent", Dir() / "agent.yaml", clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "install the service: exit status 1: no service system");
}

TEST_F(SetupTest, ImplicitSetupOnlyWithATrailer) {
  // Without a trailer and without words the plain run starts; with an empty
  // server address it idles, so it is stopped at once.
  writeFile(package_, kProgram, base::FileMode::Executable);
  EXPECT_FALSE([&] {
    OpsSwap swap(ops_);
    return carriesSetup();
  }());
  Package("agent:\n  server_url: http://127.0.0.1:1\n");
  OpsSwap swap(ops_);
  EXPECT_TRUE(carriesSetup());
}

TEST_F(SetupTest, UninstallFromADownloadedCopy) {
  Package("agent:\n  server_url: http://127.0.0.1:1\n");
  ASSERT_EQ(Run({"setup", "-dir", Dir().string()}), 0) << err_.Take();
  out_.Take();
  runs_.clear();

  // The service cannot be unregistered: nothing is removed.
  unregister_error_ = Error("permission denied");
  EXPECT_EQ(Run({"uninstall", "-dir", Dir().string()}), 1);
  EXPECT_EQ(err_.Take(), "error: unregister the service quorvane-agent: permission denied (nothing was removed)\n");
  EXPECT_TRUE(present(Dir() / "agent.yaml"));

  // Already gone counts as unregistered; no identity, so the server is not told.
  unregister_error_ = Error("unit quorvane-agent.service does not exist");
  runs_.clear();
  EXPECT_EQ(Run({"remove", "-dir", Dir().string()}), 0) << err_.Take();
  EXPECT_EQ(runs_, (std::vector<std::string>{"stop", "unregister"}));
  const std::string d = Dir().string();
  EXPECT_EQ(out_.Take(), "removed: service quorvane-agent " + d + "/agent.yaml " + d + "/agent-data " + d +
                             "/quorvane-agent " + d + "\nnot removed:\nagent uninstalled\n");
  EXPECT_FALSE(present(Dir()));

  status_ = "not installed";
  EXPECT_EQ(Run({"uninstall", "-dir", Dir().string()}), 0);
  EXPECT_EQ(out_.Take(), "no agent installed in " + d + " - nothing to do\n");
  EXPECT_EQ(Run({"uninstall", "-dir", "/"}), 0);
  EXPECT_EQ(out_.Take(), "no agent installed in / - nothing to do\n");
}

TEST_F(SetupTest, UninstallKeepsToThePlan) {
  // data_dir "..", "/" and a foreign folder: only the agent's own files go.
  const std::string d = Dir().string();
  for (std::string data_dir : {"..", "/", "state"}) {
    SCOPED_TRACE(data_dir);
    writeFile(Dir() / "agent.yaml", "agent:\n  server_url: http://127.0.0.1:1\n  data_dir: \"" + data_dir + "\"\n");
    writeFile(Dir() / "quorvane-agent", kProgram, base::FileMode::Executable);
    writeFile(Dir() / "state" / "keep", "x");
    writeFile(dir_.Path() / "opt" / "neighbour", "x");
    status_ = "not installed";
    EXPECT_EQ(Run({"uninstall", "-dir", d}), 0) << err_.Take();
    out_.Take();
    EXPECT_TRUE(present(dir_.Path() / "opt" / "neighbour"));
    EXPECT_TRUE(present(Dir() / "state" / "keep"));
    EXPECT_FALSE(present(Dir() / "agent.yaml"));
    EXPECT_FALSE(present(Dir() / "quorvane-agent"));
  }
}

}  // namespace
}  // namespace quorvane::agentcmd
