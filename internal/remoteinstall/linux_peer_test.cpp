// Installation over SSH through the runner against a real OpenSSH sshd on
// loopback: host-key pins, the confirmation, real sudo in sshd's mount
// namespace, a stub setup program that reads its own trailer, and targets
// that lie.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agentsetup/trailer.h"
#include "base/file.h"
#include "base/wake.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "i18n/message_testing.h"
#include "peers/sshd.h"
#include "remoteinstall/hostkey_internal.h"
#include "remoteinstall/linux_internal.h"
#include "remoteinstall/remoteinstall.h"

namespace quorvane::remoteinstall {
namespace {

using base::testing::Eventually;
using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;

constexpr std::string_view kConfig = "agent:\n  server_url: \"https://q.test:8444\"\n  enroll_token: \"tok\"\n";

// The setup program: reads the configuration from its own trailer, writes
// it with its arguments and user into marker, prints CRLF lines, exits code.
std::string StubProgram(const std::filesystem::path& marker, int code) {
  return "#!/bin/sh\n"
         "len=$(tail -c 24 \"$0\" | head -c 8 | od -An -tu1 | awk '{n=0; for(i=1;i<=NF;i++) n=n*256+$i; print n}')\n"
         "{ echo \"args: $*\"; echo \"uid: $(id -u)\"; tail -c $((len + 24)) \"$0\" | head -c \"$len\"; } > '" +
         marker.string() +
         "'\n"
         "printf 'agent installed\\r\\n\\r\\n  service started  \\r\\n'\n" +
         (code != 0 ? "echo 'error: stub refuses' >&2\n" : "") + "exit " + std::to_string(code) + "\n";
}

std::string KeyPart(const std::string& pub) { return pub.substr(0, pub.rfind(' ')); }

// What sshd logs once a client asks to authenticate (or is refused for it).
bool LogShowsAuthentication(const std::string& log) {
  for (const char* needle : {"Accepted ", "Failed ", "Invalid user", "userauth", "Postponed", "authentication"}) {
    if (log.find(needle) != std::string::npos) return true;
  }
  return false;
}

class LinuxInstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sshd_.Start({.PasswordLogin = false,
                 .IPv6 = false,
                 .LogLevel = "VERBOSE",
                 .FakeBin = {},
                 .Sudoers = "root ALL=(ALL:ALL) ALL\n"
                            "tester ALL=(ALL) NOPASSWD: ALL\n"
                            "asker ALL=(ALL) ALL\n"});
  }
  static void TearDownTestSuite() { sshd_.Stop(); }

  void SetUp() override { ASSERT_NE(sshd_.Get(), nullptr) << sshd_.StartError(); }

  // A request for the suite's sshd whose package is the stub with kConfig.
  Spec Request(peers::Sshd& sshd, std::string user, int code = 0) {
    Spec spec;
    spec.Platform = "linux";
    spec.Host = "127.0.0.1";
    spec.Port = sshd.Port();
    spec.User = std::move(user);
    std::filesystem::path marker = sshd.Dir() / "marker";
    spec.Package = [this, marker, code](std::string_view platform) -> Result<Package> {
      {
        std::lock_guard lock(mu_);
        platforms_.emplace_back(platform);
      }
      QV_ASSIGN_OR_RETURN(std::string data, agentsetup::Append(StubProgram(marker, code), kConfig));
      return Package{.Data = std::move(data), .URL = "", .SHA256 = "", .CAFingerprint = ""};
    };
    spec.RememberHostKey = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      remembered_.emplace_back(line);
    };
    return spec;
  }

  // Runs the request through the runner and returns the ended job's snapshot.
  Snapshot Install(Spec spec) {
    auto job = runner_.Start(std::move(spec));
    EXPECT_TRUE(Eventually([&] { return !base::IsZero(job->Snapshot().Finished); }, "the job ends"));
    return job->Snapshot();
  }

  static std::string Joined(const Snapshot& s) { return base::Join(s.Lines, "\n"); }
  static std::string LastLine(const Snapshot& s) { return s.Lines.empty() ? "" : s.Lines.back().substr(10); }
  static bool TmpEmpty(peers::Sshd& sshd) { return std::filesystem::is_empty(sshd.TmpDir()); }
  static std::string Marker(peers::Sshd& sshd) {
    auto m = base::ReadFile(sshd.Dir() / "marker");
    return m ? *m : "";
  }
  std::vector<std::string> Platforms() {
    std::lock_guard lock(mu_);
    return platforms_;
  }
  std::vector<std::string> Remembered() {
    std::lock_guard lock(mu_);
    return remembered_;
  }
  void ClearMarker(peers::Sshd& sshd) { std::filesystem::remove(sshd.Dir() / "marker"); }

  static inline peers::SuiteSshd sshd_;
  std::mutex mu_;
  std::vector<std::string> platforms_;
  std::vector<std::string> remembered_;
  Runner runner_{nullptr, base::RealClock::Get()};
};

