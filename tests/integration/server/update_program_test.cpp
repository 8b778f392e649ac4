#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "selfupdate/selfupdate.h"
#include "base/wait_testing.h"
#include "next_build.h"
#include "server_program.h"
#include "supervisor.h"
#include "version/version.h"

namespace quorvane::servertest {
namespace {

namespace fs = std::filesystem;

// The built program stripped, and the same program stamped with the next
// build number (a version text of equal length), as an update would bring.
class UpdateProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir(base::TempDir::Make("update-programs").value());
    auto ctx = base::Context::Background();
    auto stripped = base::RunCommand(
        ctx, {.Args = {"strip", "-o", (dir_->Path() / "old").string(), ServerProgram()}, .Timeout = std::chrono::minutes(2)});
    ASSERT_TRUE(stripped && stripped->ExitCode == 0) << (stripped ? stripped->Output : stripped.error().Message());
    old_version_ = new std::string(version::Version);
    new_version_ = new std::string(testsupport::NextBuild(*old_version_));
    ASSERT_EQ(new_version_->size(), old_version_->size()) << *new_version_;
    std::string bytes = base::ReadFile(dir_->Path() / "old", 1u << 30).value();
    std::size_t replaced = 0;
    for (auto at = bytes.find(*old_version_); at != std::string::npos; at = bytes.find(*old_version_, at)) {
      bytes.replace(at, old_version_->size(), *new_version_);
      replaced++;
    }
    ASSERT_GT(replaced, 0u);
    ASSERT_TRUE(base::WriteFileAtomic(dir_->Path() / "new", bytes, base::FileMode::Executable));
  }
  static void TearDownTestSuite() {
    delete old_version_;
    delete new_version_;
    delete dir_;
  }

  void SetUp() override {
    work_.emplace(base::TempDir::Make("update-program").value());
    program_ = work_->Path() / "quorvane-server";
    at_ = selfupdate::Installation{.Program = program_, .ServiceAccount = ""};
  }

  // The folder as an update leaves it: the record made while the old
  // program was in place, then the new program in place and the old one as
  // its backup. place puts the new program at program_.
  void Updated(const std::function<void()>& place) {
    fs::copy_file(dir_->Path() / "old", program_);
    ASSERT_TRUE(selfupdate::markPending(at_, *old_version_, *new_version_));
    fs::rename(program_, program_.string() + ".bak");
    place();
  }
  void Updated() {
    Updated([&] { fs::copy_file(dir_->Path() / "new", program_); });
  }

  // Runs "service run" under the supervisor, listening on port.
  std::unique_ptr<testsupport::Supervisor> Service(int port, std::function<void(int, int)> after_run = {}) {
    const int agent_port = FreePort();
    EXPECT_TRUE(base::WriteFileAtomic(work_->Path() / "config.yaml",
                                      "server:\n  http_addr: \"127.0.0.1:" + std::to_string(port) +
                                          "\"\nagent:\n  listen_addr: \"127.0.0.1:" + std::to_string(agent_port) + "\"\n",
                                      base::FileMode::OwnerOnly));
    std::map<std::string, std::string> env;
    if (const char* path = std::getenv("PATH")) env.emplace("PATH", path);
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.emplace(name, v);
    }
    auto s = testsupport::Supervisor::Start({.ExecStart = {program_.string(), "service", "run", "-config",
                                                            (work_->Path() / "config.yaml").string()},
                                             .Env = env,
                                             .WorkingDirectory = work_->Path(),
                                             .Log = work_->Path() / "service.log",
                                             .AfterRun = std::move(after_run)});
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  // What the service runs logged (the service mode logs into the data
  // folder), then what they wrote on their standard streams.
  std::string ServiceLog(const testsupport::Supervisor& service) const {
    auto text = base::ReadFile(work_->Path() / "data" / "service.log", 256u << 20);
    return (text ? *text : "") + service.Log();
  }
  static std::size_t Count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
  // The status of GET /health, or 0 without an answer.
  static int Health(int port) {
    auto r = base::RunCommand(base::Context::Background(),
                              {.Args = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                                        "http://127.0.0.1:" + std::to_string(port) + "/health"},
                               .Timeout = std::chrono::seconds(10)});
    return r ? std::atoi(r->Output.c_str()) : 0;
  }
  nlohmann::json State() const {
    auto text = base::ReadFile(program_.string() + ".update.json");
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }

  Outcome Run(std::vector<std::string> args) {
    auto o = RunProgram({.Args = std::move(args), .Dir = work_->Path(), .Program = program_.string()});
    EXPECT_TRUE(o) << o.error().Message();
    return o ? *o : Outcome{};
  }
  // The version the program file at p reports.
  std::string VersionAt() {
    Outcome o = Run({"version"});
    EXPECT_EQ(o.ExitCode, 0) << o.Err;
    auto words = base::Split(o.Out, " ");
    return words.size() > 1 ? std::string(words[1]) : "";
  }

  static base::TempDir* dir_;
  static std::string* old_version_;
  static std::string* new_version_;
  std::optional<base::TempDir> work_;
  fs::path program_;
  selfupdate::Installation at_;
};

