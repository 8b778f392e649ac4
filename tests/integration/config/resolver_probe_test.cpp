// Probes of real resolvers on loopback: bind9 answering the probe name over
// UDP, over TCP when its answer is too large for a datagram, and a black hole
// that never answers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/wait_testing.h"
#include "peers/bind9.h"
#include "peers/silent_dns.h"
#include "resolvers/resolvers.h"

namespace quorvane::resolvers {
namespace {

// The probe name's zone, so bind9 answers it authoritatively.
peers::Bind9Options ProbeZone(std::string extra = "") {
  std::string zone(kProbeName);
  zone.pop_back();  // no final dot
  return {.Zone = zone, .ExtraRecords = std::move(extra)};
}

TEST(ResolverProbeTest, AnsweringResolver) {
  if (!peers::HaveProgram("named")) GTEST_SKIP() << "bind9 is not installed";
  auto bind = peers::Bind9::Start(ProbeZone());
  ASSERT_TRUE(bind) << bind.error().Message();
  auto results = Probe(base::Context::Background(), {(*bind)->Addr()});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].OK) << results[0].Detail;
  EXPECT_EQ(results[0].Entry, (*bind)->Addr());
  EXPECT_FALSE(results[0].Err.has_value());
  EXPECT_TRUE(results[0].Detail.ends_with("ms") || results[0].Detail.ends_with("s")) << results[0].Detail;
}

TEST(ResolverProbeTest, TruncatedAnswerIsAskedAgainOverTCP) {
  if (!peers::HaveProgram("named")) GTEST_SKIP() << "bind9 is not installed";
  // Sixty addresses do not fit into a 512-byte datagram.
  std::string many;
  for (int i = 2; i < 62; i++) many += "@ IN A 127.0.1." + std::to_string(i) + "\n";
  auto bind = peers::Bind9::Start(ProbeZone(many));
  ASSERT_TRUE(bind) << bind.error().Message();
  auto results = Probe(base::Context::Background(), {(*bind)->Addr()});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].OK) << results[0].Detail;
}

TEST(ResolverProbeTest, ResolverWithoutTheNameGivesNoAnswer) {
  if (!peers::HaveProgram("named")) GTEST_SKIP() << "bind9 is not installed";
  auto bind = peers::Bind9::Start();  // example.test only: the probe name is refused
  ASSERT_TRUE(bind) << bind.error().Message();
  auto results = Probe(base::Context::Background(), {(*bind)->Addr()});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].OK);
  EXPECT_TRUE(results[0].Detail.starts_with("no answer: ")) << results[0].Detail;
  EXPECT_NE(results[0].Detail.find("REFUSED"), std::string::npos) << results[0].Detail;
}

TEST(ResolverProbeTest, SilentResolverGivesUpAtItsLimit) {
  auto silent = peers::SilentDNS::Start();
  ASSERT_TRUE(silent) << silent.error().Message();
  // The probe's limit runs on a fake clock, moved to it once the query is out.
  base::FakeClock clock(base::RealClock::Get().Now());
  std::vector<ProbeResult> results;
  std::thread probe([&] { results = Probe(base::Context::Background(), {(*silent)->Addr()}, clock); });
  EXPECT_TRUE((*silent)->WaitForQuery(base::testing::kWaitLimit)) << "the probe asks the silent resolver";
  clock.Advance(kProbeTimeout);
  probe.join();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].OK);
  EXPECT_TRUE(results[0].Detail.starts_with("no answer: ")) << results[0].Detail;
  EXPECT_NE(results[0].Detail.find("i/o timeout"), std::string::npos) << results[0].Detail;
}

TEST(ResolverProbeTest, EntriesAreProbedInOrderAndTheContextCutsAWaitShort) {
  if (!peers::HaveProgram("named")) GTEST_SKIP() << "bind9 is not installed";
  auto bind = peers::Bind9::Start(ProbeZone());
  ASSERT_TRUE(bind) << bind.error().Message();
  auto silent = peers::SilentDNS::Start();
  ASSERT_TRUE(silent) << silent.error().Message();
  // The context ends while the probe waits for the silent entry, on a clock
  // that never reaches that entry's own limit.
  base::FakeClock clock(base::RealClock::Get().Now());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel] {
    EXPECT_TRUE((*silent)->WaitForQuery(base::testing::kWaitLimit)) << "the probe asks the silent resolver";
    cancel();
  });
  auto results = Probe(ctx, {(*bind)->Addr(), (*silent)->Addr(), ":53"}, clock);
  canceller.join();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].OK) << results[0].Detail;
  EXPECT_FALSE(results[1].OK);
  EXPECT_NE(results[1].Detail.find("context canceled"), std::string::npos) << results[1].Detail;
  EXPECT_EQ(results[2].Detail, "not a usable address");
}

}  // namespace
}  // namespace quorvane::resolvers
