#include "dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/context.h"
#include "cmd_test_support.h"
#include "peers/peer.h"
#include "version/version.h"

namespace quorvane::servercmd {
namespace {

using testing::Captured;
using testing::CommandTest;

constexpr std::string_view kUsage =
    "quorvane-server - certificate manager server\n"
    "\n"
    "Usage:\n"
    "  quorvane-server [server flags]          Start the server (default)\n"
    "  quorvane-server obtain [flags]          Issue or renew a certificate directly via ACME\n"
    "  quorvane-server service <action>        Manage the OS service (install/uninstall/start/stop/restart/status)\n"
    "  quorvane-server rollback                Restore the binary replaced by the last self-update\n"
    "  quorvane-server reset-2fa [-config f]   Switch the two-factor sign-in of the local admin off (lost "
    "authenticator)\n"
    "  quorvane-server version                 Print version information\n"
    "\n"
    "Run \"quorvane-server obtain -h\" for the obtain flags.\n"
    "Run \"quorvane-server -h\" for the server flags.\n";

constexpr std::string_view kServerFlags =
    "Usage of quorvane-server:\n"
    "  -config string\n"
    "    \tpath to YAML config file\n"
    "  -no-tui\n"
    "    \tdo not start the interactive TUI even on a terminal\n"
    "  -service\n"
    "    \trun headless without the interactive TUI (for service managers)\n"
    "  -version\n"
    "    \tprint version and exit\n";

class DispatchTest : public CommandTest {
 protected:
  Result<void> Run(std::vector<std::string> args) { return dispatch(proc_, args); }
  bool Started() const { return std::filesystem::exists(Dir() / "config.yaml"); }
};

TEST_F(DispatchTest, HelpPrintsTheUsage) {
  ASSERT_TRUE(Run({"help"}));
  EXPECT_EQ(out_.Text(), kUsage);
  EXPECT_EQ(err_.Text(), "");
  // The command column is 42 characters wide.
  EXPECT_EQ(kUsage.find("Start the server") - kUsage.find("  quorvane-server [server"), 42u);
  EXPECT_FALSE(Started());
}

TEST_F(DispatchTest, VersionReadsNoConfiguration) {
  Write("config.yaml", "server: [not: valid\n");
  const std::string line = "quorvane-server " + version::Info() + "\n";
  EXPECT_NE(line.find(" (commit "), std::string::npos);
  for (std::string word : {"version", "-version", "--version", "-version=true"}) {
    SCOPED_TRACE(word);
    auto r = Run({word});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(out_.Text(), line);
    EXPECT_EQ(err_.Text(), "");
    std::rewind(out_.File());
    ASSERT_EQ(::ftruncate(fileno(out_.File()), 0), 0);
  }
  EXPECT_EQ(Read("config.yaml"), "server: [not: valid\n");
}

TEST_F(DispatchTest, ServerFlagErrorsPrintTheFlagUsage) {
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    std::string error;
    std::string printed;
  } kCases[] = {
      {.name = "-h", .args = {"-h"}, .error = "flag: help requested", .printed = std::string(kServerFlags)},
      {.name = "--help", .args = {"--help"}, .error = "flag: help requested", .printed = std::string(kServerFlags)},
      {.name = "-v is no flag",
       .args = {"-v"},
       .error = "flag provided but not defined: -v",
       .printed = "flag provided but not defined: -v\n" + std::string(kServerFlags)},
      {.name = "-config without value",
       .args = {"-config"},
       .error = "flag needs an argument: -config",
       .printed = "flag needs an argument: -config\n" + std::string(kServerFlags)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Captured err;
    proc_.Err = err.File();
    auto r = Run(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(err.Text(), c.printed);
    EXPECT_FALSE(Started());
  }
  EXPECT_EQ(out_.Text(), "");
}

TEST_F(DispatchTest, OtherWordsStartTheServer) {
  const struct {
    std::string_view name;
    std::vector<std::string> args;
  } kCases[] = {
      {.name = "no words", .args = {}},
      {.name = "capital Help", .args = {"Help"}},
      {.name = "misspelt command", .args = {"obtian", "-domain", "x"}},
      {.name = "empty word", .args = {""}},
      {.name = "a word after the flags", .args = {"-no-tui", "serve", "-config", "missing.yaml"}},
  };
  // Each run starts on free loopback ports and stops once it listens.
  auto [stopped, stop] = base::WithCancel(base::Context::Background());
  stop();
  proc_.Stop = stopped;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    proc_.Env["QUORVANE_HTTP_ADDR"] = "127.0.0.1:" + std::to_string(peers::FreePort());
    proc_.Env["QUORVANE_AGENT_LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(peers::FreePort());
    // A new configuration brings a new master key: the database starts anew too.
    for (const char* name : {"config.yaml", "quorvane.db", "quorvane.db-wal", "quorvane.db-shm", "data"}) {
      std::filesystem::remove_all(Dir() / name);
    }
    auto r = Run(c.args);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(Started());
  }
  EXPECT_NE(err_.Text().find("msg=\"starting quorvane-server\""), std::string::npos) << err_.Text();
}

TEST_F(DispatchTest, RenewIsObtain) {
  for (std::string word : {"obtain", "renew"}) {
    SCOPED_TRACE(word);
    auto r = Run({word, "-email", "a@example.test"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "at least one -domain is required");
    Captured err;
    proc_.Err = err.File();
    ASSERT_TRUE(Run({word, "-h"}));
    EXPECT_TRUE(err.Text().starts_with("quorvane-server obtain - issue or renew a certificate directly via ACME\n"));
    proc_.Err = err_.File();
  }
  EXPECT_FALSE(Started());
}

TEST_F(DispatchTest, RollbackWithoutBackupFails) {
  auto r = Run({"rollback"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rollback: no backup to roll back to");
  EXPECT_EQ(out_.Text(), "");
}

TEST_F(DispatchTest, ReferenceIgnoresTheWordsAfterIt) {
  ASSERT_TRUE(Run({"reference", "extra", "-x"}));
  EXPECT_TRUE(out_.Text().starts_with("{\n  \"product\": \"quorvane\",\n")) << out_.Text().substr(0, 80);
  EXPECT_FALSE(Started());
}

}  // namespace
}  // namespace quorvane::servercmd
