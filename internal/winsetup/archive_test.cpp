#include "winsetup/archive.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "winsetup/setup_build.h"
#include "winsetup/tree_testing.h"

namespace quorvane::winsetup {
namespace {

namespace fs = std::filesystem;
using testing::ReadAllForTest;
using testing::ReadFileForTest;
using testing::WriteTestFile;

constexpr std::string_view kVersion = "v1.0.15.195+c74531c";

base::CommandResult Sh(const std::string& script) {
  auto out = base::RunCommand(base::Context::Background(), {.Args = {"sh", "-c", script}});
  EXPECT_TRUE(out) << script;
  return out ? *out : base::CommandResult{};
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Make("winsetup-archive");
    ASSERT_TRUE(dir);
    tmp_ = std::make_unique<base::TempDir>(std::move(*dir));
    installer_ = tmp_->Path() / "quorvane-setup.exe";
    WriteTestFile(installer_, "MZ the installer program\n");
    files_ = tmp_->Path() / "files";
    std::string big;
    for (int i = 0; i < 200000; ++i) big += static_cast<char>((i * 131) >> 3);
    WriteTestFile(files_ / "quorvane-server.exe", big);
    WriteTestFile(files_ / "LICENSE", "licence text\n");
    WriteTestFile(files_ / "config.example.yaml", "server: {}\n");
    WriteTestFile(files_ / "data/agent-bin/linux-amd64/quorvane-agent", "ELF agent");
    WriteTestFile(files_ / "data/agent-bin/linux-amd64/quorvane-agent.version", std::string(kVersion) + "\n");
    WriteTestFile(files_ / "data/agent-bin/windows-amd64/quorvane-agent.exe", "MZ agent");
    WriteTestFile(files_ / "zz-extra.txt", "extra");
  }

  fs::path Out(std::string_view name) const { return tmp_->Path() / std::string(name); }

  std::unique_ptr<base::TempDir> tmp_;
  fs::path installer_, files_;
};

TEST_F(ArchiveTest, BuildProgramWritesWhatTheReaderAndGzipAgreeOn) {
  const fs::path out = Out("setup-full.exe");
  auto built = Sh(std::string(QV_SETUP_BUILD) + " -installer " + installer_.string() + " -version " +
                  std::string(kVersion) + " -files " + files_.string() + " -out " + out.string());
  ASSERT_EQ(built.ExitCode, 0) << built.Output;
  EXPECT_TRUE(ReadFileForTest(out).starts_with(ReadFileForTest(installer_)));

  auto tree = OpenArchive(out);
  ASSERT_TRUE(tree) << tree.error().Message();
  ASSERT_TRUE(*tree);
  auto payload = loadPayload(*tree, kVersion);
  ASSERT_TRUE(payload) << payload.error().Message();
  std::vector<std::string> names;
  for (const auto& f : payload->Files) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"quorvane-server.exe", "LICENSE", "config.example.yaml",
                                             "data/agent-bin/windows-amd64/quorvane-agent.exe",
                                             "data/agent-bin/linux-amd64/quorvane-agent",
                                             "data/agent-bin/linux-amd64/quorvane-agent.version", "zz-extra.txt"}));
  EXPECT_EQ((*tree)->Kind("payload/quorvane-server.exe.gz"), EntryKind::File);
  EXPECT_EQ((*tree)->Kind("payload/quorvane-server.exe"), EntryKind::Missing);
  EXPECT_EQ((*tree)->Kind("payload/data/agent-bin"), EntryKind::Folder);
  EXPECT_EQ((*tree)->Kind("payload/LICENSE.gz"), EntryKind::Missing);

  // Every member gzip stored is a sound gzip file whose content has the
  // manifest's checksum, by gzip's and sha256sum's own account.
  const std::string whole = ReadFileForTest(out);
  const std::uint64_t tableLen = [&] {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(whole[whole.size() - 8 + static_cast<std::size_t>(i)]);
    return v;
  }();
  const std::uint64_t tableAt = whole.size() - kTrailerBytes - tableLen;
  auto entries = parseTable(std::string_view(whole).substr(tableAt, tableLen), tableAt);
  ASSERT_TRUE(entries) << entries.error().Message();
  int checked = 0;
  for (const auto& e : *entries) {
    if (!e.Path.ends_with(".gz")) continue;
    SCOPED_TRACE(e.Path);
    const fs::path member = Out("member.gz");
    WriteTestFile(member, std::string_view(whole).substr(e.Offset, e.Length));
    EXPECT_EQ(Sh("gzip -t " + member.string()).ExitCode, 0);
    const std::string name = e.Path.substr(8, e.Path.size() - 11);
    const std::string sum = Sh("gzip -dc " + member.string() + " | sha256sum").Output.substr(0, 64);
    const auto f = std::find_if(payload->Files.begin(), payload->Files.end(), [&](const File& x) { return x.Name == name; });
    ASSERT_NE(f, payload->Files.end());
    EXPECT_EQ(sum, f->SHA256);
    EXPECT_EQ(Sh("sha256sum " + (files_ / name).string()).Output.substr(0, 64), f->SHA256);
    auto r = f->Open();
    ASSERT_TRUE(r);
    EXPECT_EQ(ReadAllForTest(std::move(*r)), ReadFileForTest(files_ / name));
    ++checked;
  }
  EXPECT_EQ(checked, 3);  // the server and two agents
}

