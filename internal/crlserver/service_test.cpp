#include "crlserver/service.h"

#include "base/strings.h"
#include "base/wait_testing.h"
#include "crlserver/service_testing.h"
#include "hostname/hostname.h"

namespace quorvane::crlserver {
namespace {

using base::testing::Eventually;

TEST(NormalizeURLTest, Table) {
  const struct {
    std::string_view name, input;
    int port;
    std::string want;  // the normalised URL, or empty when an error is expected
    std::string key;
    std::vector<std::string> args;
  } kCases[] = {
      {.name = "capitals and trailing slash, port 80", .input = "  HTTP://CRL.Corp.Example//  ", .port = 80,
       .want = "http://crl.corp.example"},
      {.name = "explicit port 80 is dropped", .input = "http://crl.example:80", .port = 80,
       .want = "http://crl.example"},
      {.name = "port 8080 is kept", .input = "http://Crl.Example:8080/", .port = 8080,
       .want = "http://crl.example:8080"},
      {.name = "IPv6 host stays in brackets", .input = "http://[2001:DB8::1]:8080", .port = 8080,
       .want = "http://[2001:db8::1]:8080"},
      {.name = "IPv4 host", .input = "http://127.0.0.1", .port = 80, .want = "http://127.0.0.1"},
      {.name = "empty", .input = "", .port = 80, .key = "err.crl.url_required"},
      {.name = "only blanks and slashes", .input = "  ///  ", .port = 80, .key = "err.crl.url_required"},
      {.name = "https", .input = "https://crl.example", .port = 80, .key = "err.crl.url_invalid",
       .args = {"https://crl.example"}},
      {.name = "path", .input = "http://crl.example/crl/", .port = 80, .key = "err.crl.url_invalid",
       .args = {"http://crl.example/crl"}},
      {.name = "user information", .input = "http://admin@crl.example", .port = 80, .key = "err.crl.url_invalid",
       .args = {"http://admin@crl.example"}},
      {.name = "query", .input = "http://crl.example?a=1", .port = 80, .key = "err.crl.url_invalid",
       .args = {"http://crl.example?a=1"}},
      {.name = "fragment", .input = "http://crl.example#top", .port = 80, .key = "err.crl.url_invalid",
       .args = {"http://crl.example#top"}},
      {.name = "opaque", .input = "http:crl.example", .port = 80, .key = "err.crl.url_invalid",
       .args = {"http:crl.example"}},
      {.name = "no scheme", .input = "crl.example", .port = 80, .key = "err.crl.url_invalid",
       .args = {"crl.example"}},
      {.name = "no host", .input = "http://:8080", .port = 8080, .key = "err.crl.url_invalid",
       .args = {"http://:8080"}},
      {.name = "scheme only", .input = "http://", .port = 80, .key = "err.crl.url_invalid", .args = {"http:"}},
      {.name = "port not a number", .input = "http://crl.example:8o", .port = 80, .key = "err.crl.url_invalid",
       .args = {"http://crl.example:8o"}},
      {.name = "blank in host", .input = "http://crl example", .port = 80, .key = "err.crl.url_invalid",
       .args = {"http://crl example"}},
      {.name = "address names 8080, listener on 80", .input = "http://crl.example:8080", .port = 80,
       .key = "err.crl.port_mismatch", .args = {"8080", "80"}},
      {.name = "address names no port, listener on 8080", .input = "http://crl.example", .port = 8080,
       .key = "err.crl.port_mismatch", .args = {"80", "8080"}},
      {.name = "ports compare as text", .input = "http://crl.example:080", .port = 80,
       .key = "err.crl.port_mismatch", .args = {"080", "80"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeURL(c.input, c.port);
    if (c.key.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(KeyOf(got.error()), c.key);
      EXPECT_EQ(ArgsOf(got.error()), c.args);
    }
  }
}

TEST_F(ServiceTest, StartWithEmptySettingsIsOffAndClosesTheFirewall) {
  Service& svc = Make();
  ASSERT_TRUE(svc.Start(ctx_).has_value());
  ServiceStatus st = svc.Status();
  EXPECT_EQ(st.Settings, (crlserver::Settings{.Enabled = false, .BaseURL = "", .Port = 80}));
  EXPECT_FALSE(st.Listening);
  EXPECT_TRUE(st.FirewallManaged);
  EXPECT_FALSE(st.Check.has_value());
  EXPECT_EQ(FirewallCalls(), (std::vector<FirewallCall>{{80, false}}));
  EXPECT_TRUE(ListenAddrs().empty());
  EXPECT_EQ(svc.IssueBaseURL(), "");
}

TEST_F(ServiceTest, StartReadsTheStoredForms) {
  const struct {
    std::string_view name;
    std::optional<std::string> enabled, base_url, port;
    crlserver::Settings want;
  } kCases[] = {
      {.name = "nothing stored", .want = {}},
      {.name = "on at 8080",
       .enabled = "1", .base_url = "http://crl.example:8080", .port = "8080",
       .want = {.Enabled = true, .BaseURL = "http://crl.example:8080", .Port = 8080}},
      {.name = "other texts read as off", .enabled = "true", .port = "80", .want = {.Enabled = false}},
      {.name = "port not a number", .enabled = "0", .port = "eighty", .want = {.Port = 80}},
      {.name = "port 0", .port = "0", .want = {.Port = 80}},
      {.name = "port 65536", .port = "65536", .want = {.Port = 80}},
      {.name = "port 65535", .port = "65535", .want = {.Port = 65535}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (auto [key, value] : {std::pair{store::kSettingCRLEnabled, c.enabled},
                              std::pair{store::kSettingCRLBaseURL, c.base_url},
                              std::pair{store::kSettingCRLPort, c.port}}) {
      ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM app_settings WHERE key = ?", key).has_value());
      if (value) {
        ASSERT_TRUE(settings_.Set(ctx_, key, *value).has_value());
      }
    }
    // Listening is not what this case is about.
    Options o = Opts();
    o.Listen = [](httpd::ServerOptions) -> Result<std::unique_ptr<httpd::Server>> {
      return Error("listen refused by test");
    };
    Service& svc = Make(std::move(o));
    ASSERT_TRUE(svc.Start(ctx_).has_value());
    EXPECT_EQ(svc.Settings(), c.want);
    svc_.reset();
  }
}

TEST_F(ServiceTest, StartFailsOnASettingsReadErrorAndStartsNothing) {
  Service& svc = Make();
  ASSERT_TRUE(db_.Close().has_value());
  EXPECT_FALSE(svc.Start(ctx_).has_value());
  EXPECT_TRUE(FirewallCalls().empty());
  EXPECT_FALSE(svc.Status().Listening);
}

TEST_F(ServiceTest, StartOnListensOnEveryInterfaceAndSignsAtOnce) {
  StoreOn();
  store::LocalCA root = Root();
  Service& svc = Make();
  ASSERT_TRUE(svc.Start(ctx_).has_value());
  EXPECT_TRUE(svc.Status().Listening);
  EXPECT_EQ(ListenAddrs(), std::vector<std::string>{":" + std::to_string(port_)});
  EXPECT_EQ(FirewallCalls(), (std::vector<FirewallCall>{{port_, true}}));
  EXPECT_EQ(svc.IssueBaseURL(), BaseURL());
  // The refresh task runs its first pass before it waits for the hour.
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 1; }, "the refresh task waits for the hour"));
  EXPECT_EQ(List(root).Number, 1);
}

TEST_F(ServiceTest, TheEndOfTheContextTakesTheListenerDown) {
  StoreOn();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  Service& svc = Make();
  ASSERT_TRUE(svc.Start(ctx).has_value());
  ASSERT_TRUE(svc.Status().Listening);
  cancel();
  EXPECT_TRUE(Eventually([&] { return !svc.Status().Listening; }, "the listener is down"));
  EXPECT_FALSE(peers::WaitTCP(port_, std::chrono::milliseconds(0)));
}

TEST_F(ServiceTest, SaveRefusesInvalidSettingsAndStoresNothing) {
  const struct {
    std::string_view name;
    crlserver::Settings settings;
    std::string key;
    std::vector<std::string> args;
  } kCases[] = {
      {.name = "port 0", .settings = {.Enabled = true, .BaseURL = "http://crl.example", .Port = 0},
       .key = "err.crl.port_invalid", .args = {"0"}},
      {.name = "port 65536", .settings = {.Enabled = false, .BaseURL = "", .Port = 65536},
       .key = "err.crl.port_invalid", .args = {"65536"}},
      {.name = "on without address", .settings = {.Enabled = true, .BaseURL = " ", .Port = 80},
       .key = "err.crl.url_required"},
      {.name = "https", .settings = {.Enabled = true, .BaseURL = "https://crl.example", .Port = 80},
       .key = "err.crl.url_invalid", .args = {"https://crl.example"}},
      {.name = "off with an invalid address", .settings = {.Enabled = false, .BaseURL = "http://x/crl", .Port = 80},
       .key = "err.crl.url_invalid", .args = {"http://x/crl"}},
      {.name = "port mismatch", .settings = {.Enabled = true, .BaseURL = "http://crl.example:8080", .Port = 80},
       .key = "err.crl.port_mismatch", .args = {"8080", "80"}},
  };
  Service& svc = Make();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto saved = svc.Save(ctx_, c.settings);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(KeyOf(saved.error()), c.key);
    EXPECT_EQ(ArgsOf(saved.error()), c.args);
  }
  EXPECT_EQ(svc.Settings(), crlserver::Settings{});
  EXPECT_FALSE(settings_.Get(ctx_, store::kSettingCRLEnabled).value().has_value());
  EXPECT_TRUE(FirewallCalls().empty());
}

TEST_F(ServiceTest, SaveStoresTheNormalisedForm) {
  const struct {
    std::string_view name;
    crlserver::Settings settings;
    std::string enabled, base_url, port;
  } kCases[] = {
      {.name = "capitals at port 80", .settings = {.Enabled = false, .BaseURL = "HTTP://CRL.EXAMPLE/", .Port = 80},
       .enabled = "0", .base_url = "http://crl.example", .port = "80"},
      {.name = "off and empty stays empty", .settings = {.Enabled = false, .BaseURL = "", .Port = 8080},
       .enabled = "0", .base_url = "", .port = "8080"},
      {.name = "off and blanks only are stored empty", .settings = {.Enabled = false, .BaseURL = "  ", .Port = 80},
       .enabled = "0", .base_url = "", .port = "80"},
      {.name = "off and a tab with blanks are stored empty",
       .settings = {.Enabled = false, .BaseURL = " \t ", .Port = 8080}, .enabled = "0", .base_url = "", .port = "8080"},
      {.name = "port 8080 in the address",
       .settings = {.Enabled = false, .BaseURL = "http://Crl.Example:8080", .Port = 8080}, .enabled = "0",
       .base_url = "http://crl.example:8080", .port = "8080"},
  };
  Service& svc = Make();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(svc.Save(ctx_, c.settings).has_value());
    EXPECT_EQ(settings_.Get(ctx_, store::kSettingCRLEnabled).value(), c.enabled);
    EXPECT_EQ(settings_.Get(ctx_, store::kSettingCRLBaseURL).value(), c.base_url);
    EXPECT_EQ(settings_.Get(ctx_, store::kSettingCRLPort).value(), c.port);
    EXPECT_EQ(svc.Settings().BaseURL, c.base_url);
    EXPECT_EQ(svc.IssueBaseURL(), "");
  }
}

