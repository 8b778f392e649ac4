// The second factor against the tools an operator's authenticator stands
// for: oathtool computes the codes the check must accept, zbarimg reads the
// set-up's QR image back to the key URI.

#include <gtest/gtest.h>

#include <string>

#include "auth/totp.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "html/testing.h"
#include "httpd/exchange_testing.h"
#include "peers/peer.h"
#include "store/store_testing.h"
#include "web/signin/signin_testing.h"
#include "web/testing.h"

namespace quorvane::web {
namespace {

using testing::TestServer;
using testing::TestServerOptions;

std::string Output(std::vector<std::string> args) {
  auto got = base::RunCommand(base::Context::Background(), {.Args = std::move(args), .Timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  if (!got) return "";
  EXPECT_EQ(got->ExitCode, 0) << got->Output;
  std::string out = got->Output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// oathtool's code of the base32 secret at the Unix time.
std::string Oathtool(std::string_view secret, std::int64_t unix) {
  return Output({"oathtool", "--totp", "--base32", "--now", "@" + std::to_string(unix), std::string(secret)});
}

struct TOTPServer {
  explicit TOTPServer(std::string admin = "admin", std::int64_t at = 1'800'000'000)
      : clock(base::FromUnix(at)), t(TestServerOptions{.AdminUser = admin, .Adjust = [this](ServerOptions& o) {
          o.auth.LocalAdminHash = "h:right";
          o.cipher = &cipher;
        }}) {
    testing::UseFakePasswordCheck(t.server());
    testing::UseClock(t.server(), clock);
  }
  crypto::Cipher cipher = store::testing::TestCipher();
  base::FakeClock clock;
  TestServer t;
};

TEST(TwoFactorPeersTest, CodesEqualOathtoolsAroundFixedTimes) {
  if (!peers::HaveProgram("/usr/bin/oathtool")) GTEST_SKIP() << "oathtool is not installed";
  auto fresh = auth::generateTOTPSecret();
  ASSERT_TRUE(fresh.has_value());
  const struct {
    std::string_view secret;
    std::int64_t at;
  } kCases[] = {
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 1'800'000'000},
      {"JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", 1'234'567'899},  // the last second of its step
      {*fresh, 2'000'000'015},
  };
  for (const auto& c : kCases) {
    for (std::int64_t offset : {-1, 0, 1}) {
      SCOPED_TRACE(std::to_string(c.at) + " " + std::to_string(offset));
      std::string want = Oathtool(c.secret, c.at + 30 * offset);
      EXPECT_EQ(auth::totpCode(c.secret, c.at / 30 + offset).value_or("?"), want);
      // A server whose clock stands at c.at accepts it, once.
      TOTPServer s("admin", c.at);
      EXPECT_TRUE(testing::CheckTOTP(s.t.server(), c.secret, want));
      EXPECT_FALSE(testing::CheckTOTP(s.t.server(), c.secret, want));
    }
    TOTPServer s("admin", c.at);
    EXPECT_FALSE(testing::CheckTOTP(s.t.server(), c.secret, Oathtool(c.secret, c.at + 60)));
    EXPECT_FALSE(testing::CheckTOTP(s.t.server(), c.secret, Oathtool(c.secret, c.at - 60)));
  }
}

TEST(TwoFactorPeersTest, ZbarimgReadsTheKeyURIFromTheSetUp) {
  if (!peers::HaveProgram("/usr/bin/zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  for (std::string admin : {"admin", "Ops Admin/ä"}) {
    SCOPED_TRACE(admin);
    TOTPServer s(admin);
    auto session = s.t.Session(admin, "admin");
    httpd::TestRequest req{.Method = "POST", .Target = "/settings/2fa/setup",
                           .Body = "current_password=right&csrf_token=" + session.CSRF};
    req.Header.Set("Host", "q.example");
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.Header.Set("Cookie", s.t.CookieName() + "=" + session.Token);
    auto got = httpd::ServeForTest(s.t.Handler(), std::move(req));
    ASSERT_EQ(got.Status, 200) << got.Body;
    pugi::xml_document doc;
    ASSERT_TRUE(html::ParsePageForTest(got.Body, doc));
    // The stand-alone page: the set-up stands in the open dialog.
    std::string secret = html::XPathString(doc, "//div[@id='set-body']//code");
    std::string src = html::XPathString(doc, "//div[@id='set-body']//img/@src");
    constexpr std::string_view kPrefix = "data:image/png;base64,";
    ASSERT_TRUE(src.starts_with(kPrefix));
    auto png = base::DecodeBase64(std::string_view(src).substr(kPrefix.size()));
    ASSERT_TRUE(png.has_value());
    auto dir = base::TempDir::Make("qr").value();
    auto file = dir.Path() / "qr.png";
    ASSERT_TRUE(base::WriteFileAtomic(file, *png, base::FileMode::OwnerOnly).has_value());
    // Its standard output alone: without a system bus it complains on standard error.
    EXPECT_EQ(Output({"sh", "-c", "exec zbarimg --quiet --raw \"$1\" 2>/dev/null", "sh", file.string()}),
              auth::totpKeyURI("Quorvane", admin, secret));
  }
}

}  // namespace
}  // namespace quorvane::web
