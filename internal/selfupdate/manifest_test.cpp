#include "selfupdate/manifest.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/file.h"
#include "updatesig/updatesig_testing.h"

namespace quorvane::selfupdate {
namespace {

TEST(VersionRulesTest, MajorOf) {
  const struct {
    std::string_view name, version;
    std::int64_t want;
  } cases[] = {
      {.name = "release", .version = "v1.0.15.195+c74531c", .want = 1},
      {.name = "without v", .version = "3.1.0", .want = 3},
      {.name = "white space", .version = "  v2.10.3-rc1 ", .want = 2},
      {.name = "no dot", .version = "v2", .want = 0},
      {.name = "not a version", .version = "dev", .want = 0},
      {.name = "empty part", .version = "v1..2", .want = 0},
      {.name = "empty", .version = "", .want = 0},
      {.name = "beyond 64 bits", .version = "99999999999999999999.1", .want = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MajorOf(c.version), c.want);
  }
}

TEST(VersionRulesTest, IsRelease) {
  const struct {
    std::string_view version;
    bool want;
  } cases[] = {
      {"v1.2.3.4", true},     {"v1.2.3.4+0a1b2c3", true}, {"1.2", true},         {" v1.2.3.4 ", true},
      {"v1.2.3.4+dirty", false}, {"v1.2.3.4+", false},    {"v1.2.3-rc1", false}, {"v2", false},
      {"dev", false},         {"v1.2.3.4+0A1B", false},   {"v1.2.3+abc+def", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(IsRelease(c.version), c.want);
  }
}

TEST(VersionRulesTest, Newer) {
  const struct {
    std::string_view name, a, b;
    bool want;
  } cases[] = {
      {.name = "numbers, not text", .a = "v1.10", .b = "v1.9", .want = true},
      {.name = "and not back", .a = "v1.9", .b = "v1.10", .want = false},
      {.name = "more numbers win a tie", .a = "1.2.0", .b = "1.2", .want = true},
      {.name = "fewer numbers lose a tie", .a = "1.2", .b = "1.2.0", .want = false},
      {.name = "equal", .a = "v1.2.3", .b = "1.2.3", .want = false},
      {.name = "pre-release suffix ignored", .a = "1.2.3-rc1", .b = "1.2.3", .want = false},
      {.name = "commit mark ignored", .a = "v1.0.16.2+abc", .b = "v1.0.15.195+c74531c", .want = true},
      {.name = "major first", .a = "v2.0.0", .b = "v1.99.99", .want = true},
      {.name = "unparsable a", .a = "dev", .b = "1.0", .want = false},
      {.name = "unparsable b", .a = "2.0", .b = "x", .want = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(newer(c.a, c.b), c.want);
  }
}

TEST(VersionRulesTest, ChannelURL) {
  const struct {
    std::string_view name, base;
    std::int64_t major;
    std::string_view want;
  } cases[] = {
      {.name = "major 0", .base = "https://feed.test/update/quorvane", .major = 0,
       .want = "https://feed.test/update/quorvane"},
      {.name = "major 1", .base = "https://feed.test/update/quorvane", .major = 1,
       .want = "https://feed.test/update/quorvane"},
      {.name = "major 3", .base = "https://feed.test/update/quorvane", .major = 3,
       .want = "https://feed.test/update/quorvane/v3"},
      {.name = "trailing slash", .base = "https://feed.test/update/quorvane/", .major = 3,
       .want = "https://feed.test/update/quorvane/v3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChannelURL(c.base, c.major), c.want);
  }
  EXPECT_EQ(RunningChannelMajor("v1.0.15.195"), 1);
  EXPECT_EQ(RunningChannelMajor("3.1.0"), 3);
  EXPECT_EQ(RunningChannelMajor("dev"), 1);
}

TEST(VersionRulesTest, MajorMismatchAndChannelMajor) {
  const struct {
    std::string_view name;
    Manifest m;
    std::int64_t running;
    bool mismatch;
    std::int64_t channel;
  } cases[] = {
      {.name = "same major", .m = {.Version = "v1.2.3.4"}, .running = 1, .mismatch = false, .channel = 1},
      {.name = "major field differs although version starts with 1",
       .m = {.Version = "v1.2.3.4", .Major = 2}, .running = 1, .mismatch = true, .channel = 2},
      {.name = "version differs", .m = {.Version = "v3.0.0.1"}, .running = 1, .mismatch = true, .channel = 3},
      {.name = "unparsable version", .m = {.Version = "next"}, .running = 2, .mismatch = false, .channel = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.m.MajorMismatch(c.running), c.mismatch);
    EXPECT_EQ(c.m.ChannelMajor(), c.channel);
  }
}

TEST(DecodeManifestTest, ReadsEveryKeyAndIgnoresUnknownOnes) {
  auto m = DecodeManifest(R"({
    "version": "v1.0.16.2+0a1b2c3", "major": 1, "notes": "Fixes", "published": "2026-05-01",
    "binaries": {"windows/amd64/quorvane-server": {"url": "bin/s.exe", "sha256": "AB"},
                 "linux/arm/quorvane-agent": {"url": "https://cdn.test/a", "sha256": "cd", "size": 3}},
    "next_major": {"version": "v2.0.0.1", "notes": "New", "info_url": "https://portal.test/v2"},
    "future": [1, 2, 3]})");
  ASSERT_TRUE(m) << m.error().Message();
  Manifest want{.Version = "v1.0.16.2+0a1b2c3",
                .Major = 1,
                .Notes = "Fixes",
                .Binaries = {{"windows/amd64/quorvane-server", {.URL = "bin/s.exe", .SHA256 = "AB"}},
                             {"linux/arm/quorvane-agent", {.URL = "https://cdn.test/a", .SHA256 = "cd"}}},
                .NextMajor = NextMajor{.Version = "v2.0.0.1", .Notes = "New", .InfoURL = "https://portal.test/v2"},
                .Published = "2026-05-01"};
  EXPECT_EQ(*m, want);
  EXPECT_EQ(BinaryKey("linux", "arm", "quorvane-agent"), "linux/arm/quorvane-agent");
}

TEST(DecodeManifestTest, BadInput) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  std::string deep_notes = R"({"version":"v1.0","notes":)" + deep + "}";
  const struct {
    std::string_view name;
    std::string raw;
    std::string want;
  } cases[] = {
      {.name = "version is a number", .raw = R"({"version": 1.2})", .want = R"("version" is not a text)"},
      {.name = "major is a text", .raw = R"({"version": "v1.0", "major": "1"})", .want = R"("major" is not an integer)"},
      {.name = "major is a fraction", .raw = R"({"major": 1.5})", .want = R"("major" is not an integer)"},
      {.name = "major beyond 64 bits", .raw = R"({"major": 18446744073709551615})",
       .want = R"("major" is not a 64-bit integer)"},
      {.name = "binaries is a list", .raw = R"({"binaries": []})", .want = R"("binaries" is not an object)"},
      {.name = "binary is a text", .raw = R"({"binaries": {"a/b/c": "x"}})", .want = R"(binary "a/b/c": not an object)"},
      {.name = "binary url is a number", .raw = R"({"binaries": {"a/b/c": {"url": 1}}})",
       .want = R"(binary "a/b/c": "url" is not a text)"},
      {.name = "next_major is a text", .raw = R"({"next_major": "v2"})", .want = R"("next_major" is not an object)"},
      {.name = "not an object", .raw = "[1]", .want = "not a JSON object"},
      {.name = "no JSON", .raw = "manifest", .want = "invalid JSON"},
      {.name = "cut", .raw = R"({"version": "v1)", .want = "invalid JSON"},
      {.name = "invalid UTF-8", .raw = "{\"version\": \"v1\xff\"}", .want = "invalid JSON"},
      {.name = "nested 100000 deep", .raw = deep, .want = "not a JSON object"},
      {.name = "deep value of a known key", .raw = deep_notes, .want = R"("notes" is not a text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeManifest(c.raw);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.want);
  }
  auto nulls = DecodeManifest(R"({"version": null, "major": null, "binaries": null, "next_major": null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, Manifest{});
}

class VerifySignedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Make("verifysigned");
    QV_CHECK(dir.has_value(), "a temp folder can be made");
    dir_.emplace(std::move(*dir));
    floor_ = dir_->Path() / "quorvane-server.update-crl";
    auto trust = updatesig::NewTrust({h_.Root.DER()});
    QV_CHECK(trust.has_value(), "the test root loads");
    trust_ = *trust;
  }

  updatesig::testing::Hierarchy h_;
  updatesig::Trust trust_;
  base::FakeClock clock_{updatesig::testing::kTestNow};
  std::optional<base::TempDir> dir_;
  std::filesystem::path floor_;
};

TEST_F(VerifySignedTest, KeepsTheRawBytesThatVerifyAgain) {
  const std::string raw = "{ \"version\" :\t\"v1.0.16.2\",\r\n\n  \"binaries\": {}   }  \n";
  auto bundle = h_.Sign(updatesig::kManifestName, raw);
  auto first = VerifySigned(trust_, raw, bundle, floor_, clock_);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Manifest.Version, "v1.0.16.2");
  EXPECT_EQ(first->Raw, raw);
  EXPECT_EQ(first->Bundle, bundle);
  EXPECT_EQ(updatesig::ReadFloor(floor_), 1);
  auto again = VerifySigned(trust_, first->Raw, first->Bundle, "", clock_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Manifest, first->Manifest);
}

TEST_F(VerifySignedTest, Failures) {
  const std::string raw = R"({"version":"v1.0.16.2"})";
  auto tampered = VerifySigned(trust_, raw + " ", h_.Sign(updatesig::kManifestName, raw), floor_, clock_);
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(tampered.error().Is(updatesig::ErrBadSignature));
  EXPECT_EQ(tampered.error().Message(), "release manifest signature is invalid: signature does not verify");

  auto other_name = VerifySigned(trust_, raw, h_.Sign("update-manifest/other", raw), floor_, clock_);
  ASSERT_FALSE(other_name);
  EXPECT_TRUE(other_name.error().Is(updatesig::ErrBadSignature));

  auto no_trust = VerifySigned(updatesig::Trust(), raw, h_.Sign(updatesig::kManifestName, raw), floor_, clock_);
  ASSERT_FALSE(no_trust);
  EXPECT_EQ(no_trust.error().Message(), "release manifest signature is invalid: no dorvik root certificate");

  const std::string number_version = R"({"version": 2})";
  auto bad_json = VerifySigned(trust_, number_version, h_.Sign(updatesig::kManifestName, number_version), floor_,
                               clock_);
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().Message(), R"(decode manifest: "version" is not a text)");
  // The signature held, so the floor rose all the same.
  EXPECT_EQ(updatesig::ReadFloor(floor_), 1);