TEST_F(ServiceTest, SaveThatCannotStoreKeepsTheCurrentSettings) {
  Service& svc = Make();
  ASSERT_TRUE(db_.Close().has_value());
  EXPECT_FALSE(svc.Save(ctx_, On()).has_value());
  EXPECT_EQ(svc.Settings(), crlserver::Settings{});
  EXPECT_TRUE(FirewallCalls().empty());
}

TEST_F(ServiceTest, SwitchingOnAndOffMovesListenerFirewallAndIssueURL) {
  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  EXPECT_TRUE(svc.Status().Listening);
  EXPECT_EQ(svc.IssueBaseURL(), BaseURL());
  EXPECT_TRUE(peers::WaitTCP(port_, std::chrono::seconds(5)));

  ASSERT_TRUE(svc.Save(ctx_, Off()).has_value());
  EXPECT_FALSE(svc.Status().Listening);
  EXPECT_EQ(svc.IssueBaseURL(), "");
  EXPECT_EQ(svc.Settings().BaseURL, BaseURL());
  EXPECT_FALSE(peers::WaitTCP(port_, std::chrono::milliseconds(0)));
  EXPECT_EQ(FirewallCalls(), (std::vector<FirewallCall>{{port_, true}, {port_, false}}));
}

TEST_F(ServiceTest, SaveRestartsTheListenerEvenWhenNothingChanged) {
  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  EXPECT_EQ(ListenAddrs().size(), 2u);
  EXPECT_EQ(FirewallCalls().size(), 2u);
  EXPECT_TRUE(svc.Status().Listening);
}

