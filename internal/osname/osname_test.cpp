#include "osname/osname.h"

#include <gtest/gtest.h>

#include "base/file.h"

namespace quorvane::osname {
namespace {

TEST(OSNameTest, FromOSRelease) {
  const std::string long_name(80, 'x');
  const struct {
    std::string name, text, want;
  } kCases[] = {
      {"pretty name", "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"empty pretty name", "PRETTY_NAME=\"\"\nNAME=\"Ubuntu\"\nVERSION=\"24.04 LTS\"\n", "Ubuntu 24.04 LTS"},
      {"name only", "NAME=Alpine\n", "Alpine"},
      {"version only", "VERSION=9\n", "9"},
      {"later line wins", "PRETTY_NAME=One\nPRETTY_NAME=Two\n", "Two"},
      {"comment and junk", "# PRETTY_NAME=No\njunk line\n  PRETTY_NAME=Yes  \n", "Yes"},
      {"commented key", "#PRETTY_NAME=No\nNAME=N\n", "N"},
      {"escapes", "PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"back quotes", "PRETTY_NAME=`raw \\n`\n", "raw \\n"},
      {"single quotes of many characters", "PRETTY_NAME='Fedora Linux'\n", "Fedora Linux"},
      {"one character in single quotes", "PRETTY_NAME='F'\n", "F"},
      {"broken quotes", "PRETTY_NAME=\"Arch Linux\n", "Arch Linux"},
      {"value keeps inner blanks", "PRETTY_NAME= spaced\n", " spaced"},
      {"windows line ends", "PRETTY_NAME=\"Win\"\r\n", "Win"},
      {"empty", "", ""},
      {"long line ends reading", std::string(70000, 'a') + "=b\nPRETTY_NAME=Late\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fromOSRelease(c.text), c.want);
  }
  EXPECT_EQ(clean("  " + long_name + "  "), std::string(64, 'x'));
  EXPECT_EQ(clean(std::string(63, 'y') + " z"), std::string(63, 'y'));
}

TEST(OSNameTest, FileOrder) {
  auto dir = base::TempDir::Make("osname-test").value();
  auto write = [&](const std::string& name, const std::string& text) {
    auto p = dir.Path() / name;
    EXPECT_TRUE(base::WriteFileAtomic(p, text, base::FileMode::Public).has_value());
    return p;
  };
  auto first = write("first", "PRETTY_NAME=\"" + std::string(80, 'p') + "\"\n");
  auto empty = write("empty", "NAME=\"\"\n");
  auto second = write("second", "NAME=Second\n");
  auto missing = dir.Path() / "missing";
  const struct {
    std::string name;
    std::vector<std::filesystem::path> files;
    std::string want;
  } kCases[] = {
      {"first file, cut to 64 bytes", {first, second}, std::string(64, 'p')},
      {"missing first file", {missing, second}, "Second"},
      {"empty name in first file", {empty, second}, "Second"},
      {"neither gives a name", {missing, empty}, "Linux"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nameFrom(c.files), c.want);
  }
  EXPECT_FALSE(Name().empty());
}

}  // namespace
}  // namespace quorvane::osname
