#include <nlohmann/json.hpp>

#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "agent_testing.h"
#include "deploy/deployer.h"
#include "deploy/key_trap_test.h"
#include "base/strings.h"
#include "base/self_testing.h"
#include "base/timefmt.h"
#include "i18n/message.h"
#include "peers/nginx.h"
#include "peers/peer.h"
#include "peers/tls_probe.h"

namespace quorvane::agentcmd {
namespace {

using testing::Answer;
using testing::ScriptedServer;

// A target that records when each deployment starts and ends, and holds
// them until released; its error is the task's "fail" setting.
class Recorder {
 public:
  void Start(const std::string& id) {
    std::unique_lock lock(mu_);
    events_.push_back("start " + id);
    in_flight_++;
    most_ = std::max(most_, in_flight_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void End(const std::string& id) {
    std::lock_guard lock(mu_);
    events_.push_back("end " + id);
    in_flight_--;
  }
  bool WaitInFlight(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return in_flight_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  int in_flight_ = 0, most_ = 0;
  bool released_ = false;
};

class RecordingDeployer final : public deploy::Deployer {
 public:
  explicit RecordingDeployer(Recorder& r) : r_(&r) {}
  deploy::Capabilities Capabilities() const override { return {}; }
  Result<deploy::Result> Deploy(const base::Context&, const deploy::Bundle& b,
                                const deploy::Options& o) const override {
    r_->Start(b.Domain);
    r_->End(b.Domain);
    if (o.contains("fail")) {
      return Error::Wrap(o["fail"].get<std::string>(), i18n::E("err.deploy.required", "block", "x"));
    }
    if (o.contains("huge")) return i18n::E("err.deploy.required", std::string(600 * 1024, 'h'), "x");
    return deploy::Result{};
  }
  std::string Type() const override { return "block"; }
  Result<void> Validate(const deploy::Options&) const override { return Ok(); }

 private:
  Recorder* r_;
};

nlohmann::json Task(const std::string& id, const std::string& type, const std::string& config,
                    const std::string& domain = "example.com") {
  auto& m = testing::Material::Get();
  return {{"id", id},
          {"type", type},
          {"config", config},
          {"domain", domain},
          {"certificate_pem", m.Read(m.PKI.ServerCertA)},
          {"chain_pem", ""},
          {"private_key_pem", m.Read(m.PKI.ServerKeyA)}};
}

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(4); }
  // A new agent with a new recorder.
  void Make(std::int64_t max_parallel) {
    recorder_ = std::make_unique<Recorder>();
    a_ = testing::EnrolledAgent(server_, dir_.Path(), clock_, log_, "a1", max_parallel);
    auto reg = deploy::DefaultRegistry();
    reg.Register(std::make_unique<RecordingDeployer>(*recorder_));
    a_->registry = std::make_shared<const deploy::Registry>(std::move(reg));
  }
  void List(const nlohmann::json& tasks) { server_.Script(tasksPath_, {200, tasks.dump()}); }
  // The result bodies by task ID, the last one of each.
  std::map<std::string, nlohmann::json> Results() const {
    std::map<std::string, nlohmann::json> out;
    for (const auto& s : server_.Requests()) {
      const std::string prefix = "/api/v1/agents/a1/tasks/";
      if (s.Method == "POST" && s.Path.starts_with(prefix) && s.Path.ends_with("/result")) {
        out[s.Path.substr(prefix.size(), s.Path.size() - prefix.size() - 7)] = nlohmann::json::parse(s.Body);
      }
    }
    return out;
  }
  std::size_t ResultPosts() const {
    std::size_t n = 0;
    for (const auto& s : server_.Requests()) n += s.Method == "POST" ? 1 : 0;
    return n;
  }
  // processTasks in a thread of its own; the recorder is released once n run at once.
  void RunReleasingAt(int n) {
    std::thread t([&] { EXPECT_TRUE(a_->processTasks(ctx_)); });
    EXPECT_TRUE(recorder_->WaitInFlight(n));
    recorder_->Release();
    t.join();
  }

  base::TempDir dir_ = base::TempDir::Make("agent-tasks").value();
  std::shared_ptr<logging::LineBuffer> log_ = std::make_shared<logging::LineBuffer>();
  base::FakeClock clock_{base::ParseRFC3339("2026-03-01T00:00:00Z").value()};
  ScriptedServer server_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<agent> a_;
  base::Context ctx_ = base::Context::Background();
  const std::string tasksPath_ = "/api/v1/agents/a1/tasks";
};

TEST(LockKeyTest, FirstTargetSettingElseDomain) {
  const struct {
    std::string name, config, want;
  } kCases[] = {
      {"site first", R"({"path":"/p","site":"web"})", "nginx|web"},
      {"cert_path before path", R"({"path":"/p","cert_path":"/c"})", "nginx|/c"},
      {"host", R"({"host":"h1","store":"s"})", "nginx|h1"},
      {"store", R"({"store":"s"})", "nginx|s"},
      {"empty texts and other types skipped", R"({"site":"","cert_path":5,"path":"/p"})", "nginx|/p"},
      {"none: the domain", R"({"other":"x"})", "nginx|example.com"},
      {"empty config", "", "nginx|example.com"},
      {"unreadable config", "{nope", "nginx|example.com"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    agentTask t{.ID = "t", .Type = "nginx", .Config = c.config, .Domain = "example.com"};
    EXPECT_EQ(lockKey(t), c.want);
  }
}

TEST_F(TasksTest, ThreeTasksShareOneDeferredReload) {
  const std::string cfg_dir = (dir_.Path() / "ssl").string();
  std::filesystem::create_directories(cfg_dir);
  nlohmann::json list = nlohmann::json::array();
  for (const std::string n : {"1", "2", "3"}) {
    list.push_back(Task("t" + n, "nginx",
                        nlohmann::json{{"cert_path", cfg_dir + "/c" + n + ".pem"},
                                       {"key_path", cfg_dir + "/k" + n + ".pem"},
                                       {"reload_command", "nginx -s reload"}}
                            .dump()));
  }
  List(list);
  std::vector<std::string> reloads;
  bool fail = false;
  a_->reloadRunner = [&](const base::Context&, std::string_view shell, std::string_view command) -> Result<void> {
    reloads.push_back(std::string(shell) + "|" + std::string(command));
    if (fail) return Error("exit status 1");
    return Ok();
  };

  ASSERT_TRUE(a_->processTasks(ctx_));
  EXPECT_EQ(reloads, std::vector<std::string>{"|nginx -s reload"});
  auto results = Results();
  ASSERT_EQ(results.size(), 3u);
  for (const auto& [id, body] : results) {
    SCOPED_TRACE(id);
    EXPECT_EQ(body["success"], true);
    EXPECT_EQ(body["message"], "deployed by host.example");
    EXPECT_EQ(body["error"], "");
    EXPECT_EQ(body["message_text"], nlohmann::json::parse(R"([{"k":"msg.deploy.by_agent","a":["host.example"]}])"));
    EXPECT_FALSE(body.contains("error_text"));
  }
  EXPECT_TRUE(std::filesystem::exists(cfg_dir + "/c3.pem"));
  EXPECT_NE(testing::Joined(*log_).find("batched reloads ran"), std::string::npos);

  server_.Clear();
  fail = true;
  ASSERT_TRUE(a_->processTasks(ctx_));
  EXPECT_EQ(reloads.size(), 2u);
  results = Results();
  ASSERT_EQ(results.size(), 3u);
  for (const auto& [id, body] : results) {
    SCOPED_TRACE(id);
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["error"], "exit status 1");
  }
  EXPECT_EQ(ResultPosts(), 3u) << "each task reported once";
}

TEST_F(TasksTest, NginxServesTheNewCertificateAfterOneReload) {
  if (!peers::HaveProgram("nginx") || !peers::HaveProgram("openssl")) GTEST_SKIP() << "nginx or openssl missing";
  auto& m = testing::Material::Get();
  auto nginx = peers::Nginx::Start({.CertFile = m.PKI.ServerCertA, .KeyFile = m.PKI.ServerKeyA});
  ASSERT_TRUE(nginx) << nginx.error().Message();
  auto& n = **nginx;
  auto serial = peers::RunTool({"openssl", "x509", "-noout", "-serial", "-in", m.PKI.ServerCertB.string()});
  ASSERT_TRUE(serial);
  const std::string want = std::string(base::TrimSpace(*serial)).substr(std::string_view("serial=").size());
  ASSERT_NE(peers::ServedSerial(n.HTTPSPort(), "localhost").value_or(""), want);

  // The peer's folder is named after the product, which keeps a command
  // from waiting for the batch: the command names it through a link.
  const auto via = dir_.Path() / "nginx";
  std::filesystem::create_directory_symlink(n.Dir(), via);
  const std::string reload = "nginx -p " + via.string() + " -c " + (via / "nginx.conf").string() + " -s reload";
  const auto ssl = n.CertPath().parent_path();
  nlohmann::json list = nlohmann::json::array();
  const std::pair<std::string, std::string> paths[] = {{n.CertPath().string(), n.KeyPath().string()},
                                                       {(ssl / "b.crt").string(), (ssl / "b.key").string()},
                                                       {(ssl / "c.crt").string(), (ssl / "c.key").string()}};
  for (std::size_t i = 0; i < 3; i++) {
    auto t = Task("n" + std::to_string(i), "nginx",
                  nlohmann::json{{"cert_path", paths[i].first}, {"key_path", paths[i].second}, {"reload_command", reload}}
                      .dump());
    t["certificate_pem"] = m.Read(m.PKI.ServerCertB);
    t["private_key_pem"] = m.Read(m.PKI.ServerKeyB);
    list.push_back(t);
  }
  List(list);
  ASSERT_TRUE(a_->processTasks(ctx_));

  auto served = peers::WaitForServedSerial(n.HTTPSPort(), "localhost", want);
  EXPECT_TRUE(served) << served.error().Message();
  auto log = base::ReadFile(n.Dir() / "logs" / "error.log").value_or("");
  std::size_t reloads = 0;
  for (auto at = log.find("reconfiguring"); at != std::string::npos; at = log.find("reconfiguring", at + 1)) reloads++;
  EXPECT_EQ(reloads, 2u) << "one reload: the signal's line and nginx's own\n" << log;
  EXPECT_NE(testing::Joined(*log_).find("msg=\"batched reloads ran\" commands=1 failed=0"), std::string::npos)
      << testing::Joined(*log_);
  auto results = Results();
  ASSERT_EQ(results.size(), 3u);
  for (const auto& [id, body] : results) {
    SCOPED_TRACE(id);
    EXPECT_EQ(body["success"], true) << body.dump();
    EXPECT_EQ(body["message"], "deployed by host.example");
  }
}

constexpr const char* kLocalTrust = "/usr/local/share/ca-certificates";
constexpr const char* kSystemCerts = "/etc/ssl/certs";
constexpr const char* kTrustNamespaceVar = "QV_AGENT_TRUST_NS";

// The digests of every file and link target below dir, sorted.
std::string TreeDigest(const std::string& dir) {
  return peers::RunTool({"sh", "-c", "cd '" + dir + "' && find . -print0 | sort -z | xargs -0 -r sha256sum 2>&1; "
                                                    "find . -type l -printf '%p %l\\n' | sort"})
      .value_or("unreadable");
}

TEST(AgentTrustStoreTest, TaskThroughTheAgentInAMountNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  for (const char* p : {"unshare", "mount", "update-ca-certificates", "openssl"}) {
    if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  if (!std::filesystem::is_directory(kLocalTrust) || !std::filesystem::is_directory(kSystemCerts)) {
    GTEST_SKIP() << "no Debian trust store";
  }
  const std::string before = TreeDigest(kLocalTrust) + TreeDigest(kSystemCerts);
  auto t = base::TempDir::Make("agent-trust-ns").value();
  const auto dir = t.Path();
  ASSERT_TRUE(peers::RunTool({"cp", "-a", kLocalTrust, (dir / "local").string()}));
  ASSERT_TRUE(peers::RunTool({"cp", "-a", kSystemCerts, (dir / "certs").string()}));
  // The copies cover the real folders only inside the namespace; a failed
  // mount ends the script before the test binary runs there.
  const std::string script = "mount --make-rprivate / && mount --bind '" + (dir / "local").string() + "' " +
                             kLocalTrust + " && mount --bind '" + (dir / "certs").string() + "' " + kSystemCerts +
                             " && " + kTrustNamespaceVar + "='" + dir.string() + "' exec " +
                             base::testing::SelfCommand() + " --gtest_filter=AgentTrustStoreTest.Inside";
  auto inner = peers::RunTool({"unshare", "-m", "--propagation", "private", "sh", "-c", script});
  ASSERT_TRUE(inner) << inner.error().Message();
  EXPECT_NE(inner->find("[       OK ] AgentTrustStoreTest.Inside"), std::string::npos) << *inner;
  EXPECT_EQ(TreeDigest(kLocalTrust) + TreeDigest(kSystemCerts), before) << "the machine's trust store is unchanged";
}

TEST(AgentTrustStoreTest, Inside) {
  const char* ns = std::getenv(kTrustNamespaceVar);
  if (ns == nullptr) GTEST_SKIP() << "runs only inside the namespace of TaskThroughTheAgentInAMountNamespace";
  auto& m = testing::Material::Get();
  const std::vector<std::string> verify = {"openssl", "verify", "-CApath", kSystemCerts, m.PKI.ServerCertA.string()};
  ASSERT_FALSE(peers::RunTool(verify)) << "not trusted before";

  ScriptedServer server;
  auto log = std::make_shared<logging::LineBuffer>();
  base::FakeClock clock{base::ParseRFC3339("2026-03-01T00:00:00Z").value()};
  auto a = testing::EnrolledAgent(server, ns, clock, log, "a1");
  auto task = Task("trust", "truststore", "");
  task["chain_pem"] = m.Read(m.PKI.CACert);
  server.Script("/api/v1/agents/a1/tasks", {200, nlohmann::json::array({task}).dump()});
  ASSERT_TRUE(a->processTasks(base::Context::Background()));

  auto body = nlohmann::json::parse(server.Requests().back().Body);
  EXPECT_EQ(body["success"], true) << body.dump() << testing::Joined(*log);
  std::vector<std::string> added;
  for (const auto& e : std::filesystem::directory_iterator(kLocalTrust)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("quorvane-")) added.push_back(name);
  }
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(added[0], R"(quorvane-[a-z0-9-]+-[0-9a-f]{8}\.crt)")) << added[0];
  auto ok = peers::RunTool(verify);
  EXPECT_TRUE(ok) << ok.error().Message();
}

TEST_F(TasksTest, FailuresReportTheirErrors) {
  List(nlohmann::json::array({
      Task("unknown", "no-such-type", ""),
      Task("garbled", "nginx", "{not json"),
      Task("array", "nginx", "[1,2]"),
      Task("missing", "nginx", R"({"key_path":"/nowhere/k.pem"})"),
      Task("deep", "nginx", std::string(100000, '[') + std::string(100000, ']')),
      [&] {
        auto t = Task("garbage", "pfx", nlohmann::json{{"path", (dir_.Path() / "pfx").string()}}.dump());
        t["certificate_pem"] = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
        return t;
      }(),
  }));
  std::filesystem::create_directories(dir_.Path() / "pfx");
  ASSERT_TRUE(a_->processTasks(ctx_));
  auto results = Results();
  ASSERT_EQ(results.size(), 6u);
  EXPECT_NE(results["garbage"]["error"], "");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path() / "pfx")) << "nothing written for garbage";
  EXPECT_EQ(results["unknown"]["error"], "unknown deployer type \"no-such-type\"");
  EXPECT_EQ(results["unknown"]["error_text"][0]["k"], "err.deploy.unknown_type");
  EXPECT_TRUE(results["garbled"]["error"].get<std::string>().starts_with("decode config: "));
  EXPECT_EQ(results["garbled"]["error_text"][0]["k"], "err.deploy.decode_config");
  EXPECT_EQ(results["array"]["error"], "decode config: cannot read a JSON array as settings");
  EXPECT_EQ(results["missing"]["error_text"][0]["k"], "err.deploy.required");
  EXPECT_TRUE(results["deep"]["error"].get<std::string>().starts_with("decode config: "));
  for (auto& [id, body] : results) {
    SCOPED_TRACE(id);
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["message"], "");
    EXPECT_FALSE(body.contains("message_text"));
  }
}

