#include "deploy/service_deployer_internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "deploy/deploy_internal.h"
#include "deploy/temp_folder_test.h"
#include "deploy/test_certs_testing.h"
#include "i18n/message_testing.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;
using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;

using testing::ReadOrMark;

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

const Registry& Targets() {
  static const Registry r = DefaultRegistry();
  return r;
}

class ServiceTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Make("deploy-service");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
  }
  fs::path Path(std::string_view name) const { return tmp_->Path() / "with blank" / "it's" / name; }
  Bundle MakeBundle(std::string issuer = "") const {
    return Bundle{.Domain = "example.com",
                  .CertificatePEM = pki_.LeafPEM,
                  .PrivateKeyPEM = base::Secret(pki_.LeafKeyPEM),
                  .IssuerPEM = std::move(issuer)};
  }
  quorvane::Result<Result> Run(std::string_view type, const Options& o, const Bundle& b) const {
    return Targets().Deploy(ctx_, type, o, b);
  }
  std::optional<base::TempDir> tmp_;
  const testing::TestPKI pki_ = testing::MakeTestPKI();
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(ServiceTargetTest, KeyPathRequiredForNginxAndApache) {
  const struct {
    std::string_view name, type;
    Options options;
    std::vector<std::string> args;  // empty: valid
  } kCases[] = {
      {.name = "nginx without key", .type = "nginx", .options = {{"cert_path", "/c"}}, .args = {"nginx", "key_path"}},
      {.name = "apache without key", .type = "apache", .options = {{"cert_path", "/c"}, {"key_path", 5}},
       .args = {"apache", "key_path"}},
      {.name = "haproxy combined", .type = "haproxy", .options = {{"cert_path", "/c"}}, .args = {}},
      {.name = "service combined", .type = "service", .options = {{"cert_path", "/c"}}, .args = {}},
      {.name = "cert path as number", .type = "service", .options = {{"cert_path", 1}},
       .args = {"service", "cert_path"}},
      {.name = "no options", .type = "haproxy", .options = Options(), .args = {"haproxy", "cert_path"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = Targets().Validate(c.type, c.options);
    if (c.args.empty()) {
      EXPECT_TRUE(v);
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(KeyOf(v.error()), "err.deploy.required");
    EXPECT_EQ(ArgsOf(v.error()), c.args);
    Options o = c.options.is_null() ? Options::object() : c.options;
    o["reload_command"] = "none";
    EXPECT_FALSE(Run(c.type, o, MakeBundle()));
  }
  EXPECT_FALSE(fs::exists("/c"));
}

TEST_F(ServiceTargetTest, CombinedFileHoldsKeyThenChain) {
  auto r = Run("haproxy", {{"cert_path", Path("site.pem").string()}, {"reload_command", "none"}},
               MakeBundle(pki_.IntermediatePEM));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "haproxy certificate for example.com written");
  EXPECT_TRUE(r->Text.Empty());
  EXPECT_EQ(ReadOrMark(Path("site.pem")), pki_.LeafKeyPEM + pki_.LeafPEM + pki_.IntermediatePEM);
  EXPECT_EQ(ModeOf(Path("site.pem")), 0600u);
  EXPECT_EQ(ModeOf(Path("site.pem").parent_path()), 0755u);
}

TEST_F(ServiceTargetTest, KeyPathNamingTheCertificateFileGetsTheCombinedFile) {
  for (const std::string& key : {Path("site.pem").string(), (Path("") / "." / "site.pem").string(),
                                (Path("x") / ".." / "site.pem").string()}) {
    SCOPED_TRACE(key);
    auto r = Run("nginx", {{"cert_path", Path("site.pem").string()}, {"key_path", key}, {"reload_command", "none"}},
                 MakeBundle(pki_.IntermediatePEM));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(ReadOrMark(Path("site.pem")), pki_.LeafKeyPEM + pki_.LeafPEM + pki_.IntermediatePEM);
    EXPECT_EQ(ModeOf(Path("site.pem")), 0600u);
  }
}

TEST_F(ServiceTargetTest, SeparateFilesAndExistingModes) {
  ASSERT_TRUE(fs::create_directories(Path("").parent_path()));
  ASSERT_TRUE(writeInPlace(Path("site.crt"), "old", 0640));
  Bundle b = MakeBundle(pki_.IntermediatePEM);
  b.CertificatePEM = pki_.LeafPEM + pki_.IntermediatePEM;  // already holds its chain
  auto r = Run("nginx",
               {{"cert_path", Path("site.crt").string()}, {"key_path", Path("site.key").string()},
                {"reload_command", "none"}},
               b);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "nginx certificate for example.com written");
  EXPECT_EQ(ReadOrMark(Path("site.crt")), pki_.LeafPEM + pki_.IntermediatePEM);
  EXPECT_EQ(ModeOf(Path("site.crt")), 0640u);
  EXPECT_EQ(ReadOrMark(Path("site.key")), pki_.LeafKeyPEM);
  EXPECT_EQ(ModeOf(Path("site.key")), 0600u);
}

// Certificate and key change together: a new certificate beside the old
// key is what makes a server refuse to start.
TEST_F(ServiceTargetTest, EmptyKeyLeavesTheCertificateAlone) {
  ASSERT_TRUE(fs::create_directories(Path("").parent_path()));
  ASSERT_TRUE(writeInPlace(Path("a.crt"), "old certificate", 0644));
  Bundle b = MakeBundle();
  b.PrivateKeyPEM = base::Secret();
  auto r = Run("apache", {{"cert_path", Path("a.crt").string()}, {"key_path", Path("a.key").string()}}, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.no_data");
  EXPECT_EQ(ArgsOf(r.error()), std::vector<std::string>{Path("a.key").string()});
  EXPECT_EQ(ReadOrMark(Path("a.crt")), "old certificate");
}

TEST_F(ServiceTargetTest, WriteFailures) {
  ASSERT_TRUE(writeInPlace(tmp_->Path() / "file", "x", 0644));
  auto dir = writeServiceFile(tmp_->Path() / "file" / "sub" / "c.pem", "data", 0644);
  ASSERT_FALSE(dir);
  EXPECT_EQ(KeyOf(dir.error()), "err.deploy.create_dir_for");
  auto write = writeServiceFile(tmp_->Path(), "data", 0644);
  ASSERT_FALSE(write);
  EXPECT_EQ(KeyOf(write.error()), "err.deploy.write");
  EXPECT_EQ(ArgsOf(write.error())[0], tmp_->Path().string());
}

TEST_F(ServiceTargetTest, ReloadCommands) {
  const fs::path marker = tmp_->Path() / "reloaded";
  const std::string touch = "echo \"$QUORVANE_DOMAIN\" > '" + marker.string() + "'";
  const struct {
    std::string_view name, type;
    Options reload;  // null: not given
    std::string want_message;
    bool ran;
  } kCases[] = {
      {.name = "own command", .type = "service", .reload = touch,
       .want_message = "service certificate for example.com deployed and reloaded", .ran = true},
      {.name = "own command in bash", .type = "haproxy", .reload = touch,
       .want_message = "haproxy certificate for example.com deployed and reloaded", .ran = true},
      {.name = "service without command", .type = "service", .reload = nullptr,
       .want_message = "service certificate for example.com written", .ran = false},
      {.name = "empty text is the default", .type = "service", .reload = "",
       .want_message = "service certificate for example.com written", .ran = false},
      {.name = "command as number is the default", .type = "service", .reload = 5,
       .want_message = "service certificate for example.com written", .ran = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker);
    Options o = {{"cert_path", Path("c.pem").string()}};
    if (!c.reload.is_null()) o["reload_command"] = c.reload;
    if (c.type == "haproxy") o["shell"] = "bash";
    auto r = Run(c.type, o, MakeBundle());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Message, c.want_message);
    EXPECT_EQ(fs::exists(marker), c.ran);
    if (c.ran) {
      EXPECT_EQ(ReadOrMark(marker), "example.com\n");
    }
  }
  auto failed = Run("service", {{"cert_path", Path("c.pem").string()}, {"reload_command", "echo nope >&2; false"}},
                    MakeBundle());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "service reload failed: exit status 1: nope\n");
  // "None" is a command, not the switch.
  auto none = Run("service", {{"cert_path", Path("c.pem").string()}, {"reload_command", "None"}}, MakeBundle());
  ASSERT_FALSE(none);
  EXPECT_EQ(KeyOf(none.error()), "err.deploy.reload_failed");
}

