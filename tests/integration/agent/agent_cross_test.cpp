// The agent programs of the Linux cross builds, each under its qemu-user
// emulator, against the real server of this machine's build: enrolment,
// heartbeats with the platform's text, and a file task deployed.

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_harness.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "peers/peer.h"

namespace quorvane::agenttest {
namespace {

using base::testing::Eventually;

struct Target {
  const char* platform;  // as the heartbeat reports it
  const char* preset;    // the cross build's preset, which names its folder
  const char* emulator;  // Debian's qemu-user-static
  const char* machine;  // what file(1) says of the program
};

constexpr Target kTargets[] = {
    {"linux-arm64", "agent-linux-arm64", "/usr/bin/qemu-aarch64-static", "ARM aarch64"},
    {"linux-arm", "agent-linux-arm", "/usr/bin/qemu-arm-static", "ARM, EABI5"},
    {"linux-386", "agent-linux-386", "/usr/bin/qemu-i386-static", "Intel 80386"},
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.platform; }

std::filesystem::path ProgramOf(const Target& t) {
  return std::filesystem::path(QV_CROSS_BUILD_ROOT) / t.preset / "cmd" / "quorvane-agent" / "quorvane-agent";
}

class AgentCrossTest : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    for (const char* p : {"sqlite3", "openssl", "file"}) {
      if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    }
    if (!std::filesystem::exists(GetParam().emulator)) GTEST_SKIP() << GetParam().emulator << " is not installed";
    program_ = ProgramOf(GetParam());
    ASSERT_TRUE(std::filesystem::exists(program_))
        << program_ << " is not built: cmake --preset " << GetParam().preset << " && cmake --build --preset "
        << GetParam().preset << " --target quorvane-agent";
    auto server = ServerUnderTest::Start(dir_.Path() / "server");
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  base::TempDir dir_ = base::TempDir::Make("agent-cross").value();
  std::filesystem::path program_;
  std::unique_ptr<ServerUnderTest> server_;
};

TEST_P(AgentCrossTest, EnrolsBeatsAndDeploysAFile) {
  const Target& t = GetParam();
  auto described = peers::RunTool({"file", "-b", program_.string()});
  ASSERT_TRUE(described) << described.error().Message();
  EXPECT_NE(described->find(t.machine), std::string::npos) << *described;

  // A certificate for the task, imported as an administrator would.
  auto imported = ImportTestCertificate(*server_, dir_.Path() / "keys", "cross.example.test");
  ASSERT_TRUE(imported) << imported.error().Message();

  auto started = AgentUnderTest::Start(dir_.Path() / "agent",
                                       {.ServerURL = server_->AgentPortURL(), .Fingerprint = server_->Fingerprint()},
                                       {}, {t.emulator, program_.string()});
  ASSERT_TRUE(started) << started.error().Message();
  auto agent = std::move(*started);
  const auto id_file = agent->DataDir() / "agent-id";
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(id_file); }, "the agent enrols")) << agent->Log();
  const std::string agent_id(base::TrimSpace(base::ReadFile(id_file).value_or("")));
  std::optional<AgentRecord> record;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& r : server_->Agents().value_or(std::vector<AgentRecord>{})) {
          if (r.ID == agent_id && !r.LastSeen.empty() && !r.Platform.empty()) record = r;
        }
        return record.has_value();
      },
      "a heartbeat is recorded"))
      << agent->Log();
  EXPECT_EQ(record->Platform, t.platform);
  EXPECT_EQ(record->Status, "online");
  EXPECT_TRUE(record->Version.starts_with("v")) << record->Version;
  EXPECT_FALSE(record->OSName.empty());

  const auto out = dir_.Path() / "deployed";
  auto deployed =
      DeployThroughAgent(*server_, imported->ID, "file", agent_id, nlohmann::json{{"path", out.string()}}.dump());
  ASSERT_TRUE(deployed) << deployed.error().Message() << agent->Log();
  EXPECT_EQ(base::ReadFile(out / "cert.pem").value_or(""), imported->CertPEM);
  EXPECT_EQ(KeyMatchesCertificate(out / "privkey.pem", out / "cert.pem").value_or(false), true)
      << "the deployed key belongs to the certificate";

  auto stopped = agent->Stop();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(stopped->ExitCode, 0) << stopped->Err;
}

INSTANTIATE_TEST_SUITE_P(Platforms, AgentCrossTest, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& row) {
                           std::string name = row.param.platform;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace quorvane::agenttest
