// A Windows host on this machine: the registry export reader, the value
// forms, the certificate stores, the service list and its finders, and the
// Windows truster over the simulated system.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"
#include "discover/windows_testing.h"
#include "winacl/sim_fixture_testing.h"
#include "winreg/winreg.h"

namespace quorvane::discover {
namespace {

using testing::TestRoot;

using testing::Testdata;

std::unique_ptr<simWinSys> LoadHost() {
  auto sys = simWinSys::Load(base::ReadFile(Testdata("host.reg")).value(), Testdata("stores"));
  EXPECT_TRUE(sys) << sys.error().Message();
  return std::move(*sys);
}

// The registry export as regedit writes it: UTF-16LE with a byte-order mark.
std::string UTF16LE(std::string_view ascii) {
  std::string out("\xFF\xFE", 2);
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(SimWinSysTest, RegistryValues) {
  auto sys = LoadHost();
  const std::string key = "SOFTWARE\\Quorvane\\Values";
  const struct {
    std::string_view name, value;
    std::string want;
    bool present;
  } kCases[] = {
      {"string with escapes", "Sz", "C:\\path with \"quotes\"", true},
      {"expandable string stays unexpanded", "Exp", "%ProgramFiles%\\App", true},
      {"dword 0", "Zero", "0", true},
      {"dword unsigned", "Max", "4294967295", true},
      {"binary of 20 bytes", "Hash", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3", true},
      {"multi-string joined", "Multi", "a,b c", true},
      {"qword is not present", "Qword", "", false},
      {"none is not present", "None", "", false},
      {"a deleted value", "Deleted", "", false},
      {"the default value", "", "default", true},
      {"value names ignore case", "sz", "C:\\path with \"quotes\"", true},
      {"missing", "Nope", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [text, present] = sys->regValue(key, c.value);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(present, c.present);
  }
  EXPECT_EQ(sys->regValue("software\\quorvane\\VALUES", "Zero").first, "0");
  EXPECT_FALSE(sys->regValue("SOFTWARE\\Missing", "Sz").second);
  EXPECT_FALSE(sys->regValue("Software\\Other", "Elsewhere").second) << "only the machine hive counts";
  EXPECT_EQ(sys->regValueNames(key),
            (std::vector<std::string>{"Sz", "Exp", "Zero", "Max", "Hash", "Multi", "Qword", "None", ""}));
  EXPECT_EQ(sys->regSubkeys("SOFTWARE"), (std::vector<std::string>{"Apache Software Foundation", "Quorvane"}));
  EXPECT_TRUE(sys->regSubkeys("SOFTWARE\\Missing").empty());
}

TEST(SimWinSysTest, ExportsInUTF16AndBadText) {
  const std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\A\\B]\r\n\"V\"=\"x\"\r\n";
  auto sys = simWinSys::Load(UTF16LE(reg), "");
  ASSERT_TRUE(sys) << sys.error().Message();
  EXPECT_EQ((*sys)->regValue("A\\B", "V").first, "x");
  EXPECT_EQ((*sys)->regSubkeys("A"), std::vector<std::string>{"B"});
  const struct {
    std::string_view name;
    std::string text;
  } kBad[] = {
      {"no header", "[HKEY_LOCAL_MACHINE\\A]\n"},
      {"unclosed key", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\n"},
      {"unclosed string", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"V\"=\"x\n"},
      {"bad hex", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"V\"=hex:zz\n"},
      {"bad dword", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"V\"=dword:123456789\n"},
      {"unknown type", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"V\"=qword:1\n"},
      {"value before any key", "REGEDIT4\n\"V\"=\"x\"\n"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseRegFile(c.text));
  }
}

TEST(SimWinSysTest, CertificateStores) {
  auto sys = LoadHost();
  auto my = sys->storeCerts("My");
  ASSERT_EQ(my.size(), 2u);
  EXPECT_EQ(my[0].Subject, "web.example.com");
  EXPECT_EQ(my[1].Subject, "mail.example.com");
  auto rdp = sys->storeCerts("Remote Desktop");
  ASSERT_EQ(rdp.size(), 1u) << "a file that is no certificate is skipped";
  EXPECT_TRUE(sys->storeCerts("Missing").empty());

  auto site = sys->storeCerts("WebHosting").at(0);
  auto found = sys->storeCert(base::ToLowerASCII(site.Thumbprint));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Subject, "site.example.com");
  EXPECT_EQ(sys->storeCert(my[1].Thumbprint).value_or(Cert{}).Subject, "mail.example.com");
  EXPECT_FALSE(sys->storeCert(rdp[0].Thumbprint)) << "only My and WebHosting are indexed";
}

// The fixture's export imported into a registry value by value with its
// type, as regedit imports it on a Windows host.
std::shared_ptr<winreg::SimRegistry> ImportedHost() {
  auto reg = winreg::NewSimRegistry();
  auto entries = parseRegFile(base::ReadFile(Testdata("host.reg")).value());
  EXPECT_TRUE(entries) << entries.error().Message();
  for (const auto& entry : entries.value_or(std::vector<regKeyEntry>{})) {
    auto key = reg->Create(entry.path);
    EXPECT_TRUE(key);
    for (const auto& v : entry.values) {
      const std::string text = v.text.value_or("");
      if (!v.text || (v.type != 1 && v.type != 2 && v.type != 3 && v.type != 4 && v.type != 7)) {
        reg->SetOther(entry.path, v.name);
      } else if (v.type == 3) {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < text.size(); i += 2) bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
        reg->SetBinary(entry.path, v.name, bytes);
      } else if (v.type == 4) {
        EXPECT_TRUE((*key)->SetDWord(v.name, static_cast<std::uint32_t>(std::stoul(text))));
      } else if (v.type == 7) {
        std::vector<std::string> list;
        for (auto part : base::Split(text, ",")) list.emplace_back(part);
        EXPECT_TRUE((*key)->SetStrings(v.name, list));
      } else {
        EXPECT_TRUE(v.type == 1 ? (*key)->SetString(v.name, text) : (*key)->SetExpandString(v.name, text));
      }
    }
  }
  return reg;
}

// Each store's files as they are, in name order.
std::vector<std::string> StoreFiles(std::string_view store) {
  std::vector<std::string> out;
  const std::filesystem::path folder = Testdata("stores/" + std::string(store));
  if (!std::filesystem::is_directory(folder)) return out;
  std::vector<std::filesystem::path> files;
  for (const auto& f : std::filesystem::directory_iterator(folder)) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) out.push_back(base::ReadFile(f).value_or(""));
  return out;
}

// The machine's registry read through its own layer answers as the export
// reader does, key by key and value by value, down to the service list.
TEST(RegistryWinSysTest, AnswersAsTheExportReader) {
  auto sim = LoadHost();
  registryWinSys real(ImportedHost(), StoreFiles);
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto entries = parseRegFile(base::ReadFile(Testdata("host.reg")).value());
  ASSERT_TRUE(entries);
  std::vector<std::string> keys{"", "SYSTEM", "SYSTEM\\CurrentControlSet", "SOFTWARE\\Missing"};
  for (const auto& entry : *entries) keys.push_back(entry.path);
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(real.regSubkeys(key), sim->regSubkeys(key));
    const auto names = sim->regValueNames(key);
    EXPECT_EQ(sorted(real.regValueNames(key)), sorted(names));
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      EXPECT_EQ(real.regValue(key, name), sim->regValue(key, name));
      EXPECT_EQ(real.regValue(base::ToLowerASCII(key), base::ToUpperASCII(name)), sim->regValue(key, name));
    }
    EXPECT_EQ(real.regValue(key, "Missing"), sim->regValue(key, "Missing"));
  }
  for (std::string_view store : {"My", "Remote Desktop", "WebHosting", "Missing"}) {
    SCOPED_TRACE(store);
    std::vector<std::string> want, got;
    for (const auto& c : sim->storeCerts(store)) want.push_back(c.Thumbprint);
    for (const auto& c : real.storeCerts(store)) got.push_back(c.Thumbprint);
    EXPECT_EQ(got, want);
  }

