#include "deploy/tomcat_deployer_internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>

#include <filesystem>

#include "base/file.h"
#include "deploy/target_testing.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"
#include "peers/tls_probe.h"
#include "peers/tomcat.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;
using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::ReadText;

const base::Time kCreated = base::Time(std::chrono::seconds(1781000000));

class TomcatTargetTest : public testing::TargetTest {
 protected:
  quorvane::Result<Result> Run(const Options& options, const testing::TestPKI& pki) const {
    return target_.Deploy(ctx_, testing::BundleOf(pki, pki.IntermediatePEM), options);
  }
  TomcatDeployer target_;
};

TEST_F(TomcatTargetTest, ValidatesPasswordBeforeFormat) {
  const struct {
    std::string_view name;
    Options options;
    std::string key;  // empty: valid
  } kCases[] = {
      {.name = "no path", .options = {{"keystore_password", "x"}}, .key = "err.deploy.required"},
      {.name = "no password", .options = {{"keystore_path", "/k.p12"}}, .key = "err.deploy.tomcat_password"},
      {.name = "no password and a bad format", .options = {{"keystore_path", "/k.p12"}, {"format", "pem"}},
       .key = "err.deploy.tomcat_password"},
      {.name = "bad format", .options = {{"keystore_path", "/k.p12"}, {"keystore_password", "x"}, {"format", "pem"}},
       .key = "err.deploy.tomcat_format"},
      {.name = "blank format", .options = {{"keystore_path", "/k.p12"}, {"password_from", "/s.xml"}, {"format", "  "}},
       .key = "err.deploy.tomcat_format"},
      {.name = "format in capitals", .options = {{"keystore_path", "/k"}, {"password_from", "/s.xml"}, {"format", " JKS "}},
       .key = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ExpectOutcome(target_.Validate(c.options), c.key);
  }
}

TEST_F(TomcatTargetTest, ChoosesTheFormat) {
  const struct {
    std::string_view name;
    Options options;
    std::string want;
  } kCases[] = {
      {.name = "jks", .options = {{"keystore_path", "/a/ks.jks"}}, .want = "jks"},
      {.name = "keystore in capitals", .options = {{"keystore_path", "C:\\t\\KS.KEYSTORE"}}, .want = "jks"},
      {.name = "p12", .options = {{"keystore_path", "/a/ks.p12"}}, .want = "pkcs12"},
      {.name = "pfx", .options = {{"keystore_path", "/a/ks.pfx"}}, .want = "pkcs12"},
      {.name = "no extension", .options = {{"keystore_path", "/a.jks/keystore"}}, .want = "pkcs12"},
      {.name = "backslash before the dot", .options = {{"keystore_path", "C:\\a.jks\\ks"}}, .want = "pkcs12"},
      {.name = "format wins", .options = {{"keystore_path", "/a/ks.p12"}, {"format", "\tJks "}}, .want = "jks"},
      {.name = "other format kept", .options = {{"keystore_path", "/a/ks.p12"}, {"format", " PEM"}}, .want = "pem"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keystoreFormat(c.options), c.want);
  }
}

TEST_F(TomcatTargetTest, ReadsPathsAndScalars) {
  const struct {
    std::string_view path, want;
  } kNames[] = {{"/opt/t/conf/ks.p12", "ks.p12"}, {"C:\\Tomcat\\conf\\KS.jks", "KS.jks"}, {"", "."},
                {"///", "/"}, {"conf/", "conf"}, {"ks.p12", "ks.p12"}};
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fileName(c.path), c.want);
  }
  const struct {
    std::string_view text, want;
  } kScalars[] = {
      {"  plain  ", "plain"},
      {"value # comment", "value"},
      {"value#no-space", "value#no-space"},
      {"\"a # b\"", "a # b"},
      {"'it''s' # comment", "it's"},
      {"'it''s'", "it's"},
      {"\"no \\n escapes\"", "no \\n escapes"},
      {"last,", "last"},
      {"end}", "end"},
      {"both },", "both"},
      {"x", "x"},
      {"'", "'"},
      {"", ""},
  };
  for (const auto& c : kScalars) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(yamlScalar(c.text), c.want);
  }
}

