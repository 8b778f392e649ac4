// MailStore Server, PRTG and ScriptRunner over a simulated Windows host.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"
#include "discover/windows_apps_internal.h"
#include "discover/windows_testing.h"

namespace quorvane::discover {
namespace {

using testing::kMailThumb;
using testing::kRegHeader;
using testing::kWebThumb;
using testing::RegKey;
using testing::ScanKinds;
using testing::SuggestConf;
using testing::Testdata;
using testing::TestRoot;

env AppsEnv(const TestRoot& root) { return testing::WinEnv(root, base::ReadFile(Testdata("apps.reg")).value()); }

constexpr std::string_view kMailStoreDir = "/C/Program Files (x86)/deepinvent/MailStore Server/";
constexpr std::string_view kPRTG = "C:\\Program Files (x86)\\PRTG Network Monitor\\64 bit\\PRTG Server.exe";

TEST(ServiceProgramTest, Forms) {
  const struct {
    std::string_view image, want;
  } kCases[] = {
      {"  \"C:\\A B\\x.exe\" /service ", "C:\\A B\\x.exe"},
      {"C:\\A\\X.EXE -k", "C:\\A\\X.EXE"},
      {"\"C:\\A\\prog\"", "C:\\A\\prog"},
      {"C:\\A\\x.exe.exe", "C:\\A\\x.exe"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.image);
    TestRoot root;
    std::string escaped;
    for (char ch : c.image) {
      if (ch == '\\' || ch == '"') escaped.push_back('\\');
      escaped.push_back(ch);
    }
    env e = testing::WinEnv(root, std::string(kRegHeader) + RegKey("SYSTEM\\CurrentControlSet\\Services\\S",
                                                                   "\"ImagePath\"=\"" + escaped + "\"\r\n"));
    EXPECT_EQ(serviceProgram(e, "S"), std::make_pair(std::string(c.want), true));
    EXPECT_FALSE(serviceProgram(e, "Missing").second);
  }
}

TEST(MailStoreTest, Configuration) {
  const std::string path = "C:\\MailStore\\MailStoreServer.json";
  const struct {
    std::string_view name;
    Result<std::string> text;
    std::string listen, thumb;
    bool suggest;
  } kCases[] = {
      {"port and lower-case thumbprint",
       std::string(R"({"Secure Web Server Listen": "0.0.0.0:8443", "Certificate Thumbprint" : ")") +
           base::ToLowerASCII(kMailThumb) + "\"}",
       "8443", std::string(kMailThumb), true},
      {"the key without its second i", R"({"Certifcate Thumbprint":"ab12"})", "443", "AB12", true},
      {"IPv6 listen address and empty thumbprint",
       R"({"Secure Web Server Listen":"[::]:9443","Certificate Thumbprint":""})", "9443", "", true},
      {"unreadable", Error("permission denied"), "443", "", false},
      {"one line of 4 MiB", "{\"Secure Web Server Listen\":\"" + std::string(4 * 1024 * 1024, 'x'), "443", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    env e = AppsEnv(root);
    App app = mailStoreApp(e, path, c.text);
    EXPECT_EQ(app.Listen, std::vector<std::string>{c.listen});
    EXPECT_EQ(app.Thumbprint, c.thumb);
    EXPECT_EQ(app.Cert.has_value(), c.thumb == kMailThumb);
    EXPECT_EQ(SuggestConf(app, "config_path"), c.suggest ? path : "<none>");
    EXPECT_TRUE(app.TLS);
  }
}

TEST(MailStoreTest, NextToTheQuotedProgram) {
  TestRoot root;
  root.File(std::string(kMailStoreDir) + "MailStoreServer.json",
            R"({"SecureWebServerListen":"x","Certificate Thumbprint":")" + std::string(kWebThumb) + "\"}");
  env e = AppsEnv(root);
  Report r = ScanKinds(e, {"mailstore"});
  ASSERT_EQ(r.Apps.size(), 1u);
  const App& a = r.Apps[0];
  EXPECT_EQ(a.Source, "C:\\Program Files (x86)\\deepinvent\\MailStore Server\\MailStoreServer.json");
  EXPECT_EQ(a.Hosts, std::vector<std::string>{"win01.example.com"});
  EXPECT_EQ(a.Thumbprint, kWebThumb);
  ASSERT_TRUE(a.Cert);
  EXPECT_EQ(SuggestConf(a, "config_path"), a.Source);

  env linux = root.Env(false);
  EXPECT_TRUE(scanMailStore(base::Context::Background(), linux).apps.empty());
}

TEST(PRTGTest, CertFolder) {
  const struct {
    std::string_view name, program;
    std::vector<std::string_view> files;
    std::string_view want;
  } kCases[] = {
      {"64 bit without prtg.crt: next to the subfolder", kPRTG, {}, "C:\\Program Files (x86)\\PRTG Network Monitor\\cert"},
      {"64 BIT in other case", "C:\\PRTG\\64 BIT\\s.exe", {}, "C:\\PRTG\\cert"},
      {"another folder without prtg.crt", "C:\\PRTG\\bin\\s.exe", {}, "C:\\PRTG\\bin\\cert"},
      {"prtg.crt below the program's folder", "C:\\PRTG\\64 bit\\s.exe", {"/C/PRTG/64 bit/cert/prtg.crt"},
       "C:\\PRTG\\64 bit\\cert"},
      {"prtg.crt below the parent", "C:\\PRTG\\bin\\s.exe", {"/C/PRTG/cert/prtg.crt"}, "C:\\PRTG\\cert"},
      {"a program without a folder", "s.exe", {}, "\\cert"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    for (auto f : c.files) root.File(f, "x");
    env e = AppsEnv(root);
    EXPECT_EQ(prtgCertDir(e, c.program), c.want);
  }
}

TEST(PRTGTest, CoreServerAndPorts) {
  TestRoot root;
  root.File("/C/Program Files (x86)/PRTG Network Monitor/cert/prtg.crt", "x");
  env e = AppsEnv(root);
  const std::string program = base::ToUpperASCII(kPRTG);
  e.lst = listenerList{{
                           {.Addr = "0.0.0.0", .Port = 8443, .Path = program},
                           {.Addr = "127.0.0.1", .Port = 8080, .Path = program},
                           {.Addr = "0.0.0.0", .Port = 443, .Path = program},
                           {.Addr = "::", .Port = 443, .Path = program},
                           {.Addr = "0.0.0.0", .Port = 9443, .Path = program},
                           {.Addr = "0.0.0.0", .Port = 50000, .Path = program},
                           {.Addr = "0.0.0.0", .Port = 7443, .Path = "C:\\other.exe"},
                       },
                       std::nullopt};
  std::map<int, int> probed;
  e.probe = [&](const listener& l) -> std::optional<Cert> {
    ++probed[l.Port];
    if (l.Port == 9443) return std::nullopt;
    return Cert{.Subject = "prtg" + std::to_string(l.Port), .Thumbprint = "T" + std::to_string(l.Port)};
  };
  Report r = ScanKinds(e, {"prtg"});
  ASSERT_EQ(r.Apps.size(), 1u);
  const App& a = r.Apps[0];
  EXPECT_EQ(a.Name, "PRTG Network Monitor");
  EXPECT_EQ(a.Listen, (std::vector<std::string>{"443", "8443"}));
  EXPECT_EQ(probed, (std::map<int, int>{{443, 1}, {8443, 1}, {9443, 1}}));
  EXPECT_EQ(a.Thumbprint, "T443");
  EXPECT_EQ(a.CertFile, "C:\\Program Files (x86)\\PRTG Network Monitor\\cert\\prtg.crt");
  EXPECT_EQ(a.KeyFile, "C:\\Program Files (x86)\\PRTG Network Monitor\\cert\\prtg.key");
  EXPECT_EQ(a.Source, a.CertFile);
  EXPECT_EQ(SuggestConf(a, "cert_dir"), "C:\\Program Files (x86)\\PRTG Network Monitor\\cert");
  EXPECT_EQ(SuggestConf(a, "service"), "<none>");
}

TEST(PRTGTest, RemoteProbeAndFailures) {
  TestRoot root;
  const std::string probeOnly = std::string(kRegHeader) +
                                RegKey("SYSTEM\\CurrentControlSet\\Services\\PRTGProbeService",
                                       "\"ImagePath\"=\"C:\\\\PRTG\\\\probe.exe\"\r\n");
  env e = testing::WinEnv(root, probeOnly);
  e.lst = listenerList{{}, Error("listing failed")};
  Report r = ScanKinds(e, {"prtg"});
  ASSERT_EQ(r.Apps.size(), 1u);
  EXPECT_EQ(r.Apps[0].Name, "PRTG Remote Probe");
  EXPECT_EQ(r.Apps[0].Listen, std::vector<std::string>{"443"});
  EXPECT_TRUE(r.Apps[0].CertFile.empty());
  EXPECT_EQ(SuggestConf(r.Apps[0], "service"), "PRTGProbeService");

  env none = testing::WinEnv(root, std::string(kRegHeader) + RegKey("SOFTWARE\\X"));
  EXPECT_TRUE(ScanKinds(none, {"prtg"}).Apps.empty());
}

TEST(PRTGTest, ManyListenersEndWithTheDeadline) {
  TestRoot root;
  env e = AppsEnv(root);
  listenerList many;
  for (int i = 0; i < 10000; ++i) many.ls.push_back({.Addr = "0.0.0.0", .Port = 1 + i % 49000, .Path = std::string(kPRTG)});
  e.lst = std::move(many);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int probes = 0;
  e.probe = [&, stop = cancel](const listener&) -> std::optional<Cert> {
    if (++probes == 100) stop();
    return std::nullopt;
  };
  auto [ports, cert] = prtgPorts(ctx, e, kPRTG);
  EXPECT_EQ(probes, 100) << "no probe after the scan ended";
  EXPECT_TRUE(ports.empty());
  cancel();
}

TEST(ScriptRunnerTest, Bindings) {
  const std::string bindings = "SYSTEM\\CurrentControlSet\\Services\\HTTP\\Parameters\\SslBindingInfo\\";
  const std::string svc = RegKey("SYSTEM\\CurrentControlSet\\Services\\ScriptRunnerService", "\"ImagePath\"=\"x.exe\"\r\n");
  const struct {
    std::string_view name;
    std::string reg;
    std::vector<std::string> listen;
    std::string thumb;
  } kCases[] = {
      {"443 after 8443 wins", base::ReadFile(Testdata("apps.reg")).value(), {"80", "443"}, std::string(kMailThumb)},
      {"8443 alone", std::string(kRegHeader) + svc + RegKey(bindings + "0.0.0.0:8443", "\"SslCertHash\"=hex:ab\r\n"),
       {"80", "8443"}, "AB"},
      {"no binding", std::string(kRegHeader) + svc, {"80"}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    env e = testing::WinEnv(root, c.reg);
    Report r = ScanKinds(e, {"scriptrunner"});
    ASSERT_EQ(r.Apps.size(), 1u);
    const App& a = r.Apps[0];
    EXPECT_EQ(a.Listen, c.listen);
    EXPECT_EQ(a.TLS, !c.thumb.empty());
    EXPECT_EQ(a.Thumbprint, c.thumb);
    EXPECT_EQ(SuggestConf(a, "port"), c.thumb.empty() ? "<none>" : c.listen.back());
    EXPECT_EQ(a.Cert.has_value(), c.thumb == kMailThumb);
  }
}

}  // namespace
}  // namespace quorvane::discover
