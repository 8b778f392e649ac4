#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.h"
#include "config/doc_internal.h"
#include "config/files_testing.h"
#include "config/writer.h"
#include "i18n/message.h"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;

fs::path TestData() { return fs::path(QV_PACKAGE_SOURCE_DIR) / "testdata"; }

unsigned ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class WriterTest : public ConfigFilesTest {
 protected:
  // A copy of testdata/<name>.yaml in the test's folder.
  std::string Copy(const std::string& name) { return Write(name + ".yaml", Read((TestData() / (name + ".yaml")).string())); }
  std::string Golden(const std::string& name) { return Read((TestData() / (name + ".golden")).string()); }
};

TEST_F(WriterTest, CRLFFileChangesOnlyTheKeyLine) {
  auto path = Copy("crlf");
  ASSERT_TRUE(SaveHTTPAddr(path, "0.0.0.0:8443"));
  EXPECT_EQ(Read(path), Golden("crlf"));
}

TEST_F(WriterTest, ListenAddressTheWebUICannotUseIsNotWritten) {
  auto path = Write("config.yaml", "server:\n  http_addr: \"127.0.0.1:8443\"\n");
  for (std::string_view bad : {"8443", ":0", ":65536", ":+80", "127.0.0.1: 80", ""}) {
    SCOPED_TRACE(bad);
    auto r = SaveHTTPAddr(path, bad);
    ASSERT_FALSE(r);
    const auto* loc = i18n::AsLocalized(r.error());
    ASSERT_NE(loc, nullptr) << r.error().Message();
    EXPECT_EQ(loc->Key, "err.cfg.http_addr");
  }
  EXPECT_EQ(Read(path), "server:\n  http_addr: \"127.0.0.1:8443\"\n");
}

TEST_F(WriterTest, BlockListCollapsesAndCommentsStay) {
  auto path = Copy("blocklist");
  ASSERT_TRUE(SaveDNSResolvers(path, {"quad9", "10.0.0.53:5353"}));
  ASSERT_TRUE(SaveTLS(path, "D:\\new\\cert.pem", "D:\\new\\key.pem"));
  ASSERT_TRUE(SaveProxyURL(path, " http://q:8080 "));
  EXPECT_EQ(Read(path), Golden("blocklist"));
  // The result is still YAML the loader reads back.
  auto cfg = Load(path, {});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Server.DNSResolvers, (std::vector<std::string>{"quad9", "10.0.0.53:5353"}));
  EXPECT_EQ(cfg->Server.TLSKey, "D:\\new\\key.pem");
  EXPECT_EQ(cfg->Server.RenewInterval, "1h");
}

TEST_F(WriterTest, NestedLDAPKeys) {
  auto fresh = Copy("nested_new");
  ASSERT_TRUE(writeNestedValue(fresh, "auth", "ldap", "url", renderText("ldaps://dir.corp:636")));
  EXPECT_EQ(Read(fresh), Golden("nested_new"));

  auto deep = Copy("nested_deep");
  ASSERT_TRUE(writeNestedValue(deep, "auth", "ldap", "start_tls", "true"));
  ASSERT_TRUE(writeNestedValue(deep, "auth", "ldap", "url", renderText("ldaps://dir.corp:636")));
  EXPECT_EQ(Read(deep), Golden("nested_deep"));

  auto none = Write("none.yaml", "server:\n  http_addr: \":443\"\n");
  ASSERT_TRUE(writeNestedValue(none, "auth", "ldap", "url", renderText("ldap://d:389")));
  EXPECT_EQ(Read(none), "server:\n  http_addr: \":443\"\n\nauth:\n  ldap:\n    url: \"ldap://d:389\"\n");
}

TEST_F(WriterTest, MissingSectionIsAppended) {
  auto path = Copy("append");
  ASSERT_TRUE(SaveProxyURL(path, "http://proxy.corp:3128"));
  ASSERT_TRUE(SaveProxyExceptions(path, {"files.corp, 10.0.0.0/8"}));
  EXPECT_EQ(Read(path), Golden("append"));
}

