// quorvane-server.exe of the server-windows build under wine, started in an
// empty folder on free loopback ports: its first start writes its files,
// both ports answer from this side, the setup page is served, and Ctrl+C
// (wine hands the program's SIGINT to its console control handler as
// CTRL_C_EVENT) ends it cleanly with its database closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/wait_testing.h"
#include "peers/peer.h"
#include "server_program.h"
#include "store/db.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using servertest::Running;

struct Answer {
  int Status = 0;
  std::string Body;
};

// One GET with curl from this side; -k: the agent port's certificate comes
// from the server's own agent CA.
Answer Get(const std::string& url) {
  auto out = peers::RunTool({"curl", "-sk", "--max-time", "10", "-w", "\n%{http_code}", url});
  EXPECT_TRUE(out) << url << ": " << out.error().Message();
  if (!out) return {};
  const std::size_t nl = out->rfind('\n');
  return {.Status = std::atoi(out->c_str() + nl + 1), .Body = out->substr(0, nl)};
}

// The program's own process: wine runs it beside the start.exe that waits
// for it (and hands on its exit status) in the process wine-run.sh became,
// both in the process group the test started.
int ProgramProcess(int group) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (::getpgid(pid) != group) continue;
    auto cmdline = base::ReadFile(it->path() / "cmdline");
    if (cmdline && std::string_view(cmdline->c_str()).ends_with("\\quorvane-server.exe")) return pid;
  }
  return -1;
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

  servertest::RunSpec spec{.Args = {QV_WINE_RUN, QV_WINE_DEFAULT_PREFIX, program},
                           .Env = {{"QUORVANE_SERVER_HTTP_ADDR", web}, {"QUORVANE_AGENT_LISTEN_ADDR", agent}},
                           .Dir = dir,
                           .Program = "/bin/bash"};
  // wine needs a home; a wine session's prefix and display carry over.
  for (const char* name : {"HOME", "TMPDIR", "DISPLAY", "QV_WINEPREFIX"}) {
    if (const char* v = std::getenv(name)) spec.Env[name] = v;
  }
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

}  // namespace
}  // namespace quorvane
