#pragma once

// A host folder tree for the package's tests: files and folders with the
// owners and modes a test gives, below a temporary root.

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#if defined(_WIN32)
#include "base/wintext.h"
#endif
#include "discover/containers_internal.h"
#include "discover/renewal_internal.h"
#include "discover/scan_internal.h"

namespace quorvane::discover::testing {

// Below the root, owners and modes are set as given on Unix; on Windows
// they are Unix notions (the Windows truster reads access rules) and are
// left out, and the root is written with "/" as the folder walks expect.
class TestRoot {
 public:
#if defined(_WIN32)
  using mode = unsigned;
  using id = unsigned;
  TestRoot() : dir_(base::TempDir::Make().value()) {}
  const std::string Root() const { return base::Utf8FromWide(dir_.Path().generic_wstring()); }
#else
  using mode = mode_t;
  using id = uid_t;
  TestRoot() : dir_(base::TempDir::Make().value()) { ::chmod(dir_.Path().c_str(), 0755); }
  const std::string Root() const { return dir_.Path().string(); }
#endif
  std::string Host(std::string_view path) const { return Root() + std::string(path); }

  // Folders on the way are made root-owned with mode 0755.
  void Folder(std::string_view path, mode m = 0755, id uid = 0, id gid = 0) const {
    std::filesystem::create_directories(Fs(Host(path)));
    Own(path, m, uid, gid);
  }
  void File(std::string_view path, std::string_view data, mode m = 0644, id uid = 0, id gid = 0) const {
    std::filesystem::create_directories(Fs(Host(path)).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(Fs(Host(path)), data, base::FileMode::Public));
    Own(path, m, uid, gid);
  }
#if !defined(_WIN32)
  void Link(std::string_view path, std::string_view target) const {
    std::filesystem::create_directories(std::filesystem::path(Host(path)).parent_path());
    ASSERT_EQ(::symlink(std::string(target).c_str(), Host(path).c_str()), 0);
  }
  void Own(std::string_view path, mode m, id uid, id gid) const {
    ASSERT_EQ(::lchown(Host(path).c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(Host(path).c_str(), m), 0);
  }
#else
  void Own(std::string_view, mode, id, id) const {}
#endif

  // An environment over this root for a Linux host, with the Unix truster.
  env Env(bool with_trust = true) const {
    HostAccess host;
    host.root = Root();
    host.goos = "linux";
    host.path = "/bin:/usr/bin";
    if (with_trust) host.trust = unixTrust::ForEnv();
    return newEnv(host);
  }

 private:
#if defined(_WIN32)
  static std::filesystem::path Fs(const std::string& utf8) { return base::WideFromUtf8(utf8).value(); }
#else
  static std::filesystem::path Fs(const std::string& path) { return path; }
#endif

  base::TempDir dir_;
};

// Runs a tool a test makes its fixtures with (openssl, keytool); the test
// fails unless it exits with 0.
inline void RunTool(const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.Args = args;
  cmd.Env = base::CurrentEnvironment();
  cmd.Timeout = std::chrono::seconds(120);
  auto r = base::RunCommand(base::Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->ExitCode, 0) << base::Join(args, " ") << "\n" << r->Output;
}

// A scan of e with the scanner rows of these kinds only, without the steps
// that follow the detectors.
inline Report ScanKinds(env& e, const std::vector<std::string_view>& kinds) {
  scanSteps steps;
  steps.rows.clear();
  for (const auto& row : scanners()) {
    for (auto k : kinds) {
      if (row.kind == k) steps.rows.push_back(row);
    }
  }
  steps.dropClaimed = nullptr;
  steps.detectRenewal = nullptr;
  return scan(base::Context::Background(), e, steps);
}

}  // namespace quorvane::discover::testing
