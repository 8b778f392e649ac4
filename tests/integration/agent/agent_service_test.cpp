// The built agent as a service of the tests' stand-in systemctl, its
// self-update from the built server, its renewal of the client certificate
// and its re-enrolment, against the built server.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_harness.h"
#include "agent_testing.h"
#include "agentca/ca.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "ossl/ossl.h"
#include "peers/peer.h"
#include "updatesig/updatesig_testing.h"
#include "version/version.h"

namespace quorvane::agenttest {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
namespace fs = std::filesystem;

// Set inside the mount namespace: "systemd" when /run/systemd/system exists there.
constexpr const char* kNamespaceVar = "QV_AGENT_SERVICE_NAMESPACE";
const fs::path kUnitDir = "/etc/systemd/system";
const fs::path kUnitFile = kUnitDir / "quorvane-agent.service";

std::string ReadOr(const fs::path& p) { return base::ReadFile(p).value_or("<missing>"); }

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// The agent program's environment: the stand-in systemctl first on PATH.
std::map<std::string, std::string> ServiceEnv() {
  const char* path = std::getenv("PATH");
  return {{"PATH", std::string(QV_SYSTEMCTL_STANDIN_DIR) + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
}

Result<servertest::Outcome> Command(const fs::path& dir, std::vector<std::string> args,
                                    const std::string& program = AgentProgram()) {
  args.insert(args.begin(), "service");
  return servertest::RunProgram({.Args = args, .Env = ServiceEnv(), .Dir = dir, .Program = program});
}

int MainPid() { return std::atoi(ReadOr(kUnitDir / "quorvane-agent.service.pid").c_str()); }

bool Alive(int pid) {
  if (pid <= 0) return false;
  std::string stat = ReadOr(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class AgentWithServer : public ::testing::Test {
 protected:
  static void StartServer(const ServerExtras& extras = {}) {
    if (!peers::HaveProgram("sqlite3") || !peers::HaveProgram("openssl")) return;
    dir_ = new base::TempDir(base::TempDir::Make("agent-service").value());
    auto s = ServerUnderTest::Start(dir_->Path() / "server", extras);
    if (!s) {
      start_error_ = new std::string(s.error().Message());
      return;
    }
    server_ = s->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    delete start_error_;
    server_ = nullptr;
    dir_ = nullptr;
    start_error_ = nullptr;
  }
  void RequireServer() {
    if (start_error_ != nullptr) FAIL() << *start_error_;
    if (server_ == nullptr) GTEST_SKIP() << "sqlite3 or openssl is not installed";
  }

  std::optional<AgentRecord> Record(const std::string& id) const {
    auto rows = server_->Agents();
    if (!rows) return std::nullopt;
    for (const auto& r : *rows) {
      if (r.ID == id) return r;
    }
    return std::nullopt;
  }
  // Runs sql against the server's database while the server runs.
  Result<std::string> SQL(const std::string& sql) const {
    return peers::RunTool({"sqlite3", "-cmd", ".timeout 10000", (server_->DataDir() / "quorvane.db").string(), sql});
  }
  AgentConfig PortConfig() const {
    return {.ServerURL = server_->AgentPortURL(), .Fingerprint = server_->Fingerprint()};
  }

  static inline base::TempDir* dir_ = nullptr;
  static inline ServerUnderTest* server_ = nullptr;
  static inline std::string* start_error_ = nullptr;
};

// ---- The service, inside a mount namespace of its own.

// Runs the tests of suite in the namespace; all of them (count) must pass there.
void RunInNamespace(bool with_systemd, std::string_view suite = "AgentServiceInside", int count = 2) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  for (const char* p : {"unshare", "mount", "setsid", "sqlite3", "openssl"}) {
    if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  // Everything of the inner run lives below this folder, so whatever a
  // failed or timed-out run leaves running is found and ended here.
  auto outer = base::TempDir::Make("agent-service-ns").value();
  const fs::path units = outer.Path() / "units";
  fs::create_directories(units);
  // The unit folder and /run/systemd are the test's own inside; a failed
  // mount ends the script before the test binary runs there.
  std::string script = "mount --make-rprivate / && mount --bind '" + units.string() + "' " +
                       kUnitDir.string() + " && mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd";
  if (with_systemd) script += " && mkdir /run/systemd/system";
  script += std::string(" && ") + kNamespaceVar + "=" + (with_systemd ? "systemd" : "plain") + " exec '" +
            fs::read_symlink("/proc/self/exe").string() + "' --gtest_filter=" + std::string(suite) + ".*";
  auto run = servertest::RunProgram({.Args = {"-m", "--propagation", "private", "sh", "-c", script},
                                     .Env = {{"TMPDIR", outer.Path().string()}},
                                     .Dir = "/",
                                     .Program = "/usr/bin/unshare"});
  for (int pid : peers::ProcessesUsing(outer.Path())) ::kill(pid, SIGKILL);
  ASSERT_TRUE(run) << run.error().Message();
  const std::string inner = run->Out + run->Err;
  EXPECT_EQ(run->ExitCode, 0) << inner;
  EXPECT_NE(inner.find("[  PASSED  ] " + std::to_string(count) + (count == 1 ? " test." : " tests.")), std::string::npos)
      << inner;
  EXPECT_EQ(inner.find("[  FAILED  ]"), std::string::npos) << inner;
  EXPECT_EQ(inner.find("[  SKIPPED ]"), std::string::npos) << inner;
}

TEST(AgentServiceProgramTest, UnderSystemd) { RunInNamespace(true); }
TEST(AgentServiceProgramTest, WithoutSystemd) { RunInNamespace(false); }
TEST(AgentServiceProgramTest, UpdatesUnderSystemd) { RunInNamespace(true, "AgentUpdateInside", 1); }
TEST(AgentServiceProgramTest, UpdatesWithoutSystemd) { RunInNamespace(false, "AgentUpdateInside", 1); }

// The older test program in dir/bin, with dir/conf for its agent.yaml.
fs::path OlderProgramIn(const fs::path& dir) {
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "conf");
  const fs::path program = dir / "bin" / "quorvane-agent";
  fs::copy_file(QV_AGENT_OLDER, program);
  return program;
}

class AgentServiceInside : public AgentWithServer {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv(kNamespaceVar) != nullptr) StartServer();
  }
  void SetUp() override {
    if (std::getenv(kNamespaceVar) == nullptr) GTEST_SKIP() << "runs only inside the namespace of AgentServiceProgramTest";
    RequireServer();
  }
  void TearDown() override {
    if (fs::exists(kUnitFile)) {
      (void)Command("/", {"stop"});
      (void)Command("/", {"uninstall"});
    }
  }
  static bool UnderSystemd() { return std::string_view(std::getenv(kNamespaceVar)) == "systemd"; }
  static std::string UnitLog() { return ReadOr(kUnitDir / "quorvane-agent.service.log"); }
};

TEST_F(AgentServiceInside, InstallRunRestartAndStop) {
  EXPECT_EQ(fs::exists("/run/systemd/system"), UnderSystemd());
  const fs::path dir = dir_->Path() / "service";
  fs::create_directories(dir / "conf");
  AgentConfig cfg = PortConfig();
  std::string yaml = "agent:\n  server_url: \"" + cfg.ServerURL + "\"\n  enroll_token: \"" + cfg.EnrollToken +
                     "\"\n  server_ca_fingerprint: \"" + cfg.Fingerprint + "\"\n  poll_interval: \"1s\"\n";
  ASSERT_TRUE(base::WriteFileAtomic(dir / "conf" / "agent.yaml", yaml, base::FileMode::OwnerOnly));
  const std::string config = (dir / "conf" / "agent.yaml").string();

  auto status = Command(dir, {});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Out, "service status: not installed (linux-systemd)\n") << status->Err;
  EXPECT_EQ(status->ExitCode, 0);

  auto refused = Command(dir, {"install"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ExitCode, 1);
  EXPECT_EQ(refused->Err, "error: config file for the service (use -config <path>): stat " + (dir / "agent.yaml").string() +
                              ": no such file or directory\n");
  EXPECT_FALSE(fs::exists(kUnitFile)) << "nothing registered";

  auto capital = Command(dir, {"Status"});
  ASSERT_TRUE(capital);
  EXPECT_EQ(capital->ExitCode, 1);
  EXPECT_EQ(capital->Err, "error: unknown service action \"Status\" (use install/uninstall/start/stop/restart/status)\n");

  auto installed = Command(dir, {"install", "-config", "conf/agent.yaml"});
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->Out, "service installed: linux-systemd using config " + config + "\n") << installed->Err;
  const std::string unit = ReadOr(kUnitFile);
  EXPECT_NE(unit.find("ExecStart=" + AgentProgram() + " service run -config " + config + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WorkingDirectory=" + (dir / "conf").string() + "\n"), std::string::npos) << unit;

  auto started = Command(dir, {"start"});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Out, "service started\n") << started->Err;
  const fs::path data = dir / "conf" / "agent-data";
  ASSERT_TRUE(Eventually([&] { return fs::exists(data / "agent-id"); }, "the service enrols")) << UnitLog();
  const std::string id = ReadOr(data / "agent-id");
  ASSERT_TRUE(Eventually([&] { return Record(id) && !Record(id)->LastSeen.empty(); }, "the first heartbeat"))
      << UnitLog();
  EXPECT_TRUE(Record(id)->Capabilities.ends_with(",scan,restart,update,remove")) << Record(id)->Capabilities;
  auto running = Command(dir, {"status"});
  ASSERT_TRUE(running);
  EXPECT_EQ(running->Out, "service status: running (linux-systemd)\n");

  // No signed release on this server: a warning, and the agent keeps running.
  const int first = MainPid();
  auto asked = server_->PostForm("/agents/" + id + "/update");
  ASSERT_TRUE(asked) << asked.error().Message();
  EXPECT_LT(*asked, 400);
  ASSERT_TRUE(Eventually(
      [&] { return UnitLog().find("not updating: the server has no signed release of the agent") != std::string::npos; },
      "the update command"))
      << UnitLog();
  EXPECT_EQ(MainPid(), first);
  EXPECT_TRUE(Alive(first));

  auto restart = server_->PostForm("/agents/" + id + "/restart");
  ASSERT_TRUE(restart) << restart.error().Message();
  EXPECT_LT(*restart, 400);
  ASSERT_TRUE(Eventually([&] { return MainPid() != first && Alive(MainPid()) && !Alive(first); }, 60s,
                         "a new process of the service"))
      << UnitLog();
  const int second = MainPid();
  const std::string seen = Record(id)->LastSeen;
  ASSERT_TRUE(Eventually([&] { return Record(id) && Record(id)->LastSeen != seen; }, "the new process heartbeats"))
      << UnitLog();
  EXPECT_EQ(Count(UnitLog(), "restarting on the server's request"), 1u) << UnitLog();
  EXPECT_EQ(Count(UnitLog(), "starting quorvane-agent"), 2u) << UnitLog();
  EXPECT_NE(ReadOr(kUnitDir / "systemctl.log").find("restart quorvane-agent.service"), std::string::npos);

  auto stopped = Command(dir, {"stop"});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Out, "service stopped\n") << stopped->Err;
  EXPECT_FALSE(Alive(second)) << "restarted as " << second << ", pid file now " << MainPid() << "\n"
                              << ReadOr(kUnitDir / "systemctl.log") << UnitLog();
  EXPECT_NE(UnitLog().find("quorvane-agent stopped"), std::string::npos);
  auto removed = Command(dir, {"uninstall"});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Out, "service uninstalled\n") << removed->Err;
  EXPECT_FALSE(fs::exists(kUnitFile));
}