TEST_F(LinuxInstallTest, RootByKeyWithAnEnteredPinInstallsAndCleansUp) {
  ClearMarker(*sshd_);
  Spec spec = Request(*sshd_, "root");
  spec.PrivateKey = base::Secret(sshd_->ClientKeyPEM());
  spec.Password = base::Secret(std::string("not tried"));
  spec.HostKey = sshd_->HostKeyPub("ed25519");
  auto s = Install(std::move(spec));
  ASSERT_TRUE(s.OK) << Joined(s);
  EXPECT_EQ(s.Target, "root@127.0.0.1:" + std::to_string(sshd_->Port()));
  EXPECT_EQ(Platforms(), std::vector<std::string>{"linux-amd64"});
  EXPECT_EQ(Marker(*sshd_), "args: setup\nuid: 0\n" + std::string(kConfig));
  EXPECT_EQ(Remembered(), std::vector<std::string>{KeyPart(sshd_->HostKeyPub("ed25519"))});
  EXPECT_TRUE(TmpEmpty(*sshd_)) << "the folder is removed";
  const std::string log = Joined(s);
  EXPECT_NE(log.find("  the target presents the expected host key ssh-ed25519 SHA256:"), std::string::npos);
  EXPECT_NE(log.find("  connecting to 127.0.0.1:" + std::to_string(sshd_->Port()) + " as root"), std::string::npos);
  EXPECT_NE(log.find("  target: x86_64 (linux-amd64)"), std::string::npos);
  EXPECT_NE(log.find("  uploading the setup package (0 KB) to " + sshd_->TmpDir().string() + "/quorvane-agent-setup."),
            std::string::npos);
  EXPECT_NE(log.find("/quorvane-agent-setup setup\n"), std::string::npos);
  EXPECT_EQ(log.find("sudo"), std::string::npos) << "root runs the setup without sudo";
  EXPECT_NE(log.find("    agent installed\n"), std::string::npos);
  EXPECT_NE(log.find("      service started  \n"), std::string::npos);
  EXPECT_EQ(LastLine(s), "done");
  EXPECT_NE(sshd_->Log().find("Accepted publickey for root"), std::string::npos) << "the key went first";
}

TEST_F(LinuxInstallTest, SudoWithoutAPasswordRunsTheSetupAsRoot) {
  ClearMarker(*sshd_);
  Spec spec = Request(*sshd_, peers::Sshd::kTester);
  spec.Password = base::Secret(std::string(peers::Sshd::kTesterPassword));
  spec.HostKey = KeyPart(sshd_->HostKeyPub("ed25519"));
  auto s = Install(std::move(spec));
  ASSERT_TRUE(s.OK) << Joined(s);
  EXPECT_NE(Joined(s).find("  running sudo -n " + sshd_->TmpDir().string()), std::string::npos);
  EXPECT_EQ(Marker(*sshd_), "args: setup\nuid: 0\n" + std::string(kConfig));
  EXPECT_TRUE(TmpEmpty(*sshd_));
}

