#pragma once

// What the provider table tests share: a provider against its fake with
// the fake's good credential, a challenge at one name, and the fake's
// records as comparable lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acme/providers/fakes_testing.h"
#include "acme/providers/providers.h"

namespace quorvane::acme::providers::tabletest {

inline constexpr std::string_view kName = "_acme-challenge.www.example.test";
// A credential value the fakes refuse.
inline constexpr std::string_view kWrong = "wrong-secret-value";

struct Running {
  std::unique_ptr<fake::Server> Fake;
  BuiltinOptions Options;
  DNSSettings Settings;
};

// The fake of code on fake_clock, and the options and settings a provider
// reaches it with, reading provider_clock.
inline Running Start(std::string_view code, const base::Clock& fake_clock, const base::Clock& provider_clock) {
  Running r;
  r.Fake = fake::Server::Start(code, fake_clock);
  if (!r.Fake) {
    ADD_FAILURE() << "no fake for " << code;
    return r;
  }
  auto cred = fake::GoodCredential(std::string(code), *r.Fake, r.Fake->Root());
  r.Options.BaseURLForTest = cred.Bases;
  r.Options.Clock = &provider_clock;
  r.Settings = cred.Settings;
  return r;
}

inline Result<std::unique_ptr<DNSProvider>> Make(std::string_view code, const DNSSettings& settings,
                                                 const BuiltinOptions& options) {
  for (auto& f : BuiltinProviders(options)) {
    if (f.Code == code) return f.New(settings);
  }
  return Error("no factory");
}

inline DNSChallenge Challenge(std::string value) {
  return DNSChallenge{.Domain = "www.example.test", .Token = "t-" + value, .KeyAuth = "t-" + value + ".k",
                      .FQDN = std::string(kName) + ".", .Value = std::move(value), .DNS = nullptr};
}

// Every record of the fake as "name type value", sorted.
inline std::vector<std::string> All(fake::Store& store) {
  std::vector<std::string> out;
  for (const auto& r : store.Records()) out.push_back(r.Name + " " + r.Type + " " + r.Value);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorvane::acme::providers::tabletest
