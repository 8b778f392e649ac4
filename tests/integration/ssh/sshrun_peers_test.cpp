// The SSH session runner against a real OpenSSH sshd on loopback.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/file.h"
#include "base/wait_testing.h"
#include "i18n/message_testing.h"
#include "peers/sshd.h"
#include "sshrun/sshrun.h"

namespace quorvane::sshrun {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;

// Waits (bounded) until a file exists and holds a line.
std::string WaitForFile(const std::filesystem::path& path) {
  std::string text;
  EXPECT_TRUE(base::testing::Eventually(
      [&] {
        auto data = base::ReadFile(path);
        if (data) text = *data;
        return text.find('\n') != std::string::npos;
      },
      "a line in " + path.string()));
  return text.find('\n') != std::string::npos ? text : "";
}

class SshrunPeerTest : public ::testing::Test {
 protected:
  // One sshd for the suite: the tests share nothing on it but its keys.
  static void SetUpTestSuite() { sshd_.Start({.PasswordLogin = true}); }
  static void TearDownTestSuite() { sshd_.Stop(); }

  void SetUp() override {
    ASSERT_NE(sshd_.Get(), nullptr) << sshd_.StartError();
    const std::string pub = sshd_->HostKeyPub("ed25519");
    auto host_key = PublicKey::ParseAuthorizedKey(pub.substr(0, pub.rfind(' ')));
    ASSERT_TRUE(host_key) << host_key.error().Message();
    host_key_.emplace(*host_key);
    auto warm = base::WithTimeout(base::Context::Background(), std::chrono::hours(1));
    warm.second();
    baseline_threads_ = base::testing::ThreadCount();
  }
  void TearDown() override {
    EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ThreadCount() <= baseline_threads_; },
                                          "no thread is left behind"));
  }

  ClientConfig KeyConfig(const std::string& user = "root") {
    ClientConfig c;
    c.User = user;
    auto key = PrivateKey::Parse(base::Secret(sshd_->ClientKeyPEM()), nullptr);
    QV_CHECK(key.has_value(), "the peer's client key parses");
    c.Auth.push_back(PublicKeyAuth{*key});
    c.HostKeyCheck = [k = *host_key_](std::string_view, const PublicKey& got) -> Result<void> {
      if (!got.Equal(k)) return Error("wrong host key");
      return Ok();
    };
    c.HostKeyAlgorithms = host_key_->HostKeyAlgorithms();
    return c;
  }

  Result<Client> Connect(const base::Context& ctx, ClientConfig config,
                         std::chrono::nanoseconds limit = std::chrono::seconds(30)) {
    QV_ASSIGN_OR_RETURN(auto conn, Dial(ctx, sshd_->Address(), std::chrono::seconds(10)));
    return Handshake(ctx, std::move(conn), sshd_->Address(), std::move(config), limit);
  }

  static inline peers::SuiteSshd sshd_;
  std::optional<PublicKey> host_key_;
  int baseline_threads_ = 0;
};

TEST_F(SshrunPeerTest, RunsCommandsAndReportsExitStatus) {
  auto client = Connect(base::Context::Background(), KeyConfig());
  ASSERT_TRUE(client) << client.error().Message();
  const auto bg = base::Context::Background();

  auto ok = sshrun::Run(bg, *client, "id -un", std::nullopt, std::chrono::seconds(30));
  EXPECT_FALSE(ok.Err) << ok.Err->Message();
  EXPECT_EQ(ok.Out, "root\n");

  // Both streams, in the order the command wrote them.
  auto failed = sshrun::Run(bg, *client, "echo one; sleep 0.2; echo two >&2; sleep 0.2; echo three; exit 3", std::nullopt,
                    std::chrono::seconds(30));
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->Message(), "ssh: process exited with status 3");
  EXPECT_EQ(failed.Out, "one\ntwo\nthree\n");

  auto killed = sshrun::Run(bg, *client, "kill -TERM $$", std::nullopt, std::chrono::seconds(30));
  ASSERT_TRUE(killed.Err);
  EXPECT_EQ(killed.Err->Message(), "ssh: process exited with signal TERM");

  // Input larger than the channel's window arrives whole; without input the command sees its end at once.
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; i++) big += "line " + std::to_string(i) + "\n";
  auto echoed = sshrun::Run(bg, *client, "sha256sum", big, std::chrono::seconds(60));
  EXPECT_FALSE(echoed.Err);
  auto local = peers::RunTool({"sh", "-c", "printf '%s' \"$0\" | sha256sum", big.substr(0, 1000)});
  auto small = sshrun::Run(bg, *client, "sha256sum", big.substr(0, 1000), std::chrono::seconds(30));
  ASSERT_TRUE(local);
  EXPECT_EQ(small.Out, *local);
  EXPECT_EQ(echoed.Out.size(), small.Out.size());
  auto nothing = sshrun::Run(bg, *client, "cat; echo end", std::nullopt, std::chrono::seconds(30));
  EXPECT_EQ(nothing.Out, "end\n");
}