// The older test program, installed as the service, updates itself from a
// release the scripted server relays to the program of this build.
TEST_F(AgentServiceInside, SelfUpdateFromTheRelayedRelease) {
  namespace sigtest = updatesig::testing;
  const fs::path dir = dir_->Path() / "updating";
  const fs::path program = OlderProgramIn(dir);
  const std::string current = base::ReadFile(QV_AGENT_CURRENT, 512u << 20).value();
  auto line = servertest::RunProgram({.Args = {"-version"}, .Env = {}, .Dir = dir, .Program = QV_AGENT_CURRENT});
  ASSERT_TRUE(line);
  const auto words = base::Split(line->Out, " ");
  ASSERT_GE(words.size(), 2u) << line->Out;
  const std::string release_version(words[1]);

  // The signers' root is the trust of the test programs in this folder.
  sigtest::Hierarchy signers;
  const base::Time now = base::RealClock::Get().Now();
  signers.CRL = signers.Root.CRL({.Number = "2", .ThisUpdate = now - 1h, .NextUpdate = now + 24h * 7});
  ASSERT_TRUE(base::WriteFileAtomic(program.string() + ".test-roots", signers.Root.PEM(), base::FileMode::Public));
  const std::string key = std::string(version::OS()) + "/" + std::string(version::Arch()) + "/quorvane-agent";
  const std::string digest = ossl::Hex(ossl::SHA256(current), ossl::HexCase::Lower);
  const std::string manifest =
      nlohmann::json{{"version", release_version}, {"binaries", {{key, {{"url", "quorvane-agent"}, {"sha256", digest}}}}}}
          .dump();
  agentcmd::testing::ScriptedServer server;
  server.Script("/api/v1/agents/agent-1/release",
                {200, nlohmann::json{{"manifest", base::EncodeBase64(manifest)},
                                     {"signature", base::EncodeBase64(signers.Sign(updatesig::kManifestName, manifest))}}
                          .dump()});
  server.Script("/api/v1/agents/agent-1/program", {200, current, {{"X-Quorvane-SHA256", digest}}});
  server.Script("/api/v1/agents/agent-1/heartbeat", {200, R"({"status":"ok"})"});
  server.Queue("/api/v1/agents/agent-1/heartbeat", {{200, R"({"status":"ok","update":true})"}});
  const std::string yaml = "agent:\n  server_url: \"" + server.URL() +
                           "\"\n  enroll_token: \"t\"\n  insecure_skip_verify: true\n  poll_interval: \"1s\"\n"
                           "  scan_interval: \"off\"\n";
  ASSERT_TRUE(base::WriteFileAtomic(dir / "conf" / "agent.yaml", yaml, base::FileMode::OwnerOnly));

  auto installed = Command(dir, {"install", "-config", "conf/agent.yaml"}, program.string());
  ASSERT_TRUE(installed);
  ASSERT_EQ(installed->ExitCode, 0) << installed->Err;
  auto started = Command(dir, {"start"}, program.string());
  ASSERT_TRUE(started);
  ASSERT_EQ(started->ExitCode, 0) << started->Err;
  auto beats_of = [&](const std::string& version_text) {
    std::size_t n = 0;
    for (const auto& s : server.Requests()) {
      if (s.Path != "/api/v1/agents/agent-1/heartbeat") continue;
      auto body = nlohmann::json::parse(s.Body, nullptr, false);
      n += body.is_object() && body.value("version", "") == version_text ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return beats_of(release_version) > 0; }, 120s, "the new program's heartbeat"))
      << UnitLog();
  EXPECT_GE(beats_of("v0.0.1.1+0000000"), 1u);
  EXPECT_TRUE(base::ReadFile(program, 512u << 20).value_or("") == current) << "the new program is in place";
  EXPECT_FALSE(fs::exists(program.string() + ".new"));
  EXPECT_FALSE(fs::exists(program.string() + ".old"));
  EXPECT_EQ(ReadOr(dir / "conf" / "agent-data" / "update-crl"), "2\n");
  const std::string log = UnitLog();
  EXPECT_NE(log.find("signed agent program verified"), std::string::npos) << log;
  EXPECT_NE(log.find("new program in place; restarting"), std::string::npos) << log;

  // The same release again: the running program is as new.
  server.Queue("/api/v1/agents/agent-1/heartbeat", {{200, R"({"status":"ok","update":true})"}});
  const std::string refusal = "the server's release " + release_version + " is not newer than this agent (" +
                              release_version + "); not installed";
  ASSERT_TRUE(Eventually([&] { return UnitLog().find(refusal) != std::string::npos; }, "the equal release refused"))
      << UnitLog();
  auto stopped = Command(dir, {"stop"}, program.string());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->ExitCode, 0) << stopped->Err;
  server.Release();
}

