#pragma once

// A release feed made at test time: channels of signed manifests and the
// programs they list, written into a served folder and signed by a test
// release signer.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file.h"
#include "httpd/pki_testing.h"
#include "ossl/ossl.h"
#include "peers/nginx.h"
#include "updatesig/updatesig.h"
#include "updatesig/updatesig_testing.h"

namespace quorvane::selfupdate::testing {

// The version the program file of each case answers as.
inline constexpr std::string_view kRunning = "v1.0.0.1";

// A TCP socket listening on 127.0.0.1 at a port of the system's choice;
// nothing accepts unless the owner does.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { Close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int FD() const { return fd_; }
  int Port() const { return port_; }
  // Stops listening; a blocked accept returns.
  void Close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A shell script that answers "version" as the server program of the
// given version does.
inline std::string VersionScript(std::string_view version, std::string_view marker = "") {
  return "#!/bin/sh\n# " + std::string(marker) + "\necho 'quorvane-server " + std::string(version) +
         " (commit abcdef0, built 2026-01-01T00:00:00Z, linux/amd64, gcc)'\n";
}

inline std::string SHA256Hex(std::string_view bytes) { return ossl::Hex(ossl::SHA256(bytes), ossl::HexCase::Lower); }

class TestSigner {
 public:
  updatesig::Trust Trust() const { return updatesig::NewTrust({h_.Root.DER()}).value(); }

  // The bundle of payload with a revocation list of the given number.
  std::string Sign(std::string_view payload, std::int64_t crl_number = 1) const {
    return SignAs(updatesig::kManifestName, payload, crl_number);
  }
  // The same signed as a file of another name (another product's manifest).
  std::string SignAs(std::string_view name, std::string_view payload, std::int64_t crl_number = 1) const {
    std::string crl = h_.Root.CRL({.Number = std::to_string(crl_number)});
    std::string sig = h_.Signer.Sign(updatesig::SignedMessage(name, payload));
    return updatesig::testing::Bundle(h_.Signer.DER(), crl, sig);
  }

 private:
  updatesig::testing::Hierarchy h_;
};

// Writes latest.json and its signature into the folder of a channel.
inline void WriteChannel(const std::filesystem::path& dir, const TestSigner& signer, const nlohmann::json& manifest,
                         std::int64_t crl_number = 1) {
  std::filesystem::create_directories(dir);
  std::string raw = manifest.dump();
  ASSERT_TRUE(base::WriteFileAtomic(dir / "latest.json", raw, base::FileMode::Public));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "latest.json.casig", signer.Sign(raw, crl_number), base::FileMode::Public));
}

// One nginx serving the feed from files for a whole suite; each case gets a
// feed base of its own below it and a program file answering as the
// running version, on a fake clock at the signer's test time.
class FeedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir(base::TempDir::Make("feed").value());
    auto pki = httpd::TestPKI::Make(dir_->Path());
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = new httpd::TestPKI(*pki);
    auto nginx = peers::Nginx::Start({.CertFile = pki_->ServerCertA, .KeyFile = pki_->ServerKeyA, .ServeFiles = true});
    ASSERT_TRUE(nginx) << nginx.error().Message();
    nginx_ = nginx->release();
    signer_ = new TestSigner();
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete nginx_;
    delete pki_;
    delete dir_;
  }

  void SetUp() override {
    work_.emplace(base::TempDir::Make("feed-case").value());
    program_ = work_->Path() / "quorvane-server";
    ASSERT_TRUE(base::WriteFileAtomic(program_, VersionScript(kRunning), base::FileMode::Executable));
    feed_ = "/update/quorvane" + std::to_string(case_++);
    std::filesystem::create_directories(FeedDir());
  }

  std::filesystem::path FeedDir(std::string_view channel = "") const {
    auto d = nginx_->WebRoot() / feed_.substr(1);
    if (!channel.empty()) d /= channel;
    return d;
  }
  std::string NginxBase() const { return "https://127.0.0.1:" + std::to_string(nginx_->HTTPSPort()) + feed_; }

  static inline base::TempDir* dir_ = nullptr;
  static inline httpd::TestPKI* pki_ = nullptr;
  static inline peers::Nginx* nginx_ = nullptr;
  static inline TestSigner* signer_ = nullptr;
  static inline int case_ = 0;
  base::FakeClock clock_{updatesig::testing::kTestNow};
  std::optional<base::TempDir> work_;
  std::filesystem::path program_;
  std::string feed_;
};

}  // namespace quorvane::selfupdate::testing