TEST_F(ArchiveTest, BuildProgramCommandLine) {
  const std::string prog = QV_SETUP_BUILD;
  const std::string full = " -installer " + installer_.string() + " -version " + std::string(kVersion) + " -out " +
                           Out("cli.exe").string();
  const struct {
    std::string_view name;
    std::string args;
    int code;
    std::string output;
  } kCases[] = {
      {.name = "nothing", .args = "", .code = 2, .output = "usage: quorvane-setup-build -installer FILE"},
      {.name = "unknown flag", .args = " -x y", .code = 2, .output = "quorvane-setup-build: unknown flag -x"},
      {.name = "flag without value", .args = " -out", .code = 2, .output = "quorvane-setup-build: -out needs a value"},
      {.name = "folder missing", .args = full + " -files " + Out("none").string(), .code = 1,
       .output = "quorvane-setup-build: list " + Out("none").string()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = Sh(prog + c.args);
    EXPECT_EQ(out.ExitCode, c.code);
    EXPECT_TRUE(out.Output.starts_with(c.output)) << out.Output;
  }
  EXPECT_FALSE(fs::exists(Out("cli.exe")));
}

TEST_F(ArchiveTest, ProgramWithoutArchiveHasNoPayload) {
  auto tree = OpenArchive(installer_);
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_FALSE(*tree);
  EXPECT_EQ(loadPayload(*tree, kVersion).error().Message(),
            "this build has no payload; cmd/quorvane-setup-build builds the real setup, --demo shows the box");
}

TEST_F(ArchiveTest, BuildRefusesWhatTheInstallerCannotCarry) {
  const struct {
    std::string_view name, file, want;
    std::string version = std::string(kVersion);
  } kCases[] = {
      {.name = "its own name", .file = "quorvane-setup.exe", .want = "\"quorvane-setup.exe\": not a name the installer can carry"},
      {.name = "a blank in a name", .file = "a b.txt", .want = "\"a b.txt\": not a name the installer can carry"},
      {.name = "the version file", .file = "version.txt", .want = "\"version.txt\": not a name the installer can carry"},
      {.name = "no version", .file = "", .want = "version \"dev\" is no version", .version = "dev"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = Out("bad-" + std::string(c.name));
    WriteTestFile(folder / "quorvane-server.exe", "s");
    if (!c.file.empty()) WriteTestFile(folder / std::string(c.file), "x");
    const fs::path out = Out("bad.exe");
    auto built = BuildSetup({.Installer = installer_, .Version = c.version, .Files = folder, .Out = out});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().Message(), c.want);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(Out("bad.exe.tmp-build")));
  }
  const fs::path noServer = Out("no-server");
  WriteTestFile(noServer / "LICENSE", "l");
  EXPECT_EQ(BuildSetup({.Installer = installer_, .Version = std::string(kVersion), .Files = noServer, .Out = Out("x")})
                .error()
                .Message(),
            noServer.string() + " has no quorvane-server.exe");
}

TEST_F(ArchiveTest, DamagedArchivesAreRefused) {
  const std::string program = "MZ program";
  auto trailer = [](std::uint64_t at, std::uint64_t len) {
    std::string t(kArchiveMarker);
    for (int i = 0; i < 8; ++i) t += static_cast<char>((at >> (8 * i)) & 0xff);
    for (int i = 0; i < 8; ++i) t += static_cast<char>((len >> (8 * i)) & 0xff);
    return t;
  };
  auto archive = [&](std::string_view data, std::string_view table) {
    std::string out = program + std::string(data) + std::string(table);
    const std::uint64_t at = program.size() + data.size();
    return out + trailer(at, table.size());
  };
  const struct {
    std::string_view name;
    std::string file, want;
  } kCases[] = {
      {.name = "table past the end", .file = program + trailer(5, 1000),
       .want = "payload archive: the trailer points outside the file"},
      {.name = "table of 4 GiB", .file = program + trailer(0, 1ull << 32),
       .want = "payload archive: the trailer points outside the file"},
      {.name = "entry past the table", .file = archive("abcd", "10 100 payload/x\n"),
       .want = "payload archive: \"payload/x\" lies outside the stored files"},
      {.name = "entry length overflows", .file = archive("abcd", "10 18446744073709551615 payload/x\n"),
       .want = "payload archive: \"payload/x\" lies outside the stored files"},
      {.name = "overlapping entries", .file = archive("abcd", "10 3 payload/a\n12 2 payload/b\n"),
       .want = "payload archive: \"payload/b\" overlaps \"payload/a\""},
      {.name = "outside payload", .file = archive("abcd", "10 2 ../x\n"),
       .want = "payload archive: path \"../x\" outside payload/"},
      {.name = "stored twice", .file = archive("abcd", "10 2 payload/a\n12 2 payload/a\n"),
       .want = "payload archive: \"payload/a\" stored twice"},
      {.name = "bad line", .file = archive("abcd", "ten 2 payload/a\n"),
       .want = "payload archive: table of contents line \"ten 2 payload/a\""},
      {.name = "no last line end", .file = archive("abcd", "10 2 payload/a"),
       .want = "payload archive: table of contents without its last line end"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path p = Out("damaged.exe");
    WriteTestFile(p, c.file);
    auto tree = OpenArchive(p);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().Message(), c.want);
  }
  // A sound one of the same shape reads.
  const fs::path p = Out("sound.exe");
  WriteTestFile(p, archive("abcd", "10 2 payload/a\n12 2 payload/b/c\n"));
  auto tree = OpenArchive(p);
  ASSERT_TRUE(tree) << tree.error().Message();
  auto r = (*tree)->Open("payload/b/c");
  ASSERT_TRUE(r);
  EXPECT_EQ(ReadAllForTest(std::move(*r)), "cd");
  EXPECT_EQ((*tree)->Open("payload/b").error().Message(), "open payload/b: is a folder");
}

}  // namespace
}  // namespace quorvane::winsetup