TEST_F(TomcatTargetTest, ReadsAYAMLBlock) {
  using Map = std::map<std::string, std::string>;
  const struct {
    std::string_view name, text;
    Map want;
  } kCases[] = {
      {.name = "indented", .text = "server:\n  port: 1\nhttps:\n  keystoreFile: /k.p12\n  keystorePass: 'p''w' # c\r\n"
                                   "other:\n  keystorePass: no\n",
       .want = {{"keystoreFile", "/k.p12"}, {"keystorePass", "p'w"}}},
      {.name = "nested flat, later wins", .text = "https:\n  a:\n    b: 1\n  b: 2\n  - item: x\n  # keystorePass: c\n",
       .want = {{"a", ""}, {"b", "2"}}},
      {.name = "one line", .text = "https: {keystoreFile: k.jks, keystorePass: \"s, x\"}\n",
       .want = {{"keystoreFile", "k.jks"}, {"keystorePass", "\"s"}}},
      {.name = "one line, plain", .text = "https: { keystorePass: pw }\n", .want = {{"keystorePass", "pw"}}},
      {.name = "closing brace ends it", .text = "https:\n  a: 1\n}\n  b: 2\n", .want = {{"a", "1"}}},
      {.name = "indented block key", .text = "spring:\n  https:\n    keystorePass: x\n", .want = {}},
      {.name = "other case", .text = "HTTPS:\n  keystorePass: x\n", .want = {}},
      {.name = "empty value", .text = "https:\n  keystorePass:\n", .want = {{"keystorePass", ""}}},
      {.name = "no block", .text = "", .want = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(YAMLBlock(c.text, "https"), c.want);
  }
}

TEST_F(TomcatTargetTest, FindsThePasswordInTheConfiguration) {
  const std::string connector =
      "<Server><Service>"
      "<Connector keystoreFile='conf/other.p12' keystorePass='other'/>"
      "<Connector keystoreFile='C:\\Tomcat\\conf\\KS.P12' keystorePass='legacy'>"
      "<SSLHostConfig><Certificate certificateKeystoreFile='ks.jks' certificateKeystorePassword='cert-pw'/>"
      "</SSLHostConfig></Connector>"
      "<Connector><SSLHostConfig><Certificate certificateKeystoreFile='conf/Straße.jks'/></SSLHostConfig></Connector>"
      "</Service></Server>";
  const struct {
    std::string_view name, contents, config, keystore;
    std::string want;  // a password, or the error key
  } kCases[] = {
      {.name = "connector attribute, other case", .contents = connector, .config = "/t/server.xml", .keystore = "ks.p12",
       .want = "legacy"},
      {.name = "certificate element", .contents = connector, .config = "/t/server.xml", .keystore = "KS.jks", .want = "cert-pw"},
      {.name = "no full case folding", .contents = connector, .config = "C:\\t\\server.xml",
       .keystore = "STRASSE.jks", .want = "err.deploy.tomcat_password_missing"},
      {.name = "relative, other case, no password: the JDK's default", .contents = connector,
       .config = "C:\\t\\server.xml", .keystore = "STRAßE.JKS", .want = "changeit"},
      {.name = "connector outside Service",
       .contents = "<Server><Connector keystoreFile='ks.p12' keystorePass='x'/></Server>", .config = "/server.xml",
       .keystore = "ks.p12", .want = "err.deploy.tomcat_password_missing"},
      {.name = "certificate without SSLHostConfig",
       .contents = "<S><Service><Connector><Certificate certificateKeystoreFile='ks.p12' "
                   "certificateKeystorePassword='x'/></Connector></Service></S>",
       .config = "/server.xml", .keystore = "ks.p12", .want = "err.deploy.tomcat_password_missing"},
      {.name = "names are exact", .contents = "<S><service><Connector keystoreFile='ks.p12' keystorePass='x'/></service></S>",
       .config = "/server.xml", .keystore = "ks.p12", .want = "err.deploy.tomcat_password_missing"},
      {.name = "not XML", .contents = "<Server><Service>", .config = "/server.xml", .keystore = "ks.p12",
       .want = "err.deploy.tomcat_password_read"},
      {.name = "yaml with its file", .contents = "https:\n  keystoreFile: /c/KS.p12\n  keystorePass: 'a''b' # note\n",
       .config = "/g/application-prod.yml", .keystore = "ks.p12", .want = "a'b"},
      {.name = "yaml naming another file", .contents = "https:\n  keystoreFile: /c/other.p12\n  keystorePass: x\n",
       .config = "/g/app.YAML", .keystore = "ks.p12", .want = "err.deploy.tomcat_password_missing"},
      {.name = "yaml without file", .contents = "https: {keystorePass: pw}\n", .config = "/g/a.yaml", .keystore = "ks.p12",
       .want = "pw"},
      {.name = "yaml without password", .contents = "https:\n  keystoreFile: ks.p12\n", .config = "/g/a.yml",
       .keystore = "ks.p12", .want = "err.deploy.tomcat_password_missing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = passwordIn(c.contents, c.config, c.keystore);
    if (c.want.starts_with("err.")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(KeyOf(got.error()), c.want) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->View(), c.want);
  }
}

TEST_F(TomcatTargetTest, ReadsThePasswordFileOnlyWhenNeeded) {
  const struct {
    std::string_view name;
    std::string contents;  // empty: no file
    std::string config;
    Options extra;
    std::string key;  // empty: written
  } kCases[] = {
      {.name = "placeholder in XML",
       .contents = "<S><Service><Connector keystoreFile='ks.p12' keystorePass='${ks.pass}'/></Service></S>",
       .config = "server.xml", .extra = Options::object(), .key = "err.deploy.tomcat_password_placeholder"},
      {.name = "placeholder in YAML", .contents = "https:\n  keystorePass: ${KS_PASS}\n", .config = "app.yml",
       .extra = Options::object(), .key = "err.deploy.tomcat_password_placeholder"},
      {.name = "no file", .contents = "", .config = "server.xml", .extra = Options::object(),
       .key = "err.deploy.tomcat_password_read"},
      {.name = "fifty MiB", .contents = "<S>" + std::string(50 << 20, ' ') + "</S>", .config = "server.xml",
       .extra = Options::object(), .key = "err.deploy.tomcat_password_read"},
      {.name = "both given: the file is not read", .contents = "", .config = "server.xml",
       .extra = {{"keystore_password", "typed"}}, .key = ""},
      {.name = "empty attribute: the JDK's default",
       .contents = "<S><Service><Connector keystoreFile='ks.p12' keystorePass=''/></Service></S>", .config = "server.xml",
       .extra = Options::object(), .key = ""},
      {.name = "YAML without a value: empty password", .contents = "https:\n  keystorePass:\n", .config = "app.yaml",
       .extra = Options::object(), .key = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path config = Path(c.config), keystore = Path("conf/ks.p12");
    fs::remove(config);
    fs::remove(keystore);
    if (!c.contents.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(config, c.contents, base::FileMode::Public));
    }
    Options options = {{"keystore_path", keystore.string()}, {"password_from", config.string()}};
    options.update(c.extra);
    auto r = Run(options, pki_);
    EXPECT_EQ(fs::exists(keystore), c.key.empty()) << "nothing is written before the password is known";
    testing::ExpectOutcome(r ? quorvane::Result<void>() : quorvane::Result<void>(r.error()), c.key);
  }
}

TEST_F(TomcatTargetTest, WritesTheKeystore) {
  const struct {
    std::string_view name;
    std::string file;
    Options extra;
    std::string format, password;
  } kCases[] = {
      {.name = "pkcs12 by extension", .file = "ks.p12", .extra = {{"keystore_password", "s3cret"}}, .format = "pkcs12",
       .password = "s3cret"},
      {.name = "jks by extension", .file = "ks.JKS", .extra = {{"keystore_password", "s3cret"}}, .format = "jks",
       .password = "s3cret"},
      {.name = "jks by format", .file = "ks.p12", .extra = {{"keystore_password", "x"}, {"format", " JKS"}}, .format = "jks",
       .password = "x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path keystore = Path("new dir/" + c.file);
    Options options = {{"keystore_path", keystore.string()}, {"reload_command", "none"}};
    options.update(c.extra);
    auto r = Run(options, pki_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Message, "tomcat keystore (" + c.format + ") for example.com written to " + keystore.string());
    EXPECT_EQ(testing::ModeOf(keystore), 0640u);
    EXPECT_EQ(testing::ModeOf(keystore.parent_path()), 0755u);
    const std::string data = ReadText(keystore);
    if (c.format == "jks") {
      EXPECT_TRUE(data.starts_with("\xFE\xED\xFE\xED")) << "JKS magic";
      continue;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(data.size()));
    ASSERT_NE(p12, nullptr);
    EXPECT_EQ(PKCS12_verify_mac(p12, c.password.c_str(), -1), 1);
    PKCS12_free(p12);
  }
  // "None" is no keyword: it runs, and fails, as a command.
  auto none = Run({{"keystore_path", Path("n.p12").string()}, {"keystore_password", "x"}, {"reload_command", "None"}}, pki_);
  ASSERT_FALSE(none);
  EXPECT_EQ(KeyOf(none.error()), "err.deploy.reload_failed");
  EXPECT_TRUE(fs::exists(Path("n.p12"))) << "the keystore stays";
  auto reload = Run({{"keystore_path", Path("r.p12").string()}, {"keystore_password", "x"}, {"reload_command", "true"}},
                    pki_);
  ASSERT_TRUE(reload) << reload.error().Message();
  EXPECT_TRUE(reload->Message.ends_with(" and Tomcat reloaded"));
}

TEST_F(TomcatTargetTest, EncodesAJKSKeytoolReads) {
  if (!peers::HaveProgram("keytool")) GTEST_SKIP() << "keytool is not installed";
  const struct {
    std::string_view name, alias, password;
    std::string want_alias;
  } kCases[] = {
      {.name = "alias in capitals", .alias = "My-Tomcat", .password = "s3cret-Pw", .want_alias = "my-tomcat"},
      {.name = "non-ASCII password and alias", .alias = "Größe", .password = "pässwörd€", .want_alias = "größe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto jks = encodeJKS(c.alias, c.password, kCreated, pki_.LeafPEM, pki_.LeafKeyPEM, pki_.IntermediatePEM);
    ASSERT_TRUE(jks) << jks.error().Message();
    const fs::path file = Path("ks.jks"), copy = Path("copy.p12");
    fs::remove(copy);
    ASSERT_TRUE(base::WriteFileAtomic(file, *jks, base::FileMode::Public));
    const std::string pass(c.password);
    // keytool decodes its arguments by the locale.
    auto list = peers::RunTool({"env", "LC_ALL=C.UTF-8", "keytool", "-list", "-v", "-keystore", file.string(), "-storepass", pass});
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_NE(list->find("Keystore type: JKS"), std::string::npos) << *list;
    EXPECT_NE(list->find("Alias name: " + c.want_alias), std::string::npos) << *list;
    EXPECT_NE(list->find("Certificate chain length: 2"), std::string::npos) << *list;
    // The key comes out with the password: the key protector is right.
    auto out = peers::RunTool({"env", "LC_ALL=C.UTF-8", "keytool", "-importkeystore", "-noprompt", "-srckeystore", file.string(), "-srcstoretype",
                               "JKS", "-srcstorepass", pass, "-destkeystore", copy.string(), "-deststoretype", "PKCS12",
                               "-deststorepass", "copy-pw"});
    EXPECT_TRUE(out) << out.error().Message();
  }
  // An empty password: the digest is SHA-1 over "Mighty Aphrodite" and the data alone.
  auto empty = encodeJKS("tomcat", "", kCreated, pki_.LeafPEM, pki_.LeafKeyPEM, "");
  ASSERT_TRUE(empty) << empty.error().Message();
  const std::string body = empty->substr(0, empty->size() - SHA_DIGEST_LENGTH);
  const std::string salted = "Mighty Aphrodite" + body;
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(salted.data()), salted.size(), md);
  EXPECT_EQ(empty->substr(body.size()), std::string(reinterpret_cast<char*>(md), sizeof md));
}

TEST_F(TomcatTargetTest, AnAliasBeyondWhatJKSHoldsIsRefusedInTheReadersLanguage) {
  auto jks = encodeJKS(std::string(70000, 'a'), "p", kCreated, pki_.LeafPEM, pki_.LeafKeyPEM, "");
  ASSERT_FALSE(jks);
  EXPECT_EQ(jks.error().Message(), "jks entry: text of 70000 bytes is too long");
  EXPECT_EQ(i18n::ErrorIn("de", jks.error()), "JKS-Eintrag: Text von 70000 Bytes ist zu lang");
}

TEST_F(TomcatTargetTest, RefusesKeysThatDoNotMatch) {
  const struct {
    std::string_view name, cert, key;
    std::string want;
  } kCases[] = {
      {.name = "no key", .cert = pki_.LeafPEM, .key = "nothing", .want = "err.deploy.no_key_in_pem"},
      {.name = "no certificate", .cert = "none", .key = pki_.LeafKeyPEM, .want = "err.deploy.no_cert_in_bundle"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto jks = encodeJKS("a", "p", kCreated, c.cert, c.key, "");
    ASSERT_FALSE(jks);
    EXPECT_EQ(KeyOf(jks.error()), c.want) << jks.error().Message();
  }
}

TEST_F(TomcatTargetTest, TomcatServesTheDeployedKeystore) {
  if (!peers::HaveProgram("keytool") || !fs::exists("/usr/share/tomcat10/bin/catalina.sh")) {
    GTEST_SKIP() << "tomcat10-common or the JDK is not installed";
  }
  for (std::string format : {"p12", "jks"}) {
    SCOPED_TRACE(format);
    // A PKCS#12 keystore names no alias; the JKS one has the task's alias in lower case.
    auto tomcat = peers::Tomcat::Prepare(
        {.Format = format, .Password = "tomcat-Pw1", .Alias = format == "jks" ? "tomcat" : ""});
    ASSERT_TRUE(tomcat) << tomcat.error().Message();
    const Options options = {{"keystore_path", (*tomcat)->Keystore().string()},
                             {"password_from", (*tomcat)->ServerXML().string()},
                             {"alias", "Tomcat"},
                             {"reload_command", (*tomcat)->RestartCommand()}};
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      const testing::TestPKI pki = testing::MakeTestPKI();
      auto r = Run(options, pki);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r->Message.ends_with(" and Tomcat reloaded")) << r->Message;
      auto serial = peers::ServedSerial((*tomcat)->HTTPSPort(), "example.com");
      ASSERT_TRUE(serial) << serial.error().Message();
      EXPECT_EQ(*serial, pki.LeafSerialHex);
      auto shown = peers::RunTool({"sh", "-c", "openssl s_client -connect 127.0.0.1:" +
                                                   std::to_string((*tomcat)->HTTPSPort()) +
                                                   " -showcerts </dev/null 2>/dev/null"});
      ASSERT_TRUE(shown) << shown.error().Message();
      EXPECT_EQ(countCerts(*shown), 2) << "the chain is served too";
    }
    Options wrong = options;
    wrong["keystore_password"] = "not-the-password";
    auto failed = Run(wrong, pki_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(KeyOf(failed.error()), "err.deploy.reload_failed") << failed.error().Message();
  }
}

}  // namespace
}  // namespace quorvane::deploy
