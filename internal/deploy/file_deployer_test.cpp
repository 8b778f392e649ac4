#include "deploy/file_deployer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "deploy/deploy_internal.h"
#include "deploy/pfx_deployer.h"
#include "deploy/temp_folder_test.h"
#include "deploy/test_certs_testing.h"
#include "i18n/message_testing.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;
using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;

using testing::ReadOrMark;

class FileTargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Make("deploy-file");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
  }
  fs::path Out() const { return tmp_->Path() / "out dir"; }
  Bundle MakeBundle(std::string domain = "example.com", std::string issuer = "") const {
    return Bundle{.Domain = std::move(domain),
                  .CertificatePEM = pki_.LeafPEM,
                  .PrivateKeyPEM = base::Secret(pki_.LeafKeyPEM),
                  .IssuerPEM = std::move(issuer)};
  }
  std::vector<std::string> Written() const {
    std::vector<std::string> out;
    if (!fs::exists(Out())) return out;
    for (const auto& e : fs::directory_iterator(Out())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<base::TempDir> tmp_;
  const testing::TestPKI pki_ = testing::MakeTestPKI();
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(FileTargetsTest, FileSelection) {
  const struct {
    std::string_view name;
    Options files;  // null: not given
    std::vector<std::string> want;
  } kCases[] = {
      {.name = "text with case, blanks and repeats", .files = " Cert ,privkey,cert",
       .want = {"cert.pem", "privkey.pem"}},
      {.name = "list with a number", .files = Options::array({5, "chain"}), .want = {"chain.pem"}},
      {.name = "number selects all", .files = 5,
       .want = {"cert.pem", "chain.pem", "fullchain.pem", "privkey.pem"}},
      {.name = "not given", .files = nullptr, .want = {"cert.pem", "chain.pem", "fullchain.pem", "privkey.pem"}},
      {.name = "empty text", .files = " , ", .want = {"cert.pem", "chain.pem", "fullchain.pem", "privkey.pem"}},
  };
  FileDeployer d;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Out());
    Options o = {{"path", Out().string()}};
    if (!c.files.is_null()) o["files"] = c.files;
    auto r = d.Deploy(ctx_, MakeBundle("example.com", pki_.IntermediatePEM), o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Written(), c.want);
  }
}