// ---- The self-update from the feed-test server, inside the namespace.

class AgentUpdateInside : public AgentServiceInside {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv(kNamespaceVar) != nullptr) StartServer({.Program = QV_FEEDTEST_SERVER});
  }

  // The agent's row of the agent list as the administrator sees it.
  std::string ListRow(const std::string& id) const {
    const fs::path page = dir_->Path() / "agents.html";
    auto status = server_->GetFile("/agents", page);
    if (!status || *status != 200) return "<status " + (status ? std::to_string(*status) : "none") + ">";
    const std::string list = ReadOr(page);
    const auto at = list.find("href=\"/agents/" + id + "\"");
    return at == std::string::npos ? "<no row>" : list.substr(at, list.find("</tr>", at) - at);
  }
  std::string Column(const std::string& id, const std::string& column) const {
    auto v = SQL("SELECT " + column + " FROM agents WHERE id = '" + id + "'");
    return v ? std::string(base::TrimSpace(*v)) : v.error().Message();
  }
};

// How a refused update shows: the agent logs why and goes on beating with
// its old program, and the agent list shows the update as under way (the
// hand-out was recorded) until the agent reports another version or ten
// minutes have passed.
struct RefusedUpdate {
  const char* name;
  bool foreign_trust;     // the agent trusts another root than the feed's signer
  bool other_program;     // the laid-out program is not the one the release signs
  const char* agent_log;  // in the agent's "update failed" line
};

