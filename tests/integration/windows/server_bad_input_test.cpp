// quorvane-server.exe of the server-windows build under wine on bad ground:
// its folders under a path far beyond MAX_PATH, its data folder on another
// drive letter, its database file locked by another process at the start
// and while it runs, and its web or agent port taken by another program.
// Each start either serves or ends with an error that names what is wrong,
// and a failed start leaves the files it found as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "peers/peer.h"
#include "server_program.h"
#include "store/db.h"
#include "store/store_testing.h"
#include "web_client.h"
#include "wine_testing.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::Eventually;
using servertest::Running;
using testing::Answer;
using testing::Probe;
using testing::WinePath;

constexpr std::string_view kBadInputAPIToken = "windows-bad-input-api-token-012345";
// 32 bytes in base64, as the server generates them: a key the folders
// come with, so a failed start has no reason to write the config file.
constexpr std::string_view kBadInputMasterKey = "q2bXm3v0Jx8cQm5a1oV7R9kT4yHnE6sLwZpD0uFgA1c=";

// One start of the Windows program with the config file at config (a
// Windows path) in the working folder dir, on the given ports.
class BadInputRun {
 public:
  BadInputRun(const fs::path& dir, const std::string& config, int web_port, int agent_port) {
    servertest::RunSpec spec{.Args = {QV_WINE_RUN, QV_WINE_DEFAULT_PREFIX, servertest::ServerProgram(), "-config",
                                      config, "-no-tui"},
                             .Env = testing::WineEnv(),
                             .Dir = dir,
                             .Program = "/bin/bash"};
    web_ = "127.0.0.1:" + std::to_string(web_port);
    spec.Env["QUORVANE_SERVER_HTTP_ADDR"] = web_;
    spec.Env["QUORVANE_AGENT_LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(agent_port);
    auto running = Running::Start(spec);
    EXPECT_TRUE(running) << running.error().Message();
    if (running) running_.emplace(std::move(*running));
  }
  // A run a failed assertion left: stopped as Stop does, without checks.
  ~BadInputRun() {
    if (!running_) return;
    if (const int pid = testing::ProgramProcess(running_->Pid()); pid > 0) ::kill(pid, SIGINT);
    (void)running_->Wait(60s);
  }

  const std::string& Web() const { return web_; }
  std::string Log() const { return running_ ? running_->Err() : log_; }

  // True once both ports listen; false when the start failed or took too long.
  bool Listening() {
    if (!running_) return false;
    const auto listening = [&] {
      const std::string log = running_->Err();
      return log.find("msg=\"http server listening\"") != std::string::npos &&
             log.find("msg=\"agent port listening\"") != std::string::npos;
    };
    const auto failed = [&] { return running_->Err().find("error: ") != std::string::npos; };
    EXPECT_TRUE(Eventually([&] { return listening() || failed(); }, 120s, "the server listens or fails")) << Log();
    return listening() && !failed();
  }

  // The end of a start that must fail: its exit status, with what it wrote.
  int Failed() {
    if (!running_) return -1;
    auto ended = running_->Wait(120s);
    EXPECT_TRUE(ended) << ended.error().Message();
    log_ = ended ? ended->Err : running_->Err();
    running_.reset();
    return ended ? ended->ExitCode : -1;
  }

  // A clean stop by Ctrl+C, which wine hands to the console handler.
  int Stop() {
    const int pid = testing::ProgramProcess(running_->Pid());
    EXPECT_GT(pid, 0) << "no process of quorvane-server.exe: " << running_->Err();
    if (pid > 0) ::kill(pid, SIGINT);
    auto ended = running_->Wait(60s);
    EXPECT_TRUE(ended) << ended.error().Message();
    log_ = ended ? ended->Err : running_->Err();
    running_.reset();
    EXPECT_NE(log_.find("msg=\"quorvane-server stopped\""), std::string::npos) << log_;
    return ended ? ended->ExitCode : -1;
  }

 private:
  std::optional<Running> running_;
  std::string web_;
  std::string log_;
};

// Every file under dir with its content: what a failed start must leave.
std::map<std::string, std::string> FilesUnder(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = base::ReadFile(e.path()).value_or("?");
  }
  return files;
}