TEST_F(ServiceTest, ServesAnswersForTheListenersPortOnly) {
  Service& svc = Make();
  std::string port = std::to_string(port_);
  EXPECT_FALSE(svc.Serves(port));
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  const struct {
    std::string_view name;
    std::string port;
    bool want;
  } kCases[] = {
      {.name = "its port", .port = port, .want = true},
      {.name = "leading zero", .port = "0" + port, .want = false},
      {.name = "another port", .port = std::to_string(port_ + 1), .want = false},
      {.name = "empty", .port = "", .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(svc.Serves(c.port), c.want);
  }
  ASSERT_TRUE(svc.Save(ctx_, Off()).has_value());
  EXPECT_FALSE(svc.Serves(port));
}

TEST_F(ServiceTest, TakenPortIsReportedAndRetriedAtTheNextRefresh) {
  auto other = TakePort();
  ASSERT_TRUE(other);
  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());

  ServiceStatus st = svc.Status();
  EXPECT_FALSE(st.Listening);
  EXPECT_EQ(KeyOf(st.ListenErr), "err.crl.listen");
  EXPECT_EQ(ArgsOf(st.ListenErr), std::vector<std::string>{std::to_string(port_)});
  // Once as the settings are applied, once more by the pass that Save runs.
  EXPECT_EQ(Logged("msg=\"revocation lists: port not available\""), 2);
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(Alerts()[0].Subject, "revocation lists");
  EXPECT_TRUE(Alerts()[0].Detail.starts_with("The revocation lists are not served: Port " + std::to_string(port_) +
                                             " cannot be opened, another service probably uses it: "))
      << Alerts()[0].Detail;
  EXPECT_TRUE(Alerts()[0].Detail.ends_with(
      " Clients that check them refuse the certificates of the local CA once their copy runs out."));

  // Still taken an hour later: logged again, notified once a day only.
  clock_.Advance(std::chrono::hours(1));
  svc.Refresh(ctx_);
  EXPECT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(Logged("msg=\"revocation lists\""), 2);

  other.reset();
  clock_.Advance(std::chrono::hours(1));
  svc.Refresh(ctx_);
  st = svc.Status();
  EXPECT_TRUE(st.Listening);
  EXPECT_FALSE(st.ListenErr.has_value());
  EXPECT_TRUE(svc.Serves(std::to_string(port_)));

  // Listening cleared the alert, so the next failure notifies at once.
  ASSERT_TRUE(svc.Save(ctx_, Off()).has_value());
  auto again = TakePort();
  ASSERT_TRUE(again);
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  EXPECT_EQ(Alerts().size(), 2u);
}