TEST_F(ServiceTargetTest, DefaultReloadOfNginxRunsAndBatches) {
  const Options o = {{"cert_path", Path("n.crt").string()}, {"key_path", Path("n.key").string()}};
  ReloadBatch batch;
  auto deferred = Run("nginx", o, MakeBundle());
  ASSERT_TRUE(deferred || KeyOf(deferred.error()) == "err.deploy.reload_failed");
  if (!deferred) {
    EXPECT_NE(deferred.error().Message().find("nginx reload failed"), std::string::npos);
  }
  auto batched = Targets().Deploy(withBatchTask(ctx_, batch, "t1"), "nginx", o, MakeBundle());
  ASSERT_TRUE(batched) << batched.error().Message();
  EXPECT_EQ(batched->Message, "nginx certificate for example.com written, reload after the batch");
  auto order = batchOrder(batch);
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0].command, "nginx -s reload");
  EXPECT_EQ(order[0].name, "nginx");
}

TEST_F(ServiceTargetTest, RefusedDomainFailsTheReload) {
  Bundle b = MakeBundle();
  for (std::string domain : {"-evil", "a;b", "a/b", "a'b"}) {
    SCOPED_TRACE(domain);
    b.Domain = domain;
    auto r = Run("service", {{"cert_path", Path("c.pem").string()}, {"reload_command", "true"}}, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), "err.deploy.name_chars");
  }
}

TEST(ServiceCapabilitiesTest, Platforms) {
  EXPECT_EQ(Targets().Get("nginx")->Capabilities().Platforms,
            (std::vector<std::string>{"linux", "darwin", "windows"}));
  EXPECT_EQ(Targets().Get("apache")->Capabilities().Platforms, (std::vector<std::string>{"linux", "darwin"}));
  EXPECT_EQ(Targets().Get("haproxy")->Capabilities().Platforms, (std::vector<std::string>{"linux", "darwin"}));
  EXPECT_TRUE(Targets().Get("service")->Capabilities().Platforms.empty());
}

}  // namespace
}  // namespace quorvane::deploy
