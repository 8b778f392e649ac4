// Host-key pins as operators enter them, and the wait for an administrator's
// decision on a fake clock.

#include "remoteinstall/hostkey_internal.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"
#include "base/timefmt.h"
#include "base/wait_testing.h"
#include "i18n/message_testing.h"
#include "ossl/ossl.h"

namespace quorvane::remoteinstall {
namespace {

using base::testing::Eventually;
using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;

constexpr std::string_view kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIANi1uuZO/b1sZmU5rCADLNesc6yJPuXQuR/cvPET1/T";
constexpr std::string_view kEd25519FP = "SHA256:3m5/YB79bsF/ZSpL9kLQQYVYmG9nQNRIwTgwhDTfsLY";
constexpr std::string_view kRSA =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAABAQDMD/PmEDzyOCNS0t5WJ8ahTRCMDl3AZkMNucyEDpxw5jgKqbLMeSKBCq1TrrjnA793WYXt4scRmEPpZlSWRKKu"
    "ibXkpH9s/GPEAvh2OZmxO3MHb0+e6aciJR6bFW17v+xl2MASA5BkqW53YrYpEXGbpYTmM6LURhuWfZmG/VHWsOpWVJ9zwLTPSx6WnGXk/E9g3GSe8m/"
    "eCWx3/+WIzguiem1yvB5zYjmoorxJyuFYocZyZLWtI7FnurucDuqzw2qTkXWfsK4DXMWIBrgvNRRJ/LX6fYVuJ+VHyOw2cFKzrnLnkecfPwXm400rYKH+"
    "bXRJ1eyxNo9nQuk8wTg4k+ld";
constexpr std::string_view kRSAFP = "SHA256:EmAuPx+2mri+7vdkM5gpg5BknSEVl6LePIntDnukUqY";

sshrun::PublicKey Key(std::string_view line) {
  auto k = sshrun::PublicKey::ParseAuthorizedKey(line);
  QV_CHECK(k.has_value(), "the test keys read");
  return *k;
}

std::string FP(std::size_t bytes) { return "SHA256:" + base::EncodeBase64Raw(std::string(bytes, '\x5a')); }

TEST(HostPinTest, ParsesWhatOperatorsPaste) {
  const std::string ed(kEd25519);
  const struct {
    std::string_view name;
    std::string text;
    std::string fingerprint;  // empty: refused
    bool key;
  } kCases[] = {
      {.name = "fingerprint", .text = std::string(kEd25519FP), .fingerprint = std::string(kEd25519FP), .key = false},
      {.name = "fingerprint with padding", .text = std::string(kEd25519FP) + "=", .fingerprint = std::string(kEd25519FP),
       .key = false},
      {.name = "31 bytes", .text = FP(31), .fingerprint = "", .key = false},
      {.name = "33 bytes", .text = FP(33), .fingerprint = "", .key = false},
      {.name = "lower-case prefix", .text = "sha256:" + std::string(kEd25519FP.substr(7)), .fingerprint = "",
       .key = false},
      {.name = "key listing line", .text = "256 " + std::string(kEd25519FP) + " root@web (ED25519)",
       .fingerprint = std::string(kEd25519FP), .key = false},
      {.name = "authorized key with comment", .text = "  " + ed + " c1 \n", .fingerprint = std::string(kEd25519FP),
       .key = true},
      {.name = "authorized key with quoted options",
       .text = "from=\"10.0.0.1, 10.0.0.2\",no-pty " + ed + " c1", .fingerprint = std::string(kEd25519FP), .key = true},
      {.name = "known hosts line", .text = "[127.0.0.1]:2222,web " + ed, .fingerprint = std::string(kEd25519FP),
       .key = true},
      {.name = "known hosts line with marker", .text = "@cert-authority *.corp " + std::string(kRSA) + " ca",
       .fingerprint = std::string(kRSAFP), .key = true},
      {.name = "type without key", .text = "ssh-ed25519", .fingerprint = "", .key = false},
      {.name = "damaged key", .text = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIANi1uuZ", .fingerprint = "", .key = false},
      {.name = "garbage", .text = "-oProxyCommand=touch /tmp/x", .fingerprint = "", .key = false},
      {.name = "empty", .text = "", .fingerprint = "", .key = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pin = parseHostPin(c.text);
    if (c.fingerprint.empty()) {
      ASSERT_FALSE(pin);
      EXPECT_EQ(KeyOf(pin.error()), "err.setup.host_key_parse");
      continue;
    }
    ASSERT_TRUE(pin) << pin.error().Message();
    EXPECT_EQ(pin->fingerprint, c.fingerprint);
    EXPECT_EQ(pin->key.has_value(), c.key);
  }
}

TEST(HostPinTest, MatchesTheWireFormOrTheFingerprint) {
  auto by_key = parseHostPin(kEd25519);
  auto by_fp = parseHostPin(kEd25519FP);
  ASSERT_TRUE(by_key && by_fp);
  EXPECT_TRUE(by_key->matches(Key(kEd25519)));
  EXPECT_FALSE(by_key->matches(Key(kRSA)));
  EXPECT_TRUE(by_fp->matches(Key(kEd25519)));
  EXPECT_FALSE(by_fp->matches(Key(kRSA)));
  EXPECT_EQ(lineOf(*authorizedKey(std::string(kEd25519) + " comment")), kEd25519);
  EXPECT_EQ(fingerprintOf(Key(kRSA)), kRSAFP);
  EXPECT_TRUE(ossl::ConstantTimeEqual("SHA256:a", "SHA256:a"));
  EXPECT_FALSE(ossl::ConstantTimeEqual("SHA256:a", "SHA256:b"));
  EXPECT_FALSE(ossl::ConstantTimeEqual("SHA256:a", "SHA256:aa"));
}

TEST(HostPinTest, OffersThePinnedKeysAlgorithmsFirst) {
  auto rsa = parseHostPin(kRSA);
  auto ed = parseHostPin(kEd25519);
  auto fp = parseHostPin(kRSAFP);
  ASSERT_TRUE(rsa && ed && fp);
  EXPECT_EQ(rsa->algorithms(),
            "rsa-sha2-256,rsa-sha2-512,ssh-rsa,ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
            "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com");
  EXPECT_EQ(ed->algorithms(),
            "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,sk-ssh-ed25519@openssh.com,"
            "sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  EXPECT_EQ(fp->algorithms(), "") << "a fingerprint leaves the client's default list";
}

class HostKeyWaitTest : public ::testing::Test {
 protected:
  ~HostKeyWaitTest() override {
    if (waiter_.joinable()) waiter_.join();
  }

  // Starts the wait on a thread of its own and returns once the job shows
  // the key and the wait sleeps on the clock, so that the clock may move.
  void StartWait(const base::Context& ctx) {
    waiter_ = std::thread([this, ctx] { result_ = job_.awaitHostKey(ctx, "ssh-ed25519", kEd25519FP, kHostKeyWait); });
    ASSERT_TRUE(Eventually([&] { return job_.Snapshot().HostKey.has_value() && clock_.Sleepers() == 1; },
                           "the job shows the key and waits"));
  }
  Result<void> Outcome() {
    waiter_.join();
    return result_;
  }

  base::FakeClock clock_{*base::ParseRFC3339("2026-01-10T08:05:03Z")};
  std::atomic<int> notified_{0};
  Job job_{"0123456789abcdef", "linux", "root@web:22", clock_.Now(), [this] { ++notified_; }, clock_};
  std::thread waiter_;
  Result<void> result_ = Ok();
};

TEST_F(HostKeyWaitTest, ConfirmationHandsOverOnceAndOnlyForTheShownKey) {
  EXPECT_TRUE(job_.decide(true, kEd25519FP, "ann").error().Is(ErrNotWaiting));
  StartWait(base::Context::Background());
  EXPECT_EQ(notified_.load(), 1) << "the pages reload when the wait starts";
  auto shown = job_.Snapshot().HostKey;
  EXPECT_EQ(shown->Type, "ssh-ed25519");
  EXPECT_EQ(shown->Fingerprint, kEd25519FP);

  EXPECT_TRUE(job_.decide(true, kRSAFP, "ann").error().Is(ErrOtherHostKey));
  EXPECT_TRUE(job_.Snapshot().HostKey.has_value()) << "a wrong fingerprint leaves the job waiting";
  EXPECT_TRUE(job_.decide(true, kEd25519FP, "ann"));
  EXPECT_TRUE(job_.decide(true, kEd25519FP, "bob").error().Is(ErrNotWaiting));
  EXPECT_TRUE(job_.decide(false, "", "bob").error().Is(ErrNotWaiting));
  EXPECT_TRUE(Outcome());
  auto s = job_.Snapshot();
  EXPECT_FALSE(s.HostKey);
  ASSERT_FALSE(s.Lines.empty());
  EXPECT_EQ(s.Lines.back(), "09:05:03  host key ssh-ed25519 " + std::string(kEd25519FP) + " confirmed by ann");
}

TEST_F(HostKeyWaitTest, RefusalEndsTheWaitWithTheDecider) {
  StartWait(base::Context::Background());
  EXPECT_TRUE(job_.decide(false, "", "bob"));
  auto r = Outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.install.host_key_rejected");
  EXPECT_EQ(ArgsOf(r.error()), std::vector<std::string>{"bob"});
}

TEST_F(HostKeyWaitTest, TenMinutesOnTheClockEndTheWait) {
  StartWait(base::Context::Background());
  clock_.Advance(kHostKeyWait - std::chrono::seconds(1));
  EXPECT_TRUE(job_.Snapshot().HostKey.has_value());
  clock_.Advance(std::chrono::seconds(1));
  auto r = Outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.install.host_key_timeout");
  EXPECT_EQ(ArgsOf(r.error()), std::vector<std::string>{"10"});
  EXPECT_FALSE(job_.Snapshot().HostKey);
  EXPECT_TRUE(job_.decide(true, kEd25519FP, "ann").error().Is(ErrNotWaiting));
}

TEST_F(HostKeyWaitTest, TheContextsEndEndsTheWait) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  StartWait(ctx);
  cancel();
  auto r = Outcome();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  EXPECT_FALSE(job_.Snapshot().HostKey);
}

}  // namespace
}  // namespace quorvane::remoteinstall
