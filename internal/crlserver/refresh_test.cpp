#include <algorithm>

#include "base/file.h"
#include "base/wait_testing.h"
#include "crlserver/service_testing.h"

namespace quorvane::crlserver {
namespace {

using base::testing::Eventually;

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class RefreshTest : public ServiceTest {
 protected:
  // Alerts about one subject.
  std::vector<SentAlert> AlertsFor(std::string_view subject) {
    std::vector<SentAlert> out;
    for (auto& a : Alerts()) {
      if (a.Subject == subject) out.push_back(a);
    }
    return out;
  }

  // A self-signed CA certificate made by the openssl tool with the given
  // extensions, stored as an imported CA with its key.
  store::LocalCA OpenSSLCA(const std::string& name, std::vector<std::string> extensions) {
    std::string key = (dir_.Path() / (name + "-key.pem")).string();
    std::string cert = (dir_.Path() / (name + ".pem")).string();
    std::vector<std::string> args = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                                     "-subj", "/CN=" + name, "-days", "7300",
                                     "-addext", "basicConstraints=critical,CA:TRUE"};
    for (auto& e : extensions) {
      args.push_back("-addext");
      args.push_back(e);
    }
    auto made = peers::RunTool(args);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    store::LocalCA ca{.Name = name, .Purpose = "any", .KeyType = "ec256",
                      .CertificatePEM = base::ReadFile(cert).value(),
                      .KeyEnc = cipher_.Encrypt(base::ReadFile(key).value()).value(), .Imported = true};
    EXPECT_TRUE(cas_.Create(ctx_, ca).has_value());
    return ca;
  }
};

TEST_F(RefreshTest, WhileOffNothingIsSignedHoweverOld) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, Off()).has_value());
  clock_.Advance(hours(24 * 400));
  svc.Refresh(ctx_);
  EXPECT_EQ(List(root).Number, 0);
  EXPECT_EQ(List(inter).Number, 0);
  EXPECT_TRUE(Alerts().empty());
  EXPECT_EQ(Logged("msg=\"revocation lists\""), 0);
  EXPECT_TRUE(ListenAddrs().empty());
}

TEST_F(RefreshTest, SwitchingOnWithoutCAsOnlyListensAndANewCAGetsListOne) {
  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  EXPECT_TRUE(svc.Status().Listening);
  EXPECT_TRUE(Alerts().empty());

  store::LocalCA root = Root();
  EXPECT_EQ(List(root).Number, 0);
  svc.Refresh(ctx_);
  store::CRL list = List(root);
  EXPECT_EQ(list.Number, 1);
  EXPECT_EQ(list.ThisUpdate, clock_.Now() - minutes(5));
}

