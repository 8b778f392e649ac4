// The scan environment: the glob matcher, folder walks, bounded reads and
// the host path rules of Linux and Windows hosts under a test root.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"
#include "i18n/message.h"

namespace quorvane::discover {
namespace {

using testing::TestRoot;

TEST(GlobMatchTest, Patterns) {
  const struct {
    std::string_view name, pattern, text;
    std::optional<bool> want;
    bool fold = false;
  } kCases[] = {
      {.name = "star takes leading dots", .pattern = "*", .text = ".hidden", .want = true},
      {.name = "star within a name", .pattern = "*.conf", .text = "site.conf", .want = true},
      {.name = "star stops at nothing else", .pattern = "*.conf", .text = "site.confx", .want = false},
      {.name = "question mark is one character", .pattern = "a?c", .text = "abc", .want = true},
      {.name = "question mark is one code point", .pattern = "a?c", .text = "a\xC3\xA9" "c", .want = true},
      {.name = "question mark needs one", .pattern = "a?c", .text = "ac", .want = false},
      {.name = "class range", .pattern = "[a-c]x", .text = "bx", .want = true},
      {.name = "negated class", .pattern = "[^a-c]x", .text = "bx", .want = false},
      {.name = "escaped star", .pattern = "a\\*", .text = "a*", .want = true},
      {.name = "escaped star is no star", .pattern = "a\\*", .text = "ab", .want = false},
      {.name = "unclosed bracket", .pattern = "[abc", .text = "a", .want = std::nullopt},
      {.name = "empty class", .pattern = "[]", .text = "a", .want = std::nullopt},
      {.name = "trailing escape", .pattern = "a\\", .text = "a", .want = std::nullopt},
      {.name = "dangling range", .pattern = "[a-]", .text = "a", .want = std::nullopt},
      {.name = "case kept", .pattern = "Nginx.conf", .text = "nginx.conf", .want = false},
      {.name = "case folded", .pattern = "Nginx.CONF", .text = "nginx.conf", .want = true, .fold = true},
      {.name = "backtracking", .pattern = "*a*b*c", .text = "xxaxxbxxbxxc", .want = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(globMatch(c.pattern, c.text, c.fold), c.want);
  }
}

TEST(GlobMatchTest, TenThousandStarsAreOneStar) {
  const std::string stars(10000, '*');
  EXPECT_EQ(globMatch(stars + "x", std::string(255, 'a'), false), false);
  EXPECT_EQ(globMatch(stars, std::string(255, 'a'), false), true);
  std::string alternating;
  for (int i = 0; i < 5000; i++) alternating += "*a";
  EXPECT_EQ(globMatch(alternating + "b", std::string(255, 'a'), false), false);
}

TEST(EnvTest, GlobWalksTheTreeInByteOrder) {
  TestRoot root;
  root.File("/etc/nginx/sites-enabled/b.conf", "");
  root.File("/etc/nginx/sites-enabled/a.conf", "");
  root.File("/etc/nginx/sites-enabled/.hidden.conf", "");
  root.File("/etc/nginx/sites-enabled/x.txt", "");
  root.File("/etc/nginx/conf.d/c.conf", "");
  env e = root.Env(false);
  EXPECT_EQ(e.glob("/etc/nginx/sites-enabled/*.conf"),
            (std::vector<std::string>{"/etc/nginx/sites-enabled/.hidden.conf", "/etc/nginx/sites-enabled/a.conf",
                                      "/etc/nginx/sites-enabled/b.conf"}));
  EXPECT_EQ(e.glob("/etc/nginx/*/c.conf"), std::vector<std::string>{"/etc/nginx/conf.d/c.conf"});
  EXPECT_EQ(e.glob("/etc/nginx/conf.d/c.conf"), std::vector<std::string>{"/etc/nginx/conf.d/c.conf"});
  EXPECT_TRUE(e.glob("/etc/nginx/conf.d/missing.conf").empty());
  EXPECT_TRUE(e.glob("/etc/nginx/[sites/*.conf").empty());
  EXPECT_TRUE(e.glob("/etc/nginx/sites-enabled/" + std::string(10000, '*') + "q").empty());
}

TEST(EnvTest, GlobNeverClimbsAboveTheRoot) {
  TestRoot root;
  root.File("/etc/apache2/sites/a.conf", "");
  root.File("/srv/b.conf", "");
  env e = root.Env(false);
  const std::vector<std::string> top = {"/etc", "/srv"};
  const struct {
    std::string_view name, pattern;
    std::vector<std::string> want;
  } kCases[] = {
      {.name = "climb from the top", .pattern = "/../*", .want = top},
      {.name = "climb far", .pattern = "/../../../../*", .want = top},
      {.name = "climb and come down", .pattern = "/../*/apache2/*/*.conf", .want = {"/etc/apache2/sites/a.conf"}},
      {.name = "climb in the middle", .pattern = "/etc/../../../srv/*.conf", .want = {"/srv/b.conf"}},
      {.name = "relative climb", .pattern = "../../*", .want = top},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(e.glob(c.pattern), c.want);
  }
  EXPECT_EQ(e.abs("/../../etc/x"), root.Root() + "/etc/x");
  EXPECT_TRUE(e.cutGlobs.empty());

  TestRoot windows_root;
  windows_root.File("/C/inetpub/a.conf", "");
  windows_root.File("/D/other.conf", "");
  env w = newEnv(HostAccess{.root = windows_root.Root(), .goos = "windows"});
  EXPECT_EQ(w.glob("C:\\..\\..\\*"), std::vector<std::string>{"C:/inetpub"}) << "a drive is a root of its own";
}

TEST(EnvTest, GlobLooksAtABoundedNumberOfNames) {
  TestRoot root;
  for (int a = 0; a < 15; a++) {
    for (int b = 0; b < 15; b++) {
      for (int c = 0; c < 15; c++) root.Folder("/d/" + std::to_string(a) + "/" + std::to_string(b) + "/" + std::to_string(c));
    }
  }
  root.File("/d/0/0/0/x.conf", "");
  env e = root.Env(false);
  // Far more than the bound: 15 + 225 + 3375 folders on the way.
  auto deep = e.glob("/*/*/*/*/*/*.conf");
  EXPECT_TRUE(deep.empty());
  EXPECT_EQ(e.cutGlobs, std::vector<std::string>{"/*/*/*/*/*/*.conf"});
  // A pattern within the bound finds its match and notes nothing.
  EXPECT_EQ(e.glob("/d/0/0/*/*.conf"), std::vector<std::string>{"/d/0/0/0/x.conf"});
  EXPECT_EQ(e.cutGlobs.size(), 1u);

  // On Windows a plain name is found in a listing for its letter case; it
  // counts once, however large the folder.
  TestRoot big;
  big.File("/C/Windows/System32/drivers/etc/hosts", "");
  for (int i = 0; i < 2500; i++) {
    ASSERT_EQ(::close(::open(big.Host("/C/Windows/System32/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  }
  env w = newEnv(HostAccess{.root = big.Root(), .goos = "windows"});
  EXPECT_EQ(w.glob("c:\\windows\\system32\\DRIVERS\\etc\\hosts"),
            std::vector<std::string>{"C:/Windows/System32/drivers/etc/hosts"});
  EXPECT_TRUE(w.cutGlobs.empty());
}

TEST(EnvTest, WindowsHostsMapDrivesAndFoldCase) {
  TestRoot root;
  root.File("/C/Program Files/Apache24/conf/httpd.conf", "");
  HostAccess host{.root = root.Root(), .goos = "windows"};
  env e = newEnv(host);
  EXPECT_EQ(e.abs("C:\\Program Files\\Apache24"), root.Root() + "/C/Program Files/Apache24");
  EXPECT_EQ(e.rel(root.Root() + "/C/Program Files"), "C:/Program Files");
  EXPECT_TRUE(e.exists("C:\\Program Files\\Apache24\\conf\\httpd.conf"));
  EXPECT_EQ(e.glob("c:\\program files\\*\\CONF\\httpd.conf"),
            std::vector<std::string>{"C:/Program Files/Apache24/conf/httpd.conf"});
}

TEST(EnvTest, PathRules) {
  const struct {
    std::string_view name, goos, op, a, b, want;
  } kCases[] = {
      {"unix join", "linux", "join", "/etc/nginx", "conf.d/../a.conf", "/etc/nginx/a.conf"},
      {"unix join of an absolute name", "linux", "join", "/etc", "/opt/x", "/opt/x"},
      {"unix join of an empty name", "linux", "join", "/etc", "", ""},
      {"unix dir", "linux", "dir", "/etc/nginx/nginx.conf", "", "/etc/nginx"},
      {"unix dir of a bare name", "linux", "dir", "nginx.conf", "", "."},
      {"unix dir of the root", "linux", "dir", "/nginx.conf", "", "/"},
      {"windows join", "windows", "join", "C:\\nginx", "conf/../conf\\nginx.conf", "C:\\nginx\\conf\\nginx.conf"},
      {"windows join of an absolute name", "windows", "join", "C:\\a", "D:\\b", "D:\\b"},
      {"windows dir", "windows", "dir", "C:\\nginx\\conf\\nginx.conf", "", "C:\\nginx\\conf"},
      {"windows dir with slashes", "windows", "dir", "C:/nginx/nginx.exe", "", "C:\\nginx"},
      {"windows dir of a drive file", "windows", "dir", "C:\\nginx.exe", "", "C:\\"},
      {"windows isAbs drive", "windows", "isAbs", "C:\\x", "", "true"},
      {"windows isAbs share", "windows", "isAbs", "\\\\host\\share", "", "true"},
      {"windows isAbs rooted", "windows", "isAbs", "\\x", "", "false"},
      {"unix isAbs", "linux", "isAbs", "/x", "", "true"},
      {"unix isAbs relative", "linux", "isAbs", "x/y", "", "false"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    env e = newEnv(HostAccess{.goos = std::string(c.goos)});
    std::string got;
    if (c.op == "join") got = e.join(c.a, c.b);
    if (c.op == "dir") got = e.dir(c.a);
    if (c.op == "isAbs") got = e.isAbs(c.a) ? "true" : "false";
    EXPECT_EQ(got, c.want);
  }
}

TEST(EnvTest, AbsAndRelUnderARoot) {
  env e = newEnv(HostAccess{.root = "/srv/root", .goos = "linux"});
  EXPECT_EQ(e.abs("/etc/x"), "/srv/root/etc/x");
  EXPECT_EQ(e.rel("/srv/root/etc/x"), "/etc/x");
  EXPECT_EQ(e.rel("/elsewhere/x"), "/elsewhere/x");
  EXPECT_EQ(e.rel("/srv/rootx/y"), "/srv/rootx/y");
  env plain = newEnv(HostAccess{.goos = "linux"});
  EXPECT_EQ(plain.abs("/etc/x"), "/etc/x");
  EXPECT_EQ(plain.rel("/etc/x"), "/etc/x");
}

TEST(EnvTest, FilesKeepsTheFirst2001OfTheWalkInByteOrder) {
  TestRoot root;
  root.Folder("/data/a");
  root.Folder("/data/b");
  for (int i = 0; i < 2500; i++) {
    const std::string n = std::to_string(10000 + i);
    ASSERT_EQ(::close(::open(root.Host("/data/a/" + n).c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    ASSERT_EQ(::close(::open(root.Host("/data/b/" + n).c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  }
  root.File("/data/0.txt", "");
  env e = root.Env(false);
  auto got = e.files("/data");
  ASSERT_EQ(got.size(), 2001u);
  EXPECT_EQ(got.front(), "/data/0.txt");
  EXPECT_EQ(got[1], "/data/a/10000");
  EXPECT_EQ(got.back(), "/data/a/11999");
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_TRUE(e.files("/missing").empty());
}

TEST(EnvTest, ReadIsBoundedAndRefusesFolders) {
  TestRoot root;
  root.File("/exact", std::string(kMaxReadBytes, 'x'));
  root.File("/over", std::string(kMaxReadBytes + 1, 'x'));
  root.Folder("/folder");
  env e = root.Env(false);
  auto exact = e.read("/exact");
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), kMaxReadBytes);

  auto over = e.read("/over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "/over is larger than 4194304 bytes");
  EXPECT_EQ(i18n::ErrorText(over.error()), i18n::TextOf("err.scan.too_large", "/over", "4194304"));

  auto folder = e.read("/folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "/folder is a directory");

  // A pipe named like a configuration file cannot hold the scan.
  ASSERT_EQ(::mkfifo(root.Host("/fifo").c_str(), 0600), 0);
  auto fifo = e.read("/fifo");
  ASSERT_TRUE(fifo) << fifo.error().Message();
  EXPECT_EQ(*fifo, "");

  auto missing = e.read("/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /missing: no such file or directory");
}

TEST(EnvTest, ReadOfAFileThatNeverEndsStopsAtTheLimit) {
  // A device that always has more: what a file growing while it is read looks like at worst.
  env e = newEnv(HostAccess{.goos = "linux"});
  auto zeros = e.read("/dev/zero");
  ASSERT_TRUE(zeros) << zeros.error().Message();
  EXPECT_EQ(zeros->size(), kMaxReadBytes);
}

TEST(EnvTest, ExistsIsDirAndReadlinkFollowTheRoot) {
  TestRoot root;
  root.File("/etc/a.conf", "a");
  root.Link("/etc/link.conf", root.Host("/etc/a.conf"));
  root.Link("/etc/rel.conf", "a.conf");
  env e = root.Env(false);
  EXPECT_TRUE(e.exists("/etc/link.conf"));
  EXPECT_TRUE(e.isDir("/etc"));
  EXPECT_FALSE(e.isDir("/etc/a.conf"));
  EXPECT_EQ(e.readlink("/etc/link.conf").value(), "/etc/a.conf");
  EXPECT_EQ(e.readlink("/etc/rel.conf").value(), "a.conf");
  EXPECT_FALSE(e.readlink("/etc/a.conf"));
}

}  // namespace
}  // namespace quorvane::discover
