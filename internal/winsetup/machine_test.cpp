#include "winsetup/machine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "appsentry/appsentry.h"
#include "base/file.h"
#include "logging/logging.h"
#include "svc/svc.h"
#include "svc/win_system_sim.h"
#include "winacl/winacl.h"
#include "winreg/winreg.h"
#include "winsetup/desktop_testing.h"
#include "winsetup/machine_testing.h"
#include "winsetup/tree_testing.h"

namespace quorvane::winsetup {
namespace {

using std::chrono::seconds;
using svc::ServiceState;
using testing::SimFiles;
using testing::SimFolders;
using testing::SimProcess;
using testing::SimProcesses;
using testing::SimTCP;

const std::string kDir = "C:\\Program Files\\Quorvane";
const std::string kExe = kDir + "\\quorvane-server.exe";
const std::string kConfig = kDir + "\\config.yaml";
const std::string kCommand = "\"" + kExe + "\" service run -config \"" + kConfig + "\"";
constexpr std::string_view kEventKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\quorvane-server";
constexpr std::string_view kSessionKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// Hardening is tested with the protection plan; the machine only hands it over.
class quietPlatform final : public winacl::Platform {
 public:
  winacl::Report Dir(std::string_view, const winacl::Options&) override { return {}; }
  winacl::Report File(std::string_view, std::string_view, const winacl::Options&) override { return {}; }
  bool Elevated() override { return true; }
  Result<void> CreatePrivate(std::string_view) override { return Ok(); }
  Result<void> Private(std::string_view) override { return Ok(); }
  Result<void> KeepAccess(std::string_view, std::string_view) override { return Ok(); }
  Result<void> TrustedProgram(std::string_view, const std::vector<std::string>&) override { return Ok(); }
  std::string ServiceAccount(std::string_view) override { return ""; }
};

class MachineTest : public ::testing::Test {
 protected:
  MachineTest()
      : clock_(base::Time{} + std::chrono::hours(1000)),
        procs_(clock_),
        registry_(winreg::NewSimRegistry()),
        log_buffer_(std::make_shared<logging::LineBuffer>()),
        logger_(logging::Level::Debug, logging::Format::Text, log_buffer_, clock_),
        machine_(logger_, "C:\\Temp\\quorvane-setup.exe",
                 {.SCM = &scm_,
                  .ACL = &acl_,
                  .Registry = registry_.get(),
                  .Procs = &procs_,
                  .Wins = &procs_,
                  .TCP = &tcp_,
                  .Files = &files_,
                  .Known = &folders_,
                  .Clock = &clock_}) {
    // Whenever the code under test sleeps on the clock, time moves to its deadline.
    clock_.AutoAdvance(1);
    scm_.SetClock(clock_);
    folders_.KnownDirs = {{KnownFolder::ProgramFiles, "C:\\Program Files"}, {KnownFolder::Windows, "C:\\Windows"}};
    files_.AddFolder("C:\\");
    files_.AddFolder("C:\\Program Files");
    procs_.SetSelf(1000);
    procs_.Add({.ID = 1000, .Path = "C:\\Temp\\quorvane-setup.exe"});
  }

  void AddServer(ServiceState state, std::string command = kCommand) {
    scm_.AddService(
        {.Name = "quorvane-server", .DisplayName = "Quorvane Server", .BinaryPath = std::move(command)}, state);
  }
  // The service runs in process pid, which ends the service when it ends.
  void RunsIn(std::uint32_t pid, svc::SimServiceBehaviour behaviour = {}) {
    behaviour.ProcessID = pid;
    scm_.SetBehaviour("quorvane-server", behaviour);
    procs_.Add({.ID = pid, .Path = kExe, .HasWindow = false});
    procs_.OnEnd(pid, [this] { scm_.SetState("quorvane-server", ServiceState::Stopped); });
  }
  std::string Logged() const {
    std::string out;
    for (const auto& l : log_buffer_->Lines()) out += l + "\n";
    return out;
  }
  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& l : log_buffer_->Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  base::Duration Elapsed() const { return clock_.Now() - (base::Time{} + std::chrono::hours(1000)); }

