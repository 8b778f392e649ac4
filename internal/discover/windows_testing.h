#pragma once

// A simulated Windows host for the tests of the Windows detectors: a
// registry export (the package's fixtures or text of a test's own) and
// the fixture's certificate stores over a test root.

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/file.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"
#if defined(_WIN32)
#include "discover/win_sys_testing.h"
#endif

namespace quorvane::discover::testing {

inline constexpr std::string_view kRegHeader = "Windows Registry Editor Version 5.00\r\n\r\n";
// Thumbprints of the fixture stores' certificates.
inline constexpr std::string_view kWebThumb = "1F29C9928200DD2EB51FE01327F9A7E390100A91";
inline constexpr std::string_view kMailThumb = "6F3DA8001FF81A117318E6F24AE33CCCEC96A27A";
inline constexpr std::string_view kSiteThumb = "3A443C8A3891B056C1F5444D6AA41E6EEDAD28A2";
inline constexpr std::string_view kRDPThumb = "68083CBAD40760A8B2DF49709D4C8F46CBB5463E";

inline std::string Testdata(std::string_view name) {
  return std::string(QV_PACKAGE_SOURCE_DIR) + "/testdata/" + std::string(name);
}

// One key of a registry export below HKEY_LOCAL_MACHINE with its value lines.
inline std::string RegKey(std::string_view path, std::string_view values = "") {
  return "[HKEY_LOCAL_MACHINE\\" + std::string(path) + "]\r\n" + std::string(values) + "\r\n";
}

#if defined(_WIN32)
// A Windows host named win01.example.com over root with the registry text,
// on the machine's own registry and stores (under wine): the text is
// imported by regedit below a key of this call's own, and the fixture's
// stores are copied into local-machine stores of its own name, so the
// tables see exactly the fixture and nothing of the machine.
inline env WinEnv(const TestRoot& root, const std::string& reg) {
  auto sys = realWinSysForTest(reg, Testdata("stores"));
  EXPECT_TRUE(sys) << sys.error().Message();
  if (!sys) return newEnv(HostAccess{.root = root.Root(), .goos = "windows", .hostname = "win01.example.com"});
  return newEnv(HostAccess{.root = root.Root(), .goos = "windows", .hostname = "win01.example.com", .win = *sys});
}
#else
// A Windows host named win01.example.com over root with the registry text.
inline env WinEnv(const TestRoot& root, const std::string& reg) {
  auto sys = simWinSys::Load(reg, Testdata("stores"));
  EXPECT_TRUE(sys) << sys.error().Message();
  return newEnv(HostAccess{.root = root.Root(), .goos = "windows", .hostname = "win01.example.com",
                           .win = std::shared_ptr<winSys>(std::move(*sys))});
}

// Gives the simulated host of WinEnv the listeners of a JSON list (parseListenerJSON).
inline void SimListeners(env& e, std::string json) {
  auto* sim = dynamic_cast<simWinSys*>(e.win.get());
  ASSERT_NE(sim, nullptr) << "not a simulated Windows host";
  sim->SetListeners(std::move(json));
}
#endif

// A suggestion's setting, "<none>" when the App has no such setting.
inline std::string SuggestConf(const App& app, const std::string& key) {
  if (!app.Suggest || !app.Suggest->Config.contains(key)) return "<none>";
  return app.Suggest->Config.at(key);
}

}  // namespace quorvane::discover::testing
