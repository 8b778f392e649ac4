// The DNS questions of the DNS-01 flow against real servers on loopback.

#include "acme/dns_lookup.h"

#include <gtest/gtest.h>

#include "peers/bind9.h"
#include "peers/pebble.h"

namespace quorvane::acme {
namespace {

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

class DNSLookupBind9Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("named")) GTEST_SKIP() << "bind9 is not installed";
    auto b = peers::Bind9::Start({.Zone = "example.test",
                                  .ExtraRecords = "_acme-challenge.a IN CNAME one.example.test.\n"
                                                  "one IN CNAME two.example.test.\n"
                                                  "two IN TXT \"first\" \"-part\"\n"
                                                  "two IN TXT \"second\"\n"
                                                  "loop1 IN CNAME loop2.example.test.\n"
                                                  "loop2 IN CNAME loop1.example.test.\n"
                                                  "deep.sub IN A 127.0.0.1\n"});
    ASSERT_TRUE(b) << b.error().Message();
    bind_ = std::move(*b);
  }
  std::unique_ptr<peers::Bind9> bind_;
};

TEST_F(DNSLookupBind9Test, FollowsChainsFindsZonesAndReadsTXT) {
  DNSLookup lookup({bind_->Addr()});
  auto name = lookup.EffectiveChallengeName(Bg(), "A.Example.test");
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "two.example.test.");
  auto plain = lookup.EffectiveChallengeName(Bg(), "www.example.test");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, "_acme-challenge.www.example.test.");

  auto loop = lookup.FollowCNAME(Bg(), "loop1.example.test");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("CNAME loop"), std::string::npos) << loop.error().Message();

  for (std::string_view n : {"example.test", "_acme-challenge.deep.sub.example.test.", "missing.example.test"}) {
    SCOPED_TRACE(n);
    auto zone = lookup.FindZone(Bg(), n);
    ASSERT_TRUE(zone) << zone.error().Message();
    EXPECT_EQ(*zone, "example.test.");
  }
  auto refused = lookup.FindZone(Bg(), "elsewhere.example.net");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("server answered REFUSED"), std::string::npos) << refused.error().Message();

  auto ns = lookup.Nameservers(Bg(), "example.test.");
  ASSERT_TRUE(ns) << ns.error().Message();
  EXPECT_EQ(*ns, std::vector<std::string>{"127.0.0.1:53"});

  auto txt = lookup.TXTAt(Bg(), bind_->Addr(), "two.example.test");
  ASSERT_TRUE(txt) << txt.error().Message();
  std::sort(txt->begin(), txt->end());
  EXPECT_EQ(*txt, (std::vector<std::string>{"first-part", "second"}));
  auto none = lookup.TXTAt(Bg(), bind_->Addr(), "nothing.example.test");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(DNSLookupTest, ServersThatCannotAnswerFailClearly) {
  if (!peers::HaveProgram("pebble-challtestsrv")) GTEST_SKIP() << "pebble is not installed";
  auto dns = peers::ChallTestSrv::Start();
  ASSERT_TRUE(dns) << dns.error().Message();
  DNSLookup lookup({(*dns)->DNSAddr()}, std::chrono::milliseconds(500));
  // challtestsrv answers no SOA questions.
  auto zone = lookup.FindZone(Bg(), "www.example.test");
  ASSERT_FALSE(zone);
  EXPECT_NE(zone.error().Message().find("server answered NOTIMP"), std::string::npos) << zone.error().Message();

  // Nobody listens here: a bounded failure, no hang.
  DNSLookup dead({"127.0.0.1:1"}, std::chrono::milliseconds(300));
  EXPECT_FALSE(dead.TXTAt(Bg(), "127.0.0.1:1", "www.example.test"));
  // A resolver given by name is refused rather than resolved.
  DNSLookup named({"dns.example.test:53"});
  auto r = named.TXTAt(Bg(), "dns.example.test:53", "www.example.test");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("is no IP address"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::acme