TEST_F(WriterTest, NewFileIsOwnerOnlyAndExistingKeepsItsMode) {
  auto fresh = (Dir() / "new.yaml").string();
  ASSERT_TRUE(SaveProxyURL(fresh, "http://proxy:3128"));
  EXPECT_EQ(Read(fresh), "proxy:\n  url: \"http://proxy:3128\"\n");
  EXPECT_EQ(ModeOf(fresh), 0600u);

  auto shared = Write("shared.yaml", "server:\n  http_addr: \":443\"\n");
  ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
  ASSERT_TRUE(SaveHTTPAddr(shared, ":8443"));
  EXPECT_EQ(ModeOf(shared), 0640u);
  EXPECT_EQ(Read(shared), "server:\n  http_addr: \":8443\"\n");
  // Replaced through a temporary file: nothing is left beside it.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(Dir())) files++;
  EXPECT_EQ(files, 2);
}

TEST_F(WriterTest, LinkedConfigFileStaysALink) {
  auto real = Write("real.yaml", "server:\n  http_addr: \":443\"\n");
  auto link = Dir() / "config.yaml";
  fs::create_symlink(real, link);
  ASSERT_TRUE(SaveHTTPAddr(link.string(), ":1"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(real), "server:\n  http_addr: \":1\"\n");
}

TEST_F(WriterTest, RefusedValuesWriteNothing) {
  const std::string original = "server:\n  dns_resolvers: [\"cloudflare\"]\nproxy:\n  url: \"\"\n";
  auto path = Write("c.yaml", original);
  EXPECT_FALSE(SaveDNSResolvers(path, {"quad9", ":53"}));
  auto with_password = SaveProxyURL(path, "http://user:secret@proxy:3128");
  ASSERT_FALSE(with_password);
  EXPECT_EQ(with_password.error().Message(),
            "the proxy password is not written to the config file; it is stored encrypted in the database");
  EXPECT_FALSE(SaveProxyURL(path, "socks5://proxy:1080"));
  EXPECT_FALSE(SaveProxyExceptions(path, {"a@b"}));
  EXPECT_EQ(Read(path), original);

  ASSERT_TRUE(SaveProxyURL(path, "http://user@proxy:3128"));
  EXPECT_EQ(Read(path), "server:\n  dns_resolvers: [\"cloudflare\"]\nproxy:\n  url: \"http://user@proxy:3128\"\n");
  ASSERT_TRUE(SaveDNSResolvers(path, {}));
  EXPECT_EQ(Read(path), "server:\n  dns_resolvers: []\nproxy:\n  url: \"http://user@proxy:3128\"\n");
}

TEST_F(WriterTest, UnreadableFileIsAnErrorAndStaysUntouched) {
  auto dir_as_file = Dir() / "folder.yaml";
  fs::create_directory(dir_as_file);
  EXPECT_FALSE(SaveHTTPAddr(dir_as_file.string(), ":1"));
  EXPECT_TRUE(fs::is_directory(dir_as_file));
}

TEST_F(WriterTest, EnsureMasterKey) {
  auto path = Write("c.yaml", "# keep me\nserver:\n  http_addr: \":443\"\n");
  Config cfg = Default();
  auto r = EnsureMasterKey(path, cfg);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Generated);
  EXPECT_EQ(r->Path, path);
  EXPECT_EQ(cfg.Server.MasterKey.size(), 44u);
  EXPECT_EQ(Read(path), "# keep me\nserver:\n  master_key: \"" + cfg.Server.MasterKey + "\"\n  http_addr: \":443\"\n");

  auto again = EnsureMasterKey(path, cfg);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Generated);
  EXPECT_EQ(Read(path), "# keep me\nserver:\n  master_key: \"" + cfg.Server.MasterKey + "\"\n  http_addr: \":443\"\n");

  Config other = Default();
  auto bad = EnsureMasterKey((Dir() / "missing" / "c.yaml").string(), other);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("persist generated master key to \"")) << bad.error().Message();
  EXPECT_TRUE(other.Server.MasterKey.empty());
}