// Every file of before is still there with its content.
void ExpectKept(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  for (const auto& [name, content] : before) {
    SCOPED_TRACE(name);
    auto it = after.find(name);
    ASSERT_NE(it, after.end());
    EXPECT_EQ(it->second, content);
  }
}

// A migrated database at file, as an earlier run left it.
void MakeDatabase(const fs::path& file) {
  auto db = store::DB::Open("", file.string());
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE(db->Migrate(base::Context::Background()));
  ASSERT_TRUE(db->Close());
}

// The rows of schema_migrations of the database at file once it passed
// SQLite's own check; -1 when it fails either.
std::int64_t IntactMigrations(const fs::path& file) {
  const auto ctx = base::Context::Background();
  auto db = store::DB::Open("", file.string());
  if (!db) return -1;
  auto conn = db->Acquire(ctx);
  if (!conn) return -1;
  auto check = conn->Prepare("PRAGMA integrity_check");
  if (!check || !check->Step().value_or(false) || check->Text(0) != "ok") return -1;
  auto count = conn->Prepare("SELECT count(*) FROM schema_migrations");
  if (!count || !count->Step().value_or(false)) return -1;
  return count->Int(0);
}

// A folder as an installation keeps it: a config file with its master key
// and the database's path, the database, and a data folder with a file.
void MakeInstallation(const fs::path& dir) {
  fs::create_directories(dir / "data");
  const std::string yaml = "server:\n  data_dir: \"data\"\n  master_key: \"" + std::string(kBadInputMasterKey) +
                           "\"\n  api_token: \"" + std::string(kBadInputAPIToken) + "\"\ndatabase:\n  dsn: '" +
                           WinePath(dir / "quorvane.db") + "'\n";
  ASSERT_TRUE(base::WriteFileAtomic(dir / "config.yaml", yaml, base::FileMode::OwnerOnly));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "data" / "kept.txt", "kept", base::FileMode::OwnerOnly));
  MakeDatabase(dir / "quorvane.db");
}

// Another program's write transaction on the database the server has open
// (its shared lock keeps others from locking the whole file): this side's
// SQLite holds the write-ahead log's write lock, which the Windows
// program's SQLite shares through the -shm file's byte-range locks.
class HeldWriteTransaction {
 public:
  explicit HeldWriteTransaction(const fs::path& file) {
    held_ = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~HeldWriteTransaction() { Release(); }
  HeldWriteTransaction(const HeldWriteTransaction&) = delete;
  HeldWriteTransaction& operator=(const HeldWriteTransaction&) = delete;
  bool Held() const { return held_; }
  void Release() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

Answer CreateProject(const std::string& web, const std::string& name) {
  auto out = peers::RunTool({"curl", "-s", "--max-time", "30", "-w", "\n%{http_code}", "-H",
                             "Authorization: Bearer " + std::string(kBadInputAPIToken), "-H",
                             "Content-Type: application/json", "--data", "{\"name\":\"" + name + "\"}",
                             "http://" + web + "/api/v1/projects"});
  EXPECT_TRUE(out) << out.error().Message();
  return out ? testing::SplitAnswer(*out) : Answer{};
}

class WindowsServerBadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"wine", "curl"}) {
      if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    }
    ASSERT_TRUE(fs::exists(servertest::ServerProgram()))
        << servertest::ServerProgram() << " is not built: make test-windows builds it first";
    auto made = base::TempDir::Make("windows-bad-input");
    ASSERT_TRUE(made);
    tmp_.emplace(std::move(*made));
  }
  const fs::path& Tmp() const { return tmp_->Path(); }

 private:
  std::optional<base::TempDir> tmp_;
};