TEST_F(RefreshTest, CAsThatCannotSignAreSkippedButStillServed) {
  if (!peers::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  base::FakeClock long_ago(base::ParseRFC3339("2010-01-01T00:00:00Z").value());
  auto old_root = localca::NewRoot(long_ago, {.Name = "Expired Root", .Years = 1}).value();
  store::LocalCA expired = Store(old_root, {.Name = "Expired Root", .Purpose = "any"});
  // Its last list from back then is still published.
  store::CRL old_list{.Number = 3, .DER = "old list", .ThisUpdate = long_ago.Now(),
                      .NextUpdate = long_ago.Now() + hours(24 * 180)};
  ASSERT_TRUE(cas_.SaveCRL(ctx_, expired.ID, old_list).has_value());

  store::LocalCA offline{.Name = "Offline Root", .Purpose = "any", .CertificatePEM = Root("Keyed").CertificatePEM,
                         .Imported = true};
  ASSERT_TRUE(cas_.Create(ctx_, offline).has_value());
  store::LocalCA unreadable{.Name = "Unreadable", .Purpose = "any", .CertificatePEM = "garbage",
                            .KeyEnc = cipher_.Encrypt("key").value()};
  ASSERT_TRUE(cas_.Create(ctx_, unreadable).has_value());
  store::LocalCA no_crl_sign = OpenSSLCA("No CRL Sign", {"keyUsage=critical,keyCertSign"});
  store::LocalCA no_ski =
      OpenSSLCA("No SKI", {"keyUsage=critical,keyCertSign,cRLSign", "subjectKeyIdentifier=none"});
  store::LocalCA imported = OpenSSLCA("Imported With Key", {"keyUsage=critical,keyCertSign,cRLSign"});

  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  clock_.Advance(hours(24 * 30));
  svc.Refresh(ctx_);

  const struct {
    std::string_view name;
    const store::LocalCA& ca;
    std::int64_t number;
  } kCases[] = {
      {.name = "expired", .ca = expired, .number = 3},
      {.name = "without key", .ca = offline, .number = 0},
      {.name = "certificate does not parse", .ca = unreadable, .number = 0},
      {.name = "without cRLSign", .ca = no_crl_sign, .number = 0},
      {.name = "without subject key identifier", .ca = no_ski, .number = 0},
      // The control: an imported CA that can sign is signed at once and
      // again after 24 hours.
      {.name = "imported with key", .ca = imported, .number = 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(List(c.ca).Number, c.number);
    EXPECT_TRUE(AlertsFor(c.ca.Name).empty());
  }
  httpc::Response res = Fetch("GET", "/crl/" + expired.ID + ".crl");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, "old list");
  EXPECT_EQ(Fetch("GET", "/ca/" + no_ski.ID + ".crt").Status, 200);
  EXPECT_EQ(Fetch("GET", "/ca/" + expired.ID + ".crt").Status, 200);
}

TEST_F(RefreshTest, ListsAreSignedAnewOnceTheyAreOldEnough) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  base::Time t0 = clock_.Now();
  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  ASSERT_EQ(List(root).Number, 1);
  ASSERT_EQ(List(inter).Number, 1);

  // Lists start 5 minutes before they are signed, so an intermediate's is
  // 24 hours old at 23h55m, a root's 720 hours old at 719h55m.
  const struct {
    std::string_view name;
    base::Duration at;
    std::int64_t root, inter;
  } kSteps[] = {
      {.name = "intermediate not yet due", .at = hours(23) + minutes(54) + seconds(59), .root = 1, .inter = 1},
      {.name = "intermediate due", .at = hours(23) + minutes(55), .root = 1, .inter = 2},
      {.name = "intermediate signed just now", .at = hours(24), .root = 1, .inter = 2},
      {.name = "root not yet due", .at = hours(719) + minutes(54) + seconds(59), .root = 1, .inter = 3},
      {.name = "root due", .at = hours(719) + minutes(55), .root = 2, .inter = 3},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    clock_.Set(t0 + s.at);
    svc.Refresh(ctx_);
    EXPECT_EQ(List(root).Number, s.root);
    EXPECT_EQ(List(inter).Number, s.inter);
  }
}

TEST_F(RefreshTest, SigningFailureNotifiesOncePerDayAndAtOnceAfterASuccess) {
  store::LocalCA root = Root();
  sealer_.Break(true);
  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  base::Time t0 = clock_.Now();

  ASSERT_EQ(AlertsFor("Test Root").size(), 1u);
  EXPECT_TRUE(AlertsFor("Test Root")[0].Detail.starts_with(
      "The revocation list of the CA Test Root could not be signed: the key of the CA is not readable: "))
      << AlertsFor("Test Root")[0].Detail;
  EXPECT_EQ(List(root).Number, 0);

  const struct {
    std::string_view name;
    base::Duration at;
    std::size_t alerts;
  } kSteps[] = {
      {.name = "an hour later", .at = hours(1), .alerts = 1},
      {.name = "just under a day", .at = hours(24) - seconds(1), .alerts = 1},
      {.name = "a day later", .at = hours(24), .alerts = 2},
      {.name = "the next hour", .at = hours(25), .alerts = 2},
  };
  int passes = 1;
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    clock_.Set(t0 + s.at);
    svc.Refresh(ctx_);
    passes++;
    EXPECT_EQ(AlertsFor("Test Root").size(), s.alerts);
    // The warning is logged at every pass, also when the notification is held back.
    EXPECT_EQ(Logged("msg=\"revocation lists\" subject=\"Test Root\""), passes);
  }

  sealer_.Break(false);
  clock_.Advance(hours(1));
  svc.Refresh(ctx_);
  EXPECT_EQ(List(root).Number, 1);
  EXPECT_EQ(AlertsFor("Test Root").size(), 2u);

  sealer_.Break(true);
  clock_.Advance(hours(720));
  svc.Refresh(ctx_);
  EXPECT_EQ(AlertsFor("Test Root").size(), 3u);
}