constexpr RefusedUpdate kRefusedUpdates[] = {
    {"release signed outside the agent's trust", true, false, "the release the server handed out is not signed by"},
    {"laid-out program not the signed one", false, true, "server returned"},
};

// The older test program as the service, updated on the administrator's
// request on the agent list to the program that the feed-test server hands
// out under the signed release of its own version, after two refusals.
TEST_F(AgentUpdateInside, UpdatesOnRequestToTheSignedProgramOnly) {
  namespace sigtest = updatesig::testing;
  const fs::path dir = dir_->Path() / "updating";
  const fs::path program = OlderProgramIn(dir);
  const std::string older = base::ReadFile(program, 512u << 20).value();
  const std::string old_version = "v0.0.1.1+0000000";

  // The build's test program as make agents lays it out, and the signed
  // release of the server's version that lists it.
  const std::string platform = std::string(version::OS()) + "-" + std::string(version::Arch());
  auto placed = servertest::RunProgram({.Args = {QV_SOURCE_ROOT "/scripts/place-agent.sh", server_->DataDir().string(),
                                                 platform, QV_AGENT_CURRENT},
                                        .Env = {},
                                        .Dir = dir,
                                        .Program = "/bin/bash"});
  ASSERT_TRUE(placed);
  ASSERT_EQ(placed->ExitCode, 0) << placed->Err;
  const fs::path bin = server_->DataDir() / "agent-bin";
  const fs::path laid_out = bin / platform / "quorvane-agent";
  const std::string current = base::ReadFile(laid_out, 512u << 20).value_or("");
  ASSERT_FALSE(current.empty());
  auto server_line = peers::RunTool({QV_FEEDTEST_SERVER, "-version"});
  ASSERT_TRUE(server_line) << server_line.error().Message();
  const auto words = base::Fields(*server_line);
  ASSERT_GE(words.size(), 2u) << *server_line;
  const std::string new_version(words[1]);
  ASSERT_EQ(ReadOr(laid_out.string() + ".version"), new_version + "\n") << "the test program is of the server's build";
  const std::string key = std::string(version::OS()) + "/" + std::string(version::Arch()) + "/quorvane-agent";
  const std::string manifest = nlohmann::json{{"version", new_version},
                                              {"binaries",
                                               {{key,
                                                 {{"url", "agents/quorvane-agent"},
                                                  {"sha256", ossl::Hex(ossl::SHA256(current), ossl::HexCase::Lower)}}}}}}
                                   .dump();
  auto bundle = sigtest::SignManifestWithFiles(QV_FEEDTEST_SIGNER_DIR, manifest);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  ASSERT_TRUE(base::WriteFileAtomic(bin / "release.json", manifest, base::FileMode::OwnerOnly));
  ASSERT_TRUE(base::WriteFileAtomic(bin / "release.json.casig", *bundle, base::FileMode::OwnerOnly));
  const std::string feed_root = base::ReadFile(fs::path(QV_FEEDTEST_SIGNER_DIR) / "root.pem").value();
  const std::string trust_file = program.string() + ".test-roots";
  ASSERT_TRUE(base::WriteFileAtomic(trust_file, feed_root, base::FileMode::Public));

  AgentConfig cfg = PortConfig();
  const std::string yaml = "agent:\n  server_url: \"" + cfg.ServerURL + "\"\n  enroll_token: \"" + cfg.EnrollToken +
                           "\"\n  server_ca_fingerprint: \"" + cfg.Fingerprint +
                           "\"\n  poll_interval: \"1s\"\n  scan_interval: \"off\"\n";
  ASSERT_TRUE(base::WriteFileAtomic(dir / "conf" / "agent.yaml", yaml, base::FileMode::OwnerOnly));
  for (const char* action : {"install", "start"}) {
    auto done = Command(dir, {action, "-config", "conf/agent.yaml"}, program.string());
    ASSERT_TRUE(done);
    ASSERT_EQ(done->ExitCode, 0) << done->Err;
  }
  const fs::path data = dir / "conf" / "agent-data";
  ASSERT_TRUE(Eventually([&] { return fs::exists(data / "agent-id"); }, "the service enrols")) << UnitLog();
  const std::string id = ReadOr(data / "agent-id");
  auto beats_as = [&](const std::string& want) {
    auto before = Record(id);
    std::string seen = before ? before->LastSeen : "";
    return Eventually(
        [&] { return Record(id) && Record(id)->LastSeen != seen && Record(id)->Version == want; }, 120s,
        "a heartbeat with " + want);
  };
  ASSERT_TRUE(beats_as(old_version)) << UnitLog();
  EXPECT_NE(Record(id)->Capabilities.find("update"), std::string::npos) << Record(id)->Capabilities;
  auto ask = [&] {
    auto asked = server_->PostForm("/agents/" + id + "/update", "back=list");
    ASSERT_TRUE(asked) << asked.error().Message();
    EXPECT_EQ(*asked, 303);
  };
  // The update control: a form while the agent is outdated, a disabled
  // button with the spinner while an update is under way.
  const std::string update_form = "action=\"/agents/" + id + "/update\"";
  const std::string under_way = "qi-loader";
  EXPECT_NE(ListRow(id).find(update_form), std::string::npos) << "an outdated agent offers the update";

  for (const RefusedUpdate& row : kRefusedUpdates) {
    SCOPED_TRACE(row.name);
    const int pid = MainPid();
    const std::string failed = "update failed; the agent keeps running in its current version";
    const std::size_t failures = Count(UnitLog(), failed);
    ASSERT_TRUE(base::WriteFileAtomic(trust_file, row.foreign_trust ? sigtest::Hierarchy{}.Root.PEM() : feed_root,
                                      base::FileMode::Public));
    if (row.other_program) {
      ASSERT_TRUE(base::WriteFileAtomic(laid_out, older, base::FileMode::OwnerOnly));
    }
    ask();
    ASSERT_TRUE(Eventually([&] { return Count(UnitLog(), failed) > failures; }, "the refusal")) << UnitLog();
    const std::string log = UnitLog();
    const std::string line = log.substr(log.rfind(failed), log.find('\n', log.rfind(failed)) - log.rfind(failed));
    EXPECT_NE(line.find(row.agent_log), std::string::npos) << line;
    EXPECT_TRUE(beats_as(old_version)) << UnitLog();
    EXPECT_EQ(MainPid(), pid);
    EXPECT_TRUE(Alive(pid));
    EXPECT_TRUE(base::ReadFile(program, 512u << 20).value_or("") == older) << "the old program stays";
    EXPECT_FALSE(fs::exists(program.string() + ".new"));
    EXPECT_EQ(Column(id, "update_requested_at IS NULL") + " " + Column(id, "update_from"), "1 " + old_version)
        << "the hand-out is recorded";
    const std::string row_html = ListRow(id);
    EXPECT_NE(row_html.find(under_way), std::string::npos) << row_html;
    EXPECT_EQ(row_html.find(update_form), std::string::npos) << row_html;
    if (row.other_program) {
      EXPECT_NE(server_->Log().find("the local file is not the one signed in this release"), std::string::npos)
          << server_->Log();
      ASSERT_TRUE(base::WriteFileAtomic(laid_out, current, base::FileMode::OwnerOnly));
    }
  }

  ASSERT_TRUE(base::WriteFileAtomic(trust_file, feed_root, base::FileMode::Public));
  const int old_pid = MainPid();
  ask();
  ASSERT_TRUE(beats_as(new_version)) << UnitLog();
  EXPECT_FALSE(Alive(old_pid));
  EXPECT_TRUE(base::ReadFile(program, 512u << 20).value_or("") == current) << "the signed program is in place";
  EXPECT_FALSE(fs::exists(program.string() + ".new"));
  EXPECT_FALSE(fs::exists(program.string() + ".old"));
  const std::string log = UnitLog();
  EXPECT_NE(log.find("signed agent program verified"), std::string::npos) << log;
  EXPECT_NE(log.find("new program in place; restarting"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "starting quorvane-agent"), 2u) << log;
  const std::string row_html = ListRow(id);
  EXPECT_EQ(row_html.find(under_way), std::string::npos) << row_html;
  EXPECT_EQ(row_html.find(update_form), std::string::npos) << "an agent on the server's version has no update" << row_html;
  auto stopped = Command(dir, {"stop"}, program.string());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->ExitCode, 0) << stopped->Err;
}