// A first start whose folder, config file, data folder and database lie
// deeper than Win32's 260 characters and SQLite's own limit of its Windows
// paths: the files land there and the server answers.
TEST_F(WindowsServerBadInputTest, ServesFromAFolderBeyondMaxPath) {
  fs::path dir = Tmp();
  for (char c : std::string("abcde")) dir /= std::string(1, c) + std::string(220, c);
  fs::create_directories(dir);
  ASSERT_GT(WinePath(dir / "quorvane.db").size(), 1040u);
  const std::string yaml = "server:\n  data_dir: \"data\"\ndatabase:\n  dsn: '" + WinePath(dir / "quorvane.db") + "'\n";
  ASSERT_TRUE(base::WriteFileAtomic(dir / "config.yaml", yaml, base::FileMode::OwnerOnly));

  BadInputRun run(Tmp(), WinePath(dir / "config.yaml"), peers::FreePort(), peers::FreePort());
  ASSERT_TRUE(run.Listening()) << run.Log();
  Answer health = Probe("http://" + run.Web() + "/health");
  EXPECT_EQ(health.Status, 200) << health.Body;
  EXPECT_NE(base::ReadFile(dir / "config.yaml").value_or("").find("  master_key: \""), std::string::npos);
  for (const fs::path& written : {dir / "quorvane.db", dir / "data" / "agent-ca" / "ca-key.pem"}) {
    EXPECT_TRUE(fs::is_regular_file(written)) << written;
  }
  EXPECT_EQ(run.Stop(), 0) << run.Log();
  EXPECT_FALSE(fs::exists(dir / "quorvane.db-wal"));
}

// Config file, data folder and database on a drive of their own, linked
// in the wine prefix as another letter: the data folder given relative to
// the config file lands beside it on that drive.
TEST_F(WindowsServerBadInputTest, KeepsItsDataOnAnotherDriveLetter) {
  const char* session = std::getenv("QV_WINEPREFIX");
  const fs::path prefix = session != nullptr ? fs::path(session) : fs::path(QV_WINE_DEFAULT_PREFIX);
  // The default prefix is made at the first program's start.
  if (session == nullptr) (void)testing::RunUnderWine(QV_WINE_DEFAULT_PREFIX, {"cmd", "/c", "exit"});
  const fs::path drive = Tmp() / "drive";
  fs::create_directories(drive);
  const fs::path letter = prefix / "dosdevices" / "q:";
  std::error_code ec;
  fs::remove(letter, ec);
  fs::create_directory_symlink(drive, letter, ec);
  ASSERT_FALSE(ec) << letter << ": " << ec.message();
  struct Unlink {
    fs::path link;
    ~Unlink() {
      std::error_code ignored;
      fs::remove(link, ignored);
    }
  } unlink{letter};
  const std::string yaml = "server:\n  data_dir: \"data\"\ndatabase:\n  dsn: 'Q:\\quorvane.db'\n";
  ASSERT_TRUE(base::WriteFileAtomic(drive / "config.yaml", yaml, base::FileMode::OwnerOnly));

  BadInputRun run(Tmp(), "Q:\\config.yaml", peers::FreePort(), peers::FreePort());
  ASSERT_TRUE(run.Listening()) << run.Log();
  EXPECT_EQ(Probe("http://" + run.Web() + "/health").Status, 200);
  EXPECT_EQ(run.Stop(), 0) << run.Log();
  EXPECT_NE(base::ReadFile(drive / "config.yaml").value_or("").find("  master_key: \""), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(drive / "data" / "agent-ca" / "ca-key.pem"));
  EXPECT_TRUE(fs::is_regular_file(drive / "quorvane.db"));
  EXPECT_FALSE(fs::exists(Tmp() / "data"));
}

