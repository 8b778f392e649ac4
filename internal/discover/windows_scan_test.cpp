// A scan of a simulated Windows host by the Windows application detectors
// with the Windows truster: the report the server receives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "discover/containers_internal.h"
#include "discover/report.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"
#include "discover/windows_testing.h"
#include "winacl/sim_fixture_testing.h"

namespace quorvane::discover {
namespace {

using testing::Testdata;
using testing::TestRoot;

class WindowsScanTest : public winacl::SimFixture {};

TEST_F(WindowsScanTest, ReportDecodesOnTheServer) {
  sim_->AddFolder("C:\\", std::string(winacl::kSystemSID), winacl::ProtectedBase(true), winacl::Protection::Protected);
  sim_->AddFolder("C:\\enaio", std::string(winacl::kAdminsSID),
                  {winacl::Allow(winacl::kUsersSID, winacl::kModify, true)});
  TestRoot root;
  root.File("/C/Windows/System32/inetsrv/config/applicationHost.config",
            base::ReadFile(Testdata("iis/applicationHost.config")).value());
  root.File("/C/Program Files (x86)/deepinvent/MailStore Server/MailStoreServer.json",
            R"({"Secure Web Server Listen":"0.0.0.0:8443","Password":"mailstore-pw"})");
  root.File("/C/enaio/apps/os-gateway-2/config/application.yml",
            "https:\n  enabled: true\n  keystoreFile: conf/locked.p12\n  keystorePass: wrongpass\n");
  root.File("/C/enaio/apps/os-gateway-2/conf/locked.p12", "no store");
  // One export of all three fixtures: the later files without their header.
  std::string reg = base::ReadFile(Testdata("roles.reg")).value();
  for (const char* name : {"apps.reg", "enaio.reg"}) {
    const std::string more = base::ReadFile(Testdata(name)).value();
    reg += "\r\n" + more.substr(more.find('['));
  }
  env e = testing::WinEnv(root, reg);
  e.trust = newWinTrust(sim_);
  e.lst = listenerList{};
  Report r = testing::ScanKinds(e, {"iis", "exchange", "mailstore", "prtg", "scriptrunner", "rdp", "winrm", "mssql",
                                    "enaio"});
  r.Platform = "windows-amd64";
  EXPECT_TRUE(r.Errors.empty()) << base::Join(r.Errors, "\n");
  EXPECT_TRUE(r.TrustChecked);
  std::vector<std::string> kinds;
  for (const auto& a : r.Apps) {
    if (kinds.empty() || kinds.back() != a.Kind) kinds.push_back(a.Kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"iis", "mailstore", "prtg", "scriptrunner", "rdp", "winrm", "mssql",
                                             "enaio"}));
  bool judged = false;
  for (const auto& a : r.Apps) judged = judged || (a.Kind == "enaio" && a.Untrusted);
  EXPECT_TRUE(judged) << "users may change the gateway's folder";

  const std::string encoded = EncodeReport(r);
  for (std::string_view secret : {"mailstore-pw", "wrongpass"}) {
    EXPECT_EQ(encoded.find(secret), std::string::npos) << secret;
  }
  auto decoded = DecodeReport(encoded);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  Report enforced = *decoded;
  enforced.EnforceTrust();
  EXPECT_EQ(enforced.Apps, r.Apps) << "a checked report is left as the agent sent it";
  EXPECT_EQ(decoded->Platform, "windows-amd64");
}

}  // namespace
}  // namespace quorvane::discover