TEST_F(ServiceTest, FirewallFailureShowsInStatusAndTheServiceListensAllTheSame) {
  FailFirewall(Error("netsh refused"));
  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  ServiceStatus st = svc.Status();
  EXPECT_TRUE(st.Listening);
  ASSERT_TRUE(st.FirewallErr.has_value());
  EXPECT_EQ(st.FirewallErr->Message(), "netsh refused");
  EXPECT_EQ(Logged("msg=\"firewall rule for the revocation lists\""), 1);

  FailFirewall(std::nullopt);
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  EXPECT_FALSE(svc.Status().FirewallErr.has_value());
}

TEST_F(ServiceTest, WithoutFirewallFunctionTheFirewallIsNotManaged) {
  Options o = Opts();
  o.Firewall = nullptr;
  Service& svc = Make(std::move(o));
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  EXPECT_FALSE(svc.Status().FirewallManaged);
  EXPECT_FALSE(svc.Status().FirewallErr.has_value());
}

TEST_F(ServiceTest, SuggestionIsThisComputersNameInLowerCase) {
  std::string name = base::ToLowerASCII(hostname::FQDN());
  if (name.ends_with('.')) name.pop_back();
  Service& svc = Make();
  EXPECT_EQ(svc.Suggestion(), name.empty() ? "" : "http://" + name);
}

}  // namespace
}  // namespace quorvane::crlserver