// The agent's file target meets the traps a user who may write the folder
// lays at the key's path: the key goes into none of them.
TEST_F(TasksTest, FileTaskNeverWritesTheKeyIntoATrap) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  nlohmann::json list = nlohmann::json::array();
  std::vector<deploy::testing::KeyTrapLayout> layouts;
  for (const auto& trap : deploy::testing::kKeyTraps) {
    layouts.emplace_back(dir_.Path() / std::to_string(layouts.size()), trap.trap, "privkey.pem");
    list.push_back(Task(std::to_string(list.size()), "file", nlohmann::json{{"path", layouts.back().dir}}.dump()));
  }
  List(list);
  ASSERT_TRUE(a_->processTasks(ctx_));
  auto results = Results();
  for (std::size_t i = 0; i < layouts.size(); i++) {
    const auto& trap = deploy::testing::kKeyTraps[i];
    SCOPED_TRACE(trap.name);
    const auto& body = results[std::to_string(i)];
    EXPECT_EQ(body["success"], false) << body.dump();
    const std::string refused = i18n::E(trap.error_key, layouts[i].key.string()).Message();
    EXPECT_NE(body.value("error", "").find(refused), std::string::npos) << body.dump();
    layouts[i].ExpectKeyKept();
  }
}

// What a stop left in a task's folder goes before the agent first deploys
// there.
TEST_F(TasksTest, FirstTaskIntoAFolderSweepsWhatAStopLeft) {
  const auto dir = dir_.Path() / "site";
  const auto staged = dir / ".quorvane-0123456789ab", swapped = dir_.Path() / ".quorvane-ba9876543210";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(swapped);
  ASSERT_TRUE(base::WriteFileAtomic(staged, "a staged key", base::FileMode::OwnerOnly));
  ASSERT_TRUE(base::WriteFileAtomic(swapped / "privkey.pem", "an old key", base::FileMode::OwnerOnly));
  List(nlohmann::json::array({Task("t", "file", nlohmann::json{{"path", dir}}.dump())}));
  ASSERT_TRUE(a_->processTasks(ctx_));
  EXPECT_EQ(Results()["t"]["success"], true) << Results()["t"].dump();
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_FALSE(std::filesystem::exists(swapped));
  EXPECT_NE(testing::Joined(*log_).find("msg=\"removed staged deployment files a stop left behind\" count=2"),
            std::string::npos)
      << testing::Joined(*log_);
}