  auto services = [](std::shared_ptr<winSys> sys) {
    HostAccess host{.goos = "windows", .win = std::move(sys)};
    env e = newEnv(host);
    return e.winServices();
  };
  auto imported = std::make_shared<registryWinSys>(ImportedHost(), StoreFiles);
  const auto list = services(imported);
  EXPECT_FALSE(list.empty());
  EXPECT_EQ(list, services(std::shared_ptr<winSys>(LoadHost())));
}

class WinServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.File("/C/Apache24/conf/httpd.conf", "");
    root_.File("/D/Tools/nginx/conf/nginx.conf", "");
    root_.File("/C/Tomcat9Base/conf/server.xml", "");
    root_.File("/C/Tomcat/conf/server.xml", "");
    root_.File("/C/Program Files/Apache Software Foundation/Tomcat 9.0/conf/server.xml", "");
    auto sys = LoadHost();
    sim_ = sys.get();
    HostAccess host{.root = root_.Root(), .goos = "windows", .win = std::shared_ptr<winSys>(std::move(sys))};
    e_ = newEnv(host);
  }
  TestRoot root_;
  simWinSys* sim_ = nullptr;
  env e_;
};

TEST_F(WinServicesTest, TheListAndItsCache) {
  const auto& list = e_.winServices();
  EXPECT_EQ(list, (std::vector<winService>{
                      {"Apache2.4", "C:\\Apache24\\bin\\httpd.exe", "\"C:\\Apache24\\bin\\httpd.exe\" -k runservice",
                       "LocalSystem"},
                      {"nginx", "D:\\Tools\\nginx\\nginx.exe",
                       "C:\\nssm\\nssm.exe D:\\Tools\\nginx\\nginx.exe -p D:\\Tools\\nginx", ".\\websvc"},
                      {"Tomcat9", "C:\\Program Files\\Apache Software Foundation\\Tomcat 9.0\\bin\\Tomcat9.exe",
                       "\"C:\\Program Files\\Apache Software Foundation\\Tomcat 9.0\\bin\\Tomcat9.exe\" //RS//Tomcat9",
                       "NT AUTHORITY\\LocalService"},
                      {"TomcatA", "C:\\Tomcat\\bin\\tomcata.exe", "C:\\Tomcat\\bin\\tomcata.exe //RS//TomcatA", ""},
                      {"TomcatB", "c:\\TOMCAT\\bin\\tomcatb.exe", "c:\\TOMCAT\\bin\\tomcatb.exe //RS//TomcatB", ""},
                  }));
  const int reads = sim_->RegReadsForTest();
  EXPECT_EQ(&e_.winServices(), &list);
  EXPECT_EQ(sim_->RegReadsForTest(), reads) << "a second call reads nothing";
  EXPECT_EQ(e_.serviceAccount("Tomcat9"), "NT AUTHORITY\\LocalService");
  EXPECT_EQ(e_.serviceAccount(""), "");
  EXPECT_EQ(e_.serviceAccount("NoImage"), "LocalSystem");

  env linux_env = newEnv(HostAccess{.goos = "linux"});
  EXPECT_TRUE(linux_env.winServices().empty());
  EXPECT_FALSE(linux_env.svcs) << "nothing is cached without Windows access";
  EXPECT_EQ(linux_env.serviceAccount("Tomcat9"), "");
}

