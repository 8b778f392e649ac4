// IIS sites, Exchange certificates, Remote Desktop, WinRM and SQL Server
// over a simulated Windows host.

#include <gtest/gtest.h>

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

// Binding parts in test failures.
inline void PrintTo(const bindingParts& p, std::ostream* os) {
  *os << "(" << p.addr << " | " << p.port << " | " << p.host << ")";
}

namespace {

using testing::ScanKinds;
using testing::kRegHeader;
using testing::RegKey;
using testing::SuggestConf;
using testing::Testdata;
using testing::TestRoot;

constexpr std::string_view kWeb = testing::kWebThumb;
constexpr std::string_view kMail = testing::kMailThumb;
constexpr std::string_view kSite = testing::kSiteThumb;
constexpr std::string_view kRDP = testing::kRDPThumb;
constexpr std::string_view kConfig = "/C/Windows/System32/inetsrv/config/applicationHost.config";

constexpr std::string_view kSCCM = "SYSTEM\\CurrentControlSet\\Services\\SMS_EXECUTIVE";
constexpr std::string_view kCA = "SYSTEM\\CurrentControlSet\\Services\\CertSvc";
constexpr std::string_view kWSUS = "SOFTWARE\\Microsoft\\Update Services\\Server\\Setup";
constexpr std::string_view kExSetup = "SOFTWARE\\Microsoft\\ExchangeServer\\v15\\Setup";
constexpr std::string_view kExHost = "SYSTEM\\CurrentControlSet\\Services\\MSExchangeServiceHost";
constexpr std::string_view kImage = "\"ImagePath\"=\"C:\\\\x.exe\"\r\n";

std::string ExchangeKeys() {
  return RegKey(kExSetup, "\"MsiInstallPath\"=\"C:\\\\Exchange\\\\\"\r\n") + RegKey(kExHost, kImage);
}

// The roles fixture unless a test gives registry text of its own.
env RolesEnv(const TestRoot& root, std::string reg = "") {
  return testing::WinEnv(root, reg.empty() ? base::ReadFile(Testdata("roles.reg")).value() : reg);
}

const App* Find(const Report& r, std::string_view name) {
  for (const auto& a : r.Apps) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

TEST(SplitBindingTest, Forms) {
  const struct {
    std::string_view in;
    bindingParts want;
  } kCases[] = {
      {"*:443:", {"*", "443", ""}},
      {"[::1]:8443:intra", {"::1", "8443", "intra"}},
      {"10.0.0.1:80:a:b", {"10.0.0.1", "80", "a:b"}},
      {"*:443", {}},
      {"", {}},
      {"[::1", {"[", "", "1"}},
      {":::", {"", "", ":"}},
      {"*:x:", {"*", "x", ""}},
      {"[::]:443", {"[", "", "]:443"}},
      {"[fe80::1]443:h", {"fe80::1", "443", "h"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitBinding(c.in), c.want);
  }
}

TEST(IISTest, Sites) {
  TestRoot root;
  root.File(kConfig, base::ReadFile(Testdata("iis/applicationHost.config")).value());
  env e = RolesEnv(root);
  Report r = ScanKinds(e, {"iis"});
  EXPECT_TRUE(r.Errors.empty());
  ASSERT_EQ(r.Apps.size(), 8u);
  for (const auto& a : r.Apps) {
    EXPECT_EQ(a.Source, "C:\\Windows\\System32\\inetsrv\\config\\applicationHost.config");
  }
  const struct {
    std::string_view site;
    bool tls;
    std::vector<std::string> listen, hosts;
    std::string_view thumb, managed, host, port;
  } kCases[] = {
      {"Default Web Site", true, {"80", "443"}, {}, kWeb, "", "<none>", "443"},
      {"Intranet", false, {"80"}, {"intra"}, "", "", "intra", "443"},
      {"Before", true, {"8081", "8444"}, {"early"}, kMail, "", "<none>", "8444"},
      {"After", true, {"443", "8082"}, {"late"}, kWeb, "", "late", "443"},
      {"Shop", true, {"443"}, {"app.intra"}, kSite, "", "app.intra", "443"},
      {"Central", true, {"443"}, {"ccs.intra"}, "", "ccs", "<none>", "<none>"},
      {"NoCert", false, {"7443", "7444"}, {}, "", "", "<none>", "7443"},
      {"V6", true, {"8443"}, {"intra6"}, kMail, "", "intra6", "8443"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.site);
    const App* a = Find(r, c.site);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->TLS, c.tls);
    EXPECT_EQ(a->Listen, c.listen);
    EXPECT_EQ(a->Hosts, c.hosts);
    EXPECT_EQ(a->Thumbprint, c.thumb);
    EXPECT_EQ(a->Cert.has_value(), !c.thumb.empty());
    if (a->Cert) {
      EXPECT_EQ(a->Cert->Thumbprint, c.thumb);
    }
    EXPECT_EQ(a->Managed, c.managed);
    EXPECT_EQ(SuggestConf(*a, "host"), c.host);
    EXPECT_EQ(SuggestConf(*a, "port"), c.port);
    if (c.managed.empty()) {
      EXPECT_EQ(SuggestConf(*a, "site_name"), c.site);
    }
  }
  EXPECT_EQ(Find(r, "Central")->ManagedBy, "IIS Central Certificate Store");
  const App* none = Find(r, "NoCert");
  EXPECT_EQ(none->ManagedBy, "https binding on port 7443, 7444 without a certificate");
  EXPECT_EQ(none->ManagedByMsg.Msgs().at(0).Key, "msg.scan.binding_no_cert");
}

TEST(IISTest, SSLFlags) {
  const struct {
    std::string_view flags;
    bool ccs;
    std::string_view thumb;
  } kCases[] = {
      {"0", false, kWeb},       {"1", false, kSite},        {"2", true, ""},          {"3", true, ""},
      {"abc", false, kWeb},     {"-1", false, kWeb},        {"4294967296", false, kWeb},
      {"4294967298", false, kWeb}, {"4294967295", true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flags);
    TestRoot root;
    env e = RolesEnv(root);
    root.File(kConfig, R"(<configuration><system.applicationHost><sites><site name="S"><bindings>
        <binding protocol="https" bindingInformation="*:443:app.intra" sslFlags=")" +
                           std::string(c.flags) + R"("/></bindings></site></sites></system.applicationHost></configuration>)");
    Report r = ScanKinds(e, {"iis"});
    ASSERT_EQ(r.Apps.size(), 1u);
    EXPECT_EQ(r.Apps[0].Managed == "ccs", c.ccs);
    EXPECT_EQ(r.Apps[0].Thumbprint, c.thumb);
    EXPECT_EQ(r.Apps[0].Suggest.has_value(), !c.ccs) << "the store's sites get no suggestion";
  }
}

TEST(IISTest, BindingCertLookup) {
  TestRoot root;
  const std::string params = "SYSTEM\\CurrentControlSet\\Services\\HTTP\\Parameters\\";
  env e = RolesEnv(root, std::string(kRegHeader) + RegKey(params + "SslSniBindingInfo\\h:443", "\"SslCertHash\"=hex:0a\r\n") +
                           RegKey(params + "SslBindingInfo\\10.0.0.1:443", "\"SslCertHash\"=hex:0b\r\n") +
                           RegKey(params + "SslBindingInfo\\[fe80::1]:443", "\"SslCertHash\"=hex:0c\r\n") +
                           RegKey(params + "SslBindingInfo\\0.0.0.0:443", "\"SslCertHash\"=hex:0d\r\n") +
                           RegKey(params + "SslBindingInfo\\[::]:8443", "\"SslCertHash\"=hex:0e\r\n") +
                           RegKey(params + "SslBindingInfo\\0.0.0.0:9443", "\"SslCertHash\"=\"\"\r\n"));
  const struct {
    std::string_view name, addr, port, host;
    std::uint32_t flags;
    std::string_view want;
  } kCases[] = {
      {"server name first", "10.0.0.1", "443", "h", 1, "0A"},
      {"server name without host", "10.0.0.1", "443", "", 1, "0B"},
      {"address without the flag", "10.0.0.1", "443", "h", 0, "0B"},
      {"IPv6 address in brackets", "fe80::1", "443", "", 0, "0C"},
      {"unknown address: all addresses", "10.9.9.9", "443", "", 0, "0D"},
      {"star address", "*", "443", "", 0, "0D"},
      {"IPv6 any", "", "8443", "", 0, "0E"},
      {"an empty hash counts as none", "*", "9443", "", 0, ""},
      {"nowhere", "*", "1", "", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [thumb, ccs] = iisBindingCert(e, c.addr, c.port, c.host, c.flags);
    EXPECT_EQ(thumb, c.want);
    EXPECT_FALSE(ccs);
  }
}

TEST(IISTest, RoleNotes) {
  const std::string config = R"(<configuration><system.applicationHost><sites>
      <site name="Default Web Site"><bindings><binding protocol="http" bindingInformation="*:80:"/></bindings></site>
      <site name="WSUS Administration"><bindings><binding protocol="http" bindingInformation="*:8530:"/></bindings></site>
      <site name="Exchange Back End"><bindings><binding protocol="http" bindingInformation="*:81:"/></bindings></site>
      <site name="Other"><bindings><binding protocol="http" bindingInformation="*:9000:"/>
        <binding protocol="http" bindingInformation="*:444:"/></bindings></site>
      <site name="Custom WSUS"><bindings><binding protocol="http" bindingInformation="*:8601:"/></bindings></site>
      </sites></system.applicationHost></configuration>)";
  const std::string sccm = RegKey(kSCCM, kImage), ca = RegKey(kCA, kImage);
  const std::string wsus = RegKey(kWSUS, "\"PortNumber\"=dword:00002198\r\n");  // 8600
  // Each row: the notes' keys of the five sites, "-" for none.
  const struct {
    std::string_view name;
    std::string reg;
    std::vector<std::string> keys;
  } kCases[] = {
      {"no role", "", {"-", "-", "-", "-", "-"}},
      {"SCCM and WSUS", sccm + wsus,
       {"msg.scan.pki_sccm", "-", "msg.scan.pki_sccm", "msg.scan.pki_sccm", "-"}},
      {"WSUS without a port number", sccm + RegKey(kWSUS, "\"PortNumber\"=\"\"\r\n"),
       {"msg.scan.pki_sccm", "-", "msg.scan.pki_sccm", "msg.scan.pki_sccm", "msg.scan.pki_sccm"}},
      {"CA", ca, {"msg.scan.pki_ca", "-", "-", "-", "-"}},
      {"Exchange", ExchangeKeys(), {"msg.scan.exchange_frontend", "-", "msg.scan.exchange_backend",
                                    "msg.scan.exchange_backend", "-"}},
      {"Exchange setup without its service", RegKey(kExSetup, "\"MsiInstallPath\"=\"C:\\\\E\"\r\n"),
       {"-", "-", "-", "-", "-"}},
      {"CA and Exchange: the later note wins", ca + ExchangeKeys(),
       {"msg.scan.exchange_frontend", "-", "msg.scan.exchange_backend", "msg.scan.exchange_backend", "-"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    root.File(kConfig, config);
    env e = RolesEnv(root, std::string(kRegHeader) + RegKey("SOFTWARE\\X") + c.reg);
    Report r = ScanKinds(e, {"iis"});
    ASSERT_EQ(r.Apps.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(r.Apps[i].Name);
      const auto& msgs = r.Apps[i].ManagedByMsg.Msgs();
      EXPECT_EQ(msgs.empty() ? "-" : msgs.at(0).Key, c.keys[i]);
      EXPECT_EQ(r.Apps[i].Suggest.has_value(), c.keys[i] == "-");
    }
  }
}

TEST(IISTest, MissingBadAndLarge) {
  TestRoot root;
  env e = RolesEnv(root);
  Report missing = ScanKinds(e, {"iis"});
  EXPECT_TRUE(missing.Apps.empty());
  EXPECT_TRUE(missing.Errors.empty());

  root.File(kConfig, "<configuration><system.applicationHost><sites><site name=\"x\">");
  Report bad = ScanKinds(e, {"iis"});
  EXPECT_TRUE(bad.Apps.empty());
  ASSERT_EQ(bad.Errors.size(), 1u);
  EXPECT_NE(bad.Errors[0].find("iis"), std::string::npos) << bad.Errors[0];

  root.File(kConfig, R"(<?xml version="1.0"?><!DOCTYPE c [<!ENTITY x SYSTEM "file:///etc/passwd">]>
      <configuration><system.applicationHost><sites><site name="&x;"/></sites></system.applicationHost></configuration>)");
  auto parsed = parseIISSites(base::ReadFile(root.Host(kConfig)).value());
  if (parsed) {
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ(parsed->at(0).name.find("root:"), std::string::npos) << "an external entity is not read";
  }

  std::string big = "<configuration><system.applicationHost><sites>";
  for (int i = 0; i < 10000; ++i) {
    big += "<site name=\"s" + std::to_string(i) +
           "\"><bindings><binding protocol=\"https\" bindingInformation=\"*:443:h" + std::to_string(i) +
           ".example\" sslFlags=\"1\"/></bindings></site>";
  }
  big += "</sites></system.applicationHost></configuration>";
  big.resize(std::max<std::size_t>(big.size(), 4 * 1024 * 1024 - 64), ' ');
  auto sites = parseIISSites(big);
  ASSERT_TRUE(sites);
  EXPECT_EQ(sites->size(), 10000u);
}

// A runner that answers the Exchange script and records what it was given.
struct CannedShell {
  std::string output;
  std::optional<Error> err;
  std::string program;
  std::vector<std::string> args;
  void Install(env& e) {
    e.runner = [this](const base::Context&, const std::string& p, const std::vector<std::string>& a) {
      program = p;
      args = a;
      return RunOutput{output, err};
    };
  }
};

TEST(ExchangeTest, Certificates) {
  const std::string web(kWeb), lowMail = base::ToLowerASCII(kMail);
  const struct {
    std::string_view name;
    std::string output;
    std::optional<Error> err;
    // Per App: Name, Thumbprint, Managed note key or the suggested services.
    std::vector<std::vector<std::string>> want;
    std::string_view error;
  } kCases[] = {
      {"one object", R"({"Thumbprint":")" + lowMail + R"(","Services":"IMAP, POP, IIS, SMTP","Auth":false})",
       std::nullopt, {{"IMAP, POP, IIS, SMTP", std::string(kMail), "IIS,IMAP,POP"}}, ""},
      {"a list", R"( [{"Thumbprint":")" + web + R"(","Services":"SMTP","Auth":false},)"
                 R"({"Thumbprint":"AB","Services":"IIS, SMTP","Auth":true},{"Thumbprint":"CD","Services":"iis"}] )",
       std::nullopt,
       {{"SMTP", web, "msg.scan.exchange_internal"},
        {"IIS, SMTP", "AB", "msg.scan.exchange_auth"},
        {"iis", "CD", "IIS"}},
       ""},
      {"an empty list", "[]", std::nullopt, {{"", "", "-"}}, ""},
      {"no output", "", std::nullopt, {{"", "", "-"}}, "decode Exchange certificates: not JSON"},
      {"no JSON", "Add-PSSnapin: not installed", std::nullopt, {{"", "", "-"}}, "not JSON"},
      {"Services no text", R"([{"Thumbprint":"AB","Services":16}])", std::nullopt, {{"", "", "-"}},
       "Services is not text"},
      {"not a list", R"("x")", std::nullopt, {{"", "", "-"}}, "not a list"},
      {"cut output", R"([{"Thumbprint":"AB","Services":"IIS)", std::nullopt, {{"", "", "-"}}, "not JSON"},
      {"the run fails", "", Error("exit status 1"), {{"", "", "-"}}, "Get-ExchangeCertificate: exit status 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    env e = RolesEnv(root, std::string(kRegHeader) + ExchangeKeys());
    CannedShell sh{.output = c.output, .err = c.err, .program = {}, .args = {}};
    sh.Install(e);
    scanResult got = scanExchange(base::Context::Background(), e);
    EXPECT_EQ(sh.program, "powershell");
    EXPECT_EQ(sh.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", std::string(kExchangeScript)}));
    ASSERT_EQ(got.apps.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const App& a = got.apps[i].app;
      EXPECT_EQ(a.Kind, "exchange");
      EXPECT_TRUE(a.TLS);
      EXPECT_EQ(a.Listen, (std::vector<std::string>{"443", "25"}));
      EXPECT_EQ(a.Hosts, std::vector<std::string>{"win01.example.com"});
      EXPECT_EQ(a.Name, c.want[i][0]);
      EXPECT_EQ(a.Thumbprint, c.want[i][1]);
      const std::string& third = c.want[i][2];
      if (third.starts_with("msg.")) {
        EXPECT_EQ(a.Managed, "exchange");
        EXPECT_EQ(a.ManagedByMsg.Msgs().at(0).Key, third);
        EXPECT_FALSE(a.Suggest);
      } else if (third == "-") {
        EXPECT_FALSE(a.Suggest);
        EXPECT_TRUE(a.Managed.empty());
      } else {
        EXPECT_EQ(SuggestConf(a, "services"), third);
      }
    }
    if (c.want[0][1] == kMail || c.want[0][1] == web) {
      ASSERT_TRUE(got.apps[0].app.Cert);
      EXPECT_EQ(got.apps[0].app.Cert->Thumbprint, c.want[0][1]);
    }
    if (c.error.empty()) {
      EXPECT_FALSE(got.err);
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_NE(got.err->Message().find(c.error), std::string::npos) << got.err->Message();
    }
  }
  EXPECT_EQ(exchangeApp({}, {.Thumbprint = "x", .Services = "SMTP", .Auth = false}).ManagedBy,
            "Exchange certificate for internal services only (SMTP)");
}

TEST(ExchangeTest, OnlyOnExchangeServers) {
  TestRoot root;
  env e = RolesEnv(root);
  CannedShell sh;
  sh.Install(e);
  EXPECT_TRUE(scanExchange(base::Context::Background(), e).apps.empty());
  EXPECT_TRUE(sh.program.empty()) << "no shell is started";
  const scanResult big = [&] {
    env ex = RolesEnv(root, std::string(kRegHeader) + ExchangeKeys());
    CannedShell cut{.output = "[" + std::string(kMaxReadBytes - 1, ' '), .err = {}, .program = {}, .args = {}};
    cut.Install(ex);
    return scanExchange(base::Context::Background(), ex);
  }();
  EXPECT_EQ(big.apps.size(), 1u);
  EXPECT_TRUE(big.err);
}

TEST(RemoteDesktopTest, Listener) {
  const std::string ts = "SYSTEM\\CurrentControlSet\\Control\\Terminal Server";
  const std::string rdp = ts + "\\WinStations\\RDP-Tcp";
  const struct {
    std::string_view name;
    std::string reg;
    bool found;
    std::string_view port, thumb, managed;
  } kCases[] = {
      {"the fixture", base::ReadFile(Testdata("roles.reg")).value(), true, "3390", kMail, ""},
      {"connections denied", std::string(kRegHeader) + RegKey(ts, "\"fDenyTSConnections\"=dword:00000001\r\n"), false},
      {"no value", std::string(kRegHeader) + RegKey(ts), false},
      {"a text 0 of another type", std::string(kRegHeader) + RegKey(ts, "\"fDenyTSConnections\"=hex(b):00,00,00,00,00,00,00,00\r\n"), false},
      {"the Remote Desktop store", std::string(kRegHeader) + RegKey(ts, "\"fDenyTSConnections\"=dword:00000000\r\n") + RegKey(rdp),
       true, "3389", kRDP, "system"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    env e = RolesEnv(root, c.reg);
    Report r = ScanKinds(e, {"rdp"});
    ASSERT_EQ(r.Apps.size(), c.found ? 1u : 0u);
    if (!c.found) continue;
    const App& a = r.Apps[0];
    EXPECT_EQ(a.Kind, "rdp");
    EXPECT_TRUE(a.TLS);
    EXPECT_EQ(a.Listen, std::vector<std::string>{std::string(c.port)});
    EXPECT_EQ(a.Hosts, std::vector<std::string>{"win01.example.com"});
    EXPECT_EQ(a.Thumbprint, c.thumb);
    ASSERT_TRUE(a.Cert);
    EXPECT_EQ(a.Cert->Thumbprint, c.thumb);
    EXPECT_EQ(a.Managed, c.managed);
    EXPECT_FALSE(a.Suggest);
  }
}

TEST(WinRMAndSQLServerTest, Fixture) {
  TestRoot root;
  env e = RolesEnv(root);
  Report r = ScanKinds(e, {"winrm", "mssql"});
  ASSERT_EQ(r.Apps.size(), 4u);
  const App& https = r.Apps[0];
  EXPECT_EQ(https.Kind, "winrm");
  EXPECT_EQ(https.Name, "*+HTTPS");
  EXPECT_EQ(https.Listen, std::vector<std::string>{"5987"});
  EXPECT_EQ(https.Hosts, std::vector<std::string>{"win.example.com"});
  EXPECT_EQ(https.Thumbprint, kWeb) << "blanks removed, upper case";
  ASSERT_TRUE(https.Cert);
  const App& bare = r.Apps[1];
  EXPECT_EQ(bare.Name, "IP:10.0.0.5+https");
  EXPECT_EQ(bare.Listen, std::vector<std::string>{"5986"});
  EXPECT_TRUE(bare.Hosts.empty());
  EXPECT_TRUE(bare.Thumbprint.empty());

  const App& sql = r.Apps[2];
  EXPECT_EQ(sql.Kind, "mssql");
  EXPECT_EQ(sql.Name, "MSSQLSERVER");
  EXPECT_EQ(sql.Listen, std::vector<std::string>{"1444"});
  EXPECT_TRUE(sql.TLS);
  EXPECT_EQ(sql.Thumbprint, kMail);
  ASSERT_TRUE(sql.Cert);
  EXPECT_EQ(sql.Hosts, std::vector<std::string>{"win01.example.com"});
  const App& express = r.Apps[3];
  EXPECT_EQ(express.Name, "SQLEXPRESS");
  EXPECT_EQ(express.Listen, std::vector<std::string>{"1433"});
  EXPECT_TRUE(express.TLS) << "encryption forced without a certificate";
  EXPECT_TRUE(express.Thumbprint.empty());
  for (const auto& a : r.Apps) EXPECT_FALSE(a.Suggest);

  env linux = root.Env(false);
  EXPECT_TRUE(scanWinRM(base::Context::Background(), linux).apps.empty());
  EXPECT_TRUE(scanMSSQL(base::Context::Background(), linux).apps.empty());
  EXPECT_TRUE(scanRDP(base::Context::Background(), linux).apps.empty());
}

}  // namespace
}  // namespace quorvane::discover
