#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "logging/logging.h"
#include "winacl/sim_fixture_testing.h"
#include "winacl/system.h"
#include "winsetup/protect_internal.h"

namespace quorvane::winsetup {
namespace {

const std::string kDefault = "C:\\Program Files\\Quorvane";
const std::vector<std::string> kSharedDirs = {"C:\\Windows",      "C:\\Windows\\System32", "C:\\Program Files",
                                              "C:\\ProgramData", "C:\\Users",             "C:\\Users\\adam",
                                              "C:\\Users\\adam\\Desktop"};

TEST(PlanProtectTest, Cases) {
  const struct {
    std::string name;
    Layout layout;
    bool keep_self = false;
    protectPlan want;
  } kCases[] = {
      {.name = "empty layout", .layout = {}, .want = {}},
      {.name = "everything in the default folder is one tree",
       .layout = {.Exe = kDefault + "\\quorvane-server.exe",
                  .Config = kDefault + "\\config.yaml",
                  .Database = kDefault + "\\data\\quorvane.db",
                  .DataDir = kDefault + "\\data"},
       .want = {.Trees = {kDefault}, .ProgramDir = kDefault}},
      {.name = "a general tools folder is hardened by its own files only",
       .layout = {.Exe = "D:\\Tools\\quorvane-server.exe",
                  .Config = "D:\\Tools\\config.yaml",
                  .Database = "D:\\Tools\\q.db"},
       .want = {.ProgramDir = "D:\\Tools",
                .OwnedIn = "D:\\Tools",
                .Files = {"D:\\Tools\\config.yaml", "D:\\Tools\\q.db", "D:\\Tools\\q.db-wal", "D:\\Tools\\q.db-shm"}}},
      {.name = "a volume root named for the product is no tree",
       .layout = {.Exe = "Q:\\quorvane-server.exe"},
       .want = {.ProgramDir = "Q:\\", .OwnedIn = "Q:\\"}},
      {.name = "a shared system folder is no tree",
       .layout = {.Exe = "c:\\program files\\quorvane-server.exe"},
       .want = {.ProgramDir = "c:\\program files", .OwnedIn = "c:\\program files"}},
      {.name = "a data folder that is a shared folder stays shared",
       .layout = {.Exe = kDefault + "\\quorvane-server.exe", .DataDir = "C:\\ProgramData"},
       .want = {.Trees = {kDefault}, .ProgramDir = kDefault, .Shared = {"C:\\ProgramData"}}},
      {.name = "a data folder that is a volume root stays shared",
       .layout = {.DataDir = "E:\\"},
       .want = {.Shared = {"E:\\"}}},
      {.name = "a data folder holding the program folder stays shared",
       .layout = {.Exe = "D:\\Tools\\bin\\quorvane-server.exe", .DataDir = "D:\\Tools"},
       .want = {.ProgramDir = "D:\\Tools\\bin", .OwnedIn = "D:\\Tools\\bin", .Shared = {"D:\\Tools"}}},
      {.name = "a data folder equal to the configuration folder stays shared",
       .layout = {.Config = "D:\\etc\\config.yaml", .DataDir = "D:\\etc"},
       .want = {.Files = {"D:\\etc\\config.yaml"}, .Shared = {"D:\\etc"}}},
      {.name = "a data folder equal to the program tree is covered",
       .layout = {.Exe = kDefault + "\\quorvane-server.exe", .DataDir = kDefault},
       .want = {.Trees = {kDefault}, .ProgramDir = kDefault}},
      {.name = "a data folder of its own is a tree and covers the database",
       .layout = {.Exe = kDefault + "\\quorvane-server.exe",
                  .Config = "D:\\conf\\config.yaml",
                  .Database = "D:\\Data\\q.db",
                  .DataDir = "D:\\Data"},
       .want = {.Trees = {kDefault, "D:\\Data"}, .ProgramDir = kDefault, .Files = {"D:\\conf\\config.yaml"}}},
      {.name = "a configuration folder holding the program tree replaces it",
       .layout = {.Exe = "D:\\Quorvane\\bin\\quorvane\\quorvane-server.exe", .Config = "D:\\Quorvane\\config.yaml"},
       .want = {.Trees = {"D:\\Quorvane"}, .ProgramDir = "D:\\Quorvane\\bin\\quorvane"}},
      {.name = "a program folder inside the configuration tree leaves OwnedIn",
       .layout = {.Exe = "D:\\Quorvane\\bin\\quorvane-server.exe", .Config = "D:\\Quorvane\\config.yaml"},
       .want = {.Trees = {"D:\\Quorvane"}, .ProgramDir = "D:\\Quorvane\\bin"}},
      {.name = "keepSelf ignores the program and claims no configuration folder",
       .layout = {.Exe = kDefault + "\\quorvane-server.exe",
                  .Config = kDefault + "\\config.yaml",
                  .DataDir = "D:\\Data"},
       .keep_self = true,
       .want = {.Trees = {"D:\\Data"}, .Files = {kDefault + "\\config.yaml"}}},
      {.name = "keepSelf with the configuration in the data tree",
       .layout = {.Config = "D:\\Data\\config.yaml", .DataDir = "D:\\Data"},
       .keep_self = true,
       .want = {.Files = {"D:\\Data\\config.yaml"}, .Shared = {"D:\\Data"}}},
      {.name = "paths are stored cleaned",
       .layout = {.Exe = "C:/Program Files/Quorvane/./quorvane-server.exe"},
       .want = {.Trees = {kDefault}, .ProgramDir = kDefault}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    protectPlan got = planProtect(c.layout, c.keep_self, kDefault, kSharedDirs);
    EXPECT_EQ(got.Trees, c.want.Trees);
    EXPECT_EQ(got.ProgramDir, c.want.ProgramDir);
    EXPECT_EQ(got.OwnedIn, c.want.OwnedIn);
    EXPECT_EQ(got.Files, c.want.Files);
    EXPECT_EQ(got.Shared, c.want.Shared);
  }
}

TEST(PlanProtectTest, ProgramAndLeftoverNames) {
  const struct {
    std::string name;
    bool program, leftover;
  } kCases[] = {
      {"quorvane-server.exe", true, false},
      {"quorvane-server.exe.bak", true, true},
      {"QUORVANE-SETUP.EXE.failed", true, true},
      {"quorvane-server.exe.update.json", true, true},
      {".quorvane-update-123", false, true},
      {".quorvane-probe-9.exe", true, true},
      {"tool.EXE", true, false},
      {"config.yaml", false, false},
      {"quorvane-server.exe", true, false},
      {"quorvane-server.exebak", false, false},
      {"sub\\quorvane-server.exe.bak", false, false},
      {"sub/tool.exe", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(programFile(c.name), c.program);
    EXPECT_EQ(updateLeftover(c.name), c.leftover);
  }
}

TEST(PlanProtectTest, ProgramNameOnlyDirectlyInTheProgramFolder) {
  protectPlan plan{.ProgramDir = "D:\\Quorvane\\bin"};
  EXPECT_EQ(plan.programName("D:\\Quorvane", "bin/tool.exe"), "tool.exe");
  EXPECT_EQ(plan.programName("d:\\quorvane\\BIN", "x.exe"), "x.exe");
  EXPECT_EQ(plan.programName("D:\\Quorvane", "tool.exe"), std::nullopt);
  EXPECT_EQ(plan.programName("D:\\Quorvane", "bin/sub/tool.exe"), std::nullopt);
  EXPECT_EQ(protectPlan{}.programName("D:\\Quorvane", "bin/tool.exe"), std::nullopt);
}

// Records the calls and answers each with the report queued for it.
class RecordingPlatform final : public winacl::Platform {
 public:
  struct Call {
    std::string kind, path, rel;
    winacl::Options options;
  };
  std::vector<Call> calls;
  std::vector<winacl::Report> answers;
  std::vector<std::string> accounts{"S-1-5-21-1-2-3-500"};
  int account_queries = 0;

  winacl::Report Dir(std::string_view path, const winacl::Options& o) override { return answer("Dir", path, "", o); }
  winacl::Report File(std::string_view path, std::string_view rel, const winacl::Options& o) override {
    return answer("File", path, rel, o);
  }
  bool Elevated() override { return true; }
  Result<void> CreatePrivate(std::string_view) override { return Ok(); }
  Result<void> Private(std::string_view) override { return Ok(); }
  Result<void> KeepAccess(std::string_view, std::string_view) override { return Ok(); }
  Result<void> TrustedProgram(std::string_view, const std::vector<std::string>&) override { return Ok(); }
  std::string ServiceAccount(std::string_view service) override {
    EXPECT_EQ(service, "quorvane-server");
    const std::size_t i = static_cast<std::size_t>(account_queries++);
    return i < accounts.size() ? accounts[i] : "";
  }

 private:
  winacl::Report answer(std::string kind, std::string_view path, std::string_view rel, const winacl::Options& o) {
    calls.push_back({std::move(kind), std::string(path), std::string(rel), o});
    if (answers.empty()) return {};
    winacl::Report r = answers.front();
    answers.erase(answers.begin());
    return r;
  }
};

folderLister Listing(std::vector<listedEntry> entries) {
  return [entries](std::string_view) -> Result<std::vector<listedEntry>> { return entries; };
}

TEST(ProtectOnTest, EmptyLayoutCallsNothing) {
  RecordingPlatform platform;
  auto report = protectOn(platform, Listing({}), {}, {.Fix = true}, kDefault, kSharedDirs);
  EXPECT_TRUE(platform.calls.empty());
  EXPECT_EQ(report.Checked, 0);
  EXPECT_TRUE(report.Fixed);
}

TEST(ProtectOnTest, TreesOwnedFilesAndSingleFilesInOrderWithTheirSwitches) {
  RecordingPlatform platform;
  platform.answers = {{.Checked = 3, .Taken = 1, .Links = {"a"}}, {.Checked = 1, .Closed = 1}, {.Checked = 1}};
  Layout layout{.Exe = "D:\\Tools\\quorvane-server.exe", .Config = "D:\\Tools\\config.yaml", .DataDir = "D:\\Data"};
  auto listing = Listing({{.Name = "quorvane-server.exe", .Regular = true},
                          {.Name = "quorvane-server.exe.bak", .Regular = true},
                          {.Name = "other.exe", .Regular = true},
                          {.Name = "quorvane-link", .Regular = false}});
  auto report = protectOn(platform, listing, layout, {.Fix = true, .CreateData = true}, kDefault, kSharedDirs);

  ASSERT_EQ(platform.calls.size(), 4u);
  const auto& tree = platform.calls[0];
  EXPECT_EQ(tree.kind + " " + tree.path, "Dir D:\\Data");
  EXPECT_TRUE(tree.options.Create);
  EXPECT_TRUE(tree.options.Fix);
  EXPECT_EQ(tree.options.Accounts, std::vector<std::string>{"S-1-5-21-1-2-3-500"});
  EXPECT_FALSE(tree.options.Program("quorvane-server.exe"));  // the data tree holds no program
  const auto& exe = platform.calls[1];
  EXPECT_EQ(exe.kind + " " + exe.path + " " + exe.rel, "File D:\\Tools\\quorvane-server.exe quorvane-server.exe");
  EXPECT_TRUE(exe.options.Program(exe.rel));
  EXPECT_FALSE(exe.options.Leftover(exe.rel));
  EXPECT_FALSE(exe.options.Create);
  // The service account is asked again for every call; a missing one is an empty entry.
  EXPECT_EQ(exe.options.Accounts, std::vector<std::string>{""});
  const auto& bak = platform.calls[2];
  EXPECT_EQ(bak.rel, "quorvane-server.exe.bak");
  EXPECT_TRUE(bak.options.Program(bak.rel));
  EXPECT_TRUE(bak.options.Leftover(bak.rel));
  const auto& config = platform.calls[3];
  EXPECT_EQ(config.kind + " " + config.path + " " + config.rel, "File D:\\Tools\\config.yaml config.yaml");
  EXPECT_FALSE(config.options.Program);
  EXPECT_FALSE(config.options.Leftover);
  EXPECT_EQ(platform.account_queries, 4);

  EXPECT_EQ(report.Checked, 5);
  EXPECT_EQ(report.Taken, 1);
  EXPECT_EQ(report.Closed, 1);
  EXPECT_EQ(report.Links, std::vector<std::string>{"a"});
}

TEST(ProtectOnTest, KeepSelfTurnsOffProgramRulesEverywhere) {
  RecordingPlatform platform;
  Layout layout{.Exe = kDefault + "\\quorvane-server.exe", .Config = kDefault + "\\config.yaml", .DataDir = "D:\\Data"};
  protectOn(platform, Listing({}), layout, {.Fix = true, .KeepSelf = true}, kDefault, kSharedDirs);
  ASSERT_EQ(platform.calls.size(), 2u);
  EXPECT_EQ(platform.calls[0].path, "D:\\Data");
  EXPECT_TRUE(platform.calls[0].options.KeepSelf);
  EXPECT_FALSE(platform.calls[0].options.Create);
  EXPECT_FALSE(platform.calls[0].options.Program("quorvane-server.exe"));
  EXPECT_FALSE(platform.calls[0].options.Leftover(".quorvane-update-1"));
  EXPECT_EQ(platform.calls[1].path, kDefault + "\\config.yaml");
}

TEST(ProtectOnTest, OwnedFolderListing) {
  Layout layout{.Exe = "D:\\Tools\\quorvane-server.exe"};
  {
    SCOPED_TRACE("missing folder is passed over");
    RecordingPlatform platform;
    folderLister missing = [](std::string_view) -> Result<std::vector<listedEntry>> {
      return Error(winacl::ErrNotThere);
    };
    auto report = protectOn(platform, missing, layout, {.Fix = true}, kDefault, kSharedDirs);
    EXPECT_TRUE(report.Errs.empty());
    EXPECT_TRUE(platform.calls.empty());
  }
  {
    SCOPED_TRACE("other listing failures are reported");
    RecordingPlatform platform;
    folderLister denied = [](std::string_view) -> Result<std::vector<listedEntry>> {
      return Error("D:\\Tools: Access is denied.");
    };
    auto report = protectOn(platform, denied, layout, {.Fix = true}, kDefault, kSharedDirs);
    ASSERT_EQ(report.Errs.size(), 1u);
    EXPECT_EQ(report.Errs[0].Message(), "D:\\Tools: Access is denied.");
  }
}

// Over the access rules and a simulated machine: a leftover of a foreign
// owner goes only when it lies directly in the program folder and repair is on.
class ProtectOverRulesTest : public winacl::SimFixture {
 protected:
  void SetUp() override {
    sim_->AddFolder("C:\\Program Files", std::string(winacl::kTrustedInstallerSID));
    sim_->AddFolder(kDefault, std::string(winacl::kAdminsSID), winacl::ProtectedBase(true), winacl::Protection::Protected);
    sim_->AddFolder(kDefault + "\\sub", std::string(winacl::kAdminsSID));
    sim_->AddFile(kDefault + "\\quorvane-server.exe", std::string(winacl::kAdminsSID));
    sim_->AddFile(kDefault + "\\quorvane-server.exe.bak", std::string(winacl::kAliceSID));
    sim_->AddFile(kDefault + "\\sub\\quorvane-server.exe.bak", std::string(winacl::kAliceSID));
  }
  ProtectReport Run(bool fix) {
    Layout layout{.Exe = kDefault + "\\quorvane-server.exe"};
    return protectOn(*platform_, Listing({}), layout, {.Fix = fix}, kDefault, kSharedDirs);
  }
};

TEST_F(ProtectOverRulesTest, LeftoversGoOnlyFromTheProgramFolderWithRepair) {
  ProtectReport checked = Run(false);
  EXPECT_EQ(checked.Foreign.size(), 2u);
  EXPECT_TRUE(checked.Removed.empty());
  EXPECT_TRUE(sim_->Exists(kDefault + "\\quorvane-server.exe.bak"));

  ProtectReport fixed = Run(true);
  EXPECT_EQ(fixed.Removed, std::vector<std::string>{kDefault + "\\quorvane-server.exe.bak"});
  EXPECT_FALSE(sim_->Exists(kDefault + "\\quorvane-server.exe.bak"));
  EXPECT_TRUE(sim_->Exists(kDefault + "\\sub\\quorvane-server.exe.bak")) << "not directly in the program folder";
  EXPECT_EQ(sim_->OwnerOf(kDefault + "\\sub\\quorvane-server.exe.bak"), winacl::kAdminsSID);
  auto buffer = std::make_shared<logging::LineBuffer>();
  logging::Logger logger(logging::Level::Debug, logging::Format::Text, buffer);
  fixed.Log(logger);
  std::string log;
  for (const auto& l : buffer->Lines()) log += l + "\n";
  EXPECT_NE(log.find("update leftover of an account that is no administrator removed"), std::string::npos) << log;
  EXPECT_NE(log.find("belonged to an account that is no administrator"), std::string::npos) << log;
}

std::vector<std::string> LoggedLines(const ProtectReport& report) {
  auto buffer = std::make_shared<logging::LineBuffer>();
  base::FakeClock clock(base::Time{});
  logging::Logger logger(logging::Level::Debug, logging::Format::Text, buffer, clock);
  report.Log(logger);
  return buffer->Lines();
}

TEST(ProtectLogTest, AllSevenRecordsInOrder) {
  ProtectReport report;
  report.Fixed = false;
  report.Open = {{.Path = "C:\\Q\\config.yaml", .Who = "HOST\\alice (S-1-5-21-1)"}, {.Path = "C:\\Q\\x", .Who = "y"}};
  report.Foreign = {{.Path = "C:\\Q\\quorvane-server.exe.bak", .Who = "HOST\\alice (S-1-5-21-1)"},
                    {.Path = "C:\\Q\\notes.txt", .Who = "HOST\\bob (S-1-5-21-2)"}};
  report.Removed = {"C:\\Q\\quorvane-server.exe.bak"};
  report.Links = {"C:\\Q\\l1", "C:\\Q\\l2"};
  report.Shared = {"C:\\ProgramData"};
  report.NoRules = {"Z:\\q.db"};
  report.Errs = {Error("C:\\Q\\a: access rules: Access is denied.")};
  const std::vector<std::string> want = {
      "time=1970-01-01T00:00:00.000Z level=WARN msg=\"other local accounts can open files of the installation. "
      "Nothing was changed: the server repairs this when it runs as a service or with administrator rights\" "
      "entries=2 first=C:\\Q\\config.yaml open_to=\"HOST\\\\alice (S-1-5-21-1)\"",
      "time=1970-01-01T00:00:00.000Z level=WARN msg=\"update leftover of an account that is no administrator "
      "removed, it never becomes the service program\" path=C:\\Q\\quorvane-server.exe.bak owner=\"HOST\\\\alice "
      "(S-1-5-21-1)\"",
      "time=1970-01-01T00:00:00.000Z level=WARN msg=\"belongs to an account that is no administrator, which can open "
      "it whatever the access rules say\" path=C:\\Q\\notes.txt owner=\"HOST\\\\bob (S-1-5-21-2)\"",
      "time=1970-01-01T00:00:00.000Z level=WARN msg=\"links in the installation are left as they are, with whatever "
      "they point to\" paths=\"C:\\\\Q\\\\l1, C:\\\\Q\\\\l2\"",
      "time=1970-01-01T00:00:00.000Z level=WARN msg=\"server.data_dir is a folder other programs use as well: its "
      "access rules stay as they are. Give Quorvane a data folder of its own\" paths=C:\\ProgramData",
      "time=1970-01-01T00:00:00.000Z level=WARN msg=\"the volume keeps no access rules of its own (a network share or "
      "FAT): the server cannot close these files, the rights of the share or the volume decide who opens them\" "
      "paths=Z:\\q.db",
      "time=1970-01-01T00:00:00.000Z level=WARN msg=\"access rules not repaired\" error=\"C:\\\\Q\\\\a: access rules: "
      "Access is denied.\"",
  };
  EXPECT_EQ(LoggedLines(report), want);

  report.Fixed = true;
  report.Open.clear();
  report.Taken = 4;  // one foreign owner taken over, three administrators' entries
  auto lines = LoggedLines(report);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines[1].find("belonged to an account that is no administrator and now belongs to the Administrators: "
                          "check that its content is yours"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[2],
            "time=1970-01-01T00:00:00.000Z level=INFO msg=\"owner of files of the installation set to the "
            "Administrators\" entries=3");
}

TEST(ProtectLogTest, TakenRecordOnlyWithoutOpenFindings) {
  const struct {
    std::string name;
    ProtectReport report;
    bool want;
  } kCases[] = {
      {.name = "only administrators' entries taken", .report = [] {
         ProtectReport r;
         r.Fixed = true;
         r.Taken = 2;
         return r;
       }(), .want = true},
      {.name = "open findings hide it", .report = [] {
         ProtectReport r;
         r.Fixed = true;
         r.Taken = 2;
         r.Open = {{.Path = "p", .Who = "w"}};
         return r;
       }(), .want = false},
      {.name = "every taken entry already reported", .report = [] {
         ProtectReport r;
         r.Fixed = true;
         r.Taken = 1;
         r.Foreign = {{.Path = "p", .Who = "w"}};
         return r;
       }(), .want = false},
      {.name = "check only", .report = [] {
         ProtectReport r;
         r.Taken = 2;
         return r;
       }(), .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    bool found = false;
    for (const auto& l : LoggedLines(c.report)) {
      found = found || l.find("owner of files of the installation set to the Administrators") != std::string::npos;
    }
    EXPECT_EQ(found, c.want);
  }
}

TEST(ProtectLogTest, EmptyReportLogsNothing) {
  EXPECT_TRUE(LoggedLines(ProtectReport{}).empty());
  EXPECT_TRUE(ProtectReport{}.Clean());
  ProtectReport shared;
  shared.Shared = {"C:\\ProgramData"};
  EXPECT_FALSE(shared.Clean());
  ProtectReport taken;
  taken.Taken = 3;  // repairs alone leave it clean
  EXPECT_TRUE(taken.Clean());
}

}  // namespace
}  // namespace quorvane::winsetup
