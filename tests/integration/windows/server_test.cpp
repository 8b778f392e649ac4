// quorvane-server.exe of the server-windows build under wine, started in an
// empty folder on free loopback ports: its first start writes its files,
// both ports answer from this side, the setup page is served, and Ctrl+C
// (wine hands the program's SIGINT to its console control handler as
// CTRL_C_EVENT) ends it cleanly with its database closed. Then the same
// program as a service of wine's service manager: installed, started,
// restarted from the web interface through its detached restart, stopped
// with the server's clean shutdown, its log in the data folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "peers/peer.h"
#include "server_program.h"
#include "store/db.h"
#include "web_client.h"
#include "wine_testing.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using servertest::Running;
using testing::Answer;
using testing::Probe;
using testing::ProgramProcess;
using testing::WebClient;
using testing::WinePath;

Answer Get(const std::string& url) {
  Answer a = Probe(url);
  EXPECT_NE(a.Status, 0) << url << ": no answer";
  return a;
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The rows of schema_migrations; migrate first for what this build's store
// applies to a new database. The database must pass SQLite's own check.
std::int64_t Migrations(const std::string& dsn, bool migrate) {
  const auto ctx = base::Context::Background();
  auto db = store::DB::Open("", dsn);
  EXPECT_TRUE(db) << db.error().Message();
  if (!db || (migrate && !db->Migrate(ctx))) return -1;
  auto conn = db->Acquire(ctx);
  if (!conn) return -1;
  auto check = conn->Prepare("PRAGMA integrity_check");
  if (!check || !check->Step().value_or(false)) return -1;
  EXPECT_EQ(check->Text(0), "ok");
  auto count = conn->Prepare("SELECT count(*) FROM schema_migrations");
  if (!count || !count->Step().value_or(false)) return -1;
  return count->Int(0);
}

TEST(WindowsServerTest, FirstStartServesAndCtrlCStopsCleanly) {
  const std::string program = servertest::ServerProgram();
  ASSERT_TRUE(fs::exists(program)) << program << " is not built: make test-windows builds it first";
  auto made = base::TempDir::Make("windows-server");
  ASSERT_TRUE(made);
  const fs::path dir = made->Path();
  const int web_port = peers::FreePort();
  const int agent_port = peers::FreePort();
  const std::string web = "127.0.0.1:" + std::to_string(web_port);
  const std::string agent = "127.0.0.1:" + std::to_string(agent_port);

  servertest::RunSpec spec{
      .Args = {QV_WINE_RUN, QV_WINE_DEFAULT_PREFIX, program}, .Env = testing::WineEnv(), .Dir = dir, .Program = "/bin/bash"};
  spec.Env["QUORVANE_SERVER_HTTP_ADDR"] = web;
  spec.Env["QUORVANE_AGENT_LISTEN_ADDR"] = agent;
  auto running = Running::Start(spec);
  ASSERT_TRUE(running) << running.error().Message();
  const auto listening = [&] {
    const std::string err = running->Err();
    return err.find("msg=\"http server listening\"") != std::string::npos &&
           err.find("msg=\"agent port listening\"") != std::string::npos;
  };
  const auto failed = [&] { return running->Err().find("error: ") != std::string::npos; };
  ASSERT_TRUE(base::testing::Eventually([&] { return listening() || failed(); }, 120s, "the server listens or fails"))
      << running->Err();
  ASSERT_FALSE(failed()) << running->Err();

  // The open database keeps its write-ahead log beside it.
  EXPECT_EQ(Entries(dir),
            (std::vector<std::string>{"config.yaml", "data", "quorvane.db", "quorvane.db-shm", "quorvane.db-wal"}));
  EXPECT_TRUE(fs::is_directory(dir / "data"));
  auto config = base::ReadFile(dir / "config.yaml");
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("  master_key: \""), std::string::npos) << *config;
  EXPECT_NE(running->Err().find("msg=\"generated a new master key"), std::string::npos) << running->Err();
  // Wine turns a file's access rules into its mode here (the Administrators'
  // rule into the group's bits): the files with the master key and the agent
  // CA's key grant nothing to others.
  for (const fs::path& secret : {dir / "config.yaml", dir / "data" / "agent-ca" / "ca-key.pem"}) {
    SCOPED_TRACE(secret.string());
    std::error_code ec;
    const fs::perms mode = fs::status(secret, ec).permissions();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(mode & fs::perms::others_all, fs::perms::none);
  }

  for (const std::string& url : {"http://" + web + "/health", "https://" + agent + "/health"}) {
    SCOPED_TRACE(url);
    Answer health = Get(url);
    EXPECT_EQ(health.Status, 200) << health.Body;
    EXPECT_TRUE(health.Body.starts_with("{\"status\":\"ok\",\"version\":")) << health.Body;
  }
  Answer setup = Get("http://" + web + "/setup");
  EXPECT_EQ(setup.Status, 200) << setup.Body;
  EXPECT_NE(setup.Body.find("action=\"/setup\""), std::string::npos) << setup.Body;

  const int program_pid = ProgramProcess(running->Pid());
  ASSERT_GT(program_pid, 0) << "no process of quorvane-server.exe in the test's process group";
  ASSERT_EQ(::kill(program_pid, SIGINT), 0);
  auto ended = running->Wait(60s);
  ASSERT_TRUE(ended) << ended.error().Message();
  // Wine's default handler would end the program with STATUS_CONTROL_C_EXIT.
  EXPECT_EQ(ended->ExitCode, 0) << ended->Err;
  EXPECT_NE(ended->Err.find("msg=\"quorvane-server stopped\""), std::string::npos) << ended->Err;
  // The closed database folded its log back: no -wal or -shm file stays.
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"config.yaml", "data", "quorvane.db"}));
  const std::int64_t known = Migrations(":memory:", true);
  EXPECT_GT(known, 0);
  EXPECT_EQ(Migrations((dir / "quorvane.db").string(), false), known);
}

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