// A chain of 1,000 certificates is one task's business: it is written as
// given, and the task beside it deploys as usual.
TEST_F(TasksTest, ThousandCertificateChainStaysWithItsTask) {
  auto& m = testing::Material::Get();
  std::string chain;
  for (int i = 0; i < 1000; i++) chain += m.Read(m.PKI.CACert);
  const auto out = dir_.Path() / "out";
  std::filesystem::create_directories(out);
  auto settings = [&](const std::string& name) {
    return nlohmann::json{{"cert_path", (out / (name + ".crt")).string()},
                          {"key_path", (out / (name + ".key")).string()},
                          {"reload_command", "true"}}
        .dump();
  };
  auto long_chain = Task("long", "nginx", settings("long"));
  long_chain["chain_pem"] = chain;
  List(nlohmann::json::array({long_chain, Task("plain", "nginx", settings("plain"))}));
  ASSERT_TRUE(a_->processTasks(ctx_));
  auto results = Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results["long"]["success"], true) << results["long"].dump();
  EXPECT_EQ(results["plain"]["success"], true) << results["plain"].dump();
  auto written = base::ReadFile(out / "long.crt").value_or("");
  std::size_t blocks = 0;
  for (auto at = written.find("BEGIN CERTIFICATE"); at != std::string::npos; at = written.find("BEGIN CERTIFICATE", at + 1)) {
    blocks++;
  }
  EXPECT_EQ(blocks, 1001u) << "the leaf and the whole chain";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(out)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"long.crt", "long.key", "plain.crt", "plain.key"}));
}

