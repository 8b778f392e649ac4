// Every provider that has a fake, against every hostile way of answering:
// each call ends with an error that names the provider and its step, stays
// within the size cap, follows no redirect and shows no secret.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "acme/providers/common.h"
#include "acme/providers/fakes_testing.h"
#include "acme/providers/providers.h"
#include "base/timefmt.h"
#include "dns/dns.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::chrono::seconds kHangGuard{30};
// The table runs as this many test entries, each over every kShards-th
// pair of code and mode, kWorkers pairs at a time: most modes wait out a
// time-out, and a few parse large answers, so neither one call per pair at
// once nor one after another fits a loaded machine.
constexpr int kShards = 8;
constexpr int kWorkers = 16;

// The call on a thread of its own; a call that outlasts the guard fails the
// test, and its context is cancelled and the call waited for, since it uses
// the caller's provider and challenge.
Result<void> Guarded(const std::function<Result<void>()>& call, const std::function<void()>& cancel) {
  auto task = std::make_shared<std::packaged_task<Result<void>()>>(call);
  auto done = task->get_future();
  std::thread t([task] { (*task)(); });
  if (done.wait_for(kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not end within " << kHangGuard.count() << " s";
    cancel();
    t.join();
    return Error("hung");
  }
  t.join();
  return done.get();
}

// One hostile mode against code, Present and CleanUp each.
void RunMode(const std::string& code, const fake::HostileMode& m) {
  SCOPED_TRACE(code + ": " + std::string(m.Name));
  base::FakeClock clock{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
  // The real fake only lends its material (keys the credential names).
  auto material = fake::Server::Start(code, clock);
  ASSERT_TRUE(material) << code;
  std::string http_timeout;
  if (auto p = dns::Get(code)) {
    for (const auto& f : p->Fields) {
      if (f.EnvVar.ends_with("_HTTP_TIMEOUT")) http_timeout = f.EnvVar;
    }
  }
  auto hostile = fake::HostileServer::Start(m.Mode);
  ASSERT_TRUE(hostile);
  fake::Credential cred = fake::GoodCredential(code, *material, hostile->Root());
  // A huge answer must end at the size cap, not at the clock, however
  // busy the machine is; the other modes end within a second.
  const bool huge = m.Mode == fake::Hostile::HugeBody;
  if (!http_timeout.empty()) cred.Settings[http_timeout] = huge ? "15" : "1";
  BuiltinOptions options;
  options.BaseURLForTest = cred.Bases;
  options.Clock = &clock;
  std::optional<Result<std::unique_ptr<DNSProvider>>> made;
  for (auto& f : BuiltinProviders(options)) {
    if (f.Code == code) made = f.New(cred.Settings);
  }
  ASSERT_TRUE(made && *made) << (made ? made->error().Message() : "no factory");
  DNSProvider& provider = ***made;
  DNSChallenge ch{.Domain = "www.example.test", .Token = "t", .KeyAuth = "t.k",
                  .FQDN = "_acme-challenge.www.example.test.", .Value = "dmFsdWU", .DNS = nullptr};
  for (std::string_view call : {"present", "clean up"}) {
    SCOPED_TRACE(call);
    // Providers whose time-out no variable sets end with the context.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(),
                                           std::chrono::seconds(huge ? 20 : http_timeout.empty() ? 2 : 10));
    auto r = Guarded([&]() -> Result<void> { return call == "present" ? provider.Present(ctx, ch) : provider.CleanUp(ctx, ch); },
                     cancel);
    ASSERT_FALSE(r);
    const std::string& msg = r.error().Message();
    auto named = msg.find(code + ": ");
    EXPECT_NE(named, std::string::npos) << msg;
    // "<code>: <step>: <what>"
    if (named != std::string::npos) {
      EXPECT_NE(msg.find(": ", named + code.size() + 2), std::string::npos) << msg;
    }
    if (m.Mode == fake::Hostile::HugeBody) {
      EXPECT_NE(msg.find("larger than 4194304 bytes"), std::string::npos) << msg;
    }
    for (const auto& [name, value] : cred.Settings) {
      if (SecretVariable(name) && value.size() >= 4) {
        EXPECT_EQ(msg.find(value), std::string::npos) << name << ": " << msg;
      }
    }
    cancel();
  }
  EXPECT_FALSE(hostile->SecondReached()) << "a redirect was followed";
}

class HostileAnswersTest : public ::testing::TestWithParam<int> {};

TEST_P(HostileAnswersTest, EveryFakedProviderFailsClearlyAndSafely) {
  // Each code's modes go round the shards from a place of its own, so the
  // slow modes spread over all of them.
  std::vector<std::pair<std::string, const fake::HostileMode*>> pairs;
  const auto codes = fake::Codes();
  const auto& modes = fake::HostileModes();
  for (std::size_t c = 0; c < codes.size(); c++) {
    for (std::size_t m = 0; m < modes.size(); m++) {
      if ((c + m) % kShards == static_cast<std::size_t>(GetParam())) pairs.emplace_back(codes[c], &modes[m]);
    }
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < pairs.size();) RunMode(pairs[i].first, *pairs[i].second);
    });
  }
  for (auto& t : workers) t.join();
}

INSTANTIATE_TEST_SUITE_P(Shards, HostileAnswersTest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace quorvane::acme::providers
