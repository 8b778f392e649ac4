// The ACME client against a CA whose answers are the input (see
// acme_script.h), played back in order through a fake transport. Whatever
// the CA says, the order ends with an error or a certificate, in bounded
// time, without a crash. A header the CA leaves out is filled in
// (application/json, a fresh nonce, a location) unless the answer names it
// with an empty value, so inputs get past the plain protocol checks.

#include <atomic>
#include <mutex>

#include "acme/acme.h"
#include "acme/transport.h"
#include "acme_script.h"
#include "base/clock.h"
#include "base/context.h"
#include "fuzz.h"

namespace {

using namespace quorvane;

// A clock that never waits: a sleep moves it to the deadline.
class JumpClock final : public base::Clock {
 public:
  explicit JumpClock(base::Time start) : now_(start) {}
  base::Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void SleepUntil(base::Notifier&, base::Time deadline) const override {
    std::lock_guard lock(mu_);
    if (deadline > now_) now_ = deadline;
  }

 private:
  mutable std::mutex mu_;
  mutable base::Time now_;
};

class ScriptTransport final : public acme::Transport {
 public:
  explicit ScriptTransport(std::string_view script) {
    for (std::string_view chunk : fuzz::SplitOn(script, fuzz::kAnswerSeparator, 64)) {
      answers_.push_back(fuzz::ParseAnswer(chunk));
    }
  }

  Result<acme::HTTPResponse> Do(const base::Context& ctx, std::string_view method, std::string_view url,
                                std::string_view body, std::string_view) override {
    if (method != "GET" && method != "HEAD" && method != "POST") fuzz::Fail("the client sent an odd method", method);
    if (url.empty()) fuzz::Fail("the client sent a request without a URL");
    if (method == "POST" && body.empty()) fuzz::Fail("the client sent a POST without a JWS");
    if (auto err = ctx.Err()) return *err;
    const std::size_t n = next_++;
    if (n >= answers_.size()) return Error("fuzz transport: no more answers");
    acme::HTTPResponse r = answers_[n];
    auto fill = [&r](std::string name, std::string value) {
      if (!r.Header(name)) r.Headers.emplace_back(std::move(name), std::move(value));
    };
    fill("content-type", "application/json");
    fill("replay-nonce", "fuzzNonce" + std::to_string(n));
    fill("location", "https://ca.example.test/fuzz/" + std::to_string(n));
    std::erase_if(r.Headers, [](const auto& h) { return h.second.empty(); });
    return r;
  }

 private:
  std::vector<acme::HTTPResponse> answers_;
  std::atomic<std::size_t> next_{0};
};

class NullSolver final : public acme::HTTPSolver {
 public:
  Result<void> Present(const base::Context&, std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  Result<void> CleanUp(const base::Context&, std::string_view, std::string_view, std::string_view) override {
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 128 * 1024) return 0;
  static NullSolver solver;
  JumpClock clock(base::Time{} + std::chrono::seconds(1772323200));  // 2026-03-01

  acme::Request request;
  request.CADirURL = "https://ca.example.test/dir";
  request.Email = "admin@example.test";
  request.Domains = {"a.example.test", "b.example.test"};
  request.ChallengeType = "http-01";
  request.HTTPProvider = &solver;

  acme::Options options;
  options.Clock = &clock;
  options.Poll = {.Initial = std::chrono::milliseconds(50), .Max = std::chrono::seconds(10),
                  .Limit = std::chrono::minutes(5)};
  // Nothing may reach the machine's resolver; port 9 on loopback answers nothing.
  options.DefaultResolvers = {"127.0.0.1:9"};
  options.TransportForTest = std::make_shared<ScriptTransport>(fuzz::AsText(data, size));
  (void)acme::Obtain(base::Context::Background(), request, options);
  return 0;
}