TEST_F(TasksTest, ResultFallbacks) {
  // An error with words beyond its message list: the text alone.
  // An error whose lists would pass 1 MiB: the text alone.
  List(nlohmann::json::array({Task("wider", "block", R"({"fail":"outer words"})", "d1"),
                              Task("huge", "block", R"({"huge":true})", "d2")}));
  Make(1);
  recorder_->Release();
  ASSERT_TRUE(a_->processTasks(ctx_));
  auto results = Results();
  EXPECT_EQ(results["wider"]["error"], "outer words: block deployer requires a non-empty \"x\"");
  EXPECT_FALSE(results["wider"].contains("error_text"));
  EXPECT_GT(results["huge"]["error"].get<std::string>().size(), 600u * 1024);
  EXPECT_FALSE(results["huge"].contains("error_text"));
  EXPECT_EQ(ResultPosts(), 2u);
  EXPECT_FALSE(a_->textOnlyResults.load());

  // A server that refuses translatable texts gets the text at once, and
  // only the text from then on.
  server_.Clear();
  List(nlohmann::json::array({Task("t1", "block", "", "d1"), Task("t2", "block", "", "d2")}));
  server_.Queue("/api/v1/agents/a1/tasks/t1/result", {{400, R"({"error":"invalid request body"})"}});
  ASSERT_TRUE(a_->processTasks(ctx_));
  std::vector<nlohmann::json> bodies;
  for (const auto& s : server_.Requests()) {
    if (s.Method == "POST") bodies.push_back(nlohmann::json::parse(s.Body));
  }
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_TRUE(bodies[0].contains("message_text"));
  EXPECT_FALSE(bodies[1].contains("message_text"));
  EXPECT_EQ(bodies[1]["message"], "deployed by host.example");
  EXPECT_FALSE(bodies[2].contains("message_text"));
  EXPECT_TRUE(a_->textOnlyResults.load());
  EXPECT_NE(testing::Joined(*log_).find("sending text only"), std::string::npos);
}

