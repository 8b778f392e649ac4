#include "web_cert.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>

#include "base/file.h"
#include "base/wait_testing.h"
#include "config/config.h"
#include "httpd/pki_testing.h"
#include "i18n/message_testing.h"
#include "logging/logging.h"

namespace quorvane::servercmd {
namespace {

using base::testing::Eventually;
using i18n::testing::KeyOf;
namespace fs = std::filesystem;

std::string LeafDER(const httpd::Certificate& c) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(c.Leaf(), &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class WebCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Make("web-cert");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    fs::create_directories(dir_->Path() / "pki");
    auto pki = httpd::TestPKI::Make(dir_->Path() / "pki");
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = *pki;
    certFile_ = (dir_->Path() / "web.crt").string();
    keyFile_ = (dir_->Path() / "web.key").string();
    Put(certFile_, pki_.ServerCertA);
    Put(keyFile_, pki_.ServerKeyA);
  }

  static void Put(const std::string& to, const fs::path& from) {
    ASSERT_TRUE(base::WriteFileAtomic(to, *base::ReadFile(from), base::FileMode::OwnerOnly));
  }
  // Whether got is the pair in these files.
  static bool Is(const std::shared_ptr<const httpd::Certificate>& got, const fs::path& cert, const fs::path& key) {
    auto want = httpd::Certificate::LoadFiles(cert, key);
    return got != nullptr && want && LeafDER(*got) == LeafDER(**want);
  }
  int Logged(std::string_view part) const {
    int n = 0;
    for (const auto& line : lines_->Lines()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  std::optional<base::TempDir> dir_;
  httpd::TestPKI pki_;
  std::string certFile_, keyFile_;
  std::shared_ptr<logging::LineBuffer> lines_ = std::make_shared<logging::LineBuffer>(200);
  std::shared_ptr<logging::Logger> logger_ = logging::New("debug", "text", lines_);
  base::FakeClock clock_{base::RealClock::Get().Now()};
};

TEST_F(WebCertTest, ReloaderFailsOnFilesThatDoNotLoad) {
  struct Case {
    std::string name;
    std::string certText;  // empty: the file is missing
  };
  const Case cases[] = {{"a missing certificate file", ""}, {"a certificate file that is no PEM", "not a pem\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_->Path() / "bad.crt").string();
    fs::remove(path);
    if (!c.certText.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(path, c.certText, base::FileMode::OwnerOnly));
    }
    auto r = newCertReloader(path, keyFile_, logger_, clock_);
    EXPECT_FALSE(r);
  }
}

TEST_F(WebCertTest, ChangedFilesAreNoticedAtTheFirstLookAMinuteAfterTheLast) {
  auto r = newCertReloader(certFile_, keyFile_, logger_, clock_);
  ASSERT_TRUE(r) << r.error().Message();
  certReloader& rel = **r;
  EXPECT_TRUE(Is(rel.GetCertificate(), pki_.ServerCertA, pki_.ServerKeyA));
  Put(keyFile_, pki_.ServerKeyB);
  Put(certFile_, pki_.ServerCertB);
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(Is(rel.GetCertificate(), pki_.ServerCertA, pki_.ServerKeyA)) << "no look before a minute";
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Is(rel.GetCertificate(), pki_.ServerCertB, pki_.ServerKeyB));
  EXPECT_EQ(Logged("web UI certificate reloaded"), 1);
}

TEST_F(WebCertTest, KeyWithoutItsCertificateKeepsTheOldPairAndWarnsOncePerMinute) {
  auto r = newCertReloader(certFile_, keyFile_, logger_, clock_);
  ASSERT_TRUE(r) << r.error().Message();
  certReloader& rel = **r;
  Put(keyFile_, pki_.ServerKeyB);
  const std::string warning = "web UI certificate changed but does not load yet, keeping the previous one";
  struct Step {
    std::string name;
    base::Duration advance;
    int warnings;
  };
  const Step steps[] = {{"the first look warns", std::chrono::seconds(60), 1},
                        {"no look within the minute", std::chrono::seconds(30), 1},
                        {"the next look warns again", std::chrono::seconds(30), 2}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock_.Advance(s.advance);
    EXPECT_TRUE(Is(rel.GetCertificate(), pki_.ServerCertA, pki_.ServerKeyA));
    EXPECT_EQ(Logged(warning), s.warnings);
  }
  Put(certFile_, pki_.ServerCertB);
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(Is(rel.GetCertificate(), pki_.ServerCertB, pki_.ServerKeyB)) << "the matching pair is taken";
}

TEST_F(WebCertTest, SamePath) {
  struct Case {
    std::string name, a, b;
    bool same;
  };
  const std::string cwd = fs::current_path().string();
  const Case cases[] = {
      {"equal", "/data/tls/server.crt", "/data/tls/server.crt", true},
      {"cleaned", "/data/./x/../tls//server.crt", "/data/tls/server.crt", true},
      {"relative against the working folder", "tls/server.crt", cwd + "/tls/server.crt", true},
      {"letter case counts", "/data/TLS/server.crt", "/data/tls/server.crt", false},
      {"an empty path", "", "", false},
      {"different files", "/data/tls/server.crt", "/data/tls/server.key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(samePath(c.a, c.b), c.same);
  }
}

class SelfInstallTest : public WebCertTest {
 protected:
  selfInstallerOptions Options(std::string tlsCert = "", std::string tlsKey = "") {
    return {.cfgPath = cfgPath(),
            .dataDir = dataDir(),
            .tlsCert = std::move(tlsCert),
            .tlsKey = std::move(tlsKey),
            .logger = logger_,
            .tasks = &tasks_,
            .ctx = ctx_,
            .clock = &clock_};
  }
  std::string cfgPath() const { return (dir_->Path() / "config.yaml").string(); }
  std::string dataDir() const { return (dir_->Path() / "data").string(); }
  std::string installedCert() const { return dataDir() + "/tls/server.crt"; }
  std::string installedKey() const { return dataDir() + "/tls/server.key"; }
  void WriteConfig(std::string_view text) {
    ASSERT_TRUE(base::WriteFileAtomic(cfgPath(), text, base::FileMode::OwnerOnly));
  }
  Result<std::vector<i18n::Msg>> Install(const deploy::InstallSelfFunc& f, std::string_view chain = "") {
    return f(*base::ReadFile(pki_.ServerCertA), base::Secret(*base::ReadFile(pki_.ServerKeyA)), chain);
  }
  void TearDown() override {
    cancel_();
    tasks_.Wait();
  }

  base::TaskGroup tasks_;
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = run_.first;
  base::CancelFunc cancel_ = run_.second;
};

TEST_F(SelfInstallTest, WithoutMaterialNothingIsWritten) {
  auto f = selfInstaller(Options());
  auto got = f("", base::Secret(std::string("KEY")), "");
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.self.no_material");
  got = f("CERT", base::Secret(std::string()), "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "the certificate has no material yet");
  EXPECT_FALSE(fs::exists(dataDir() + "/tls"));
}

TEST_F(SelfInstallTest, FilesAlreadyConfiguredAreTakenOverByTheReloader) {
  WriteConfig("server:\n  http_addr: \"127.0.0.1:8443\"\n");
  auto f = selfInstaller(Options(installedCert(), dataDir() + "/./tls/server.key"));
  auto got = Install(f, "-----CHAIN-----\n");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], i18n::M("msg.self.reload", installedCert()));
  EXPECT_EQ(*base::ReadFile(cfgPath()), "server:\n  http_addr: \"127.0.0.1:8443\"\n") << "no configuration change";
  EXPECT_EQ(Mode(dataDir() + "/tls"), 0700u);
  EXPECT_EQ(Mode(installedCert()), 0600u);
  EXPECT_EQ(Mode(installedKey()), 0600u);
  EXPECT_EQ(*base::ReadFile(installedKey()), *base::ReadFile(pki_.ServerKeyA));
  const std::string cert = *base::ReadFile(installedCert());
  EXPECT_TRUE(cert.starts_with(*base::ReadFile(pki_.ServerCertA)));
  EXPECT_TRUE(cert.ends_with("-----CHAIN-----\n")) << "the chain follows the certificate";
}

TEST_F(SelfInstallTest, AConsoleRunIsConfiguredAndAskedToRestart) {
  WriteConfig("server:\n  http_addr: \"127.0.0.1:8443\"\n");
  auto got = Install(selfInstaller(Options()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)[0], i18n::M("msg.self.restart_needed", installedCert()));
  auto cfg = config::Load(cfgPath(), {});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Server.TLSCert, installedCert());
  EXPECT_EQ(cfg->Server.TLSKey, installedKey());
  EXPECT_EQ(Logged("restart quorvane-server to switch the web UI to HTTPS"), 1);
}

TEST_F(SelfInstallTest, TheServiceRestartsFiveSecondsLater) {
  WriteConfig("server:\n  http_addr: \"127.0.0.1:8443\"\n");
  std::atomic<int> restarts{0};
  auto o = Options();
  o.restart = [&] { restarts++; };
  auto got = Install(selfInstaller(o));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)[0], i18n::M("msg.self.restarting", installedCert()));
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 1; }, "the restart waits"));
  clock_.Advance(std::chrono::seconds(4));
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 1; }, "the restart still waits"));
  EXPECT_EQ(restarts.load(), 0);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Eventually([&] { return restarts.load() == 1; }, "the restart hook runs once"));
}

TEST_F(SelfInstallTest, UnwritableDataFolderIsAClearError) {
  ASSERT_TRUE(base::WriteFileAtomic(dataDir(), "a file, not a folder", base::FileMode::OwnerOnly));
  auto got = Install(selfInstaller(Options()));
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.self.create_dir");
  EXPECT_TRUE(got.error().Message().starts_with("create " + dataDir() + "/tls: ")) << got.error().Message();
}

}  // namespace
}  // namespace quorvane::servercmd
