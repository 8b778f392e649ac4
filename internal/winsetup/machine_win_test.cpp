#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/file.h"
#include "base/strings.h"
#include "base/wintext.h"
#include "winacl/system.h"
#include "winreg/winreg.h"
#include "winsetup/machine_layers.h"
#include "winsetup/pending.h"
#include "winsetup/protect.h"
#include "winsetup/winpath.h"

namespace quorvane::winsetup {
namespace {

std::string WindowsPath(const std::filesystem::path& p) { return base::UTF8Of(p.lexically_normal().make_preferred()); }

std::string RulesOf(const std::string& path) {
  auto w = base::WideFromUtf8(path).value();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return "unreadable";
  }
  LPWSTR text = nullptr;
  std::string out = "unconvertible";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &text, nullptr)) {
    out = base::Utf8FromWide(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

TEST(Win32FilesTest, FoldersRulesListingAndRemoval) {
  auto files = NewWin32FileSystem();
  auto tmp = base::TempDir::Make("machine").value();
  const std::string root = WindowsPath(tmp.Path());
  const std::string dir = root + "\\Apps\\Quorvane";
  EXPECT_EQ(files->Look(dir).value(), PathKind::Missing);
  ASSERT_TRUE(files->CreateFolders(dir));
  EXPECT_EQ(files->Look(dir).value(), PathKind::Folder);
  // Wine accepts the rules but keeps none on its files (reading them back
  // gives its defaults), so only the call is checked here; the rules
  // texts themselves are read back below.
  auto set = files->SetSecurity(dir, "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_NE(RulesOf(dir), "unreadable");
  EXPECT_FALSE(files->SetSecurity(dir, "not rules", false));
  EXPECT_FALSE(files->SetSecurity(root + "\\missing", "D:P(A;;FA;;;SY)", false));

  const std::string file = dir + "\\quorvane-server.exe";
  std::ofstream(base::PathFromUTF8(file)) << "MZ";
  EXPECT_EQ(files->Look(file).value(), PathKind::File);
  ASSERT_TRUE(files->SetSecurity(file, "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", false));

  auto listed = files->List(dir);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "quorvane-server.exe");
  EXPECT_EQ((*listed)[0].Kind, PathKind::File);
  EXPECT_TRUE(files->List(root + "\\missing").error().Is(winacl::ErrNotThere));
  EXPECT_FALSE(files->RemoveFolder(dir)) << "not empty";
  ASSERT_TRUE(files->Remove(file));
  EXPECT_TRUE(files->Remove(file).error().Is(winacl::ErrNotThere));
  ASSERT_TRUE(files->RemoveFolder(dir));
  EXPECT_EQ(files->Look(dir).value(), PathKind::Missing);
}

// The system reads the rules texts as written: protected, and which accounts get what.
TEST(Win32FilesTest, RulesTextsReadBack) {
  for (std::wstring_view text : {L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", L"D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)"}) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(std::wstring(text).c_str(), SDDL_REVISION_1,
                                                                       &sd, nullptr));
    LPWSTR back = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                       &back, nullptr));
    EXPECT_EQ(std::wstring_view(back), text);
    ::LocalFree(back);
    ::LocalFree(sd);
  }
}

TEST(Win32FilesTest, DeleteAtRestartJoinsThePendingList) {
  auto files = NewWin32FileSystem();
  auto tmp = base::TempDir::Make("pending").value();
  const std::string file = WindowsPath(tmp.Path() / "in-use.exe");
  std::ofstream(base::PathFromUTF8(file)) << "x";
  auto scheduled = files->DeleteAtRestart(file);
  ASSERT_TRUE(scheduled) << scheduled.error().Message();

  auto reg = winreg::NewWin32Registry();
  auto key = reg->Open("SYSTEM\\CurrentControlSet\\Control\\Session Manager", winreg::Query | winreg::Set);
  ASSERT_TRUE(key) << key.error().Message();
  auto texts = (*key)->Strings("PendingFileRenameOperations");
  ASSERT_TRUE(texts) << texts.error().Message();
  std::vector<pendingPair> pairs;
  for (std::size_t i = 0; i + 1 < texts->size(); i += 2) pairs.push_back({(*texts)[i], (*texts)[i + 1]});
  auto [kept, dropped] = withoutDir(pairs, WindowsPath(tmp.Path()));
  EXPECT_EQ(dropped, 1) << base::Join(*texts, "|");
  // Leave the prefix's list as it was.
  std::vector<std::string> rest;
  for (const auto& p : kept) rest.insert(rest.end(), {p.from, p.to});
  if (rest.empty()) {
    EXPECT_TRUE((*key)->DeleteValue("PendingFileRenameOperations"));
  } else {
    EXPECT_TRUE((*key)->SetStrings("PendingFileRenameOperations", rest));
  }
}