TEST_F(WinServicesTest, Finders) {
  EXPECT_EQ(tomcatServices(e_), (std::map<std::string, std::string>{
                                    {"C:\\Tomcat9Base\\conf\\server.xml", "Tomcat9"},
                                    {"C:\\Program Files\\Apache Software Foundation\\Tomcat 9.0\\conf\\server.xml",
                                     "Tomcat9"},
                                    {"C:\\Tomcat\\conf\\server.xml", "TomcatA"},
                                }));
  auto apache = apacheServices(e_);
  ASSERT_EQ(apache.size(), 1u);
  EXPECT_EQ(apache[0].root.conf, "C:\\Apache24\\conf\\httpd.conf");
  EXPECT_EQ(apache[0].root.serverRoot, "C:\\Apache24");
  EXPECT_EQ(apache[0].svc, "Apache2.4");
  auto nginx = nginxServices(e_);
  ASSERT_EQ(nginx.size(), 1u);
  EXPECT_EQ(nginx[0].conf, "D:\\Tools\\nginx\\conf\\nginx.conf");
  EXPECT_EQ(nginx[0].svc, "nginx");

  env linux_env = newEnv(HostAccess{.goos = "linux"});
  EXPECT_TRUE(tomcatServices(linux_env).empty());
  EXPECT_TRUE(apacheServices(linux_env).empty());
  EXPECT_TRUE(nginxServices(linux_env).empty());
}

TEST(WinServiceTextTest, ProgramPaths) {
  const struct {
    std::string_view name, in, want;
  } kCases[] = {
      {"quoted", "\"C:\\Program Files\\App\\app.exe\" -run", "C:\\Program Files\\App\\app.exe"},
      {"short name, case kept", "C:\\PROGRA~1\\App\\APP.EXE /service", "C:\\PROGRA~1\\App\\APP.EXE"},
      {"blanks around", "  C:\\a\\b.exe  ", "C:\\a\\b.exe"},
      {"no exe", "\\SystemRoot\\System32\\drivers\\x.sys", "\\SystemRoot\\System32\\drivers\\x.sys"},
      {"an unclosed quote", "\"C:\\a b\\c.exe -x", "\"C:\\a b\\c.exe"},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serviceExe(c.in), c.want);
  }
  EXPECT_EQ(serviceExeBase({.Exe = "C:\\Apache24\\bin\\HTTPD.EXE"}), "httpd.exe");
  EXPECT_EQ(serviceExeBase({.Exe = "httpd.exe"}), "httpd.exe");
}