TEST_F(TasksTest, ParallelismAndLockKeys) {
  const struct {
    std::string name;
    std::int64_t max_parallel;
    int tasks;
    int most;
  } kCases[] = {{"zero runs one at a time", 0, 3, 1}, {"four at most", 4, 7, 4}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Make(c.max_parallel);
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < c.tasks; i++) {
      list.push_back(Task("t" + std::to_string(i), "block", "", "d" + std::to_string(i)));
    }
    List(list);
    RunReleasingAt(c.most);
    EXPECT_EQ(recorder_->Most(), c.most);
    // Taken in the order received: the first ones to start are the first of
    // the list, in whatever order their workers record them.
    auto events = recorder_->Events();
    ASSERT_GE(events.size(), static_cast<std::size_t>(c.most));
    std::vector<std::string> first(events.begin(), events.begin() + c.most), want;
    for (int i = 0; i < c.most; i++) want.push_back("start d" + std::to_string(i));
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, want) << "started in the order received";
  }

  // Two tasks on one path never overlap; a third on another runs beside them.
  server_.Clear();
  Make(4);
  List(nlohmann::json::array({Task("a", "block", R"({"path":"/p"})", "A"), Task("b", "block", R"({"path":"/p"})", "B"),
                              Task("c", "block", R"({"path":"/q"})", "C")}));
  RunReleasingAt(2);
  auto ev = recorder_->Events();
  auto at = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  const bool a_first = at("start A") < at("start B");
  EXPECT_LT(a_first ? at("end A") : at("end B"), a_first ? at("start B") : at("start A"));
  EXPECT_EQ(Results().size(), 3u);
}

