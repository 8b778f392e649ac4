#include "winsetup/payload.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "winsetup/tree_testing.h"

namespace quorvane::winsetup {
namespace {

namespace fs = std::filesystem;
using testing::DirTree;
using testing::GzipForTest;
using testing::ReadAllForTest;
using testing::WriteTestFile;

constexpr std::string_view kVersion = "v1.0.15.195+c74531c";
const std::string kSum(64, 'a');

class PayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Make("winsetup-payload");
    ASSERT_TRUE(dir);
    tmp_ = std::make_unique<base::TempDir>(std::move(*dir));
  }

  // A fresh payload folder holding the given files (relative to payload/).
  std::shared_ptr<const winsetup::Tree> MakeTree(const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path root = tmp_->Path() / std::to_string(++n_);
    fs::create_directories(root / "payload");
    for (const auto& [name, content] : files) {
      if (name.ends_with("/")) {
        fs::create_directories(root / "payload" / name);
      } else {
        WriteTestFile(root / "payload" / name, content);
      }
    }
    return std::make_shared<DirTree>(root);
  }

  std::unique_ptr<base::TempDir> tmp_;
  int n_ = 0;
};

TEST_F(PayloadTest, LoadChecksInOrder) {
  const std::string server = kSum + "  quorvane-server.exe\n";
  const std::string longLine = kSum + " " + std::string(70 * 1024, 'x') + "\n";
  const struct {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> files;
    bool no_tree = false;
    std::string setup = std::string(kVersion);
    std::string want;  // empty: loads
  } kCases[] = {
      {.name = "no payload",
       .files = {},
       .no_tree = true,
       .want = "this build has no payload; cmd/quorvane-setup-build builds the real setup, --demo shows the box"},
      {.name = "setup without version", .files = {}, .setup = "dev", .want = "the setup has no version (\"dev\")"},
      {.name = "no version file", .files = {}, .want = "payload version: open payload/version.txt: file does not exist"},
      {.name = "version with CR LF",
       .files = {{"version.txt", std::string(kVersion) + "\r\n"}, {"manifest.txt", server}, {"quorvane-server.exe", "s"}}},
      {.name = "version in blanks",
       .files = {{"version.txt", "  " + std::string(kVersion) + "  \n"}, {"manifest.txt", server}, {"quorvane-server.exe", "s"}}},
      {.name = "other version",
       .files = {{"version.txt", "v1.0.16.1+abcdef0\n"}},
       .want = "the payload is version v1.0.16.1+abcdef0, the setup v1.0.15.195+c74531c"},
      {.name = "no manifest",
       .files = {{"version.txt", std::string(kVersion)}},
       .want = "payload manifest: open payload/manifest.txt: file does not exist"},
      {.name = "only blank lines",
       .files = {{"version.txt", std::string(kVersion)}, {"manifest.txt", "\n  \n\t\r\n"}},
       .want = "payload without quorvane-server.exe"},
      {.name = "without the server",
       .files = {{"version.txt", std::string(kVersion)}, {"manifest.txt", kSum + " LICENSE\n"}, {"LICENSE", "l"}},
       .want = "payload without quorvane-server.exe"},
      {.name = "line over 64 KiB",
       .files = {{"version.txt", std::string(kVersion)}, {"manifest.txt", server + longLine}, {"quorvane-server.exe", "s"}},
       .want = "manifest line longer than 64 KiB"},
      {.name = "name only a folder",
       .files = {{"version.txt", std::string(kVersion)}, {"manifest.txt", server}, {"quorvane-server.exe/", ""}},
       .want = "payload file quorvane-server.exe is missing"},
      {.name = "first bad line ends the load",
       .files = {{"version.txt", std::string(kVersion)}, {"manifest.txt", "zz\n" + server}, {"quorvane-server.exe", "s"}},
       .want = "payload manifest line \"zz\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = loadPayload(c.no_tree ? nullptr : MakeTree(c.files), c.setup);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Version.raw, kVersion);
      ASSERT_EQ(got->Files.size(), 1u);
      EXPECT_EQ(got->Files[0].Name, "quorvane-server.exe");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST_F(PayloadTest, ParseEntryRefusesBadLines) {
  auto tree = MakeTree({{"quorvane-server.exe", "s"}, {"a\\b", "x"}, {"a:b", "x"}, {"data", "x"}, {"quorvane-setup.exe", "x"}});
  const struct {
    std::string_view name;
    std::string line, want;
  } kCases[] = {
      {.name = "upper-case checksum", .line = std::string(64, 'A') + " quorvane-server.exe", .want = "payload manifest line \"" + std::string(64, 'A') + " quorvane-server.exe\""},
      {.name = "three fields", .line = kSum + " quorvane-server.exe x", .want = "payload manifest line \"" + kSum + " quorvane-server.exe x\""},
      {.name = "63 digits", .line = std::string(63, 'a') + " quorvane-server.exe", .want = "payload manifest line \"" + std::string(63, 'a') + " quorvane-server.exe\""},
      {.name = "backslash", .line = kSum + " a\\b", .want = "payload manifest line \"" + kSum + " a\\\\b\": name"},
      {.name = "colon", .line = kSum + " a:b", .want = "payload manifest line \"" + kSum + " a:b\": name"},
      {.name = "leading slash", .line = kSum + " /etc/passwd", .want = "payload manifest line \"" + kSum + " /etc/passwd\": name"},
      {.name = "dot dot", .line = kSum + " data/../../x", .want = "payload manifest line \"" + kSum + " data/../../x\": name"},
      {.name = "data folder", .line = kSum + " data", .want = "payload manifest line \"" + kSum + " data\": name"},
      {.name = "the setup itself", .line = kSum + " quorvane-setup.exe", .want = "payload manifest line \"" + kSum + " quorvane-setup.exe\": name"},
      {.name = "NUL byte", .line = kSum + " quorvane-server.exe" + std::string(1, '\0') + "x", .want = "payload manifest line \"" + kSum + " quorvane-server.exe\\x00x\": name"},
      {.name = "not UTF-8", .line = kSum + " a\xff", .want = "payload manifest line \"" + kSum + " a\\xff\": name"},
      {.name = "missing", .line = kSum + " LICENSE", .want = "payload file LICENSE is missing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseEntry(tree, c.line);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST_F(PayloadTest, ParseEntryOpensPlainBeforeGzipAndSetsExec) {
  auto tree = MakeTree({{"quorvane-server.exe", "plain"},
                    {"quorvane-server.exe.gz", GzipForTest("packed")},
                    {"Tool.EXE.gz", GzipForTest("tool")},
                    {"data/agent-bin/windows-amd64/quorvane-agent.exe.gz", GzipForTest("agent")}});
  const struct {
    std::string_view name, entry, content;
    bool exec;
  } kCases[] = {
      {.name = "plain wins", .entry = "quorvane-server.exe", .content = "plain", .exec = true},
      {.name = "gzip only, upper case", .entry = "Tool.EXE", .content = "tool", .exec = true},
      {.name = "program under data", .entry = "data/agent-bin/windows-amd64/quorvane-agent.exe", .content = "agent", .exec = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto f = parseEntry(tree, kSum + " \t " + std::string(c.entry) + "\r");
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Name, c.entry);
    EXPECT_EQ(f->Exec, c.exec);
    for (int again = 0; again < 2; ++again) {  // every Open reads anew
      auto r = f->Open();
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(ReadAllForTest(std::move(*r)), c.content);
    }
  }
}

TEST_F(PayloadTest, ValidName) {
  const struct {
    std::string_view name;
    std::string input;
    bool want;
  } kCases[] = {
      {.name = "plain", .input = "LICENSE", .want = true},
      {.name = "nested", .input = "data/agent-bin/linux-arm/quorvane-agent", .want = true},
      {.name = "unicode", .input = "notes-\xc3\xa9.txt", .want = true},
      {.name = "empty", .input = "", .want = false},
      {.name = "dot", .input = ".", .want = false},
      {.name = "trailing slash", .input = "a/", .want = false},
      {.name = "empty element", .input = "a//b", .want = false},
      {.name = "dot element", .input = "a/./b", .want = false},
      {.name = "data", .input = "data", .want = false},
      {.name = "inside data", .input = "data/x", .want = true},
      {.name = "setup in a folder is fine", .input = "x/quorvane-setup.exe", .want = true},
      {.name = "setup compared exactly", .input = "Quorvane-Setup.exe", .want = true},
      {.name = "NUL", .input = std::string("a\0b", 3), .want = false},
      {.name = "bad UTF-8", .input = "a\xc3", .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validName(c.input), c.want);
  }
}

TEST_F(PayloadTest, DamagedGzipFailsWhereTheDamageIs) {
  const std::string good = GzipForTest(std::string(100000, 'q') + "end");
  std::string badHeader = good;
  badHeader[0] = 'x';
  std::string badCRC = good;
  badCRC[badCRC.size() - 8] ^= 0x55;
  std::string claims4GiB = good;  // ISIZE says 4 GiB - 1
  for (int i = 1; i <= 4; ++i) claims4GiB[claims4GiB.size() - static_cast<std::size_t>(i)] = '\xff';
  const std::string truncated = good.substr(0, good.size() / 2);
  auto tree = MakeTree({{"h.gz", badHeader}, {"c.gz", badCRC}, {"l.gz", claims4GiB}, {"t.gz", truncated}, {"e.gz", ""}});
  const struct {
    std::string_view name, path, open_err, read_err;
  } kCases[] = {
      {.name = "damaged header", .path = "payload/h.gz", .open_err = "gzip: incorrect header check"},
      {.name = "empty member", .path = "payload/e.gz", .open_err = "gzip: unexpected end of file"},
      {.name = "wrong checksum", .path = "payload/c.gz", .read_err = "gzip: incorrect data check"},
      {.name = "length claims 4 GiB", .path = "payload/l.gz", .read_err = "gzip: incorrect length check"},
      {.name = "cut short", .path = "payload/t.gz", .read_err = "gzip: unexpected end of file"},
      {.name = "missing", .path = "payload/none.gz", .open_err = "open payload/none.gz: file does not exist"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = openGzip(*tree, c.path);
    if (!c.open_err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.open_err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<char> buf(64 * 1024);
    std::optional<Error> failed;
    while (true) {
      auto n = (*r)->Read(buf);
      if (!n) {
        failed = n.error();
        break;
      }
      if (*n == 0) break;
    }
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->Message(), c.read_err);
    EXPECT_TRUE((*r)->Close());
  }
}

TEST_F(PayloadTest, ManyLinesLoadLineByLine) {
  std::string manifest;
  for (int i = 0; i < 100000; ++i) manifest += kSum + " quorvane-server.exe\n";
  auto got = loadPayload(MakeTree({{"version.txt", std::string(kVersion)}, {"manifest.txt", manifest}, {"quorvane-server.exe", "s"}}),
                         kVersion);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Files.size(), 100000u);
}

TEST_F(PayloadTest, SelfFileMatchesSha256sum) {
  const fs::path program = tmp_->Path() / "quorvane-setup-copy.exe";
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7);
  WriteTestFile(program, content);
  auto f = selfFile(program);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Name, "quorvane-setup.exe");
  EXPECT_TRUE(f->Exec);
  auto out = base::RunCommand(base::Context::Background(), {.Args = {"sha256sum", program.string()}});
  ASSERT_TRUE(out);
  EXPECT_EQ(f->SHA256, out->Output.substr(0, 64));
  auto r = f->Open();
  ASSERT_TRUE(r);
  EXPECT_EQ(ReadAllForTest(std::move(*r)), content);
  EXPECT_EQ(selfFile(tmp_->Path() / "none").error().Message().substr(0, 5), "open ");
}

}  // namespace
}  // namespace quorvane::winsetup