TEST(WinServiceTextTest, Ancestors) {
  using V = std::vector<std::string>;
  EXPECT_EQ(winAncestors("C:\\Apache24\\bin\\httpd.exe", 1), (V{"C:\\Apache24\\bin", "C:\\Apache24"}));
  EXPECT_EQ(winAncestors("C:\\a\\b\\c\\d.exe", 3), (V{"C:\\a\\b\\c", "C:\\a\\b", "C:\\a"}));
  EXPECT_EQ(winAncestors("C:\\a\\b\\c\\d\\e.exe", 0), (V{"C:\\a\\b\\c\\d"}));
  EXPECT_TRUE(winAncestors("C:\\app.exe", 5).empty());
  EXPECT_EQ(winAncestors("C:\\a\\b.exe", 9), (V{"C:\\a"}));
  EXPECT_TRUE(winAncestors("C:/a/b.exe", 3).empty()) << "\"/\" is no separator here";
}

TEST(WinServiceTextTest, VendorManaged) {
  EXPECT_EQ(vendorManaged("C:\\Program Files\\VisualSVN Server\\conf\\httpd.conf"),
            "VisualSVN Server writes this configuration itself; change the certificate in the VisualSVN Server "
            "Manager");
  EXPECT_EQ(vendorManaged("C:\\Program Files\\MyQ\\Apache\\conf\\httpd.conf"),
            "MyQ writes this configuration itself; change the certificate in the MyQ web administration");
  EXPECT_EQ(vendorManaged("C:\\Apache24\\conf\\httpd.conf"), "");
}

TEST(WinServiceTextTest, Runs) {
  const winService app{.Exe = "c:\\program files\\app\\app.exe",
                       .Image = "\"c:\\program files\\app\\app.exe\" --service"};
  const winService other{.Exe = "c:\\program files\\other\\other.exe", .Image = "c:\\program files\\other\\other.exe"};
  const winService in_root{.Exe = "c:\\program files\\x.exe", .Image = "x.exe --service"};
  const struct {
    std::string_view name;
    const winService& svc;
    std::string_view path;
    bool want;
  } kCases[] = {
      {"its own program", app, "C:/Program Files/App/app.exe", true},
      {"a file in its configuration folder", app, "c:\\program files\\app\\conf\\app.conf", true},
      {"another service's program", other, "C:/Program Files/App/app.exe", false},
      {"another service's configuration", other, "c:\\program files\\app\\conf\\app.conf", false},
      {"a file in a drive's root", app, "c:\\app.exe", false},
      {"no backslash at all", app, "app.exe", false},
      {"a system folder is no candidate", in_root, "c:\\program files\\y.conf", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.svc.runs(c.path), c.want);
  }
}

class WinTrustTest : public winacl::SimFixture {
 protected:
  void SetUp() override {
    using winacl::Allow;
    sim_->AddFolder("C:\\", std::string(winacl::kSystemSID), winacl::ProtectedBase(true), winacl::Protection::Protected);
    sim_->AddFolder("C:\\Program Files", std::string(winacl::kTrustedInstallerSID),
                    {Allow(winacl::kUsersSID, winacl::kReadExecute, true)});
    sim_->AddFolder("C:\\Program Files\\App", std::string(winacl::kAdminsSID));
    sim_->AddFile("C:\\Program Files\\App\\app.conf", std::string(winacl::kAdminsSID));
    sim_->AddFolder("C:\\nginx", std::string(winacl::kAdminsSID),
                    {Allow(winacl::kUsersSID, winacl::kModify, true)});
    sim_->AddFolder("C:\\svcdata", std::string(winacl::kAdminsSID),
                    {Allow(winacl::kSvcSID, winacl::kModify, true)});
    sim_->AddFolder("C:\\alice", std::string(winacl::kAliceSID));
    sim_->AddFolder("C:\\null", std::string(winacl::kAdminsSID));
    sim_->SetNullRules("C:\\null");
    sim_->AddFolder("C:\\odd", std::string(winacl::kAdminsSID));
    sim_->AddUnreadableRule("C:\\odd");
    sim_->AddJunction("C:\\link", "C:\\Program Files\\App");
    std::string prev = "C:\\Program Files\\App";
    for (int i = 0; i < 17; i++) {
      std::string name = "C:\\j" + std::to_string(i);
      sim_->AddJunction(name, prev);
      prev = name;
    }
    sim_->Fail("C:\\broken", winacl::SimOp::Lstat, Error("access denied"));
    e_ = newEnv(HostAccess{.goos = "windows"});
    trust_ = newWinTrust(sim_);
  }
  std::string Check(std::string_view path, std::vector<std::string> accounts = {}) {
    auto f = trust_->check(e_, path, accounts);
    return f ? f->msg.String() : "";
  }
  env e_;
  std::shared_ptr<truster> trust_;
};

