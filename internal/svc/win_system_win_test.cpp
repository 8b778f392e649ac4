#include <gtest/gtest.h>
#include <windows.h>

#include "base/file.h"
#include "base/random.h"
#include "base/wait_testing.h"
#include "base/wintext.h"
#include "svc/win_system.h"

namespace quorvane::svc {
namespace {

std::string UniqueName() {
  std::string raw = base::RandomBytes(4).value();
  std::string out = "quorvane-test-";
  for (unsigned char c : raw) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

// Closes a handle at the end of a test, whatever it asserted.
struct handleCloser {
  WinSystem& sys;
  SCHandle h;
  ~handleCloser() {
    if (h != 0) (void)sys.CloseServiceHandle(h);
  }
};

TEST(WinSystemWin32Test, ServiceLifecycle) {
  auto sys = NewWin32System();
  auto manager = sys->Connect();
  ASSERT_TRUE(manager) << manager.error().Message();
  handleCloser close_manager{*sys, *manager};
  auto dir = base::TempDir::Make().value();
  const std::string name = UniqueName();
  const std::vector<std::string> args{name, dir.Path().string()};
  auto line = WindowsCommandLine(QV_SVC_TEST_SERVICE, args);
  ASSERT_TRUE(line) << line.error().Message();

  ServiceRecord record{.Name = name, .DisplayName = "Quorvane test service ä", .Description = "A test.",
                       .BinaryPath = *line, .AutoStart = false};
  auto service = sys->CreateService(*manager, record);
  ASSERT_TRUE(service) << service.error().Message();
  handleCloser close_service{*sys, *service};
  auto again = sys->CreateService(*manager, record);
  ASSERT_FALSE(again) << "a second service of the same name";
  // The system's own words for that error (wine words them otherwise than Windows).
  EXPECT_EQ(again.error().Message(), base::WinSystemMessage(ERROR_SERVICE_EXISTS));

  EXPECT_EQ(sys->QueryState(*service).value(), ServiceState::Stopped);
  auto config = sys->QueryConfig(*service);
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->BinaryPath, *line);
  EXPECT_EQ(config->StartType, kStartDemand);
  EXPECT_EQ(config->DisplayName, "Quorvane test service ä");
  auto changed = sys->ChangeConfig(*service, {.BinaryPath = *line + " ", .DisplayName = "Renamed", .AutoStart = true});
  ASSERT_TRUE(changed) << changed.error().Message();
  config = sys->QueryConfig(*service);
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->BinaryPath, *line + " ");
  EXPECT_EQ(config->StartType, kStartAuto);
  EXPECT_EQ(config->DisplayName, "Renamed");
  // A command line of 8 KB reads back whole.
  const std::string long_line = *line + " -config \"C:\\" + std::string(8 * 1024, 'c') + ".yaml\"";
  ASSERT_TRUE(sys->ChangeConfig(*service, {.BinaryPath = long_line}));
  EXPECT_EQ(sys->QueryConfig(*service).value().BinaryPath, long_line);
  ASSERT_TRUE(sys->ChangeConfig(*service, {.BinaryPath = *line}));
  EXPECT_EQ(sys->QueryConfig(*service).value().StartType, kStartAuto) << "an unchanged start type stays";
  auto not_active = sys->StopService(*service);
  ASSERT_FALSE(not_active);
  EXPECT_TRUE(not_active.error().Is(ErrServiceNotActive)) << not_active.error().Message();
  // Accepted, though wine does not act on failure actions: the simulation's
  // tests cover the recovery.
  FailureActions actions{.ResetPeriod = std::chrono::seconds(86400),
                         .Actions = {{FailureActionType::Restart, std::chrono::milliseconds(10000)}}};
  EXPECT_TRUE(sys->SetFailureActions(*service, actions));

  ASSERT_TRUE(sys->StartService(*service));
  EXPECT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(dir.Path() / "started"); },
                                        "the service has started"));
  EXPECT_TRUE(base::testing::Eventually([&] { return sys->QueryState(*service).value() == ServiceState::Running; },
                                        "the service reports running"));
  auto status = sys->QueryStatus(*service);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_NE(status->ProcessID, 0u);
  auto running = sys->StartService(*service);
  ASSERT_FALSE(running);
  EXPECT_TRUE(running.error().Is(ErrServiceAlreadyRunning)) << running.error().Message();
  ASSERT_TRUE(sys->StopService(*service));
  EXPECT_TRUE(base::testing::Eventually([&] { return sys->QueryState(*service).value() == ServiceState::Stopped; },
                                        "the service reports stopped"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "stopped"));
  EXPECT_EQ(sys->QueryStatus(*service).value().ProcessID, 0u);

  ASSERT_TRUE(sys->DeleteService(*service));
  // While a handle stays open the name is taken by the deleted service.
  auto marked = sys->CreateService(*manager, record);
  ASSERT_FALSE(marked) << "a service in place of one marked for deletion";
  EXPECT_TRUE(marked.error().Is(ErrServiceMarkedForDelete)) << marked.error().Message();
  ASSERT_TRUE(sys->CloseServiceHandle(*service));
  close_service.h = 0;
  // The manager removes a deleted service once its process has ended and
  // every handle is closed; until then it is marked for deletion.
  EXPECT_TRUE(base::testing::Eventually(
      [&] {
        auto h = sys->OpenService(*manager, name);
        if (h) (void)sys->CloseServiceHandle(*h);
        return !h && h.error().Is(ErrServiceDoesNotExist);
      },
      "the deleted service is gone"));
}

TEST(WinSystemWin32Test, BadNamesAndThisProcess) {
  auto sys = NewWin32System();
  auto manager = sys->Connect();
  ASSERT_TRUE(manager) << manager.error().Message();
  handleCloser close_manager{*sys, *manager};
  const struct {
    std::string_view name;
    std::string service;
  } kCases[] = {
      {.name = "300 characters", .service = std::string(300, 'a')},
      {.name = "empty", .service = ""},
      {.name = "slash", .service = "a/b"},
      {.name = "not UTF-8", .service = "bad\xff"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto open = sys->OpenService(*manager, c.service);
    EXPECT_FALSE(open);
    auto create = sys->CreateService(*manager, ServiceRecord{.Name = c.service, .BinaryPath = "\"C:\\x.exe\""});
    EXPECT_FALSE(create);
  }
  EXPECT_FALSE(sys->IsService().value());
  auto exe = sys->Executable();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_TRUE(exe->ends_with("quorvane_svc_test.exe")) << *exe;
}

}  // namespace
}  // namespace quorvane::svc