// ---- Renewal and re-enrolment of a plain run.

class AgentRenewalTest : public AgentWithServer {
 protected:
  static void SetUpTestSuite() { StartServer(); }
  void SetUp() override { RequireServer(); }

  // Enrols an agent in dir on the agent port and stops it after its first heartbeat.
  std::string Enrolled(const fs::path& dir, const AgentConfig& cfg) {
    auto agent = AgentUnderTest::Start(dir, cfg).value();
    std::string id;
    EXPECT_TRUE(Eventually([&] { return fs::exists(agent->DataDir() / "agent-id"); }, "enrolment")) << agent->Log();
    id = ReadOr(agent->DataDir() / "agent-id");
    EXPECT_TRUE(Eventually([&] { return Record(id) && !Record(id)->LastSeen.empty(); }, "the first heartbeat"));
    EXPECT_TRUE(agent->Stop());
    return id;
  }
  // A client certificate of the server's agent CA for the agent's stored
  // key, issued as if the CA's clock stood at issued_at.
  void StoreCertificate(const fs::path& data, const std::string& id, base::Time issued_at) {
    auto csr = peers::RunTool({"openssl", "req", "-new", "-key", (data / "agent-key.pem").string(), "-subj", "/CN=" + id});
    ASSERT_TRUE(csr) << csr.error().Message();
    base::FakeClock then(issued_at);
    auto ca = agentca::LoadOrCreate(server_->DataDir() / "agent-ca", then);
    ASSERT_TRUE(ca) << ca.error().Message();
    auto cert = ca->SignCSR(*csr, id);
    ASSERT_TRUE(cert) << cert.error().Message();
    ASSERT_TRUE(base::WriteFileAtomic(data / "agent-cert.pem", *cert, base::FileMode::OwnerOnly));
  }
  static base::Time ExpiryOf(const std::string& pem) {
    auto block = ossl::FirstPEMBlock(pem);
    if (!block) return base::Time{};
    auto cert = ossl::ParseCertDER(block->Bytes.View());
    return cert ? ossl::NotAfter(**cert) : base::Time{};
  }
};