TEST_F(WinTrustTest, OwnersAndRules) {
  const struct {
    std::string_view name, path;
    std::vector<std::string> accounts;
    std::string want;
  } kCases[] = {
      {.name = "administrators and TrustedInstaller", .path = "C:\\Program Files\\App\\app.conf", .want = ""},
      {.name = "slashes are separators", .path = "C:/Program Files/App/app.conf", .want = ""},
      {.name = "a missing file below trusted folders", .path = "C:\\Program Files\\App\\new.conf", .want = ""},
      {.name = "users may change the folder", .path = "C:\\nginx\\conf\\nginx.conf",
       .want = "C:\\nginx can be changed by every user"},
      {.name = "the service account may change it", .path = "C:\\svcdata\\x", .accounts = {"HOST\\svc"}, .want = ""},
      {.name = "the service account untrusted", .path = "C:\\svcdata\\x",
       .want = "C:\\svcdata can be changed by the group HOST\\svc"},
      {.name = "an ordinary owner", .path = "C:\\alice\\x",
       .want = "C:\\alice belongs to HOST\\alice, an account without administrator rights"},
      {.name = "a null list lets everyone in", .path = "C:\\null\\x", .want = "C:\\null can be changed by every user"},
      {.name = "an unreadable rule", .path = "C:\\odd\\x", .want = "the access rights of C:\\odd cannot be read"},
      {.name = "an unreadable entry", .path = "C:\\broken\\x", .want = "the access rights of C:\\broken cannot be read"},
      {.name = "a junction is walked through", .path = "C:\\link\\app.conf", .want = ""},
      {.name = "a chain of junctions the system resolves counts once", .path = "C:\\j16\\app.conf", .want = ""},
      {.name = "relative paths are not judged", .path = "nginx\\conf", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.path, c.accounts), c.want);
  }
}

TEST_F(WinTrustTest, AnswersAreCachedAndProcessesJudged) {
  EXPECT_EQ(Check("C:\\nginx\\x"), "C:\\nginx can be changed by every user");
  sim_->Fail("C:\\nginx", winacl::SimOp::Open, Error("gone"));
  EXPECT_EQ(Check("C:\\nginx\\x"), "C:\\nginx can be changed by every user") << "the cached answer";
  EXPECT_EQ(trust_->owner(e_, "C:\\alice"), "HOST\\alice");
  EXPECT_EQ(trust_->process(e_, listener{.SID = std::string(winacl::kSystemSID)}).second, true);
  auto [who, trusted] = trust_->process(e_, listener{.SID = std::string(winacl::kAliceSID)});
  EXPECT_EQ(who, "HOST\\alice");
  EXPECT_FALSE(trusted);
  EXPECT_EQ(trust_->process(e_, listener{}).first, i18n::MsgArg("msg.scan.untrusted.unknown_account"));
}

TEST_F(WinTrustTest, ServiceAccountsComeFromTheServiceList) {
  auto sys = LoadHost();
  env e = newEnv(HostAccess{.goos = "windows", .win = std::shared_ptr<winSys>(std::move(sys)), .trust = trust_});
  EXPECT_EQ(e.serviceAccounts(App{.Kind = "apache", .Source = "C:\\Apache24\\conf\\httpd.conf"},
                              {.service = "Tomcat9", .account = "x"}),
            (std::vector<std::string>{"x", "NT AUTHORITY\\LocalService", "LocalSystem"}));
  EXPECT_TRUE(e.serviceAccounts(App{.Kind = "nginx", .Source = "C:\\elsewhere\\x.conf"}, {}).empty());
}

}  // namespace
}  // namespace quorvane::discover