TEST(WindowsServerTest, RunsAsAServiceAndComesBackAfterARestart) {
  const std::string program = servertest::ServerProgram();
  ASSERT_TRUE(fs::exists(program)) << program << " is not built: make test-windows builds it first";
  auto made = base::TempDir::Make("windows-server-service");
  ASSERT_TRUE(made);
  // A blank in the folder's name, as under Program Files: the registered
  // command line quotes the config's path.
  const fs::path dir = made->Path() / "Quorvane Server";
  fs::create_directories(dir);
  const int web_port = peers::FreePort();
  const std::string web = "127.0.0.1:" + std::to_string(web_port);
  const std::string yaml = "server:\n  http_addr: \"" + web + "\"\n  data_dir: \"data\"\nagent:\n  listen_addr: \"127.0.0.1:" +
                           std::to_string(peers::FreePort()) +
                           "\"\nauth:\n  local_admin_user: \"admin\"\n  local_admin_password: \"Wine-Service-Pass-1\"\n";
  ASSERT_TRUE(base::WriteFileAtomic(dir / "config.yaml", yaml, base::FileMode::OwnerOnly));
  const std::string config = WinePath(dir / "config.yaml");

  // One service command: its exit status and, among what it printed (the
  // protection reports come first on standard error), its line.
  auto service = [&](std::vector<std::string> words, const std::string& want) {
    SCOPED_TRACE(base::Join(words, " "));
    words.insert(words.begin(), {program, "service"});
    auto r = testing::RunUnderWine(QV_WINE_DEFAULT_PREFIX, words);
    std::string out = r.Output;
    std::erase(out, '\r');
    EXPECT_EQ(r.ExitCode, 0) << out;
    EXPECT_NE(("\n" + out).find("\n" + want + "\n"), std::string::npos) << out;
    return r.ExitCode == 0;
  };
  ASSERT_TRUE(service({"install", "-config", config}, "service installed: quorvane-server using config " + config));
  // Whatever happens below, the service leaves the wine prefix with the test.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } uninstall{[&] {
    (void)testing::RunUnderWine(QV_WINE_DEFAULT_PREFIX, {program, "service", "stop"});
    (void)testing::RunUnderWine(QV_WINE_DEFAULT_PREFIX, {program, "service", "uninstall"});
  }};
  service({"status"}, "service status: stopped (windows-service)");
  ASSERT_TRUE(service({"start"}, "service started"));
  service({"status"}, "service status: running (windows-service)");

  const fs::path log_file = dir / "data" / "service.log";
  const auto log = [&] { return base::ReadFile(log_file).value_or(""); };
  const auto healthy = [&] {
    Answer health = Probe("http://" + web + "/health");
    return health.Status == 200 && health.Body.starts_with("{\"status\":\"ok\",");
  };
  ASSERT_TRUE(base::testing::Eventually(healthy, 120s, "the service's server answers")) << log();
  EXPECT_NE(log().find("msg=\"starting quorvane-server\""), std::string::npos) << log();
  EXPECT_NE(log().find("msg=\"http server listening\""), std::string::npos) << log();

  // The restart the configuration page offers: the server starts its
  // restart detached, whose stop ends this run and whose start brings the
  // next one up.
  WebClient browser("http://" + web, made->Path() / "cookies");
  const std::string token = browser.SignIn("admin", "Wine-Service-Pass-1");
  ASSERT_FALSE(token.empty()) << log();
  Answer restarting = browser.Post("/settings/config/restart", "csrf_token=" + token);
  EXPECT_EQ(restarting.Status, 200) << restarting.Body;
  ASSERT_TRUE(base::testing::Eventually([&] { return Count(log(), "msg=\"starting quorvane-server\"") == 2; }, 120s,
                                        "the restarted service starts"))
      << log();
  ASSERT_TRUE(base::testing::Eventually(healthy, 120s, "the restarted server answers")) << log();
  const std::string restarted = log();
  EXPECT_NE(restarted.find("msg=\"self-update: restarting the service\""), std::string::npos) << restarted;
  EXPECT_EQ(Count(restarted, "msg=\"quorvane-server stopped\""), 1u) << restarted;
  EXPECT_LT(restarted.find("msg=\"quorvane-server stopped\""), restarted.rfind("msg=\"starting quorvane-server\""));
  service({"status"}, "service status: running (windows-service)");

  ASSERT_TRUE(service({"stop"}, "service stopped"));
  service({"status"}, "service status: stopped (windows-service)");
  EXPECT_EQ(Count(log(), "msg=\"quorvane-server stopped\""), 2u) << log();
  EXPECT_FALSE(healthy());
  service({"uninstall"}, "service uninstalled");
  service({"status"}, "service status: not installed (windows-service)");
}

}  // namespace
}  // namespace quorvane