TEST_F(LinuxInstallTest, FailedSetupsNameTheirCauseAndRemoveTheFolder) {
  const struct {
    std::string_view name;
    std::string user, password;
    int code;
    std::string last, logged;
  } kCases[] = {
      {.name = "sudo asks", .user = peers::Sshd::kAsker, .password = peers::Sshd::kAskerPassword, .code = 0,
       .last = "failed: setup: ssh: process exited with status 1 (sudo without a password is needed for asker, or "
               "connect as root)",
       .logged = "    sudo: a password is required"},
      {.name = "setup exits 1", .user = peers::Sshd::kTester, .password = peers::Sshd::kTesterPassword, .code = 1,
       .last = "failed: setup: ssh: process exited with status 1", .logged = "    error: stub refuses"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Spec spec = Request(*sshd_, c.user, c.code);
    spec.Password = base::Secret(c.password);
    spec.HostKey = sshd_->HostKeyPub("ed25519");
    auto s = Install(std::move(spec));
    EXPECT_FALSE(s.OK);
    EXPECT_EQ(LastLine(s), c.last);
    EXPECT_NE(Joined(s).find(c.logged), std::string::npos) << Joined(s);
    EXPECT_TRUE(TmpEmpty(*sshd_)) << "the folder is removed after a failed setup";
  }
}

TEST_F(LinuxInstallTest, ARefusedPinSendsNothing) {
  // A peer of its own, so its log holds only this test's connections.
  auto sshd = peers::Sshd::Start();
  ASSERT_TRUE(sshd) << sshd.error().Message();
  auto& peer = **sshd;
  const struct {
    std::string_view name;
    std::string host_key, known;
    std::string key;
  } kCases[] = {
      {.name = "entered key of another host", .host_key = sshd_->HostKeyPub("ed25519"), .known = "",
       .key = "err.install.host_key_mismatch"},
      {.name = "entered fingerprint of another host", .host_key = fingerprintOf(*authorizedKey(sshd_->HostKeyPub("rsa"))),
       .known = "", .key = "err.install.host_key_mismatch"},
      {.name = "stored key of another host", .host_key = "", .known = KeyPart(sshd_->HostKeyPub("ed25519")),
       .key = "err.install.host_key_changed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Spec spec = Request(peer, "root");
    spec.PrivateKey = base::Secret(peer.ClientKeyPEM());
    spec.HostKey = c.host_key;
    spec.KnownHostKey = c.known;
    auto s = Install(std::move(spec));
    ASSERT_FALSE(s.OK);
    ASSERT_TRUE(s.Log.back().Err);
    EXPECT_EQ(KeyOf(*s.Log.back().Err), c.key);
    EXPECT_EQ(ArgsOf(*s.Log.back().Err).at(1), fingerprintOf(*authorizedKey(peer.HostKeyPub("ed25519"))));
  }
  EXPECT_NE(peer.Log().find("Connection from 127.0.0.1"), std::string::npos);
  EXPECT_FALSE(LogShowsAuthentication(peer.Log())) << peer.Log();
  EXPECT_TRUE(Platforms().empty()) << "no package was built";
  EXPECT_TRUE(Remembered().empty());
  EXPECT_TRUE(Marker(peer).empty());
  EXPECT_TRUE(TmpEmpty(peer));
}

TEST_F(LinuxInstallTest, AnRSAPinIsTheKeyTheTargetSignsWith) {
  // Only a debug log names the negotiated algorithm; its lines also reach the
  // sessions' output, so the installation stops at the processor.
  auto sshd = peers::Sshd::Start({.PasswordLogin = false, .IPv6 = false, .LogLevel = "DEBUG1", .FakeBin = {}, .Sudoers = {}});
  ASSERT_TRUE(sshd) << sshd.error().Message();
  auto& peer = **sshd;
  Spec spec = Request(peer, "root");
  spec.PrivateKey = base::Secret(peer.ClientKeyPEM());
  spec.KnownHostKey = KeyPart(peer.HostKeyPub("rsa"));
  auto s = Install(std::move(spec));
  EXPECT_NE(Joined(s).find("  expecting the host key stored for this host: ssh-rsa SHA256:"), std::string::npos);
  EXPECT_NE(Joined(s).find("  the target presents the expected host key ssh-rsa SHA256:"), std::string::npos)
      << Joined(s);
  EXPECT_NE(peer.Log().find("kex: host key algorithm: rsa-sha2-256"), std::string::npos);
  EXPECT_EQ(Remembered(), std::vector<std::string>{KeyPart(peer.HostKeyPub("rsa"))})
      << "handed on every time; the handler's callback skips a line equal to the stored one";
}

TEST_F(LinuxInstallTest, AnUnknownKeyWaitsForTheConfirmationAndNothingElseIsSent) {
  auto sshd = peers::Sshd::Start();
  ASSERT_TRUE(sshd) << sshd.error().Message();
  auto& peer = **sshd;
  Spec spec = Request(peer, "root");
  spec.PrivateKey = base::Secret(peer.ClientKeyPEM());
  spec.KnownHostKey = "ssh-ed25519 not-base64";  // a stored key that does not read counts as none
  auto job = runner_.Start(std::move(spec));
  ASSERT_TRUE(Eventually([&] { return job->Snapshot().HostKey.has_value(); }, "the job shows the presented key"));
  const std::string fp = fingerprintOf(*authorizedKey(peer.HostKeyPub("ed25519")));
  EXPECT_EQ(job->Snapshot().HostKey->Fingerprint, fp);
  EXPECT_FALSE(LogShowsAuthentication(peer.Log())) << "the reading handshake sends no user and no credential";
  EXPECT_TRUE(runner_.Confirm(job->ID, "SHA256:other", "ann").error().Is(ErrOtherHostKey));
  ASSERT_TRUE(runner_.Confirm(job->ID, fp, "ann"));
  ASSERT_TRUE(Eventually([&] { return !base::IsZero(job->Snapshot().Finished); }, "the job ends"));
  auto s = job->Snapshot();
  EXPECT_TRUE(s.OK) << Joined(s);
  EXPECT_NE(Joined(s).find("  reading the host key of 127.0.0.1:" + std::to_string(peer.Port()) +
                           ", nothing else is sent to it"),
            std::string::npos);
  EXPECT_NE(Joined(s).find("  host key ssh-ed25519 " + fp + " confirmed by ann"), std::string::npos);
  EXPECT_EQ(Remembered(), std::vector<std::string>{KeyPart(peer.HostKeyPub("ed25519"))});
  EXPECT_TRUE(runner_.Confirm(job->ID, fp, "ann").error().Is(ErrNotWaiting));
}

TEST_F(LinuxInstallTest, AServerStopEndsAWaitingJobAndWaitsForIt) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  std::atomic<int> notified{0};
  Runner bound([&] { ++notified; }, base::RealClock::Get());
  bound.Bind(ctx, tasks);
  Spec spec = Request(*sshd_, "root");
  spec.PrivateKey = base::Secret(sshd_->ClientKeyPEM());
  auto job = bound.Start(std::move(spec));
  ASSERT_TRUE(Eventually([&] { return job->Snapshot().HostKey.has_value(); }, "the job shows the presented key"));
  cancel();
  tasks.Wait();  // returns only once the job's task has ended
  auto s = job->Snapshot();
  EXPECT_FALSE(s.OK);
  EXPECT_EQ(LastLine(s), "failed: context canceled");
  EXPECT_EQ(notified.load(), 2) << "once for the wait, once for the end";
}

TEST_F(LinuxInstallTest, AKeySwappedAfterTheConfirmationFailsTheInstallation) {
  auto sshd = peers::Sshd::Start();
  ASSERT_TRUE(sshd) << sshd.error().Message();
  auto& peer = **sshd;
  Spec spec = Request(peer, "root");
  spec.PrivateKey = base::Secret(peer.ClientKeyPEM());
  auto job = runner_.Start(std::move(spec));
  ASSERT_TRUE(Eventually([&] { return job->Snapshot().HostKey.has_value(); }, "the job shows the presented key"));
  const std::string fp = job->Snapshot().HostKey->Fingerprint;
  ASSERT_TRUE(peer.ReplaceHostKeys());
  ASSERT_TRUE(runner_.Confirm(job->ID, fp, "ann"));
  ASSERT_TRUE(Eventually([&] { return !base::IsZero(job->Snapshot().Finished); }, "the job ends"));
  auto s = job->Snapshot();
  ASSERT_FALSE(s.OK);
  EXPECT_EQ(KeyOf(*s.Log.back().Err), "err.install.host_key_other");
  EXPECT_EQ(ArgsOf(*s.Log.back().Err).at(2), fp);
  EXPECT_FALSE(LogShowsAuthentication(peer.Log())) << peer.Log();
  EXPECT_TRUE(TmpEmpty(peer));
}

TEST_F(LinuxInstallTest, TheProcessorAndTheFolderComeFromTheTargetAndAreChecked) {
  const std::string flood = "#!/bin/sh\nhead -c 10485760 /dev/zero | tr '\\0' x\n";
  const struct {
    std::string_view name;
    std::map<std::string, std::string> bin;
    std::string platform;  // asked of the package callback; empty: never asked
    std::string last;      // empty: done
  } kCases[] = {
      {.name = "armv7l", .bin = {{"uname", "#!/bin/sh\necho ' ARMv7l '\n"}}, .platform = "linux-arm", .last = ""},
      {.name = "risc-v", .bin = {{"uname", "#!/bin/sh\necho riscv64\n"}}, .platform = "",
       .last = "failed: unsupported processor \"riscv64\""},
      {.name = "10 MB uname", .bin = {{"uname", flood}}, .platform = "",
       .last = "failed: unsupported processor \"" + std::string(256, 'x') + "...\""},
      {.name = "folder with a blank", .bin = {{"mktemp", "#!/bin/sh\necho '/tmp/a b/quorvane-agent-setup.abcdef'\n"}},
       .platform = "linux-amd64", .last = "failed: mktemp: unexpected folder \"/tmp/a b/quorvane-agent-setup.abcdef\""},
      {.name = "folder with a quote",
       .bin = {{"mktemp", "#!/bin/sh\necho \"/tmp/a'b/quorvane-agent-setup.abcdef\"\n"}}, .platform = "linux-amd64",
       .last = "failed: mktemp: unexpected folder \"/tmp/a'b/quorvane-agent-setup.abcdef\""},
      {.name = "folder with dots", .bin = {{"mktemp", "#!/bin/sh\necho /tmp/../etc/quorvane-agent-setup.abcdef\n"}},
       .platform = "linux-amd64", .last = "failed: mktemp: unexpected folder \"/tmp/../etc/quorvane-agent-setup.abcdef\""},
      {.name = "mktemp fails", .bin = {{"mktemp", "#!/bin/sh\necho 'no space left' >&2\nexit 1\n"}},
       .platform = "linux-amd64", .last = "failed: mktemp: ssh: process exited with status 1: no space left"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sshd = peers::Sshd::Start({.PasswordLogin = false, .IPv6 = false, .LogLevel = "VERBOSE", .FakeBin = c.bin,
                                    .Sudoers = {}});
    ASSERT_TRUE(sshd) << sshd.error().Message();
    auto& peer = **sshd;
    {
      std::lock_guard lock(mu_);
      platforms_.clear();
    }
    Spec spec = Request(peer, "root");
    spec.PrivateKey = base::Secret(peer.ClientKeyPEM());
    spec.HostKey = peer.HostKeyPub("ed25519");
    auto s = Install(std::move(spec));
    EXPECT_EQ(s.OK, c.last.empty()) << Joined(s);
    if (!c.last.empty()) {
      EXPECT_EQ(LastLine(s), c.last);
    }
    EXPECT_EQ(Platforms(), c.platform.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.platform});
    if (!c.last.empty()) {
      EXPECT_EQ(Joined(s).find("uploading"), std::string::npos) << "nothing is uploaded";
      EXPECT_TRUE(Marker(peer).empty());
    }
  }
}

// Accepts connections on loopback and answers each with a fixed text (or nothing).
class SilentTarget {
 public:
  explicit SilentTarget(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QV_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "port 0 binds on loopback");
    QV_CHECK(::listen(fd_, 8) == 0, "a bound socket listens");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (!answer_.empty()) (void)::write(c, answer_.data(), answer_.size());
        std::lock_guard lock(mu_);
        conns_.push_back(c);
      }
    });
  }
  ~SilentTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : conns_) ::close(c);
  }
  int Port() const { return port_; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
};