  base::FakeClock clock_;
  svc::SimWinSystem scm_;
  quietPlatform acl_;
  SimProcesses procs_;
  SimTCP tcp_;
  SimFiles files_;
  SimFolders folders_;
  std::shared_ptr<winreg::SimRegistry> registry_;
  std::shared_ptr<logging::LineBuffer> log_buffer_;
  logging::Logger logger_;
  Machine machine_;
  base::Context ctx_ = base::Context::Background();
};

TEST(ServiceCommandTest, QuotesOnlyWhereNeeded) {
  const struct {
    std::string name, program, config, want;
  } kCases[] = {
      {.name = "blanks", .program = kExe, .config = kConfig, .want = kCommand},
      {.name = "no blanks", .program = "D:\\Q\\quorvane-server.exe", .config = "D:\\Q\\c.yaml",
       .want = "D:\\Q\\quorvane-server.exe service run -config D:\\Q\\c.yaml"},
      {.name = "no config", .program = "D:\\Q\\quorvane-server.exe", .config = "",
       .want = "D:\\Q\\quorvane-server.exe service run"},
      {.name = "tab", .program = "D:\\Q\tR\\q.exe", .config = "", .want = "\"D:\\Q\tR\\q.exe\" service run"},
      {.name = "trailing backslash in quotes", .program = "D:\\Q\\q.exe", .config = "D:\\a b\\",
       .want = "D:\\Q\\q.exe service run -config \"D:\\a b\\\\\""},
      {.name = "quote escaped", .program = "D:\\Q\\q.exe", .config = "a\\\"b",
       .want = "D:\\Q\\q.exe service run -config a\\\\\\\"b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string line = serviceCommand(c.program, c.config);
    EXPECT_EQ(line, c.want);
    std::vector<std::string> want_args{c.program, "service", "run"};
    if (!c.config.empty()) want_args.insert(want_args.end(), {"-config", c.config});
    EXPECT_EQ(splitArgs(line), want_args);
  }
  // The server's own registration quotes always; both read back alike.
  const std::vector<std::string> args{"service", "run"};
  EXPECT_EQ(splitArgs(svc::WindowsCommandLine("D:\\Q\\q.exe", args).value()),
            (std::vector<std::string>{"D:\\Q\\q.exe", "service", "run"}));
}

TEST_F(MachineTest, NoService) {
  auto inv = machine_.Inventory(ctx_);
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_FALSE(inv->ServicePresent);
  EXPECT_EQ(inv->Dir, kDir);
  EXPECT_FALSE(inv->ExePresent);
  EXPECT_TRUE(machine_.StopService(ctx_));
  EXPECT_TRUE(machine_.RevertService(*inv));
  auto started = machine_.StartService(ctx_);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Is(svc::ErrServiceDoesNotExist)) << started.error().Message();
  EXPECT_EQ(scm_.OpenHandles(), 0);
}

TEST_F(MachineTest, InventoryOfAnInstallation) {
  AddServer(ServiceState::StopPending);
  scm_.DisableService("quorvane-server");
  files_.AddFolder(kDir);
  files_.AddFile(kExe);
  ASSERT_TRUE(appsentry::Write(*registry_, "v1.0.0.1", "D:\\Elsewhere", "i", "u", 1));
  auto inv = machine_.Inventory(ctx_);
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_TRUE(inv->ServicePresent);
  EXPECT_TRUE(inv->ServiceRunning);
  EXPECT_TRUE(inv->ServiceDisabled);
  EXPECT_EQ(inv->ServiceCommand, kCommand);
  EXPECT_EQ(inv->ServiceExe, kExe);
  EXPECT_TRUE(inv->ServiceDirOK);
  EXPECT_EQ(inv->ServiceConfig, kConfig);
  EXPECT_EQ(inv->AppsDir, "D:\\Elsewhere");
  EXPECT_FALSE(inv->AppsDirOK);
  EXPECT_EQ(inv->Dir, kDir);
  EXPECT_TRUE(inv->ExePresent);
  EXPECT_TRUE(inv->Installed.parts.empty()) << "the simulated file has no build information";

  scm_.Fail(svc::SimSCMOp::QueryConfig, Error("The data area passed to a system call is too small."));
  auto failed = machine_.Inventory(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "service config: The data area passed to a system call is too small.");
  scm_.Fail(svc::SimSCMOp::Connect, Error("Access is denied."));
  EXPECT_EQ(machine_.Inventory(ctx_).error().Message(),
            "connect to the service manager (run elevated): Access is denied.");
}

TEST_F(MachineTest, InventoryOfALongCommandLine) {
  const std::string long_config = "D:\\" + std::string(8 * 1024, 'c') + ".yaml";
  AddServer(ServiceState::Running, "D:\\Q\\quorvane-server.exe service run -config " + long_config);
  auto inv = machine_.Inventory(ctx_);
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->ServiceExe, "D:\\Q\\quorvane-server.exe");
  EXPECT_EQ(inv->ServiceConfig, long_config);
  EXPECT_FALSE(inv->ServiceDirOK);
  EXPECT_EQ(inv->Dir, kDir) << "a folder that is not there is no target";
}

TEST_F(MachineTest, StoppedServiceKeepsItsRecoveryActions) {
  AddServer(ServiceState::Stopped);
  ASSERT_TRUE(machine_.StopService(ctx_));
  EXPECT_EQ(scm_.Calls(svc::SimSCMOp::SetFailureActions), 0);
  EXPECT_EQ(scm_.Calls(svc::SimSCMOp::Stop), 0);
  EXPECT_EQ(Logged(), "");
}

TEST_F(MachineTest, StopWaitsForTheServiceAndItsProcess) {
  AddServer(ServiceState::Running);
  RunsIn(500, {.StopTakes = seconds(3)});
  // The process stays after its service reports stopped.
  procs_.OnEnd(500, [] {});
  ASSERT_TRUE(machine_.StopService(ctx_));
  EXPECT_EQ(scm_.StateOf("quorvane-server"), ServiceState::Stopped);
  auto actions = scm_.FailureActionsOf("quorvane-server");
  ASSERT_TRUE(actions);
  EXPECT_EQ(actions->Actions.size(), 3u) << "the recovery actions are set back";
  EXPECT_EQ(actions->ResetPeriod, seconds(86400));
  EXPECT_GE(Elapsed(), seconds(3));
  EXPECT_EQ(Count("process of the stopped service still there, ending it"), 1) << Logged();
  EXPECT_FALSE(procs_.Running(500));
  EXPECT_EQ(procs_.OpenHandles(), 0);
  EXPECT_EQ(scm_.OpenHandles(), 0);
}

TEST_F(MachineTest, StopThatTakesTooLongEndsTheProcess) {
  AddServer(ServiceState::Running);
  RunsIn(500, {.StopTakes = seconds(40)});
  ASSERT_TRUE(machine_.StopService(ctx_)) << Logged();
  EXPECT_FALSE(procs_.Running(500));
  EXPECT_EQ(Count("service did not stop, ending its process"), 1) << Logged();
  EXPECT_NE(Logged().find("pid=500"), std::string::npos);
  EXPECT_GE(Elapsed(), seconds(30));
  EXPECT_LT(Elapsed(), seconds(40));
  ASSERT_TRUE(scm_.FailureActionsOf("quorvane-server"));
  EXPECT_EQ(scm_.FailureActionsOf("quorvane-server")->Actions.size(), 3u);
}

TEST_F(MachineTest, StopOfAProcessThatWillNotEnd) {
  AddServer(ServiceState::Running);
  RunsIn(500, {.StopTakes = seconds(400)});
  procs_.FailTerminate(500, Error("Access is denied."));
  auto stopped = machine_.StopService(ctx_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "service state 3 after 10s, want 1");
  EXPECT_EQ(Count("service process not ended"), 1) << Logged();
  EXPECT_EQ(scm_.FailureActionsOf("quorvane-server")->Actions.size(), 3u) << "set back on the error path too";
}

TEST_F(MachineTest, StopEndsWithTheContext) {
  AddServer(ServiceState::Running);
  RunsIn(500, {.StopTakes = seconds(40)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto stopped = machine_.StopService(ctx);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled));
  EXPECT_TRUE(procs_.Running(500)) << "nothing is ended for a caller that gave up";
  EXPECT_EQ(scm_.FailureActionsOf("quorvane-server")->Actions.size(), 3u);
}

TEST_F(MachineTest, StopWarnings) {
  AddServer(ServiceState::Running);
  RunsIn(500);
  procs_.FailDebugPrivilege(Error("Not all privileges or groups referenced are assigned to the caller."));
  scm_.Fail(svc::SimSCMOp::SetFailureActions, Error("Access is denied."));
  ASSERT_TRUE(machine_.StopService(ctx_));
  EXPECT_EQ(Count("processes of other users may stay"), 1);
  EXPECT_EQ(Count("recovery actions not taken away"), 1);
  EXPECT_EQ(Count("recovery actions not set back"), 0) << "nothing was taken away";
}

TEST_F(MachineTest, StartWatchesTheFirstSeconds) {
  {
    SCOPED_TRACE("keeps running");
    AddServer(ServiceState::Stopped);
    ASSERT_TRUE(machine_.StartService(ctx_));
    EXPECT_GE(Elapsed(), seconds(5));
    EXPECT_TRUE(machine_.StartService(ctx_)) << "an already running service is no failure";
  }
  {
    SCOPED_TRACE("stops within 5 s");
    AddServer(ServiceState::Stopped);
    scm_.SetBehaviour("quorvane-server", {.StopsAfterStart = seconds(3)});
    auto started = machine_.StartService(ctx_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), "the service stopped right after its start, state 1");
  }
}