TEST_F(SshrunPeerTest, OutputIsCapped) {
  auto client = Connect(base::Context::Background(), KeyConfig());
  ASSERT_TRUE(client) << client.error().Message();
  auto r = sshrun::Run(base::Context::Background(), *client, "head -c 5000000 /dev/zero", std::nullopt,
               std::chrono::seconds(60));
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Out.size(), kMaxOutput);
}

TEST_F(SshrunPeerTest, CommandTimeoutClosesTheSession) {
  auto client = Connect(base::Context::Background(), KeyConfig());
  ASSERT_TRUE(client) << client.error().Message();
  const auto pid_file = sshd_->Dir() / "loop.pid";
  auto r = sshrun::Run(base::Context::Background(), *client,
               "echo $$ > " + pid_file.string() + "; while echo tick; do sleep 0.1; done", std::nullopt,
               std::chrono::seconds(1));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(KeyOf(*r.Err), "err.ssh.command_timeout");
  EXPECT_EQ(ArgsOf(*r.Err), std::vector<std::string>{"1"});
  EXPECT_EQ(r.Out, "");
  // With its channel closed the loop's next write fails and the shell ends.
  const std::string pid = WaitForFile(pid_file);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(base::testing::Eventually([&] { return ::kill(std::stoi(pid), 0) != 0; }, "the remote command ends"));
  // The client goes on serving.
  auto after = sshrun::Run(base::Context::Background(), *client, "echo still", std::nullopt, std::chrono::seconds(30));
  EXPECT_EQ(after.Out, "still\n");
}

TEST_F(SshrunPeerTest, CancelledRunReturnsTheContextsError) {
  auto client = Connect(base::Context::Background(), KeyConfig());
  ASSERT_TRUE(client) << client.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const auto marker = sshd_->Dir() / "started";
  std::thread canceller([&, cancel] {
    WaitForFile(marker);
    cancel();
  });
  auto r = sshrun::Run(ctx, *client, "echo go > " + marker.string() + "; sleep 60", std::nullopt, std::chrono::seconds(120));
  canceller.join();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(base::ErrCanceled)) << r.Err->Message();
}

TEST_F(SshrunPeerTest, CommandsOnOneClientRunAtTheSameTime) {
  auto client = Connect(base::Context::Background(), KeyConfig());
  ASSERT_TRUE(client) << client.error().Message();
  constexpr int kRuns = 8;
  const std::string dir = (sshd_->Dir() / "together").string();
  std::filesystem::create_directories(dir);
  std::vector<RunResult> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; i++) {
    // Each command ends only once all of them have started.
    threads.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)] =
          sshrun::Run(base::Context::Background(), *client,
              "touch " + dir + "/" + std::to_string(i) + "; until [ $(ls " + dir +
                  " | wc -l) -ge " + std::to_string(kRuns) + " ]; do sleep 0.05; done; echo " + std::to_string(i),
              std::nullopt, std::chrono::seconds(60));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; i++) {
    SCOPED_TRACE(i);
    const auto& r = results[static_cast<std::size_t>(i)];
    EXPECT_FALSE(r.Err) << r.Err->Message();
    EXPECT_EQ(r.Out, std::to_string(i) + "\n");
  }
}

