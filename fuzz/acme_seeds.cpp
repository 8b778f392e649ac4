// Records what the tests' fake CA answers during real orders, as seeds for
// the ACME harness: one conversation per kind of order the tests place.
//
//   quorvane_fuzz_acme_seeds OUT_DIR

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "acme/acme.h"
#include "acme/fake_ca_testing.h"
#include "acme/transport.h"
#include "acme_script.h"

namespace {

using namespace quorvane;

class RecordingTransport final : public acme::Transport {
 public:
  explicit RecordingTransport(std::unique_ptr<acme::Transport> inner) : inner_(std::move(inner)) {}
  Result<acme::HTTPResponse> Do(const base::Context& ctx, std::string_view method, std::string_view url,
                                std::string_view body, std::string_view content_type) override {
    auto r = inner_->Do(ctx, method, url, body, content_type);
    if (r) {
      std::lock_guard lock(mu_);
      if (!script_.empty()) script_ += fuzz::kAnswerSeparator;
      script_ += fuzz::FormatAnswer(*r);
    }
    return r;
  }
  std::string Script() {
    std::lock_guard lock(mu_);
    return script_;
  }

 private:
  std::unique_ptr<acme::Transport> inner_;
  std::mutex mu_;
  std::string script_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorvane_fuzz_acme_seeds OUT_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  const struct {
    const char* name;
    int reject_nonces;
    bool require_eab;
    const char* retry_after;
  } kOrders[] = {
      {.name = "plain", .reject_nonces = 0, .require_eab = false, .retry_after = ""},
      {.name = "bad-nonce", .reject_nonces = 1, .require_eab = false, .retry_after = ""},
      {.name = "eab", .reject_nonces = 0, .require_eab = true, .retry_after = ""},
      {.name = "retry-after", .reject_nonces = 0, .require_eab = false, .retry_after = "1"},
  };
  for (const auto& o : kOrders) {
    auto ca = acme::FakeCA::Start();
    if (!ca) {
      std::fprintf(stderr, "acme seeds: %s\n", ca.error().Message().c_str());
      return 1;
    }
    (*ca)->RejectNonces = o.reject_nonces;
    (*ca)->RequireEAB = o.require_eab;
    (*ca)->RetryAfter = o.retry_after;
    auto inner = acme::NewHTTPTransport({});
    if (!inner) {
      std::fprintf(stderr, "acme seeds: %s\n", inner.error().Message().c_str());
      return 1;
    }
    auto recorder = std::make_shared<RecordingTransport>(std::move(*inner));
    acme::RecordingSolver solver;
    acme::Request r;
    r.CADirURL = (*ca)->DirectoryURL();
    r.Email = "admin@example.test";
    r.Domains = {"a.example.test", "b.example.test"};
    r.ChallengeType = "http-01";
    r.HTTPProvider = &solver;
    if (o.require_eab) {
      r.EABKID = "kid-1";
      r.EABHMAC = base::Secret(std::string("c2VjcmV0"));
    }
    acme::Options options;
    options.Poll = {.Initial = std::chrono::milliseconds(5), .Max = std::chrono::milliseconds(20),
                    .Limit = std::chrono::seconds(5)};
    options.TransportForTest = recorder;
    auto cert = acme::Obtain(base::Context::Background(), r, options);
    if (!cert) {
      std::fprintf(stderr, "acme seeds: order %s: %s\n", o.name, cert.error().Message().c_str());
      return 1;
    }
    std::ofstream out(dir / (std::string("order-") + o.name), std::ios::binary | std::ios::trunc);
    out << recorder->Script();
    if (!out) return 1;
  }
  return 0;
}