TEST_F(MachineTest, ApplyServiceRegistersANewService) {
  ASSERT_TRUE(machine_.ApplyService(kExe, kConfig));
  auto record = scm_.Record("quorvane-server");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->BinaryPath, kCommand);
  EXPECT_EQ(record->DisplayName, "Quorvane Server");
  EXPECT_EQ(record->Description, "Quorvane certificate manager server.");
  EXPECT_TRUE(record->AutoStart);
  EXPECT_EQ(record->ErrorControl, svc::kErrorIgnore);
  EXPECT_TRUE(record->Account.empty());
  EXPECT_EQ(scm_.FailureActionsOf("quorvane-server")->Actions.size(), 3u);
  auto key = registry_->Open(kEventKey, winreg::Query);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->DWord("CustomSource").value_or(0), 1u);
  EXPECT_EQ((*key)->DWord("TypesSupported").value_or(0), 7u);
  EXPECT_EQ((*key)->TypeOf("EventMessageFile").value_or(winreg::ValueType::Other), winreg::ValueType::ExpandString);

  // Again over the registration: the command line changes, the event source stays.
  const int writes = registry_->Writes();
  ASSERT_TRUE(machine_.ApplyService("D:\\Q\\quorvane-server.exe", ""));
  EXPECT_EQ(scm_.Record("quorvane-server")->BinaryPath, "D:\\Q\\quorvane-server.exe service run");
  EXPECT_EQ(registry_->Writes(), writes);
  EXPECT_EQ(scm_.OpenHandles(), 0);
}

TEST_F(MachineTest, ApplyServiceKeepsTheAccountOfAnExistingService) {
  scm_.AddService({.Name = "quorvane-server", .BinaryPath = "old", .AutoStart = false, .Account = ".\\svc"});
  scm_.DisableService("quorvane-server");
  ASSERT_TRUE(machine_.ApplyService(kExe, kConfig));
  auto record = scm_.Record("quorvane-server");
  EXPECT_EQ(record->Account, ".\\svc");
  EXPECT_EQ(record->DisplayName, "Quorvane Server");
  auto inv = machine_.Inventory(ctx_);
  ASSERT_TRUE(inv);
  EXPECT_FALSE(inv->ServiceDisabled) << "the start type is automatic again";
}

TEST_F(MachineTest, ApplyServiceWaitsOutAServiceMarkedForDeletion) {
  scm_.Fail(svc::SimSCMOp::Create, Error(svc::ErrServiceMarkedForDelete));
  auto applied = machine_.ApplyService(kExe, kConfig);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().Is(svc::ErrServiceMarkedForDelete));
  EXPECT_EQ(applied.error().Message(), "create service: The specified service has been marked for deletion.");
  EXPECT_EQ(Count("old service still marked for deletion, waiting"), 1);
  EXPECT_EQ(scm_.Calls(svc::SimSCMOp::Create), 151) << "every 200 ms for 30 s";
  EXPECT_GE(Elapsed(), seconds(30));

  scm_.Fail(svc::SimSCMOp::Create, Error("Access is denied."));
  const int before = scm_.Calls(svc::SimSCMOp::Create);
  EXPECT_FALSE(machine_.ApplyService(kExe, kConfig));
  EXPECT_EQ(scm_.Calls(svc::SimSCMOp::Create), before + 1) << "other failures are not retried";
}

TEST_F(MachineTest, RevertService) {
  {
    SCOPED_TRACE("unchanged command line writes nothing");
    AddServer(ServiceState::Stopped);
    auto inv = machine_.Inventory(ctx_).value();
    ASSERT_TRUE(machine_.RevertService(inv));
    EXPECT_EQ(scm_.Calls(svc::SimSCMOp::ChangeConfig), 0);
  }
  {
    SCOPED_TRACE("changed command line goes back");
    auto inv = machine_.Inventory(ctx_).value();
    ASSERT_TRUE(machine_.ApplyService("D:\\New\\quorvane-server.exe", ""));
    ASSERT_TRUE(machine_.RevertService(inv));
    EXPECT_EQ(scm_.Record("quorvane-server")->BinaryPath, kCommand);
    EXPECT_EQ(scm_.Record("quorvane-server")->DisplayName, "Quorvane Server") << "names stay as applied";
  }
  {
    SCOPED_TRACE("a service of this run is deleted with its event source");
    winsetup::Inventory before;  // no service then
    ASSERT_TRUE(machine_.RevertService(before));
    EXPECT_FALSE(scm_.Record("quorvane-server"));
    EXPECT_FALSE(registry_->Open(kEventKey, winreg::Query));
    EXPECT_EQ(Count("no event source removed"), 0);
  }
}

TEST_F(MachineTest, RevertWithoutEventSourceOnlyInforms) {
  AddServer(ServiceState::Stopped);
  ASSERT_TRUE(machine_.RevertService(winsetup::Inventory{}));
  EXPECT_EQ(Count("level=INFO msg=\"no event source removed\""), 1) << Logged();
}