TEST_F(SshrunPeerTest, Authentication) {
  const auto bg = base::Context::Background();
  const struct {
    std::string_view name;
    std::string user;
    std::vector<std::string> passwords;  // tried first, in this order
    bool with_key;
    std::string want_user;  // empty: refused
  } kCases[] = {
      {.name = "password", .user = peers::Sshd::kTester, .passwords = {peers::Sshd::kTesterPassword}, .want_user = "tester"},
      {.name = "wrong password, then the key", .user = peers::Sshd::kTester, .passwords = {"nope"}, .with_key = true,
       .want_user = "tester"},
      {.name = "wrong password", .user = peers::Sshd::kTester, .passwords = {"nope"}},
      {.name = "root refuses passwords", .user = "root", .passwords = {"x"}},
      {.name = "key as root", .user = "root", .with_key = true, .want_user = "root"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientConfig config = KeyConfig(c.user);
    config.Auth.clear();
    for (const auto& p : c.passwords) config.Auth.push_back(PasswordAuth{base::Secret(p)});
    if (c.with_key) config.Auth.push_back(std::move(KeyConfig().Auth.front()));
    auto client = Connect(bg, std::move(config));
    if (c.want_user.empty()) {
      ASSERT_FALSE(client);
      EXPECT_NE(client.error().Message().find("unable to authenticate"), std::string::npos) << client.error().Message();
      continue;
    }
    ASSERT_TRUE(client) << client.error().Message();
    auto r = sshrun::Run(bg, *client, "id -un", std::nullopt, std::chrono::seconds(30));
    EXPECT_EQ(r.Out, c.want_user + "\n");
  }
}

TEST_F(SshrunPeerTest, RejectedHostKeyIsReturnedUnchanged) {
  ClientConfig config = KeyConfig();
  std::atomic<bool> asked{false};
  config.HostKeyCheck = [&](std::string_view address, const PublicKey& key) -> Result<void> {
    asked = true;
    EXPECT_EQ(address, sshd_->Address());
    EXPECT_TRUE(key.Equal(*host_key_));
    return Error("not this one");
  };
  auto client = Connect(base::Context::Background(), std::move(config));
  ASSERT_FALSE(client);
  EXPECT_TRUE(asked);
  EXPECT_EQ(client.error().Message(), "not this one");
}

TEST_F(SshrunPeerTest, OffersOnlyTheExpectedHostKeyType) {
  const auto rsa_pub = sshd_->HostKeyPub("rsa");
  auto rsa = PublicKey::ParseAuthorizedKey(rsa_pub.substr(0, rsa_pub.rfind(' ')));
  ASSERT_TRUE(rsa) << rsa.error().Message();
  for (const auto& want : {*host_key_, *rsa}) {
    SCOPED_TRACE(want.Type());
    ClientConfig config = KeyConfig();
    config.HostKeyAlgorithms = want.HostKeyAlgorithms();
    config.HostKeyCheck = [want](std::string_view, const PublicKey& got) -> Result<void> {
      if (!got.Equal(want)) return Error("the server presented " + got.Type());
      return Ok();
    };
    auto client = Connect(base::Context::Background(), std::move(config));
    EXPECT_TRUE(client) << client.error().Message();
  }
}

TEST_F(SshrunPeerTest, CancelPastTheDeadlineGivesTheContextsError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const auto limit = std::chrono::milliseconds(500);
  ClientConfig config = KeyConfig();
  config.HostKeyCheck = [&, cancel](std::string_view, const PublicKey&) -> Result<void> {
    // Let the handshake's limit pass (a context started later ends no earlier), then cancel.
    auto later = base::WithTimeout(base::Context::Background(), limit);
    later.first.Wait();
    cancel();
    return Error("cancelled while checking");
  };
  auto client = Connect(ctx, std::move(config), limit);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Is(base::ErrCanceled)) << client.error().Message();
}

}  // namespace
}  // namespace quorvane::sshrun
