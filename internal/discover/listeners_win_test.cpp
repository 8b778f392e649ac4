// The listener table and the port probe on the machine's own sockets (under
// wine): a TLS server of this test process listens on a port of every
// address (the scan never probes a loopback listener), and the scan has to
// find it in the system's table and read the certificate it presents.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/strings.h"
#include "base/wintext.h"
#include "deploy/cert_maker_testing.h"
#include "deploy/tls_listener_win_testing.h"
#include "discover/containers_internal.h"
#include "discover/host_fs.h"
#include "discover/keycloak_internal.h"
#include "discover/scan_internal.h"
#include "discover/windows_apps_internal.h"
#include "discover/windows_testing.h"

namespace quorvane::discover {
namespace {

using deploy::testing::MadeCert;
using deploy::testing::MakeCert;
using deploy::testing::tlsListener;
using testing::kRegHeader;
using testing::RegKey;
using testing::TestRoot;

std::string OwnProgram() {
  std::wstring buf(32768, L'\0');
  buf.resize(::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return base::Utf8FromWide(buf);
}

// The listener of port in the system's table, or none.
std::optional<listener> Listening(env& e, int port) {
  auto [ls, err] = e.listeners(base::Context::Background());
  EXPECT_FALSE(err) << err->Message();
  for (const auto& l : ls) {
    if (l.Port == port) return l;
  }
  return std::nullopt;
}

TEST(ListenersWinTest, ScanReadsTheServedCertificate) {
  const MadeCert cert = MakeCert({.CN = "port.example", .DNS = {"port.example"}});
  tlsListener server(cert, {.AnyAddress = true});
  ASSERT_NE(server.PortNumber(), 0) << "no port at or below 49151";
  TestRoot root;
  env e = testing::WinEnv(root, std::string(kRegHeader) + RegKey("SOFTWARE\\X"));

  const auto l = Listening(e, server.PortNumber());
  ASSERT_TRUE(l) << "port " << server.PortNumber() << " is not in the listener table";
  EXPECT_EQ(l->Addr, "0.0.0.0");
  // Wine's table names no owner (ProcessOfAKeycloakHome reads a process);
  // Windows names this test.
  if (l->PID != 0) {
    EXPECT_EQ(l->PID, static_cast<int>(::GetCurrentProcessId()));
    const std::string self = OwnProgram();
    EXPECT_TRUE(base::EqualFoldASCII(l->Path, self)) << l->Path << " is not " << self;
    EXPECT_TRUE(base::EqualFoldASCII(l->Name, self.substr(self.rfind('\\') + 1))) << l->Name;
  }
  EXPECT_TRUE(l->KC.empty());

  scanResult got = scanTLSPorts(base::Context::Background(), e);
  EXPECT_FALSE(got.err) << got.err->Message();
  const found* mine = nullptr;
  for (const auto& f : got.apps) {
    if (f.app.Listen == std::vector<std::string>{std::to_string(server.PortNumber())}) mine = &f;
  }
  ASSERT_NE(mine, nullptr) << "no tlsport find for port " << server.PortNumber();
  EXPECT_EQ(mine->app.Kind, "tlsport");
  EXPECT_EQ(mine->app.Thumbprint, cert.Thumbprint);
  ASSERT_TRUE(mine->app.Cert);
  EXPECT_NE(mine->app.Cert->Subject.find("port.example"), std::string::npos) << mine->app.Cert->Subject;
  EXPECT_EQ(mine->app.Source, l->Path);
  EXPECT_EQ(mine->app.Name, programName(*l));
}

// PRTG lists the ports its program serves TLS on and reads the certificate
// from the first; the listener is named (wine's table has no owners), the
// probe is the real one.
TEST(ListenersWinTest, PRTGReadsItsPortsCertificate) {
  const MadeCert cert = MakeCert({.CN = "prtg.example"});
  tlsListener server(cert, {.AnyAddress = true});
  ASSERT_NE(server.PortNumber(), 0);
  TestRoot root;
  constexpr std::string_view kProgram = "C:\\PRTG\\PRTG Server.exe";
  env e = testing::WinEnv(root, std::string(kRegHeader) + RegKey("SYSTEM\\CurrentControlSet\\Services\\PRTGCoreService",
                                                                 "\"ImagePath\"=\"C:\\\\PRTG\\\\PRTG Server.exe\"\r\n"));
  e.lst = listenerList{{{.Addr = "0.0.0.0", .Port = server.PortNumber(), .PID = 300, .Path = std::string(kProgram)}}, std::nullopt};
  scanResult got = scanPRTG(base::Context::Background(), e);
  ASSERT_EQ(got.apps.size(), 1u);
  const App& a = got.apps[0].app;
  EXPECT_EQ(a.Listen, std::vector<std::string>{std::to_string(server.PortNumber())});
  EXPECT_EQ(a.Thumbprint, cert.Thumbprint);
}

// A Keycloak key store that does not open leaves the certificate to the
// HTTPS port, taken from the system's table by its number.
TEST(ListenersWinTest, KeycloakReadsALockedStoresCertificateFromItsPort) {
  const MadeCert cert = MakeCert({.CN = "kc.example"});
  tlsListener server(cert, {.AnyAddress = true});
  ASSERT_NE(server.PortNumber(), 0);
  TestRoot root;
  root.File("/C/keycloak/bin/kc.bat", "@echo off\r\n");
  root.File("/C/keycloak/conf/keycloak.conf", "https-port=" + std::to_string(server.PortNumber()) + "\n");
  root.File("/C/keycloak/conf/server.keystore", "locked");
  env e = testing::WinEnv(root, std::string(kRegHeader) + RegKey("SOFTWARE\\X"));
  scanResult got = scanKeycloak(base::Context::Background(), e);
  ASSERT_EQ(got.apps.size(), 1u);
  const App& a = got.apps[0].app;
  EXPECT_EQ(a.Listen, std::vector<std::string>{std::to_string(server.PortNumber())});
  EXPECT_EQ(a.CertFile, "C:\\keycloak\\conf\\server.keystore");
  EXPECT_EQ(a.Thumbprint, cert.Thumbprint);
}

// The Keycloak home and the owner come from the process's own command line
// and token.
TEST(ListenersWinTest, ProcessOfAKeycloakHome) {
  const std::string home(450, 'k');
  std::wstring line = base::WideFromUtf8("child sleep -Dkc.home.dir=C:\\" + home).value();
  std::wstring program = base::WideFromUtf8(QV_DISCOVER_CHILD).value();
  std::replace(program.begin(), program.end(), L'/', L'\\');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << base::LastErrorText();
  const hostProcess got = hostProcessInfo(static_cast<int>(pi.dwProcessId), "kc.exe");
  ::TerminateProcess(pi.hProcess, 0);
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);

  EXPECT_EQ(got.name, "kc.exe");
  EXPECT_TRUE(base::EqualFoldASCII(got.path, base::Utf8FromWide(program))) << got.path;
  EXPECT_EQ(got.kc, "C:\\" + home.substr(0, 397)) << "the 400 characters after the option";
  EXPECT_TRUE(got.sid.starts_with("S-1-5-")) << got.sid;

}

}  // namespace
}  // namespace quorvane::discover