// A listener on a free loopback port, closed at the end of the test.
class loopbackListener {
 public:
  loopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~loopbackListener() { ::close(fd_); }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(MachineTest, BothPortsTaken) {
  loopbackListener web, agent;
  auto dir = base::TempDir::Make("ports").value();
  const std::string config = (dir.Path() / "config.yaml").string();
  std::ofstream(config) << "server:\n  http_addr: \"" << web.addr() << "\"\nagent:\n  listen_addr: \"" << agent.addr()
                        << "\"\n";
  tcp_.Listen(IPFamily::IPv4, web.port(), 4);
  procs_.Add({.ID = 700, .Path = "C:\\Tools\\other.exe"});
  tcp_.Listen(IPFamily::IPv4, agent.port(), 700);
  tcp_.Listen(IPFamily::IPv6, agent.port(), 700);
  auto checked = machine_.CheckPorts(config);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().Is(ErrAddressInUse));
  const std::string text = checked.error().Message();
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  const std::string first = text.substr(0, newline), second = text.substr(newline + 1);
  EXPECT_TRUE(first.starts_with("address in use by another program: server.http_addr " + web.addr() + ": ")) << first;
  EXPECT_NE(first.find(". Held by System (PID 4): HTTP.sys, as used by IIS and other Windows web services. Free the "
                       "port or set server.http_addr in " + config + " to another address, then run the setup again"),
            std::string::npos)
      << first;
  EXPECT_TRUE(second.starts_with("address in use by another program: agent.listen_addr " + agent.addr())) << second;
  EXPECT_NE(second.find("Held by C:\\Tools\\other.exe (PID 700). Free"), std::string::npos) << second;
  EXPECT_NE(second.find("set agent.listen_addr in " + config), std::string::npos) << second;
  EXPECT_EQ(Count("the server cannot listen"), 2);
}

TEST_F(MachineTest, FreePortsPass) {
  auto dir = base::TempDir::Make("ports").value();
  const std::string config = (dir.Path() / "config.yaml").string();
  std::ofstream(config) << "server:\n  http_addr: \"127.0.0.1:0\"\nagent:\n  listen_addr: \"127.0.0.1:0\"\n";
  EXPECT_TRUE(machine_.CheckPorts(config));
}