// A database another process holds locked: the start ends at once with the
// file's name and the lock as the cause, and changes nothing.
TEST_F(WindowsServerBadInputTest, RefusesToStartOnALockedDatabase) {
  const fs::path dir = Tmp() / "install";
  MakeInstallation(dir);
  const auto before = FilesUnder(dir / "data");
  const std::string database = base::ReadFile(dir / "quorvane.db").value_or("");
  store::testing::WholeFileLock lock(dir / "quorvane.db");
  ASSERT_TRUE(lock.Held());

  BadInputRun run(dir, "config.yaml", peers::FreePort(), peers::FreePort());
  EXPECT_EQ(run.Failed(), 1) << run.Log();
  EXPECT_NE(run.Log().find("error: ping database: database is locked: another process holds " +
                          base::Quote(WinePath(dir / "quorvane.db"))),
            std::string::npos)
      << run.Log();
  lock.Release();
  EXPECT_EQ(FilesUnder(dir / "data"), before);
  EXPECT_EQ(base::ReadFile(dir / "quorvane.db").value_or(""), database);
}

// The same lock taken while the server runs: a write answers with an error
// after the busy wait, the server keeps serving, and the next write after
// the lock went succeeds.
TEST_F(WindowsServerBadInputTest, AnswersWritesOnALockedDatabaseAndRecovers) {
  const fs::path dir = Tmp() / "install";
  MakeInstallation(dir);
  BadInputRun run(dir, "config.yaml", peers::FreePort(), peers::FreePort());
  ASSERT_TRUE(run.Listening()) << run.Log();
  ASSERT_EQ(CreateProject(run.Web(), "before").Status, 201) << run.Log();

  HeldWriteTransaction lock(dir / "quorvane.db");
  ASSERT_TRUE(lock.Held());
  Answer refused = CreateProject(run.Web(), "locked");
  EXPECT_EQ(refused.Status, 500) << refused.Body;
  EXPECT_NE(refused.Body.find("could not create the project"), std::string::npos) << refused.Body;
  EXPECT_NE(run.Log().find("database is locked"), std::string::npos) << run.Log();
  EXPECT_EQ(Probe("http://" + run.Web() + "/health").Status, 200);

  lock.Release();
  EXPECT_EQ(CreateProject(run.Web(), "after").Status, 201) << run.Log();
  EXPECT_EQ(run.Stop(), 0) << run.Log();
}

// Either port held by another program: the start ends with the address,
// the system's "address already in use" and the hint, and the folder keeps
// every file it had.
TEST_F(WindowsServerBadInputTest, RefusesAPortAnotherProgramHolds) {
  const struct {
    std::string_view name;
    bool web;
    std::string_view prefix;
  } kCases[] = {
      {.name = "web port", .web = true, .prefix = "error: http server: listen tcp "},
      {.name = "agent port", .web = false, .prefix = "error: http server: agent port "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = Tmp() / c.name;
    MakeInstallation(dir);
    const auto before = FilesUnder(dir);
    const std::int64_t migrations = IntactMigrations(dir / "quorvane.db");
    ASSERT_GT(migrations, 0);
    servertest::TakenPort taken;
    ASSERT_GT(taken.Port(), 0);
    const int free_port = peers::FreePort();
    BadInputRun run(dir, "config.yaml", c.web ? taken.Port() : free_port, c.web ? free_port : taken.Port());
    EXPECT_EQ(run.Failed(), 1) << run.Log();
    const std::string addr = "127.0.0.1:" + std::to_string(taken.Port());
    const std::string want = std::string(c.prefix) + addr + (c.web ? "" : ": listen tcp " + addr) +
                             ": address already in use (the port is taken by another program";
    EXPECT_NE(run.Log().find(want), std::string::npos) << run.Log();
    auto kept = before;
    kept.erase("quorvane.db");
    ExpectKept(kept, FilesUnder(dir));
    EXPECT_EQ(IntactMigrations(dir / "quorvane.db"), migrations);
  }
}

}  // namespace
}  // namespace quorvane
