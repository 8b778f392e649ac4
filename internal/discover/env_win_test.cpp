// The scan environment on Windows itself (under wine): the host as the
// build sees it, bounded reads, and folder walks that fold case below a test
// root and, on the host's own paths, start at the drive.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/wintext.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"
#include "i18n/message.h"

namespace quorvane::discover {
namespace {

using testing::TestRoot;

std::string WideVariable(const wchar_t* name) {
  std::wstring buf(32767, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
  return base::Utf8FromWide(std::wstring_view(buf.data(), n));
}

TEST(EnvWinTest, TheRealHostIsThisWindows) {
  // A folder name outside the ANSI code pages must arrive intact.
  const std::string path = WideVariable(L"PATH");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", (base::WideFromUtf8(path).value() + L";C:\\\u03A9mega").c_str()));
  HostAccess host = HostAccess::Real();
  ::SetEnvironmentVariableW(L"PATH", base::WideFromUtf8(path).value().c_str());
  EXPECT_EQ(host.goos, "windows");
  EXPECT_EQ(host.platform, "windows-amd64");
  EXPECT_EQ(host.path, path + ";C:\\\xCE\xA9" "mega");
  EXPECT_EQ(host.pathext, WideVariable(L"PATHEXT"));
  EXPECT_FALSE(host.hostname.empty());
  EXPECT_TRUE(host.win);
  EXPECT_TRUE(host.trust);
}

TEST(EnvWinTest, ReadIsBoundedAndRefusesFolders) {
  TestRoot root;
  root.File("/C/limit", std::string(kMaxReadBytes, 'x'));
  root.File("/C/over", std::string(kMaxReadBytes + 1, 'x'));
  root.Folder("/C/folder");
  env e = newEnv(HostAccess{.root = root.Root(), .goos = "windows"});
  const struct {
    std::string_view name, path;
    std::size_t size;
    std::string err;  // empty: read
  } kCases[] = {
      {.name = "exactly the limit", .path = "C:\\limit", .size = kMaxReadBytes},
      {.name = "one byte over", .path = "C:\\over", .err = i18n::TextOf("err.scan.too_large", "C:\\over", "4194304").String()},
      {.name = "a folder", .path = "C:\\folder", .err = i18n::TextOf("err.scan.is_dir", "C:\\folder").String()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = e.read(c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->size(), c.size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(i18n::ErrorText(got.error()).String(), c.err);
    }
  }
  auto missing = e.read("C:\\none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("open C:\\none: ")) << missing.error().Message();
}

TEST(EnvWinTest, GlobFoldsCaseAndStartsAtTheDrive) {
  TestRoot root;
  root.File("/C/Program Files/Apache24/conf/httpd.conf", "x");
  root.File("/C/Program Files/Apache24/conf/extra.CONF", "x");
  root.File("/C/Program Files/nginx/conf/nginx.conf", "x");
  root.File("/C/Program Files/nginx/conf/notes.txt", "x");
  env rooted = newEnv(HostAccess{.root = root.Root(), .goos = "windows"});
  EXPECT_EQ(rooted.glob("C:\\program files\\*\\CONF\\*.conf"),
            (std::vector<std::string>{"C:/Program Files/Apache24/conf/extra.CONF",
                                      "C:/Program Files/Apache24/conf/httpd.conf",
                                      "C:/Program Files/nginx/conf/nginx.conf"}));
  // The host itself: no root, paths as Windows writes them.
  env host = newEnv(HostAccess{.goos = "windows"});
  std::string base = root.Root() + "/C/Program Files";
  std::replace(base.begin(), base.end(), '/', '\\');
  std::string want = root.Root() + "/C/Program Files/nginx/conf/nginx.conf";
  EXPECT_EQ(host.glob(base + "\\NGINX\\conf\\*.conf"), std::vector<std::string>{want});
  EXPECT_EQ(host.files(base + "\\nginx\\conf").size(), 2u);
}

}  // namespace
}  // namespace quorvane::discover