TEST_F(MachineTest, HeldBy) {
  procs_.Add({.ID = 700, .Path = "C:\\Tools\\web.exe"});
  procs_.Add({.ID = 800, .Path = "C:\\Tools\\secret.exe", .Unreadable = true});
  tcp_.Listen(IPFamily::IPv4, 8080, 700);
  tcp_.Listen(IPFamily::IPv6, 8080, 700);
  tcp_.Listen(IPFamily::IPv6, 8080, 800);
  tcp_.Listen(IPFamily::IPv4, 80, 4);
  const struct {
    std::string addr, want;
  } kCases[] = {
      {"127.0.0.1:8080", "C:\\Tools\\web.exe (PID 700), an unknown program (PID 800)"},
      {":80", "System (PID 4): HTTP.sys, as used by IIS and other Windows web services"},
      {"127.0.0.1:8081",
       "no listening program (Windows may reserve the port: netsh interface ipv4 show excludedportrange protocol=tcp)"},
      {"no port", "an unknown program"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(machine_.HeldBy(c.addr), c.want);
  }
  // Image paths are read up to 32,767 characters; a longer one is unknown.
  const std::string longest = "C:\\" + std::string(32767 - 9, 'd') + "\\w.exe", too_long = longest + "x";
  ASSERT_EQ(longest.size(), 32767u);
  procs_.Add({.ID = 900, .Path = longest});
  procs_.Add({.ID = 901, .Path = too_long});
  tcp_.Listen(IPFamily::IPv4, 9000, 900);
  tcp_.Listen(IPFamily::IPv4, 9001, 901);
  EXPECT_EQ(machine_.HeldBy("127.0.0.1:9000"), longest + " (PID 900)");
  EXPECT_EQ(machine_.HeldBy("127.0.0.1:9001"), "an unknown program (PID 901)");
  EXPECT_EQ(procs_.OpenHandles(), 0);

  tcp_.Fail(IPFamily::IPv4, Error("The data area passed to a system call is too small."));
  EXPECT_EQ(machine_.HeldBy("[::1]:8080"), "C:\\Tools\\web.exe (PID 700), an unknown program (PID 800)")
      << "a failed family is skipped";
}

TEST(ListenerTableTest, BadTablesNeverReadPastTheirBytes) {
  auto v4 = SimTCP::Table(IPFamily::IPv4, {{443, 4}, {8443, 9}, {443, 4}, {443, 12}});
  EXPECT_EQ(listenersIn(v4, IPFamily::IPv4, 443), (std::vector<std::uint32_t>{4, 12}));
  auto v6 = SimTCP::Table(IPFamily::IPv6, {{8443, 9}});
  EXPECT_EQ(listenersIn(v6, IPFamily::IPv6, 8443), (std::vector<std::uint32_t>{9}));

  auto claims_more = v4;
  claims_more[0] = 200;  // 200 rows in the bytes of 4
  EXPECT_EQ(listenersIn(claims_more, IPFamily::IPv4, 443), (std::vector<std::uint32_t>{4, 12}));
  auto cut = v4;
  cut.resize(4 + 24 * 3 + 10);  // the last row does not fit
  EXPECT_EQ(listenersIn(cut, IPFamily::IPv4, 443), (std::vector<std::uint32_t>{4}));
  const std::vector<std::uint8_t> tiny{1, 0};
  EXPECT_TRUE(listenersIn(tiny, IPFamily::IPv4, 443).empty());
  EXPECT_TRUE(listenersIn({}, IPFamily::IPv6, 443).empty());
  std::vector<std::uint8_t> huge_count(4, 0xff);
  EXPECT_TRUE(listenersIn(huge_count, IPFamily::IPv6, 0).empty());
}

TEST_F(MachineTest, ClearPending) {
  const std::string in = "\\??\\" + kDir;
  const struct {
    std::string name;
    std::optional<std::vector<std::string>> value;  // nullopt: no value
    std::optional<std::vector<std::string>> want;   // nullopt: value gone
    int writes;
  } kCases[] = {
      {.name = "no value", .value = std::nullopt, .want = std::nullopt, .writes = 0},
      {.name = "nothing inside", .value = {{"\\??\\D:\\x", "", "\\??\\D:\\a", "\\??\\D:\\b"}},
       .want = {{"\\??\\D:\\x", "", "\\??\\D:\\a", "\\??\\D:\\b"}}, .writes = 0},
      {.name = "only inside", .value = {{in + "\\quorvane-server.exe", "", in, ""}}, .want = std::nullopt, .writes = 0},
      {.name = "mixed", .value = {{"\\??\\D:\\x", "", in + "\\a.exe", "", "*1\\??\\D:\\y", "\\??\\D:\\z"}},
       .want = {{"\\??\\D:\\x", "", "*1\\??\\D:\\y", "\\??\\D:\\z"}}, .writes = 1},
      {.name = "odd count keeps its lone source", .value = {{"\\??\\D:\\x", "", in + "\\b", "", "\\??\\D:\\lone"}},
       .want = {{"\\??\\D:\\x", "", "\\??\\D:\\lone", ""}}, .writes = 1},
      {.name = "empty", .value = {{}}, .want = {{}}, .writes = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto reg = winreg::NewSimRegistry();
    auto key = reg->Create(kSessionKey).value();
    if (c.value) {
      ASSERT_TRUE(key->SetStrings("PendingFileRenameOperations", *c.value));
    }
    const int before = reg->Writes();
    ASSERT_TRUE(ClearPending(*reg, kDir));
    EXPECT_EQ(reg->Writes() - before, c.writes);
    auto after = key->Strings("PendingFileRenameOperations");
    if (c.want) {
      ASSERT_TRUE(after) << after.error().Message();
      EXPECT_EQ(*after, *c.want);
    } else {
      EXPECT_TRUE(!after && after.error().Is(winreg::ErrNotExist));
    }
  }
}

TEST_F(MachineTest, ClearPendingFailures) {
  auto reg = winreg::NewSimRegistry();
  {
    SCOPED_TRACE("a value of another type is left alone");
    reg->SetOther(kSessionKey, "PendingFileRenameOperations");
    EXPECT_TRUE(ClearPending(*reg, kDir));
  }
  {
    SCOPED_TRACE("a failed write names its call");
    auto key = reg->Create(kSessionKey).value();
    ASSERT_TRUE(key->SetStrings("PendingFileRenameOperations", {"\\??\\D:\\x", "", kDir + "\\a", ""}));
    reg->FailSet(kSessionKey, Error("Access is denied."));
    auto cleared = ClearPending(*reg, kDir);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().Message(), "RegSetValueEx: Access is denied.");
  }
  {
    SCOPED_TRACE("a key that cannot be opened");
    reg->FailOpen(kSessionKey, Error("Access is denied."));
    EXPECT_FALSE(ClearPending(*reg, kDir));
  }
}

TEST_F(MachineTest, CloseConsolesFindsOnlyThisFolderServers) {
  procs_.Add({.ID = 1001, .Path = kExe});
  procs_.Add({.ID = 1002, .Path = "D:\\Other\\quorvane-server.exe"});
  procs_.Add({.ID = 1003, .Path = kDir + "\\QUORVANE-SERVER.EXE"});
  procs_.Add({.ID = 1004, .Path = kDir + "\\notepad.exe"});
  procs_.Add({.ID = 1005, .Path = kExe, .Unreadable = true});
  // Opened, but its image path is longer than the system reads.
  procs_.Add({.ID = 1006, .Path = kDir + "\\" + std::string(32768, 'x') + "\\..\\quorvane-server.exe"});
  int found = 0;
  ASSERT_TRUE(machine_.CloseConsoles(ctx_, kDir, [&] { found++; }));
  EXPECT_EQ(found, 1);
  EXPECT_EQ(procs_.CloseMessages(), (std::vector<std::uint32_t>{1001, 1003}));
  EXPECT_TRUE(procs_.Running(1000)) << "never the installer itself";
  EXPECT_TRUE(procs_.Running(1002));
  EXPECT_TRUE(procs_.Running(1005)) << "what cannot be read is passed over";
  EXPECT_TRUE(procs_.Running(1006));
  EXPECT_EQ(procs_.Terminations(), 0);
  EXPECT_EQ(Count("closing Quorvane running in a console"), 1);
  EXPECT_NE(Logged().find("count=2"), std::string::npos);
  EXPECT_EQ(procs_.OpenHandles(), 0);
}

TEST_F(MachineTest, CloseConsolesWithNoneCallsNothing) {
  procs_.SetSelf(1001);
  procs_.Add({.ID = 1001, .Path = kExe});  // the installer under the server's name
  int found = 0;
  ASSERT_TRUE(machine_.CloseConsoles(ctx_, kDir, [&] { found++; }));
  EXPECT_EQ(found, 0);
  EXPECT_TRUE(procs_.CloseMessages().empty());
}

TEST_F(MachineTest, ConsoleIgnoringTheCloseIsEndedAfterFiveSeconds) {
  procs_.Add({.ID = 1001, .Path = kExe, .IgnoresClose = true});
  ASSERT_TRUE(machine_.CloseConsoles(ctx_, kDir, [] {}));
  EXPECT_FALSE(procs_.Running(1001));
  EXPECT_EQ(procs_.Terminations(), 1);
  EXPECT_GE(Elapsed(), seconds(5));
  EXPECT_LT(Elapsed(), seconds(6));
  EXPECT_EQ(Count("ending process"), 1);
}

TEST_F(MachineTest, ConsoleSurvivingItsEndIsReported) {
  procs_.Add({.ID = 1001, .Path = kExe, .IgnoresClose = true, .SurvivesEnd = true});
  procs_.Add({.ID = 1002, .Path = kExe, .IgnoresClose = true});
  procs_.FailTerminate(1002, Error("Access is denied."));
  auto closed = machine_.CloseConsoles(ctx_, kDir, [] {});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "process 1002: Access is denied.\nprocesses still running after being ended");
  EXPECT_GE(Elapsed(), seconds(15));
  EXPECT_LT(Elapsed(), seconds(16));
}

TEST_F(MachineTest, CloseConsolesEndsWithTheContext) {
  procs_.Add({.ID = 1001, .Path = kExe, .IgnoresClose = true});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto closed = machine_.CloseConsoles(ctx, kDir, [] {});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(base::ErrCanceled));
}

