#include "web/signin/signin_testing.h"

#include "base/context.h"
#include "crypto/password.h"
#include "web/signin/signin.h"

namespace quorvane::web::testing {

std::function<Result<bool>(std::string_view hash, const base::Secret& password)> FakePasswordCheck(
    std::atomic<int>* calls) {
  return [calls](std::string_view hash, const base::Secret& password) -> Result<bool> {
    if (calls != nullptr) (*calls)++;
    if (hash.starts_with("h:")) return hash.substr(2) == password.View();
    return crypto::VerifyPassword(hash, password);
  };
}

void UseFakePasswordCheck(Server& s, std::atomic<int>* calls) {
  s.signIn().SetPasswordCheckForTest(FakePasswordCheck(calls));
}

void UseClock(Server& s, const base::Clock& clock) { s.signIn().SetClockForTest(clock); }

httpd::TestRequest LoginRequest(std::string form, std::string_view more_cookies) {
  const std::string token(64, 'a');
  httpd::TestRequest req{.Method = "POST", .Target = "/login", .Body = std::move(form) + "&csrf_token=" + token};
  req.Header.Set("Host", "q.example");
  req.Header.Set("Accept-Language", "en");
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  std::string cookie = "quorvane_login=" + token;
  if (!more_cookies.empty()) cookie += "; " + std::string(more_cookies);
  req.Header.Set("Cookie", cookie);
  return req;
}

bool CheckTOTP(Server& s, std::string_view secret, std::string_view code) {
  return s.signIn().checkTOTP(base::Context::Background(), secret, code);
}

}  // namespace quorvane::web::testing
