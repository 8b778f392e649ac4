#include "store/scan_repo.h"

#include <gtest/gtest.h>

#include "store/repo_testing.h"

namespace quorvane::store {
namespace {

using testing::RepoTime;

ScanFinding ScanFindingAt(std::string_view host, std::int64_t port) {
  return ScanFinding{.Host = std::string(host), .Port = port, .SeenAt = RepoTime("2026-03-01T03:00:00Z")};
}

class ScanRepoTest : public testing::RepoTest {
 protected:
  std::vector<std::string> Endpoints() {
    auto list = repo_.List(ctx_);
    EXPECT_TRUE(list.has_value()) << list.error().Message();
    std::vector<std::string> out;
    for (const auto& f : list.value_or(std::vector<ScanFinding>{})) out.push_back(f.Host + ":" + std::to_string(f.Port));
    return out;
  }
  ScanRepo repo_{t_.db()};
};

TEST_F(ScanRepoTest, ReplaceStoresEveryFieldAndListsByHostTextThenPort) {
  ScanFinding full{.ID = "given-id", .Host = "10.0.0.2", .Hostname = "web.lan", .Port = 443,
                   .Thumbprint = "AB:CD", .Subject = "CN=web.lan", .Issuer = "CN=Lan CA",
                   .DNSNames = {"web.lan", "www.lan"}, .NotAfter = RepoTime("2026-09-01T00:00:00Z"),
                   .SelfSigned = true, .Product = "nginx", .Banner = "Server: nginx",
                   .SeenAt = RepoTime("2026-03-01T03:00:00.900Z")};
  ASSERT_TRUE(repo_.Replace(ctx_, {full, ScanFindingAt("10.0.0.10", 8443), ScanFindingAt("10.0.0.10", 443)}).has_value());

  EXPECT_EQ(Endpoints(), (std::vector<std::string>{"10.0.0.10:443", "10.0.0.10:8443", "10.0.0.2:443"}));
  auto list = repo_.List(ctx_).value();
  const ScanFinding& got = list[2];
  EXPECT_EQ(got.ID, "given-id");
  EXPECT_EQ(got.Hostname, "web.lan");
  EXPECT_EQ(got.Thumbprint, "AB:CD");
  EXPECT_EQ(got.Subject, "CN=web.lan");
  EXPECT_EQ(got.Issuer, "CN=Lan CA");
  EXPECT_EQ(got.DNSNames, (std::vector<std::string>{"web.lan", "www.lan"}));
  EXPECT_EQ(got.NotAfter, RepoTime("2026-09-01T00:00:00Z"));
  EXPECT_TRUE(got.SelfSigned);
  EXPECT_EQ(got.Product, "nginx");
  EXPECT_EQ(got.Banner, "Server: nginx");
  EXPECT_EQ(got.SeenAt, RepoTime("2026-03-01T03:00:00Z"));
  EXPECT_EQ(list[0].ID.size(), 32u);
  EXPECT_FALSE(list[0].SelfSigned);
}

TEST_F(ScanRepoTest, MissingExpiryAndNamesAreStoredEmpty) {
  ASSERT_TRUE(repo_.Replace(ctx_, {ScanFindingAt("10.0.0.1", 443)}).has_value());
  EXPECT_EQ(t_.Scalar("SELECT quote(not_after) || '|' || quote(dns_names) FROM scan_findings"), "NULL|''");
  auto got = repo_.List(ctx_).value().at(0);
  EXPECT_TRUE(base::IsZero(got.NotAfter));
  EXPECT_TRUE(got.DNSNames.empty());
}

TEST_F(ScanRepoTest, EachScanReplacesTheWholeTable) {
  ASSERT_TRUE(repo_.Replace(ctx_, {ScanFindingAt("10.0.0.1", 443), ScanFindingAt("10.0.0.2", 443)}).has_value());
  ASSERT_TRUE(repo_.Replace(ctx_, {ScanFindingAt("10.0.0.3", 443)}).has_value());
  EXPECT_EQ(Endpoints(), (std::vector<std::string>{"10.0.0.3:443"}));

  ASSERT_TRUE(repo_.Replace(ctx_, {}).has_value());
  EXPECT_TRUE(Endpoints().empty());
  EXPECT_TRUE(base::IsZero(repo_.LastScan(ctx_).value()));
}

TEST_F(ScanRepoTest, AFailingScanKeepsThePreviousFindings) {
  ASSERT_TRUE(repo_.Replace(ctx_, {ScanFindingAt("10.0.0.1", 443)}).has_value());
  auto replaced = repo_.Replace(ctx_, {ScanFindingAt("10.0.0.7", 443), ScanFindingAt("10.0.0.7", 443)});
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().Message().starts_with("insert scan finding 10.0.0.7:443: ")) << replaced.error().Message();
  EXPECT_TRUE(replaced.error().Is(ErrConstraint));
  EXPECT_EQ(Endpoints(), (std::vector<std::string>{"10.0.0.1:443"}));

  ScanFinding dup = ScanFindingAt("10.0.0.8", 443);
  dup.ID = "same";
  ScanFinding other = ScanFindingAt("10.0.0.9", 443);
  other.ID = "same";
  EXPECT_FALSE(repo_.Replace(ctx_, {dup, other}).has_value());
  EXPECT_EQ(Endpoints(), (std::vector<std::string>{"10.0.0.1:443"}));
}

TEST_F(ScanRepoTest, LastScanIsTheLatestSeenTime) {
  ScanFinding a = ScanFindingAt("10.0.0.1", 443);
  a.SeenAt = RepoTime("2026-03-01T03:00:05Z");
  ScanFinding b = ScanFindingAt("10.0.0.2", 443);
  b.SeenAt = RepoTime("2026-03-01T03:01:00Z");
  ASSERT_TRUE(repo_.Replace(ctx_, {b, a}).has_value());
  EXPECT_EQ(repo_.LastScan(ctx_).value(), RepoTime("2026-03-01T03:01:00Z"));
}

}  // namespace
}  // namespace quorvane::store