TEST_F(MachineTest, PrepareProgramDir) {
  {
    SCOPED_TRACE("missing folder and parent");
    const std::string dir = "C:\\Apps\\Quorvane";
    ASSERT_TRUE(machine_.PrepareDir(dir));
    EXPECT_TRUE(files_.Exists("C:\\Apps"));
    EXPECT_EQ(files_.RulesOf("C:\\Apps"), "");
    EXPECT_FALSE(files_.OwnedByAdmins("C:\\Apps"));
    EXPECT_EQ(files_.RulesOf(dir), "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_TRUE(files_.OwnedByAdmins(dir));
  }
  {
    SCOPED_TRACE("an existing folder keeps its rules");
    files_.AddFolder("C:\\Existing");
    ASSERT_TRUE(PrepareProgramDir(files_, "C:\\Existing"));
    EXPECT_EQ(files_.RulesOf("C:\\Existing"), "");
  }
  {
    SCOPED_TRACE("a link and a file are refused");
    files_.AddLink("C:\\Junction");
    auto link = PrepareProgramDir(files_, "C:\\Junction");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().Message(), "C:\\Junction: is a link, not a folder");
    EXPECT_TRUE(link.error().Is(ErrIsLink));
    files_.AddFile("C:\\File");
    EXPECT_EQ(PrepareProgramDir(files_, "C:\\File").error().Message(), "C:\\File is a file, not a folder");
  }
}

TEST_F(MachineTest, SecureFileGivesTheProgramRules) {
  files_.AddFile("C:\\x.exe");
  ASSERT_TRUE(machine_.SecureFile("C:\\x.exe"));
  EXPECT_EQ(files_.RulesOf("C:\\x.exe"), "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)");
  EXPECT_FALSE(files_.OwnedByAdmins("C:\\x.exe")) << "the owner stays";
}

TEST_F(MachineTest, RemoveTreeLeavesWhatIsInUseForTheRestart) {
  files_.AddFolder("C:\\Q");
  files_.AddFile("C:\\Q\\quorvane-server.exe", true);
  files_.AddFile("C:\\Q\\config.yaml");
  files_.AddFolder("C:\\Q\\data");
  files_.AddFile("C:\\Q\\data\\q.db");
  files_.AddLink("C:\\Q\\data\\elsewhere");
  files_.AddFolder("D:\\");
  files_.AddFolder("D:\\Target");
  files_.AddFile("D:\\Target\\keep.txt");
  Removal r = removeTree(files_, "C:\\Q");
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Left, 2);
  EXPECT_EQ(files_.PendingDeletes(), (std::vector<std::string>{"C:\\Q\\quorvane-server.exe", "C:\\Q"}));
  EXPECT_FALSE(files_.Exists("C:\\Q\\data"));
  EXPECT_FALSE(files_.Exists("C:\\Q\\data\\elsewhere"));
  EXPECT_TRUE(files_.Exists("D:\\Target\\keep.txt"));

  const struct {
    std::string name, path;
    int left;
  } kCases[] = {{"missing tree", "C:\\Nothing", 0}, {"missing file", "C:\\nothing.txt", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Removal m = c.name == "missing tree" ? removeTree(files_, c.path) : removeFile(files_, c.path);
    EXPECT_FALSE(m.Err);
    EXPECT_EQ(m.Left, c.left);
  }
}

TEST_F(MachineTest, RemoveTreeStopsAtTheFirstFailure) {
  files_.AddFolder("C:\\Q");
  files_.AddFile("C:\\Q\\a.exe", true);
  files_.AddFile("C:\\Q\\b.exe", true);
  files_.FailDeleteAtRestart(Error("Access is denied."));
  Removal r = removeTree(files_, "C:\\Q");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "schedule C:\\Q\\a.exe for deletion: Access is denied.");
  EXPECT_EQ(r.Left, 0);
  EXPECT_TRUE(files_.Exists("C:\\Q\\b.exe"));
}

TEST(KnownFoldersTest, FallBackToTheEnvironment) {
  SimFolders folders;
  folders.KnownDirs = {{KnownFolder::Windows, "C:\\Windows"}, {KnownFolder::Desktop, "C:\\Users\\a\\Desktop"}};
  folders.Vars = {{"ProgramFiles", "E:\\Programs"}, {"ProgramData", "C:\\ProgramData"}, {"USERPROFILE", ""}};
  EXPECT_EQ(DefaultDir(folders), "E:\\Programs\\Quorvane");
  EXPECT_EQ(protectedDirs(folders),
            (std::vector<std::string>{"C:\\Windows", "E:\\Programs", "C:\\ProgramData", "C:\\Users\\a\\Desktop"}));
}

TEST(InstalledVersionTest, FindsTheVersionOfTheRecordedRevision) {
  const std::string revision = "c74531c0123456789abcdef0123456789abcdef0";
  auto dir = base::TempDir::Make("installed").value();
  auto write = [&](const std::string& name, const std::string& content) {
    const std::string path = (dir.Path() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  const std::string marker = "quorvane-source-revision:" + revision;
  const std::string version = "v1.0.15.195+c74531c";
  const struct {
    std::string name, content, want;
  } kCases[] = {
      {"plain", "MZ..v9.9.9.9+deadbee.." + marker + "..." + version + "..", "v1.0.15.195+c74531c"},
      // The texts straddle the 1 MiB blocks the file is read in.
      {"across blocks", std::string((1 << 20) - 20, 'x') + version + std::string(1 << 20, 'y') + "\n" +
                            std::string((1 << 20) - 30, 'z') + marker, "v1.0.15.195+c74531c"},
      {"no revision", "MZ " + version, "unknown"},
      {"no version of that revision", marker + " v1.0.15.195+1111111", "unknown"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InstalledVersion(write(c.name, c.content)).String(), c.want);
  }
  EXPECT_EQ(InstalledVersion((dir.Path() / "missing.exe").string()).String(), "unknown");
}

}  // namespace
}  // namespace quorvane::winsetup