  ASSERT_TRUE(updatesig::WriteFloor(floor_, 5));
  auto old = VerifySigned(trust_, raw, h_.Sign(updatesig::kManifestName, raw), floor_, clock_);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(updatesig::ErrOldCRL));
  EXPECT_EQ(old.error().Message(),
            "release manifest signature is invalid: revocation list is older than one seen before: number 1, seen 5");
}

TEST_F(VerifySignedTest, FloorRisesToTwelveOverSeven) {
  const std::string raw = R"({"version":"v1.0.16.2"})";
  auto signed_with = [&](std::string number) {
    return updatesig::testing::Bundle(h_.Signer.DER(), h_.Root.CRL({.Number = std::move(number)}),
                                      h_.Signer.Sign(updatesig::SignedMessage(updatesig::kManifestName, raw)));
  };
  ASSERT_TRUE(updatesig::WriteFloor(floor_, 7));
  ASSERT_TRUE(VerifySigned(trust_, raw, signed_with("12"), floor_, clock_));
  EXPECT_EQ(*base::ReadFile(floor_), "12\n");

  // Two verifications at once, of lists 10 and 12, never leave 10 behind.
  // List 10 passes when it reads the floor before 12 is recorded and is
  // refused as older when it reads it after; which one a round sees depends
  // on how the threads are scheduled.
  auto ten = signed_with("10");
  auto twelve = signed_with("12");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(floor_);
    std::thread a([&] {
      auto got = VerifySigned(trust_, raw, ten, floor_, clock_);
      if (!got) {
        EXPECT_TRUE(got.error().Is(updatesig::ErrOldCRL)) << got.error().Message();
      }
    });
    std::thread b([&] { EXPECT_TRUE(VerifySigned(trust_, raw, twelve, floor_, clock_)); });
    a.join();
    b.join();
    EXPECT_EQ(updatesig::ReadFloor(floor_), 12);
  }
}

}  // namespace
}  // namespace quorvane::selfupdate
