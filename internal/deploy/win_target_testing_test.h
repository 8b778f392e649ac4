#pragma once

// What the tests of the HTTP.sys-binding targets share: a simulated machine
// whose "My" store holds the previous certificate, and a new bundle.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "deploy/deployer.h"
#include "deploy/test_certs_testing.h"
#include "deploy/win_system_sim.h"
#include "logging/logging.h"
#include "ossl/ossl.h"

namespace quorvane::deploy::testing {

class BindingTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.AutoAdvance(1);
    sys_ = std::make_shared<SimWinSystem>(clock_);
    sys_->AddCert("My", std::string(ossl::DecodePEMBlocks(old_.LeafPEM).at(0).Bytes.View()), true);
    old_thumb_ = sys_->Certs("My").at(0).Thumbprint;
    new_thumb_ = ossl::Hex(ossl::SHA1(ossl::DecodePEMBlocks(pki_.LeafPEM).at(0).Bytes.View()), ossl::HexCase::Upper);
  }
  Bundle NewBundle(std::string domain) const {
    return Bundle{.Domain = std::move(domain),
                  .CertificatePEM = pki_.LeafPEM,
                  .PrivateKeyPEM = base::Secret(pki_.LeafKeyPEM),
                  .IssuerPEM = pki_.IntermediatePEM};
  }
  // A logger into log_.
  std::shared_ptr<logging::Logger> Logger() const {
    return std::make_shared<logging::Logger>(logging::Level::Info, logging::Format::Text, log_, clock_);
  }
  // Key to hash of every listed binding.
  std::map<std::string, std::string> Hashes() const {
    std::map<std::string, std::string> out;
    auto listed = sys_->sslBindings();
    for (const auto& b : listed.value()) out[b.Key] = b.Hash;
    return out;
  }
  // How many calls of the layer start with prefix.
  long Calls(std::string_view prefix) const {
    auto calls = sys_->Calls();
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }

  base::FakeClock clock_{base::Time{}};
  std::shared_ptr<SimWinSystem> sys_;
  std::shared_ptr<logging::LineBuffer> log_ = std::make_shared<logging::LineBuffer>();
  const TestPKI old_ = MakeTestPKI();
  const TestPKI pki_ = MakeTestPKI();
  std::string old_thumb_, new_thumb_;
  const base::Context ctx_ = base::Context::Background();
};

}  // namespace quorvane::deploy::testing