namespace quorvane::winsetup {
namespace {

using testing::ReadFileForTest;
using testing::WriteTestFile;

class ExtrasTest : public MachineTest {
 protected:
  ExtrasTest() {
    folders_.KnownDirs[KnownFolder::CommonPrograms] = (tmp_.Path() / "Programs").string();
    std::filesystem::create_directories(tmp_.Path() / "Programs");
    std::filesystem::create_directories(dir_);
    setup_ = (tmp_.Path() / "Downloads" / "quorvane-setup.exe").string();
    WriteTestFile(setup_, std::string(3000, 'x'));
    machine_.SetupExe = setup_;
  }
  std::string Config(std::string_view body) {
    const std::string path = (base::PathFromUTF8(dir_.string()) / "config.yaml").string();
    WriteTestFile(path, body);
    return path;
  }
  std::string Shortcut() const { return ReadFileForTest(tmp_.Path() / "Programs" / "Quorvane.url"); }

  base::TempDir tmp_ = base::TempDir::Make("extras").value();
  std::filesystem::path dir_ = tmp_.Path() / "Quorvane";
  std::string setup_;
};

TEST_F(ExtrasTest, EntryAndShortcutNameTheInstalledUninstaller) {
  const std::string installed = (dir_ / "quorvane-setup.exe").string();
  WriteTestFile(installed, std::string(2048, 'y'));
  const std::string config = Config("server:\n  http_addr: \"127.0.0.1:8443\"\n  tls_cert: c.pem\n  tls_key: k.pem\n");
  ASSERT_TRUE(machine_.ApplyExtras(dir_.string(), config, "v1.0.16.1+abcdef0", 1024 * 1024 - 2048));
  EXPECT_EQ(Shortcut(), "[InternetShortcut]\r\nURL=https://localhost:8443/\r\nIconFile=" + installed +
                            "\r\nIconIndex=0\r\n");
  auto key = registry_->Open(appsentry::kEntryKey, winreg::Query);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->String("UninstallString").value_or(""), "\"" + installed + "\" --uninstall");
  EXPECT_EQ((*key)->DWord("EstimatedSize").value_or(0), 1024u) << "the uninstaller's own bytes count";
}

TEST_F(ExtrasTest, WithoutTheInstalledCopyTheRunningInstallerStandsIn) {
  const std::string config = Config("server:\n  http_addr: \"127.0.0.1:8080\"\n");
  ASSERT_TRUE(machine_.ApplyExtras(dir_.string(), config, "v1.0.16.1+abcdef0", 0));
  EXPECT_EQ(Shortcut(), "[InternetShortcut]\r\nURL=http://127.0.0.1:8080/\r\nIconFile=" + setup_ + "\r\nIconIndex=0\r\n");
  auto key = registry_->Open(appsentry::kEntryKey, winreg::Query);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->String("DisplayIcon").value_or(""), setup_ + ",0");
}

TEST_F(ExtrasTest, BothFailuresAreJoined) {
  registry_->FailSet(appsentry::kEntryKey, Error("Access is denied."));
  folders_.KnownDirs[KnownFolder::CommonPrograms] = (tmp_.Path() / "missing" / "Programs").string();
  auto applied = machine_.ApplyExtras(dir_.string(), Config(""), "v1.0.16.1+abcdef0", 0);
  ASSERT_FALSE(applied);
  const std::string text = applied.error().Message();
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  EXPECT_NE(text.substr(0, newline).find("Access is denied."), std::string::npos) << text;
  EXPECT_NE(text.substr(newline + 1).find("Quorvane.url"), std::string::npos) << text;
}

TEST(ShortcutPathTest, ProgramDataStandsInForTheKnownFolder) {
  testing::SimFolders folders;
  folders.Vars["ProgramData"] = "C:\\ProgramData";
  EXPECT_EQ(shortcutPath(folders), base::UTF8Of(base::PathFromUTF8("C:\\ProgramData") / "Microsoft" / "Windows" / "Start Menu" /
                                          "Programs" / "Quorvane.url"));
  folders.KnownDirs[KnownFolder::CommonPrograms] = "D:\\Start";
  EXPECT_EQ(shortcutPath(folders), base::UTF8Of(base::PathFromUTF8("D:\\Start") / "Quorvane.url"));
}

}  // namespace
}  // namespace quorvane::winsetup

namespace quorvane::winsetup {
namespace {

constexpr std::string_view kPrograms = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";

class RemoveTest : public MachineTest {
 protected:
  RemoveTest() {
    folders_.KnownDirs[KnownFolder::CommonPrograms] = std::string(kPrograms);
    folders_.KnownDirs[KnownFolder::System] = "C:\\Windows\\System32";
    files_.AddFolder("C:\\ProgramData\\Microsoft\\Windows\\Start Menu");
    files_.AddFolder(kPrograms);
    files_.AddFile(std::string(kPrograms) + "\\Quorvane.url");
    machine_.SetupExe.clear();
  }
  // An installation in dir with its service, entry and firewall rules.
  void Install(const std::string& dir) {
    files_.AddFolder(dir);
    for (std::string_view f : {"quorvane-server.exe", "config.yaml", "quorvane-setup.log"}) files_.AddFile(dir + "\\" + std::string(f));
    files_.AddFolder(dir + "\\data");
    files_.AddFile(dir + "\\data\\quorvane.db");
    ASSERT_TRUE(appsentry::Write(*registry_, "v1.0.16.1+abcdef0", dir, dir + "\\quorvane-server.exe",
                                 dir + "\\quorvane-setup.exe", 1000));
    netsh_.AddRule({{"name", "Quorvane Server"}, {"program", dir + "\\quorvane-server.exe"}});
    netsh_.AddRule({{"name", "Quorvane CRL"}, {"localport", "8081"}});
  }
  Result<void> RemoveIn(const std::string& dir) {
    winsetup::Inventory inv{.ServicePresent = true, .ServiceCommand = kCommand, .Dir = dir};
    return Remove(ctx_, machine_, inv, desktop_, netsh_);
  }
  bool EntryThere() { return static_cast<bool>(registry_->Open(appsentry::kEntryKey, winreg::Query)); }