TEST_F(AgentRenewalTest, RenewsOverMTLSAndRecoversAnExpiredCertificateWithTheSecret) {
  const fs::path dir = dir_->Path() / "renewing";
  const std::string id = Enrolled(dir, PortConfig());
  const fs::path data = dir / "agent-data";
  const base::Time now = base::RealClock::Get().Now();
  const std::string secret = ReadOr(data / "agent-secret");

  // Ten days left.
  StoreCertificate(data, id, now - 355 * 24h);
  const std::string old_key = ReadOr(data / "agent-key.pem");
  {
    auto agent = AgentUnderTest::Start(dir, PortConfig()).value();
    ASSERT_TRUE(Eventually([&] { return agent->Log().find("client certificate renewed") != std::string::npos; },
                           "the first tick renews"))
        << agent->Log();
    EXPECT_NE(agent->Log().find("renewing the client certificate"), std::string::npos);
    const std::string seen = Record(id)->LastSeen;
    ASSERT_TRUE(Eventually([&] { return Record(id)->LastSeen != seen; }, "heartbeats with the new certificate"))
        << agent->Log();
    EXPECT_TRUE(agent->Stop());
    EXPECT_EQ(agent->Log().find("heartbeat failed"), std::string::npos) << agent->Log();
  }
  EXPECT_NE(ReadOr(data / "agent-key.pem"), old_key);
  EXPECT_EQ(ReadOr(data / "agent-secret"), secret);
  const base::Time renewed = ExpiryOf(ReadOr(data / "agent-cert.pem"));
  EXPECT_GT(renewed, now + 364 * 24h);
  EXPECT_LT(renewed, now + 366 * 24h);

  // Expired, and expired for the server as well.
  StoreCertificate(data, id, now - 400 * 24h);
  auto stored = SQL("SELECT cert_not_after FROM agents WHERE id = '" + id + "'");
  ASSERT_TRUE(stored && stored->size() > 4) << (stored ? *stored : stored.error().Message());
  const std::string past = "2000" + std::string(base::TrimSpace(*stored)).substr(4);
  ASSERT_TRUE(SQL("UPDATE agents SET cert_not_after = '" + past + "' WHERE id = '" + id + "'"));
  {
    auto agent = AgentUnderTest::Start(dir, PortConfig()).value();
    ASSERT_TRUE(Eventually([&] { return agent->Log().find("client certificate renewed") != std::string::npos; },
                           "recovery with the secret"))
        << agent->Log();
    EXPECT_NE(agent->Log().find("client certificate has expired; recovering with the agent secret"), std::string::npos);
    EXPECT_TRUE(agent->Stop());
  }
  EXPECT_GT(ExpiryOf(ReadOr(data / "agent-cert.pem")), now + 364 * 24h);

  // Expired without a secret: the same error on every tick.
  StoreCertificate(data, id, now - 400 * 24h);
  fs::remove(data / "agent-secret");
  const std::string before = ReadOr(data / "agent-cert.pem");
  {
    auto agent = AgentUnderTest::Start(dir, PortConfig()).value();
    ASSERT_TRUE(Eventually([&] { return Count(agent->Log(), "has no secret to recover with: delete agent-data") >= 2; },
                           "the error on two ticks"))
        << agent->Log();
    EXPECT_TRUE(agent->Stop());
    EXPECT_EQ(agent->Log().find("renewing the client certificate"), std::string::npos);
  }
  EXPECT_EQ(ReadOr(data / "agent-cert.pem"), before);
}