TEST_F(FileTargetsTest, FileWritesInOrderWithModesAndFullChain) {
  FileDeployer d;
  auto r = d.Deploy(ctx_, MakeBundle("example.com", pki_.IntermediatePEM),
                    {{"path", Out().string()}, {"files", "privkey, fullchain,cert"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "certificate for example.com written to " + Out().string() +
                            " (cert.pem, fullchain.pem, privkey.pem)");
  EXPECT_EQ(r->Text.In("en"), r->Message);
  // The stored leaf lacks its chain; fullchain.pem gets it from the issuer.
  EXPECT_EQ(ReadOrMark(Out() / "fullchain.pem"), pki_.LeafPEM + pki_.IntermediatePEM);
  EXPECT_EQ(ReadOrMark(Out() / "cert.pem"), pki_.LeafPEM);
  struct stat st {};
  ASSERT_EQ(::stat((Out() / "privkey.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Out().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileTargetsTest, FileSkipsEmptyContent) {
  FileDeployer d;
  auto r = d.Deploy(ctx_, MakeBundle(), {{"path", Out().string()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(Written(), (std::vector<std::string>{"cert.pem", "fullchain.pem", "privkey.pem"}));
  EXPECT_TRUE(r->Message.ends_with("(cert.pem, fullchain.pem, privkey.pem)")) << r->Message;

  fs::remove_all(Out());
  Bundle no_cert = MakeBundle();
  no_cert.CertificatePEM = "no certificate block here\n";
  ASSERT_TRUE(d.Deploy(ctx_, no_cert, {{"path", Out().string()}}));
  EXPECT_EQ(Written(), (std::vector<std::string>{"fullchain.pem", "privkey.pem"}));
  EXPECT_EQ(ReadOrMark(Out() / "fullchain.pem"), no_cert.CertificatePEM);
}

TEST_F(FileTargetsTest, FileValidation) {
  FileDeployer d;
  const struct {
    std::string_view name;
    Options options;
    std::string key;
    std::vector<std::string> args;
  } kCases[] = {
      {.name = "no path", .options = Options::object(), .key = "err.deploy.required", .args = {"file", "path"}},
      {.name = "path as number", .options = {{"path", 1}}, .key = "err.deploy.required", .args = {"file", "path"}},
      {.name = "unknown file", .options = {{"path", "/x"}, {"files", "cert,key"}}, .key = "err.deploy.file_unknown",
       .args = {"key", "cert, fullchain, chain, privkey"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = d.Validate(c.options);
    ASSERT_FALSE(v);
    EXPECT_EQ(KeyOf(v.error()), c.key);
    EXPECT_EQ(ArgsOf(v.error()), c.args);
    EXPECT_FALSE(d.Deploy(ctx_, MakeBundle(), c.options));
  }
  EXPECT_FALSE(fs::exists("/x"));
}

TEST_F(FileTargetsTest, OddFolderNamesAreTakenLiterally) {
  FileDeployer d;
  PFXDeployer p;
  for (std::string name : {"a b", "it's", "say \"hi\"", "new\nline", "$(touch x)", "semi;colon"}) {
    SCOPED_TRACE(name);
    const fs::path dir = tmp_->Path() / name;
    ASSERT_TRUE(d.Deploy(ctx_, MakeBundle(), {{"path", dir.string()}, {"files", "cert"}}));
    EXPECT_TRUE(fs::exists(dir / "cert.pem"));
    ASSERT_TRUE(p.Deploy(ctx_, MakeBundle(), {{"path", dir.string()}}));
    EXPECT_TRUE(fs::exists(dir / "example.com.pfx"));
  }
  EXPECT_FALSE(fs::exists("x"));
}

TEST_F(FileTargetsTest, PFXNamesAndEncodings) {
  PFXDeployer d;
  const struct {
    std::string_view name;
    std::string domain;
    Options extra;
    std::string want_file;
  } kCases[] = {
      {.name = "wildcard", .domain = "*.example.com", .extra = Options::object(),
       .want_file = "_wildcard.example.com.pfx"},
      {.name = "empty domain", .domain = "", .extra = Options::object(), .want_file = "certificate.pfx"},
      {.name = "own name", .domain = "example.com", .extra = {{"filename", "site.p12"}}, .want_file = "site.p12"},
      {.name = "legacy True is modern", .domain = "a.test", .extra = {{"legacy", "True"}}, .want_file = "a.test.pfx"},
      {.name = "legacy", .domain = "b.test", .extra = {{"legacy", true}}, .want_file = "b.test.pfx"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Options o = c.extra;
    o["path"] = Out().string();
    o["password"] = "pw";
    auto r = d.Deploy(ctx_, MakeBundle(c.domain), o);
    ASSERT_TRUE(r) << r.error().Message();
    fs::path file = Out() / c.want_file;
    EXPECT_EQ(r->Message, "PFX for " + c.domain + " written to " + file.string());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(FileTargetsTest, PFXBrokenKeyFailsBeforeTheFolder) {
  PFXDeployer d;
  Bundle b = MakeBundle();
  b.PrivateKeyPEM = base::Secret(std::string("-----BEGIN PUBLIC KEY-----\nAAEC\n-----END PUBLIC KEY-----\n"));
  auto r = d.Deploy(ctx_, b, {{"path", Out().string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.no_key_in_pem");
  EXPECT_FALSE(fs::exists(Out()));
  auto v = d.Validate({{"path", ""}});
  ASSERT_FALSE(v);
  EXPECT_EQ(ArgsOf(v.error()), (std::vector<std::string>{"pfx", "path"}));
}

}  // namespace
}  // namespace quorvane::deploy
