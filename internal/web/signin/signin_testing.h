#pragma once

// The sign-in's test hooks for tests outside its area: a fast password
// check, the clock, and the second factor's code check and codes.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/secret.h"
#include "httpd/exchange_testing.h"
#include "web/server.h"

namespace quorvane::web::testing {

// Passwords "right" and "other" verify against the hashes "h:right" and
// "h:other"; anything else goes to the real check. Counts its calls in
// calls unless that is null.
std::function<Result<bool>(std::string_view hash, const base::Secret& password)> FakePasswordCheck(
    std::atomic<int>* calls);
// Puts FakePasswordCheck(calls) in the place of the server's password check.
void UseFakePasswordCheck(Server& s, std::atomic<int>* calls = nullptr);
// The server's clock and the sign-in throttle's.
void UseClock(Server& s, const base::Clock& clock);
// The sign-in's code check, with its replay guard.
bool CheckTOTP(Server& s, std::string_view secret, std::string_view code);

// POST /login with form (URL-encoded) as a browser sends it from the
// sign-in page: the page's token in the form and in the sign-in cookie,
// followed by more_cookies when not empty; Host "q.example", English.
httpd::TestRequest LoginRequest(std::string form, std::string_view more_cookies = "");

}  // namespace quorvane::web::testing
