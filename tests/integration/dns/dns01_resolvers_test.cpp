// DNS-01 orders as the server places them: the propagation check asks a
// caching resolver (bind9 in front of the authoritative bind9), and the
// machine's own resolver points nowhere, so every question that reaches a
// DNS server went to the resolvers the order was given. In a network and
// mount namespace of the test's own, where the authoritative server listens
// on port 53 of the address its NS record names.

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "acme/acme.h"
#include "acme/providers/providers.h"
#include "base/file.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"
#include "peers/bind9.h"
#include "peers/host_root.h"
#include "peers/pebble.h"

namespace quorvane::acme {
namespace {

using i18n::testing::KeyOf;

// Far longer than any wait of these tests: an order that needs the cached
// "no such name" to expire cannot pass.
constexpr int kNegativeTTL = 300;

TEST(DNS01ResolversTest, InANamespaceOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the namespaces and mounts";
  for (const char* p : {"unshare", "ip", "named", "pebble"}) {
    if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  auto out = peers::RunInHostNamespace("DNS01NamespaceTest.*");
  ASSERT_TRUE(out) << out.error().Message();
}

class DNS01NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::InHostNamespace()) GTEST_SKIP() << "runs inside the test's own namespace only";
    auto dir = base::TempDir::Make("qv-dns01-resolvers");
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_.emplace(std::move(*dir));
    // Nothing answers at this address in the namespace.
    auto conf = dir_->Path() / "resolv.conf";
    ASSERT_TRUE(base::WriteFileAtomic(conf, "nameserver 127.0.0.9\n", base::FileMode::Public));
    ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << base::ErrnoText(errno);

    auto bind = peers::Bind9::Start({.Zone = "example.test",
                                     .ExtraRecords = "_acme-challenge.away IN CNAME _acme-challenge.away.other.test.\n",
                                     .MoreZones = {{"other.test", ""}},
                                     .Port = 53,
                                     .NegativeTTL = kNegativeTTL});
    ASSERT_TRUE(bind) << bind.error().Message();
    bind_ = std::move(*bind);
    auto cache = peers::Bind9Cache::Start("127.0.0.1", bind_->Port());
    ASSERT_TRUE(cache) << cache.error().Message();
    cache_ = std::move(*cache);
    peers::PebbleOptions o;
    o.DNSServer = bind_->Addr();
    o.Env.emplace("PEBBLE_AUTHZREUSE", "0");
    auto pebble = peers::Pebble::Start(o);
    ASSERT_TRUE(pebble) << pebble.error().Message();
    pebble_ = std::move(*pebble);

    providers::RegisterBuiltins(registry_);
    // As the server's: no resolvers of the client's own.
    options_.DNSProviders = &registry_;
    options_.Env = [](std::string_view) { return std::optional<std::string>(); };
    options_.CAFile = pebble_->TLSCAFile();
  }

  void TearDown() override {
    if (dir_) ::umount("/etc/resolv.conf");
  }

  Request Order(const std::string& domain, int propagation_timeout) const {
    Request r;
    r.CADirURL = pebble_->DirectoryURL();
    r.Email = "ops@example.test";
    r.Domains = {domain};
    r.KeyType = "ec256";
    r.ChallengeType = std::string(kDNS01);
    r.DNSProvider = "rfc2136";
    r.DNSEnv = {{"DNSUPDATE_NAMESERVER", bind_->Addr()},
                {"DNSUPDATE_TSIG_KEY", bind_->TSIGName()},
                {"DNSUPDATE_TSIG_SECRET", bind_->TSIGSecret()},
                {"DNSUPDATE_TSIG_ALGORITHM", bind_->TSIGAlgorithm()},
                {"DNSUPDATE_POLLING_INTERVAL", "1"},
                {"DNSUPDATE_PROPAGATION_TIMEOUT", std::to_string(propagation_timeout)}};
    r.Resolvers = {cache_->Addr()};
    return r;
  }

  std::optional<base::TempDir> dir_;
  std::unique_ptr<peers::Bind9> bind_;
  std::unique_ptr<peers::Bind9Cache> cache_;
  std::unique_ptr<peers::Pebble> pebble_;
  DNSProviderRegistry registry_;
  Options options_;
};

// The record is there from the first check on; a resolver that had been
// asked about the challenge name before it was written would deny it for
// kNegativeTTL seconds, well past the 20 s this order may wait.
TEST_F(DNS01NamespaceTest, RecordSeenThroughACachingResolver) {
  auto cert = Obtain(base::Context::Background(), Order("www.example.test", 20), options_);
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(cert->Domain, "www.example.test");
}

// The delegation into a zone the credential cannot update is explained
// with the order's resolvers, not the machine's.
TEST_F(DNS01NamespaceTest, DelegationExplainedThroughTheOrdersResolvers) {
  auto got = Obtain(base::Context::Background(), Order("away.example.test", 2), options_);
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.acme.obtain_cname") << got.error().Message();
  EXPECT_NE(got.error().Message().find("_acme-challenge.away.other.test"), std::string::npos)
      << got.error().Message();
}

}  // namespace
}  // namespace quorvane::acme