base::TempDir* UpdateProgramTest::dir_ = nullptr;
std::string* UpdateProgramTest::old_version_ = nullptr;
std::string* UpdateProgramTest::new_version_ = nullptr;

TEST_F(UpdateProgramTest, RollbackSwapsBackAndForth) {
  Updated();
  ASSERT_EQ(VersionAt(), *new_version_);
  const std::string restored = "Previous version restored. Restart the service to run it: quorvane-server service restart\n";
  for (const std::string* want : {old_version_, new_version_, old_version_}) {
    SCOPED_TRACE(*want);
    Outcome o = Run({"rollback"});
    EXPECT_EQ(o.ExitCode, 0) << o.Err;
    EXPECT_EQ(o.Out, restored);
    EXPECT_EQ(VersionAt(), *want);
    EXPECT_TRUE(fs::exists(program_.string() + ".bak"));
    EXPECT_FALSE(fs::exists(program_.string() + ".rollback"));
  }
  EXPECT_EQ(selfupdate::RolledBackVersion(at_), "");
}

TEST_F(UpdateProgramTest, RollbackIsRefusedAfterAnAutomaticRollback) {
  Updated();
  auto aborted = selfupdate::AbortPending(at_, *new_version_);
  ASSERT_TRUE(aborted) << aborted.error().Message();
  ASSERT_TRUE(aborted->RolledBack);
  EXPECT_EQ(VersionAt(), *old_version_);
  Outcome o = Run({"rollback"});
  EXPECT_EQ(o.ExitCode, 1);
  EXPECT_EQ(o.Err, "error: rollback: nothing to roll back: version " + *new_version_ +
                       " failed and was already rolled back automatically, the previous version is installed\n");
  EXPECT_EQ(VersionAt(), *old_version_);
  EXPECT_TRUE(fs::exists(program_.string() + ".failed"));
}

constexpr std::string_view kListening = "msg=\"http server listening\"";
constexpr std::string_view kFresh = "msg=\"starting a freshly updated version\"";

TEST_F(UpdateProgramTest, EachServiceStartOfAPendingUpdateIsCounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service start protects its files as root";
  Updated();
  const int port = FreePort();
  auto service = Service(port);
  ASSERT_TRUE(service);
  ASSERT_TRUE(base::testing::Eventually([&] { return Count(ServiceLog(*service), kListening) == 1; },
                                        std::chrono::minutes(2), "the updated version listens"))
      << ServiceLog(*service);
  EXPECT_EQ(Count(ServiceLog(*service), kFresh), 1u) << ServiceLog(*service);
  EXPECT_EQ(State()["pending"]["attempts"], 1);
  EXPECT_EQ(Health(port), 200);
  service->Stop();
  EXPECT_EQ(service->Ended(), std::vector<int>{0});
  EXPECT_EQ(VersionAt(), *new_version_);
}

TEST_F(UpdateProgramTest, AStartThatFailsRollsBackAndTheRestartBringsTheOldVersionUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service start protects its files as root";
  Updated();
  TakenPort held;
  // The port is free again for the restart.
  auto service = Service(held.Port(), [&](int n, int) {
    if (n == 1) held.Release();
  });
  ASSERT_TRUE(service);
  ASSERT_TRUE(base::testing::Eventually([&] { return Count(ServiceLog(*service), kListening) == 1; },
                                        std::chrono::minutes(2), "the restored version listens"))
      << ServiceLog(*service);
  EXPECT_EQ(Health(held.Port()), 200);
  auto ended = service->Ended();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], 1);
  EXPECT_NE(ServiceLog(*service).find("previous version restored"), std::string::npos) << ServiceLog(*service);
  EXPECT_EQ(State()["skip"], *new_version_);
  EXPECT_FALSE(State().contains("pending"));
  service->Stop();
  EXPECT_EQ(VersionAt(), *old_version_);
  Outcome failed = *RunProgram({.Args = {"version"}, .Program = program_.string() + ".failed"});
  EXPECT_NE(failed.Out.find(*new_version_), std::string::npos);
  EXPECT_EQ(selfupdate::RolledBackVersion(at_), *new_version_);
  // The restored version noted the failed one for its notification.
  auto noted = base::RunCommand(base::Context::Background(),
                                {.Args = {"sqlite3", (work_->Path() / "quorvane.db").string(),
                                          "SELECT value FROM app_settings WHERE key = 'notify.update_failed'"},
                                 .Timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(noted);
  EXPECT_EQ(base::TrimSpace(noted->Output), *new_version_);
}

TEST_F(UpdateProgramTest, FourStartsKilledEarlyRollBackAtTheFourth) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service start protects its files as root";
  Updated();
  const int port = FreePort();
  auto service = Service(port);
  ASSERT_TRUE(service);
  for (std::size_t k = 1; k <= 3; k++) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(base::testing::Eventually([&] { return Count(ServiceLog(*service), kListening) == k; },
                                          std::chrono::minutes(2), "the updated version listens"))
        << ServiceLog(*service);
    EXPECT_EQ(State()["pending"]["attempts"], k);
    service->Kill();
  }
  // The fourth start rolls back and exits; the fifth is the old version.
  ASSERT_TRUE(base::testing::Eventually([&] { return Count(ServiceLog(*service), kListening) == 4; },
                                        std::chrono::minutes(2), "the restored version listens"))
      << ServiceLog(*service);
  EXPECT_EQ(Health(port), 200);
  EXPECT_EQ(service->Ended(), (std::vector<int>{-SIGKILL, -SIGKILL, -SIGKILL, 1}));
  EXPECT_NE(ServiceLog(*service).find("the updated version did not come up healthy; previous version restored"),
            std::string::npos);
  service->Stop();
  EXPECT_EQ(VersionAt(), *old_version_);
  EXPECT_EQ(State()["skip"], *new_version_);
}

