#include "windows_host.h"

#include <gtest/gtest.h>

#include "agent.h"
#include "base/clock.h"
#include "base/file.h"
#include "cli/captured_testing.h"
#include "svc/win_system_sim.h"
#include "windows_files_testing.h"
#include "winacl/system_sim.h"

namespace quorvane::agentcmd {
namespace {

using testing::SimFiles;

constexpr std::string_view kDir = "C:\\Program Files\\Quorvane Agent";
const std::string kProgram = std::string(kDir) + "\\quorvane-agent.exe";

TEST(WindowsPathTest, CleanJoinParentAndCompare) {
  const struct {
    std::string_view name, input, clean, parent;
  } kCases[] = {
      {.name = "plain", .input = "C:\\a\\b.exe", .clean = "C:\\a\\b.exe", .parent = "C:\\a"},
      {.name = "forward slashes", .input = "C:/a/b.exe", .clean = "C:\\a\\b.exe", .parent = "C:\\a"},
      {.name = "trailing backslashes", .input = "C:\\a\\b\\\\", .clean = "C:\\a\\b", .parent = "C:\\a"},
      {.name = "repeated backslashes", .input = "C:\\\\a\\\\\\b", .clean = "C:\\a\\b", .parent = "C:\\a"},
      {.name = "drive root keeps its backslash", .input = "C:\\", .clean = "C:\\", .parent = ""},
      {.name = "file below the root", .input = "C:\\x", .clean = "C:\\x", .parent = "C:\\"},
      {.name = "network path", .input = "\\\\host\\share\\x", .clean = "\\\\host\\share\\x", .parent = "\\\\host\\share"},
      {.name = "bare name", .input = "x.exe", .clean = "x.exe", .parent = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(winClean(c.input), c.clean);
    EXPECT_EQ(winParent(c.input), c.parent);
  }
  EXPECT_EQ(winJoin("C:\\Program Files\\", "/Quorvane Agent"), "C:\\Program Files\\Quorvane Agent");
  EXPECT_EQ(winJoin("C:\\", "x"), "C:\\x");
  EXPECT_TRUE(sameWinPath("c:/program files/QUORVANE AGENT/", kDir));
  EXPECT_FALSE(sameWinPath("C:\\Program Files\\Quorvane Agent2", kDir));
}

TEST(WindowsInstallTest, DefaultFolderBelowProgramFiles) {
  EXPECT_EQ(windowsInstallDir("C:\\Program Files"), kDir);
  EXPECT_EQ(windowsInstallDir(""), kDir);
  EXPECT_EQ(windowsInstallDir("D:/Apps/"), "D:\\Apps\\Quorvane Agent");
}

TEST(WindowsInstallTest, RightsNeedAnElevatedAdministrator) {
  const struct {
    std::string_view name;
    Result<bool> elevated, member;
    std::string want;  // empty: allowed
  } kCases[] = {
      {.name = "elevated administrator", .elevated = true, .member = true, .want = ""},
      {.name = "not elevated", .elevated = false, .member = true, .want = std::string(kSetupNeedsAdmin)},
      {.name = "elevated but no administrator", .elevated = true, .member = false, .want = std::string(kSetupNeedsAdmin)},
      {.name = "token unreadable",
       .elevated = Error("Access is denied."),
       .member = true,
       .want = "check for administrator rights: Access is denied."},
      {.name = "membership unreadable",
       .elevated = true,
       .member = Error("The handle is invalid."),
       .want = "check for administrator rights: The handle is invalid."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    winacl::SimSystem sys;
    sys.SetElevated(c.elevated);
    sys.SetAdminMember(c.member);
    auto r = requireElevatedAdmin(sys, kSetupNeedsAdmin);
    if (c.want.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  EXPECT_EQ(kUninstallNeedsAdmin,
            "the uninstall removes a service and needs administrator rights: run it from an elevated prompt");
}

class WindowsInstallDirTest : public ::testing::Test {
 protected:
  WindowsInstallDirTest() {
    sys_.AddVolume("C:", {.Remote = false, .PersistentACLs = true});
    sys_.AddFolder("C:\\Program Files", std::string(winacl::kTrustedInstallerSID),
                   {{.Type = winacl::kAllowRule, .Mask = winacl::kFileAllAccess, .SID = std::string(winacl::kUsersSID),
                     .Inherit = true}});
  }
  Result<void> prepare() {
    return prepareInstallDirWindows(sys_, kDir, std::string(kDir) + "\\agent.yaml", std::string(kDir) + "\\agent-data",
                                    kProgram);
  }

  winacl::SimSystem sys_;
};

TEST_F(WindowsInstallDirTest, FolderAndLaterFilesAreForAdministratorsOnly) {
  ASSERT_TRUE(prepare());
  // Users may open the folder itself; what they get there is not passed on.
  EXPECT_EQ(sys_.RulesOf(kDir), "D:PAI(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)(A;;0x1200a9;;;S-1-5-32-545)");

  // What setup writes afterwards inherits the folder's rules: nothing for Users.
  sys_.AddFile(std::string(kDir) + "\\agent.yaml", std::string(winacl::kSystemSID));
  sys_.AddFolder(std::string(kDir) + "\\agent-data", std::string(winacl::kSystemSID));
  EXPECT_EQ(sys_.RulesOf(std::string(kDir) + "\\agent.yaml"), "D:AI(A;ID;FA;;;S-1-5-18)(A;ID;FA;;;S-1-5-32-544)");
  EXPECT_EQ(sys_.RulesOf(std::string(kDir) + "\\agent-data"), "D:AI(A;OICIID;FA;;;S-1-5-18)(A;OICIID;FA;;;S-1-5-32-544)");

  // The installed program: Users read and run it.
  sys_.AddFile(kProgram, std::string(winacl::kSystemSID));
  ASSERT_TRUE(protectProgramWindows(sys_, kProgram));
  EXPECT_EQ(sys_.RulesOf(kProgram), "D:PAI(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)(A;;0x1200a9;;;S-1-5-32-545)");
}

TEST_F(WindowsInstallDirTest, RepeatedSetupTakesBackWhatOthersWereGiven) {
  // An earlier installation whose files someone opened to Users.
  const winacl::ACE users{.Type = winacl::kAllowRule, .Mask = winacl::kFileAllAccess,
                          .SID = std::string(winacl::kUsersSID), .Inherit = true};
  sys_.AddFolder(kDir, std::string(winacl::kSystemSID), {users}, winacl::Protection::Protected);
  sys_.AddFile(std::string(kDir) + "\\agent.yaml", std::string(winacl::kSystemSID), {users},
               winacl::Protection::Protected);
  sys_.AddFolder(std::string(kDir) + "\\agent-data", std::string(winacl::kSystemSID), {users},
                 winacl::Protection::Protected);
  sys_.AddFile(kProgram, std::string(winacl::kSystemSID), {users}, winacl::Protection::Protected);
  ASSERT_TRUE(prepare());
  EXPECT_EQ(sys_.RulesOf(std::string(kDir) + "\\agent.yaml"), "D:PAI(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)");
  EXPECT_EQ(sys_.RulesOf(std::string(kDir) + "\\agent-data"),
            "D:PAI(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)");
  EXPECT_EQ(sys_.RulesOf(kProgram), "D:PAI(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)(A;;0x1200a9;;;S-1-5-32-545)");
}

TEST_F(WindowsInstallDirTest, Refusals) {
  {
    SCOPED_TRACE("a file where the folder belongs");
    winacl::SimSystem sys;
    sys.AddVolume("C:", {.Remote = false, .PersistentACLs = true});
    sys.AddFile("C:\\Quorvane Agent", std::string(winacl::kSystemSID));
    auto r = prepareInstallDirWindows(sys, "C:\\Quorvane Agent\\", "", "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "create C:\\Quorvane Agent (run as administrator?): not a folder");
  }
  {
    SCOPED_TRACE("creation refused");
    sys_.Fail(kDir, winacl::SimOp::CreateFolder, Error("Access is denied."));
    auto r = prepare();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "create " + std::string(kDir) + " (run as administrator?): Access is denied.");
  }
  {
    SCOPED_TRACE("rules refused");
    winacl::SimSystem sys;
    sys.AddVolume("C:", {.Remote = false, .PersistentACLs = true});
    sys.Fail("C:\\Quorvane Agent", winacl::SimOp::SetNamedRules, Error("Access is denied."));
    auto r = prepareInstallDirWindows(sys, "c:/Quorvane Agent", "", "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "protect c:\\Quorvane Agent: Access is denied.");
  }
}

TEST(WindowsSwapTest, RunningProgramMovesAsideForTheNewOne) {
  const struct {
    std::string_view name;
    bool old_there = false;
    bool old_held = false;
    bool move_refused = false;
    bool next_refused = false;
    std::string want_err;  // empty: swapped
  } kCases[] = {
      {.name = "first update", .want_err = ""},
      {.name = "old program of an earlier update still there", .old_there = true, .want_err = ""},
      {.name = "old program still held",
       .old_there = true,
       .old_held = true,
       .want_err = "remove the program of an earlier update " + kProgram +
                   ".old: The process cannot access the file because it is being used by another process."},
      {.name = "rename refused",
       .move_refused = true,
       .want_err = "move the running program " + kProgram + " to " + kProgram + ".old: Access is denied."},
      {.name = "new program cannot follow",
       .next_refused = true,
       .want_err = "rename " + kProgram + ".new to " + kProgram + ": Access is denied."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SimFiles files;
    files.AddFolder(kDir);
    files.AddFile(kProgram, "running");
    files.SetRunning(kProgram);
    files.AddFile(kProgram + ".new", "verified");
    if (c.old_there) files.AddFile(kProgram + ".old", "older");
    if (c.old_held) files.SetHeld(kProgram + ".old");
    if (c.move_refused) files.FailMove(kProgram, Error("Access is denied."));
    if (c.next_refused) files.FailMove(kProgram + ".new", Error("Access is denied."));
    // Mixed case and forward slashes name the same program.
    auto r = swapProgramWindows(files, "c:/program files/quorvane agent/QUORVANE-AGENT.EXE");
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(files.Content(kProgram), "verified");
      EXPECT_EQ(files.Content(kProgram + ".old"), "running");
      EXPECT_FALSE(files.Exists(kProgram + ".new"));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(base::ToLowerASCII(r.error().Message()), base::ToLowerASCII(c.want_err));
    EXPECT_EQ(files.Content(kProgram), "running") << "the running program stays on its path";
  }
}

class WindowsRemovalTest : public ::testing::Test {
 protected:
  WindowsRemovalTest() {
    files_.AddFolder("C:\\Windows\\Temp");
    files_.AddFolder(kDir);
    files_.AddFile(kProgram, "agent");
    files_.SetRunning(kProgram);
    files_.AddFile(kProgram + ".old", "older");
    win_.SetExecutable(kProgram);
    plan_.programs = {kProgram, kProgram + ".old", kProgram + ".new"};
    plan_.programDir = std::string(kDir) + "\\";
  }

  SimFiles files_;
  svc::SimWinSystem win_;
  removalPlan plan_;
};

TEST_F(WindowsRemovalTest, RunningProgramIsLeftToADetachedHelper) {
  removalLists lists;
  auto step = removeProgramWindows(files_, win_, plan_, lists);
  ASSERT_TRUE(step);
  ASSERT_TRUE(*step) << "the running program needs the pending step";
  EXPECT_EQ(lists.removed, (std::vector<std::string>{kProgram + ".old", kProgram}));
  EXPECT_TRUE(lists.notRemoved.empty());
  EXPECT_TRUE(files_.Exists(kDir)) << "the folder still holds the program";
  EXPECT_EQ(files_.Content("C:\\Windows\\Temp\\quorvane-agent-remove-4242.exe"), "agent");
  EXPECT_TRUE(win_.DetachedLaunches().empty()) << "nothing starts before the report";

  (*step)();
  // Blanks in the paths are quoted as the Windows parser reads them back.
  EXPECT_EQ(win_.DetachedLaunches(),
            (std::vector<std::string>{"\"C:\\Windows\\Temp\\quorvane-agent-remove-4242.exe\" finish-removal -pid 4242 "
                                      "-dir \"C:\\Program Files\\Quorvane Agent\" "
                                      "\"C:\\Program Files\\Quorvane Agent\\quorvane-agent.exe\""}));
}

TEST_F(WindowsRemovalTest, NothingHeldNeedsNoHelper) {
  files_.SetProcessEnds(true);
  files_.WaitProcessEnd(1, std::chrono::milliseconds(0));  // the image is free now
  removalLists lists;
  auto step = removeProgramWindows(files_, win_, plan_, lists);
  ASSERT_TRUE(step);
  EXPECT_FALSE(*step);
  EXPECT_EQ(lists.removed, (std::vector<std::string>{kProgram, kProgram + ".old", std::string(kDir)}));
  EXPECT_FALSE(files_.Exists(kDir));
}

TEST_F(WindowsRemovalTest, HelperThatCannotBeCopiedLeavesTheFilesListed) {
  files_.FailCopy(Error("There is not enough space on the disk."));
  removalLists lists;
  auto step = removeProgramWindows(files_, win_, plan_, lists);
  ASSERT_TRUE(step);
  EXPECT_FALSE(*step);
  EXPECT_EQ(lists.notRemoved,
            (std::vector<std::string>{kProgram + ": copy the program to C:\\Windows\\Temp\\quorvane-agent-remove-4242.exe "
                                                 "for the removal: There is not enough space on the disk."}));
}

TEST(WindowsRemovalNamesTest, PlanNamesFoldersBeyondTheCodePage) {
  // Letters outside Windows' ANSI code page in the folder of the program,
  // its configuration and its data.
  auto tmp = base::TempDir::Make("agent-plan").value();
  const std::filesystem::path dir = tmp.Path() / base::PathFromUTF8("Zertifikate für Ωmega");
  const std::filesystem::path program = dir / "quorvane-agent.exe";
  ASSERT_TRUE(base::MakeFolders(dir));
  ASSERT_TRUE(base::WriteFileAtomic(program, "agent", base::FileMode::Executable));
  config::Agent cfg = config::Default().Agent;
  cfg.DataDir = base::UTF8Of(dir / kDataDirName);
  auto a = newAgent(cfg, discardLogger(), base::RealClock::Get(), realHostFacts());
  a->configPath = base::UTF8Of(dir / kConfigFileName);

  const removalPlan plan = a->planRemoval(program);
  EXPECT_EQ(plan.configPath, dir / kConfigFileName);
  EXPECT_EQ(plan.dataDir, dir / kDataDirName);
  EXPECT_TRUE(plan.ownDataDir);
  ASSERT_EQ(plan.programs.size(), 3u);
  EXPECT_TRUE(std::filesystem::equivalent(plan.programs[0], program));
  EXPECT_EQ(plan.programs[1], base::PathFromUTF8(base::UTF8Of(plan.programs[0]) + ".old"));
  EXPECT_EQ(plan.programs[1].parent_path(), plan.programDir);
  EXPECT_TRUE(std::filesystem::equivalent(plan.programDir, dir));
}

TEST(WindowsFinishRemovalTest, DeletesThePlanOnlyAndLeavesHeldFilesToTheReboot) {
  const struct {
    std::string_view name;
    bool ends = true;
    bool held = false;
    std::vector<std::string> paths;
    std::vector<std::string> removed, at_reboot, refused;
  } kCases[] = {
      {.name = "process ended",
       .paths = {kProgram},
       .removed = {kProgram, std::string(kDir)},
       .at_reboot = {},
       .refused = {}},
      {.name = "mixed case and slashes",
       .paths = {"c:/program files/quorvane agent/Quorvane-Agent.exe"},
       .removed = {"c:\\program files\\quorvane agent\\Quorvane-Agent.exe", std::string(kDir)},
       .at_reboot = {},
       .refused = {}},
      {.name = "file held open by another process",
       .held = true,
       .paths = {kProgram},
       .removed = {},
       .at_reboot = {kProgram, std::string(kDir)},
       .refused = {}},
      {.name = "process outlives the wait",
       .ends = false,
       .paths = {kProgram},
       .removed = {},
       .at_reboot = {kProgram, std::string(kDir)},
       .refused = {}},
      {.name = "nothing outside the plan",
       .paths = {"C:\\Windows\\system32\\quorvane-agent.exe", std::string(kDir) + "\\agent.yaml",
                 std::string(kDir) + "\\..\\quorvane-agent.exe", kProgram},
       .removed = {kProgram},
       .at_reboot = {},
       .refused = {"C:\\Windows\\system32\\quorvane-agent.exe", std::string(kDir) + "\\agent.yaml",
                   std::string(kDir) + "\\..\\quorvane-agent.exe"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SimFiles files;
    files.AddFolder("C:\\Windows\\system32");
    files.AddFile("C:\\Windows\\system32\\quorvane-agent.exe");
    files.AddFolder(kDir);
    files.AddFile(kProgram);
    files.AddFile(std::string(kDir) + "\\agent.yaml");
    files.SetRunning(kProgram);
    files.SetProcessEnds(c.ends);
    if (c.held) files.SetHeld(kProgram);
    if (c.name != "nothing outside the plan") {
      (void)files.Remove(std::string(kDir) + "\\agent.yaml");
    }
    auto done = finishRemovalWindows(files, 4242, "C:\\Program Files\\Quorvane Agent\\", c.paths,
                                     std::chrono::milliseconds(60000));
    EXPECT_EQ(files.Waits(), (std::vector<std::string>{"4242"}));
    EXPECT_EQ(done.removed, c.removed);
    EXPECT_EQ(done.atReboot, c.at_reboot);
    EXPECT_EQ(done.refused, c.refused);
    EXPECT_TRUE(files.Exists("C:\\Windows\\system32\\quorvane-agent.exe"));
    EXPECT_EQ(files.AtReboot(), c.at_reboot);
  }
}

TEST(WindowsFinishRemovalTest, CommandChecksItsWordsAndMarksItself) {
  SimFiles files;
  files.AddFolder(kDir);
  files.AddFile(kProgram);
  svc::SimWinSystem win;
  win.SetExecutable("C:\\Windows\\Temp\\quorvane-agent-remove-4242.exe");
  {
    SCOPED_TRACE("bad process number");
    cli::testing::Captured out;
    process proc{.Out = out.File(), .Err = out.File()};
    for (std::string_view pid : {"", "0", "-3", "x", "4294967296"}) {
      std::vector<std::string> words{"-pid", std::string(pid), "-dir", std::string(kDir), kProgram};
      auto r = runFinishRemoval(proc, words, files, win, std::chrono::milliseconds(0));
      ASSERT_FALSE(r) << pid;
      EXPECT_EQ(r.error().Message(), "invalid -pid " + base::Quote(pid));
    }
    EXPECT_TRUE(files.Exists(kProgram));
  }
  cli::testing::Captured out;
  process proc{.Out = out.File(), .Err = out.File()};
  std::vector<std::string> words{"-pid", "4242", "-dir", std::string(kDir), kProgram};
  ASSERT_TRUE(runFinishRemoval(proc, words, files, win, std::chrono::milliseconds(0)));
  EXPECT_EQ(out.Take(), "removed: " + kProgram + "\nremoved: " + std::string(kDir) + "\n");
  EXPECT_EQ(files.AtReboot(), (std::vector<std::string>{"C:\\Windows\\Temp\\quorvane-agent-remove-4242.exe"}));
}

}  // namespace
}  // namespace quorvane::agentcmd