TEST_F(AgentRenewalTest, ReinstalledAgentEnrolsAgainOnlyWithMarkerAndToken) {
  const fs::path dir = dir_->Path() / "reenrolling";
  const std::string id = Enrolled(dir, PortConfig());
  const fs::path data = dir / "agent-data";
  const std::string ca = ReadOr(data / "agent-ca.pem");
  const std::string trust = ReadOr(data / "server-trust");
  auto marker = [&] { ASSERT_TRUE(base::WriteFileAtomic(data / "reenroll-if-unknown", "", base::FileMode::OwnerOnly)); };
  auto remove = [&](const std::string& which) {
    auto status = server_->PostForm("/agents/" + which + "/delete");
    ASSERT_TRUE(status) << status.error().Message();
    ASSERT_LT(*status, 400);
    ASSERT_FALSE(Record(which).has_value());
  };

  remove(id);
  marker();
  std::string again;
  {
    auto agent = AgentUnderTest::Start(dir, PortConfig()).value();
    ASSERT_TRUE(Eventually([&] { return agent->Log().find("agent enrolled again") != std::string::npos; },
                           "the re-enrolment"))
        << agent->Log();
    again = ReadOr(data / "agent-id");
    ASSERT_TRUE(Eventually([&] { return !fs::exists(data / "reenroll-if-unknown"); }, "a heartbeat under the new ID"))
        << agent->Log();
    EXPECT_TRUE(agent->Stop());
    EXPECT_EQ(Count(agent->Log(), "enrolling again"), 1u) << agent->Log();
  }
  EXPECT_NE(again, id);
  EXPECT_TRUE(Record(again).has_value());
  EXPECT_EQ(ReadOr(data / "agent-ca.pem"), ca);
  EXPECT_EQ(ReadOr(data / "server-trust"), trust);

  // Deleted again, without the marker: a warning on every tick.
  remove(again);
  {
    auto agent = AgentUnderTest::Start(dir, PortConfig()).value();
    ASSERT_TRUE(Eventually([&] { return Count(agent->Log(), "reinstall it to enroll again") >= 2; }, "two warnings"))
        << agent->Log();
    EXPECT_TRUE(agent->Stop());
  }
  EXPECT_EQ(ReadOr(data / "agent-id"), again);

  // Without an enrolment token nothing is tried, marker or not.
  marker();
  AgentConfig tokenless = PortConfig();
  tokenless.EnrollToken = "";
  {
    auto agent = AgentUnderTest::Start(dir, tokenless).value();
    ASSERT_TRUE(Eventually([&] { return Count(agent->Log(), "heartbeat failed") >= 2; }, "two failed heartbeats"))
        << agent->Log();
    EXPECT_TRUE(agent->Stop());
    EXPECT_EQ(agent->Log().find("enrolling again"), std::string::npos) << agent->Log();
  }
  EXPECT_EQ(ReadOr(data / "agent-id"), again);
}