// After a kill at any step the folder holds a program that runs and comes up
// under the service, and a pending record only for the program in place; a
// kill during an install leaves the old program without a record or the new
// one with its record.
TEST_F(UpdateProgramTest, AKillAtEachStepLeavesAProgramThatComesUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service start protects its files as root";
  struct statvfs fsinfo{};
  if (::statvfs(work_->Path().c_str(), &fsinfo) != 0 ||
      static_cast<double>(fsinfo.f_bavail) * static_cast<double>(fsinfo.f_frsize) < 4e9) {
    GTEST_SKIP() << "each step needs a copy of the program; less than 4 GB are free";
  }
  const struct {
    std::string_view op;
    std::string step;
  } kRows[] = {
      {"apply", "swap.temp"},         {"apply", "swap.write"},       {"apply", "swap.mode"},
      {"apply", "swap.run"},          {"apply", "state.save"},       {"apply", "swap.link"},
      {"apply", "swap.rename"},       {"apply", "swap.sync"},        {"abort", "restore.aside"},
      {"abort", "restore.backup"},    {"abort", "restore.keep"},     {"abort", "state.save"},
      {"rollback", "restore.aside"},  {"rollback", "restore.backup"}, {"rollback", "restore.keep"},
      {"rollback", "state.save"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::string(row.op) + " " + row.step);
    fs::remove_all(work_->Path());
    fs::create_directories(work_->Path());
    std::vector<std::string> args = {row.step, std::string(row.op), program_.string()};
    // The program in place is a second name of the suite's copy: only the
    // backup is checked for other names, and the disk is shared.
    if (row.op == "apply") {
      fs::create_hard_link(dir_->Path() / "old", program_);
      args.insert(args.end(), {(dir_->Path() / "new").string(), *old_version_, *new_version_});
    } else {
      Updated([&] { fs::create_hard_link(dir_->Path() / "new", program_); });
      if (row.op == "abort") args.push_back(*new_version_);
    }
    Outcome killed = *RunProgram({.Args = args, .Dir = work_->Path(), .Program = QV_KILL_DRIVER});
    EXPECT_EQ(killed.ExitCode, -1) << "the step was not reached: " << killed.ExitCode << " " << killed.Err;

    const std::string running = VersionAt();
    EXPECT_TRUE(running == *old_version_ || running == *new_version_) << running;
    if (fs::exists(program_.string() + ".update.json")) {
      EXPECT_TRUE(State().is_object());
    }
    // An installed program never sits there without the record that counts
    // its starts and rolls it back.
    if (row.op == "apply" && running == *new_version_) {
      EXPECT_TRUE(State().contains("pending") && State()["pending"]["to"] == *new_version_) << State().dump();
    }

    const int port = FreePort();
    auto service = Service(port);
    ASSERT_TRUE(service);
    ASSERT_TRUE(base::testing::Eventually([&] { return Count(ServiceLog(*service), kListening) >= 1; },
                                          std::chrono::minutes(2), "the program comes up"))
        << ServiceLog(*service);
    EXPECT_EQ(Health(port), 200);
    service->Stop();
    auto state = State();
    const bool pending = state.is_object() && state.contains("pending");
    if (pending) {
      EXPECT_EQ(state["pending"]["to"], VersionAt());
    }
    if (row.op == "apply") {
      // Either the old program runs with no record, and the update is still
      // to be installed, or the new one runs with its record, counted.
      if (VersionAt() == *old_version_) {
        EXPECT_FALSE(pending) << state.dump();
        EXPECT_FALSE(state.is_object() && state.value("skip", "") == *new_version_) << state.dump();
      } else {
        EXPECT_TRUE(pending && state["pending"]["attempts"] == 1) << state.dump();
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::servertest