// Files a person may well have written: every save either leaves a file the
// reader takes back with the saved value and every other key unchanged, or
// refuses and leaves the file as it was.
TEST_F(WriterTest, EverySaveReadsBackOrIsRefused) {
  using Save = std::function<Result<void>(const std::string&)>;
  const Save tls = [](const std::string& p) { return SaveTLS(p, "/c.pem", "/k.pem"); };
  const Save addr = [](const std::string& p) { return SaveHTTPAddr(p, ":8443"); };
  const Save filter = [](const std::string& p) {
    return writeNestedValue(p, "auth", "ldap", "user_filter", renderText("(uid=%s)"));
  };
  const struct {
    std::string_view name, file;
    Save save;
    std::string_view want;   // the file after the save
    std::string_view error;  // or, for a refusal, in its message
  } kCases[] = {
      {.name = "four blanks of indentation", .file = "server:\n    http_addr: \":443\"\n", .save = tls,
       .want = "server:\n    tls_cert: \"/c.pem\"\n    tls_key: \"/k.pem\"\n    http_addr: \":443\"\n"},
      {.name = "one blank of indentation", .file = "server:\n http_addr: \":443\"\n", .save = tls,
       .want = "server:\n tls_cert: \"/c.pem\"\n tls_key: \"/k.pem\"\n http_addr: \":443\"\n"},
      {.name = "new section in a file indented by four",
       .file = "auth:\n    session_ttl: 1h\n", .save = tls,
       .want = "auth:\n    session_ttl: 1h\n\nserver:\n    tls_cert: \"/c.pem\"\n    tls_key: \"/k.pem\"\n"},
      {.name = "new subsection in a file indented by four",
       .file = "auth:\n    session_ttl: 1h\n", .save = filter,
       .want = "auth:\n    session_ttl: 1h\n    ldap:\n        user_filter: \"(uid=%s)\"\n"},
      {.name = "top-level keys indented", .file = "  server:\n    http_addr: \":443\"\n  data_dir: d\n", .save = addr,
       .want = "  server:\n    http_addr: \":8443\"\n  data_dir: d\n"},
      {.name = "new section in a file whose top level is indented", .file = "  auth:\n    session_ttl: 1h\n",
       .save = tls,
       .want = "  auth:\n    session_ttl: 1h\n\n  server:\n    tls_cert: \"/c.pem\"\n    tls_key: \"/k.pem\"\n"},
      {.name = "new subsection in a file whose top level is indented", .file = "  auth:\n    session_ttl: 1h\n",
       .save = filter, .want = "  auth:\n    session_ttl: 1h\n    ldap:\n      user_filter: \"(uid=%s)\"\n"},
      {.name = "new nested section in a file whose top level is indented", .file = "---\n   server:\n     x: 1\n",
       .save = filter, .want = "---\n   server:\n     x: 1\n\n   auth:\n     ldap:\n       user_filter: \"(uid=%s)\"\n"},
      {.name = "same key deeper in the section", .file = "server:\n  tls:\n    http_addr: x\n  data_dir: d\n",
       .save = addr, .want = "server:\n  http_addr: \":8443\"\n  tls:\n    http_addr: x\n  data_dir: d\n"},
      {.name = "plain text over two lines",
       .file = "auth:\n  ldap:\n    user_filter: (&(objectClass=person)\n      (uid=%s))\n    base_dn: dc=corp\n",
       .save = filter, .want = "auth:\n  ldap:\n    user_filter: \"(uid=%s)\"\n    base_dn: dc=corp\n"},
      {.name = "plain text over lines with a blank line",
       .file = "auth:\n  ldap:\n    user_filter: (&(a=b)\n\n      (uid=%s))\n  session_ttl: 1h\n",
       .save = filter, .want = "auth:\n  ldap:\n    user_filter: \"(uid=%s)\"\n  session_ttl: 1h\n"},
      {.name = "double-quoted text over two lines",
       .file = "auth:\n  ldap:\n    user_filter: \"(&(objectClass=person)\n      (uid=%s))\"  # long\n    base_dn: x\n",
       .save = filter, .want = "auth:\n  ldap:\n    user_filter: \"(uid=%s)\"  # long\n    base_dn: x\n"},
      {.name = "single-quoted text over two lines",
       .file = "auth:\n  ldap:\n    user_filter: '(&(cn=it''s)\n      (uid=%s))'\n",
       .save = filter, .want = "auth:\n  ldap:\n    user_filter: \"(uid=%s)\"\n"},
      {.name = "flow list over two lines", .file = "server:\n  dns_resolvers: [\"quad9\",\n    \"google\"]\n  x: 1\n",
       .save = [](const std::string& p) { return SaveDNSResolvers(p, {"cloudflare"}); },
       .want = "server:\n  dns_resolvers: [\"cloudflare\"]\n  x: 1\n"},
      {.name = "quoted keys", .file = "\"server\":\n  'http_addr': \":443\"\n", .save = addr,
       .want = "\"server\":\n  http_addr: \":8443\"\n"},
      {.name = "lone CR line ends", .file = "server:\r  http_addr: \":443\"\r  data_dir: d\r", .save = addr,
       .want = "server:\r  http_addr: \":8443\"\r  data_dir: d\r"},
      {.name = "JSON", .file = "{\"server\": {\"http_addr\": \":443\"}}\n", .save = addr,
       .error = "the file is written in flow style (JSON)"},
      {.name = "JSON over lines", .file = "{\n  \"server\": {\n    \"http_addr\": \":443\"\n  }\n}\n", .save = tls,
       .error = "the file is written in flow style (JSON)"},
      {.name = "flow section", .file = "server: {http_addr: \":443\"}\n", .save = addr,
       .error = "server is written on one line (flow style)"},
      {.name = "flow subsection", .file = "auth:\n  ldap: {url: \"ldap://d\"}\n", .save = filter,
       .error = "auth.ldap is written on one line (flow style)"},
      {.name = "section that is no mapping", .file = "server: \"none\"\nauth: {}\n", .save = addr,
       .error = "server is written on one line (flow style)"},
      {.name = "quoted text that never ends", .file = "server:\n  http_addr: \":443\n  data_dir: d\n", .save = addr,
       .error = "the old value of http_addr does not end where it should"},
      {.name = "an anchor another key uses", .file = "server:\n  http_addr: &a \":443\"\n  tls_cert: *a\n",
       .save = addr, .error = "the result would be no valid YAML"},
      {.name = "a byte that is no UTF-8", .file = "server:\n  http_addr: \":443\"\n",
       .save = [](const std::string& p) { return SaveTLS(p, "/c\x96.pem", "/k.pem"); },
       .error = "server.tls_cert: the value is no valid UTF-8 text"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto path = Write("c.yaml", c.file);
    auto got = c.save(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
      EXPECT_EQ(Read(path), c.file);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Read(path), c.want);
    auto cfg = Load(path, {});
    EXPECT_TRUE(cfg) << cfg.error().Message();
  }
}

TEST_F(WriterTest, AWrittenSecretLeavesTheFileOwnerOnly) {
  auto path = Write("c.yaml", "server:\n  http_addr: \":443\"\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(SaveHTTPAddr(path, ":8443"));
  EXPECT_EQ(ModeOf(path), 0644u);  // no secret in it: the mode stays
  Config cfg = Default();
  ASSERT_TRUE(EnsureMasterKey(path, cfg));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_NE(Read(path).find(cfg.Server.MasterKey), std::string::npos);
}

TEST(ConfigDocTest, InlineComments) {
  const struct {
    std::string_view name, text, want;
  } kCases[] = {
      {.name = "three blanks kept", .text = "url: x   # note", .want = "   # note"},
      {.name = "tab before hash", .text = "url: x\t# note", .want = "\t# note"},
      {.name = "quoted hash", .text = "url: \"a # b\" # real", .want = " # real"},
      {.name = "single-quoted hash", .text = "url: 'a # b'", .want = ""},
      {.name = "escaped quote", .text = "url: \"a\\\" # b\"", .want = ""},
      {.name = "hash after a letter", .text = "url: http://p#frag", .want = ""},
      {.name = "hash at the start", .text = "# only", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inlineComment(c.text), c.want);
  }
  EXPECT_TRUE(isKeyLine("\t  url: x", "url"));
  EXPECT_FALSE(isKeyLine("  urls: x", "url"));
  EXPECT_FALSE(isKeyLine("  # url: x", "url"));
}

TEST(ConfigDocTest, Rendering) {
  EXPECT_EQ(renderText("C:\\a \"b\"\n\t\x01\x7f\xff\xC3\xBC"), "\"C:\\\\a \\\"b\\\"\\n\\t\\x01\\x7f\\xffü\"");
  EXPECT_EQ(renderList({}), "[]");
  EXPECT_EQ(renderList({"a", "b\"c"}), "[\"a\", \"b\\\"c\"]");
}

TEST(ConfigDocTest, SectionEditsOnTheDocument) {
  configDoc doc;
  doc.lines = {"server:", "  http_addr: \":443\"", "", "# about auth", "auth:", "  session_ttl: 1h", ""};
  EXPECT_EQ(doc.sectionStart("auth"), 4);
  EXPECT_EQ(doc.sectionEnd(0), 4u);
  doc.setSectionValues("server", {{"tls_cert", "\"a\""}, {"tls_key", "\"b\""}, {"http_addr", "\":1\""}});
  EXPECT_EQ(doc.lines, (std::vector<std::string>{"server:", "  tls_cert: \"a\"", "  tls_key: \"b\"", "  http_addr: \":1\"",
                                                 "", "# about auth", "auth:", "  session_ttl: 1h", ""}));
  // A key missing from an existing section becomes its first line.
  doc.setValue("auth", "local_admin_must_change", "false");
  EXPECT_EQ(doc.lines[7], "  local_admin_must_change: false");
}

TEST(ConfigDocTest, ReplacedNestedValueLeavesValidYAML) {
  configDoc doc;
  doc.lines = {"server:", "  http_addr:", "    host: a", "", "    port: 1", "  # next", "  data_dir: d", "", "agent:",
               "  tls: |", "    x", "  name: n"};
  doc.setValue("server", "http_addr", "\":443\"");
  doc.setValue("agent", "tls", "\"y\"");
  EXPECT_EQ(doc.lines, (std::vector<std::string>{"server:", "  http_addr: \":443\"", "  # next", "  data_dir: d", "",
                                                 "agent:", "  tls: \"y\"", "  name: n"}));
}

TEST(ConfigDocTest, MixedLineEndsComeOutAsCRLF) {
  auto dir = base::TempDir::Make("config-doc");
  ASSERT_TRUE(dir);
  auto p = dir->Path() / "c.yaml";
  ASSERT_TRUE(base::WriteFileAtomic(p, "a: 1\r\nb: 2\nc: 3\r\n", base::FileMode::OwnerOnly));
  auto doc = readConfigDoc(p);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->crlf);
  EXPECT_EQ(doc->lines, (std::vector<std::string>{"a: 1", "b: 2", "c: 3", ""}));
  ASSERT_TRUE(doc->write(p));
  EXPECT_EQ(*base::ReadFile(p), "a: 1\r\nb: 2\r\nc: 3\r\n");
  auto missing = readConfigDoc(dir->Path() / "none.yaml");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->lines.empty());
}

}  // namespace
}  // namespace quorvane::config