TEST_F(RefreshTest, ExpiryAlertStarts48HoursBeforeAFailingListRunsOut) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  base::Time t0 = clock_.Now();
  ASSERT_EQ(List(inter).NextUpdate, t0 + hours(24 * 7));
  sealer_.Break(true);

  const std::string sign = "The revocation list of the CA Test Issuing could not be signed: ";
  const std::string expiry =
      "The revocation list of the CA Test Issuing runs out on 2026-03-08 00:00 UTC. Clients that check it then "
      "refuse the certificates of this CA.";
  // Each kind of alert is notified at most once a day; within a pass the
  // signing failure comes before the expiry.
  const struct {
    std::string_view name;
    base::Duration at;
    std::vector<std::string> details;  // every alert about the intermediate so far, by its start
  } kSteps[] = {
      {.name = "first failing signing", .at = hours(24), .details = {sign}},
      {.name = "exactly 48 hours left", .at = hours(24 * 5), .details = {sign, sign}},
      {.name = "less than 48 hours left", .at = hours(24 * 5) + seconds(1), .details = {sign, sign, expiry}},
      {.name = "held back within the day", .at = hours(24 * 5) + hours(2), .details = {sign, sign, expiry}},
      {.name = "run out", .at = hours(24 * 7) + hours(1), .details = {sign, sign, expiry, sign, expiry}},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    clock_.Set(t0 + s.at);
    svc.Refresh(ctx_);
    auto got = AlertsFor("Test Issuing");
    ASSERT_EQ(got.size(), s.details.size());
    for (std::size_t i = 0; i < got.size(); i++) {
      EXPECT_TRUE(got[i].Detail.starts_with(s.details[i])) << got[i].Detail;
    }
  }
  // The root's list runs for 180 days and is not due: no alert about it.
  EXPECT_TRUE(AlertsFor("Test Root").empty());

  // A fresh list clears the expiry alert; the next shortage notifies at once.
  sealer_.Break(false);
  svc.Refresh(ctx_);
  std::size_t before = AlertsFor("Test Issuing").size();
  sealer_.Break(true);
  clock_.Advance(hours(24 * 5) + hours(1));
  svc.Refresh(ctx_);
  auto got = AlertsFor("Test Issuing");
  ASSERT_EQ(got.size(), before + 2);
  EXPECT_TRUE(got.back().Detail.find(" runs out on ") != std::string::npos) << got.back().Detail;
}

TEST_F(RefreshTest, APassAfterTheContextEndedSignsNothingAndRaisesNoAlert) {
  store::LocalCA root = Root();
  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  sealer_.Break(true);
  clock_.Advance(hours(24 * 179));
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  svc.Refresh(ended);
  EXPECT_EQ(List(root).Number, 1);
  EXPECT_TRUE(Alerts().empty());
}

TEST_F(RefreshTest, ListingFailureIsLoggedAndRaisesNoAlert) {
  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  ASSERT_TRUE(db_.Close().has_value());
  svc.Refresh(ctx_);
  EXPECT_EQ(Logged("msg=\"revocation lists: list CAs\""), 1);
  EXPECT_TRUE(Alerts().empty());
}

TEST_F(RefreshTest, TheHourlyTaskRetriesTheListenerAndSignsWhatIsDue) {
  StoreOn();
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  // Another program holds the port at start.
  auto other = TakePort();
  ASSERT_TRUE(other);

  Service& svc = Make();
  ASSERT_TRUE(svc.Start(ctx_).has_value());
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 1; }, "the refresh task waits for the hour"));
  EXPECT_EQ(KeyOf(svc.Status().ListenErr), "err.crl.listen");
  EXPECT_EQ(List(inter).Number, 1);

  other.reset();
  clock_.Advance(hours(1));
  // Listening comes early in the pass; the task waits for the next hour
  // once the pass is over.
  ASSERT_TRUE(Eventually([&] { return svc.Status().Listening && clock_.Sleepers() == 1; },
                         "the service listens and its refresh task waits for the next hour"));

  clock_.Advance(hours(23));
  EXPECT_TRUE(Eventually([&] { return List(inter).Number == 2; }, "the issuing CA's list is renewed"));
  EXPECT_EQ(List(root).Number, 1);
}

}  // namespace
}  // namespace quorvane::crlserver