  testing::SimDesktop desktop_;
  svc::SimNetsh netsh_;
};

TEST_F(RemoveTest, TheWholeDefaultFolderGoesWithEverythingOfTheInstallation) {
  const std::string dir = "C:\\Program Files\\Quorvane";
  Install(dir);
  AddServer(ServiceState::Running);
  RunsIn(900);
  ASSERT_TRUE(RemoveIn(dir)) << Logged();
  EXPECT_FALSE(files_.Exists(dir));
  EXPECT_FALSE(files_.Exists(std::string(kPrograms) + "\\Quorvane.url"));
  EXPECT_FALSE(EntryThere());
  EXPECT_TRUE(netsh_.Rules().empty());
  EXPECT_EQ(netsh_.Lines(), (std::vector<std::string>{
                                "netsh advfirewall firewall delete rule name=all program=\"" + dir +
                                    "\\quorvane-server.exe\"",
                                "netsh advfirewall firewall delete rule name=\"Quorvane CRL\"",
                            }));
  EXPECT_FALSE(scm_.Record("quorvane-server"));
  EXPECT_EQ(Count("msg=\"service removed\" name=quorvane-server"), 1) << Logged();
  EXPECT_EQ(Count("msg=\"program folder removed\" dir=\"C:\\\\Program Files\\\\Quorvane\" deleted_at_reboot=0"), 1)
      << Logged();
  EXPECT_EQ(Count("kept, outside"), 0) << Logged();
  EXPECT_TRUE(desktop_.Starts().empty()) << "an uninstaller from elsewhere needs no cleaner";
}

TEST_F(RemoveTest, TheRunningUninstallerInTheFolderIsSetAsideForTheCleaner) {
  const std::string dir = "C:\\Program Files\\Quorvane";
  Install(dir);
  files_.AddFile(dir + "\\quorvane-setup.exe", /*in_use=*/true);
  desktop_.Self = dir + "\\quorvane-setup.exe";
  ASSERT_TRUE(RemoveIn(dir)) << Logged();
  const auto pending = files_.PendingDeletes();
  ASSERT_EQ(pending.size(), 2u) << "the running file and then its folder";
  EXPECT_TRUE(pending[0].starts_with(dir + "\\quorvane-setup.exe.old-")) << pending[0];
  EXPECT_EQ(Count("deleted_at_reboot=2"), 1) << Logged();
  auto starts = desktop_.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].Program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  ASSERT_EQ(starts[0].Argv.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{starts[0].Argv[0], starts[0].Argv[1], starts[0].Argv[2]}),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
  EXPECT_EQ(starts[0].Argv[3], cleanerScript(4242, pending[0], dir));
  EXPECT_EQ(starts[0].Folder, "C:\\Windows\\System32");
  EXPECT_EQ(starts[0].Shows, Show::Hidden);
}

TEST_F(RemoveTest, NoServiceAndNoFirewallRulesOnlyInform) {
  const std::string dir = "C:\\Program Files\\Quorvane";
  files_.AddFolder(dir);
  files_.AddFile(dir + "\\quorvane-server.exe");
  winsetup::Inventory inv{.Dir = dir};
  ASSERT_TRUE(Remove(ctx_, machine_, inv, desktop_, netsh_)) << Logged();
  EXPECT_EQ(Count("level=INFO msg=\"no event source removed\""), 1) << Logged();
  EXPECT_EQ(Count("level=INFO msg=\"no firewall rule for the program removed\""), 1) << Logged();
  EXPECT_EQ(Count("level=INFO msg=\"no firewall rule for the revocation lists removed\""), 1) << Logged();
  EXPECT_EQ(Count("level=WARN"), 0) << Logged();
  EXPECT_FALSE(files_.Exists(dir));
}

TEST_F(RemoveTest, ASharedFolderKeepsWhatIsNotOurs) {
  const std::string dir = "C:\\Tools";
  Install(dir);
  files_.AddFile(dir + "\\other.exe");
  files_.AddFolder(dir + "\\notes");
  files_.AddFile(dir + "\\quorvane-server.exe.bak", /*in_use=*/true);
  ASSERT_TRUE(RemoveIn(dir)) << Logged();
  EXPECT_TRUE(files_.Exists(dir + "\\other.exe"));
  EXPECT_TRUE(files_.Exists(dir + "\\notes"));
  for (std::string_view gone : {"quorvane-server.exe", "config.yaml", "quorvane-setup.log", "data"}) {
    EXPECT_FALSE(files_.Exists(dir + "\\" + std::string(gone))) << gone;
  }
  EXPECT_EQ(files_.PendingDeletes(), std::vector<std::string>{dir + "\\quorvane-server.exe.bak"})
      << "a file in use waits for the restart";
  EXPECT_EQ(Count("deleted_at_reboot=1"), 1) << Logged();
  EXPECT_EQ(Count("msg=\"kept, not Quorvane's\" file=other.exe"), 1) << Logged();
  EXPECT_EQ(Count("msg=\"kept, not Quorvane's\" file=notes"), 1) << Logged();
  EXPECT_FALSE(EntryThere());
}

TEST_F(RemoveTest, AFolderThatCannotBeListedKeepsEntryAndUninstaller) {
  const std::string dir = "C:\\Program Files\\Quorvane";
  Install(dir);
  files_.AddFile(dir + "\\quorvane-setup.exe");
  desktop_.Self = dir + "\\quorvane-setup.exe";
  files_.FailList(dir, Error("Access is denied."));
  auto removed = RemoveIn(dir);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "Access is denied.");
  EXPECT_TRUE(files_.Exists(dir + "\\quorvane-setup.exe")) << "put back under its own name";
  EXPECT_TRUE(EntryThere()) << "the removal can be run again from Apps & Features";
  EXPECT_TRUE(desktop_.Starts().empty()) << "no cleaner";
  EXPECT_FALSE(files_.Exists(std::string(kPrograms) + "\\Quorvane.url"));
}

TEST_F(RemoveTest, ConfigurationAndDataOutsideTheFolderStay) {
  auto tmp = base::TempDir::Make("remove").value();
  const std::string config = (tmp.Path() / "config.yaml").string();
  testing::WriteTestFile(config, "server:\n  data_dir: " + (tmp.Path() / "data").string() + "\n");
  const std::string dir = "C:\\Program Files\\Quorvane";
  files_.AddFolder(dir);
  winsetup::Inventory inv{.ServiceConfig = config, .Dir = dir};
  ASSERT_TRUE(Remove(ctx_, machine_, inv, desktop_, netsh_)) << Logged();
  EXPECT_EQ(Count("msg=\"kept, outside the program folder\""), 2) << Logged();
}

}  // namespace
}  // namespace quorvane::winsetup