TEST_F(LinuxInstallTest, BadTargetsAndBadInputFailTheJobWithAClearError) {
  SilentTarget silent("");
  SilentTarget garbage("HTTP/1.1 400 Bad Request\r\n\r\n");
  SilentTarget ancient("SSH-1.5-ancient\r\n");
  auto encrypted_dir = base::TempDir::Make("encrypted-key");
  ASSERT_TRUE(encrypted_dir);
  ASSERT_TRUE(peers::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret-pass", "-f",
                              (encrypted_dir->Path() / "k").string()}));
  auto encrypted = base::ReadFile(encrypted_dir->Path() / "k");
  ASSERT_TRUE(encrypted);
  const struct {
    std::string_view name;
    std::string host;
    int port;
    std::string key, password;
    std::string last;  // its start
  } kCases[] = {
      {.name = "never speaks SSH", .host = "127.0.0.1", .port = silent.Port(), .key = "", .password = "pw",
       .last = "failed: ssh: the target did not answer the SSH handshake within 30 seconds"},
      // Lines before the version line are allowed; no version line follows.
      {.name = "garbage banner", .host = "127.0.0.1", .port = garbage.Port(), .key = "", .password = "pw",
       .last = "failed: ssh: the target did not answer the SSH handshake within 30 seconds"},
      {.name = "ancient protocol", .host = "127.0.0.1", .port = ancient.Port(), .key = "", .password = "pw",
       .last = "failed: ssh: ssh: handshake failed: "},
      {.name = "host with a blank", .host = "127.0.0.1 -p 22", .port = 22, .key = "", .password = "pw",
       .last = "failed: invalid host \"127.0.0.1 -p 22\""},
      {.name = "host with a newline", .host = "127.0.0.1\nProxyCommand x", .port = 22, .key = "", .password = "pw",
       .last = "failed: invalid host \"127.0.0.1\\nProxyCommand x\""},
      {.name = "host as an option", .host = "-oProxyCommand=touch /tmp/pwned", .port = 22, .key = "",
       .password = "pw", .last = "failed: invalid host \"-oProxyCommand=touch /tmp/pwned\""},
      {.name = "garbage key", .host = "127.0.0.1", .port = 22, .key = "not a key", .password = "",
       .last = "failed: private key: ssh: no key found"},
      {.name = "encrypted key", .host = "127.0.0.1", .port = 22, .key = *encrypted, .password = "",
       .last = "failed: private key: ssh: this private key is passphrase protected"},
      {.name = "10 MB key", .host = "127.0.0.1", .port = 22,
       .key = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(10 << 20, 'A'), .password = "",
       .last = "failed: private key: ssh: cannot decode private key"},
      {.name = "no credentials", .host = "127.0.0.1", .port = 22, .key = "", .password = "",
       .last = "failed: a password or a private key is needed"},
  };
  std::vector<std::shared_ptr<Job>> jobs;
  for (const auto& c : kCases) {
    Spec spec = Request(*sshd_, "root");
    spec.Host = c.host;
    spec.Port = c.port;
    spec.PrivateKey = base::Secret(c.key);
    spec.Password = base::Secret(c.password);
    jobs.push_back(runner_.Start(std::move(spec)));
  }
  for (std::size_t i = 0; i < jobs.size(); i++) {
    SCOPED_TRACE(kCases[i].name);
    ASSERT_TRUE(Eventually([&] { return !base::IsZero(jobs[i]->Snapshot().Finished); }, "the job ends"));
    auto s = jobs[i]->Snapshot();
    EXPECT_FALSE(s.OK);
    EXPECT_TRUE(LastLine(s).starts_with(kCases[i].last)) << LastLine(s);
    EXPECT_LT(LastLine(s).size(), 400u);
  }
  EXPECT_TRUE(Platforms().empty());
}

}  // namespace
}  // namespace quorvane::remoteinstall