TEST(Win32ProcessesTest, FindsAndEndsAChild) {
  auto procs = NewWin32Processes();
  // cmd waits on "pause" for input from a pipe that never sends any.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &sa, 0));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = read_end;
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring line = L"cmd.exe /c pause";
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  ::CloseHandle(pi.hThread);

  auto snapshot = procs->Snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  bool listed = false, self = false;
  for (const auto& p : *snapshot) {
    listed = listed || (p.ID == pi.dwProcessId && base::EqualFoldASCII(p.Image, "cmd.exe"));
    self = self || p.ID == procs->Self();
  }
  EXPECT_TRUE(listed);
  EXPECT_TRUE(self);

  auto h = procs->Open(pi.dwProcessId, QueryLimited | Terminate | Synchronize);
  ASSERT_TRUE(h) << h.error().Message();
  auto path = procs->ImagePath(*h);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_TRUE(base::EqualFoldASCII(baseOf(*path), "cmd.exe")) << *path;
  EXPECT_FALSE(procs->Wait(*h, std::chrono::milliseconds(0)).value());
  ASSERT_TRUE(procs->Terminate(*h, 1));
  EXPECT_TRUE(procs->Wait(*h, std::chrono::seconds(10)).value());
  procs->Close(*h);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 1u);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(read_end);
  ::CloseHandle(write_end);
  EXPECT_FALSE(procs->Open(0xfffffff0u, QueryLimited)) << "no such process";
}

TEST(Win32TCPTablesTest, NamesThisProcessAsTheListener) {
  WSADATA wsa{};
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  auto tcp = NewWin32TCPTables();
  auto table = tcp->Listeners(IPFamily::IPv4);
  ASSERT_TRUE(table) << table.error().Message();
  // Windows names this process; wine lists the row with no owner (0).
  const auto ids = listenersIn(*table, IPFamily::IPv4, port);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(ids[0] == ::GetCurrentProcessId() || ids[0] == 0) << ids[0];
  EXPECT_TRUE(tcp->Listeners(IPFamily::IPv6)) << "the IPv6 table reads too";
  ::closesocket(s);
  ::WSACleanup();
}

TEST(Win32LayersTest, ThisSystemsLayersAreAllThere) {
  const MachineLayers layers = NewMachineLayers();
  for (const void* layer : {static_cast<const void*>(layers.SCM), static_cast<const void*>(layers.ACL),
                            static_cast<const void*>(layers.Registry), static_cast<const void*>(layers.Procs),
                            static_cast<const void*>(layers.Wins), static_cast<const void*>(layers.TCP),
                            static_cast<const void*>(layers.Files), static_cast<const void*>(layers.Known),
                            static_cast<const void*>(layers.Clock)}) {
    EXPECT_NE(layer, nullptr);
  }
  EXPECT_EQ(NewMachineLayers().Procs, layers.Procs) << "made once";
}

// The protection plan over this system: an installation outside the
// default folder is checked and repaired without an error.
TEST(Win32ProtectTest, HardensAnInstallation) {
  auto tmp = base::TempDir::Make("protect").value();
  const std::string dir = WindowsPath(tmp.Path() / "Quorvane");
  ASSERT_TRUE(NewWin32FileSystem()->CreateFolders(dir + "\\data"));
  std::ofstream(base::PathFromUTF8(dir + "\\quorvane-server.exe")) << "MZ";
  std::ofstream(base::PathFromUTF8(dir + "\\config.yaml")) << "server: {}\n";
  const Layout layout{.Exe = dir + "\\quorvane-server.exe",
                      .Config = dir + "\\config.yaml",
                      .Database = dir + "\\data\\quorvane.db",
                      .DataDir = dir + "\\data"};
  for (bool fix : {false, true}) {
    SCOPED_TRACE(fix ? "repair" : "check");
    ProtectReport report = Protect(layout, {.Fix = fix});
    for (const auto& e : report.Errs) ADD_FAILURE() << e.Message();
    EXPECT_EQ(report.Checked, 4) << "the folder, its data folder and two files";
    EXPECT_TRUE(report.Shared.empty());
    EXPECT_EQ(report.Fixed, fix);
  }
}

TEST(Win32FoldersTest, KnownFoldersAndTheirVariables) {
  auto folders = NewWin32Folders();
  auto program_files = folders->Known(KnownFolder::ProgramFiles);
  ASSERT_TRUE(program_files) << program_files.error().Message();
  EXPECT_TRUE(sameFile(*program_files, folders->Env("ProgramFiles"))) << *program_files;
  auto windows = folders->Known(KnownFolder::Windows);
  ASSERT_TRUE(windows) << windows.error().Message();
  EXPECT_TRUE(sameFile(*windows, folders->Env("SystemRoot"))) << *windows;
  EXPECT_EQ(folders->Env("QUORVANE_NO_SUCH_VARIABLE"), "");
}

}  // namespace
}  // namespace quorvane::winsetup