TEST_F(TasksTest, TaskLists) {
  // Empty: nothing further.
  List(nlohmann::json::array());
  ASSERT_TRUE(a_->processTasks(ctx_));
  EXPECT_EQ(server_.Requests().size(), 1u);

  // Above the 1 MiB of other answers: still read and deployed.
  recorder_->Release();
  server_.Clear();
  auto big = Task("big", "block", "", "d");
  big["chain_pem"] = std::string(3u << 20, 'c');
  List(nlohmann::json::array({big}));
  ASSERT_TRUE(a_->processTasks(ctx_));
  EXPECT_EQ(Results()["big"]["success"], true);

  const struct {
    std::string name, body, error;
  } kBad[] = {
      {"no list", R"({"tasks":[]})", "decode tasks: the answer is no list"},
      {"no object", R"([1])", "decode tasks: a task is no object"},
      {"number as ID", R"([{"id":5}])", "decode tasks: \"id\" is no text"},
      {"no JSON", "<html>", "decode the server's answer: invalid JSON"},
      {"over 32 MiB", "[\"" + std::string(33u << 20, 'x') + "\"]",
       "decode the server's answer: more than 33554432 bytes"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    server_.Script(tasksPath_, {200, c.body});
    auto r = a_->processTasks(ctx_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(server_.Requests().size(), 1u);
  }
}

TEST_F(TasksTest, ManyTasksAndOddIDs) {
  recorder_->Release();
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 10000; i++) list.push_back({{"id", "n" + std::to_string(i)}, {"type", "block"}, {"domain", "d"}});
  const std::string odd[] = {"a/b", "..", std::string("x\0y", 3), std::string(10000, 'i')};
  for (const auto& id : odd) list.push_back({{"id", id}, {"type", "block"}, {"domain", "d"}});
  List(list);
  ASSERT_TRUE(a_->processTasks(ctx_));
  std::set<std::string> raw;
  for (const auto& s : server_.Requests()) {
    if (s.Method == "POST") raw.insert(s.RawPath);
  }
  // The test server's router turns away the segment that decodes to "..";
  // that one report fails alone.
  EXPECT_EQ(ResultPosts(), 10003u);
  EXPECT_NE(testing::Joined(*log_).find("msg=\"report task result failed\" task=.. "), std::string::npos);
  EXPECT_TRUE(raw.contains("/api/v1/agents/a1/tasks/a%2Fb/result")) << "one path segment each";
  EXPECT_TRUE(raw.contains("/api/v1/agents/a1/tasks/x%00y/result"));
  EXPECT_TRUE(raw.contains("/api/v1/agents/a1/tasks/" + std::string(10000, 'i') + "/result"));
}

}  // namespace
}  // namespace quorvane::agentcmd
