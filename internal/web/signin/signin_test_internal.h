#pragma once

// The sign-in's internals that its tests reach: the password check, the
// throttle's clock and the password-check places. Tests of package web only.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "crypto/password.h"
#include "web/core/core.h"
#include "web/core/password_slots.h"
#include "web/core/throttle.h"

namespace quorvane::web {

struct SignInInternalsForTest {
  // Passwords "right" and "other" verify against the hashes "h:right" and
  // "h:other"; anything else goes to the real check.
  static void FakeVerifier(Server& s, std::atomic<int>* calls) {
    s.verifyPassword_ = [calls](std::string_view hash, const base::Secret& password) -> Result<bool> {
      if (calls != nullptr) (*calls)++;
      if (hash.starts_with("h:")) return hash.substr(2) == password.View();
      return crypto::VerifyPassword(hash, password);
    };
  }
  static void Verifier(Server& s, std::function<Result<bool>(std::string_view, const base::Secret&)> v) {
    s.verifyPassword_ = std::move(v);
  }
  static void Clock(Server& s, const base::Clock& clock) { s.throttle_ = std::make_unique<throttle>(clock); }
  static void Wait(Server& s, std::chrono::nanoseconds d) { s.passwordCheckWait_ = d; }
  static std::size_t Waiting(Server& s) { return s.passwordSlots_->WaitingForTest(); }
  static std::string LocalURL(Server& s, std::string_view path) { return s.localURL(path); }
  static std::string Hash(Server& s) {
    std::shared_lock lock(s.adminMu_);
    return s.auth_.LocalAdminHash;
  }
  static bool Pending(Server& s) { return s.setupPending(); }
  static httpd::Handler RequireToken(Server& s, httpd::Handler next) { return s.requireToken(std::move(next)); }
};

}  // namespace quorvane::web