// A refused re-enrolment is tried again by later ticks, without a restart
// of the agent, once the server takes the agent's token again.
TEST_F(AgentRenewalTest, RefusedReenrolmentIsRetriedByLaterTicks) {
  const fs::path dir = dir_->Path() / "retrying";
  const std::string id = Enrolled(dir, PortConfig());
  const fs::path data = dir / "agent-data";
  ASSERT_TRUE(base::WriteFileAtomic(data / "reenroll-if-unknown", "", base::FileMode::OwnerOnly));
  auto status = server_->PostForm("/agents/" + id + "/delete");
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_LT(*status, 400);
  ASSERT_TRUE(server_->Restart("another-enrolment-token-0123456789")) << server_->Log();

  auto agent = AgentUnderTest::Start(dir, PortConfig()).value();
  ASSERT_TRUE(Eventually([&] { return Count(agent->Log(), "enrolling again failed") >= 2; }, "two refused attempts"))
      << agent->Log();
  EXPECT_FALSE(fs::exists(data / "agent-id"));
  ASSERT_TRUE(server_->Restart(kEnrollToken)) << server_->Log();
  ASSERT_TRUE(Eventually([&] { return agent->Log().find("agent enrolled again") != std::string::npos; },
                         "enrolled once the token is taken again"))
      << agent->Log();
  const std::string again = ReadOr(data / "agent-id");
  ASSERT_TRUE(Eventually([&] { return Record(again) && !Record(again)->LastSeen.empty(); }, "its heartbeat"))
      << agent->Log();
  EXPECT_EQ(Count(agent->Log(), "starting quorvane-agent"), 1u) << "no restart of the agent";
  EXPECT_EQ(Count(agent->Log(), "agent enrolled again"), 1u);
  EXPECT_EQ(Count(agent->Log(), "heartbeat failed"), 1u) << "no heartbeat without an ID" << agent->Log();
  auto out = agent->Stop();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ExitCode, 0);
}

}  // namespace
}  // namespace quorvane::agenttest
