#pragma once

// What the tests of the deployment targets share.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "deploy/deployer.h"
#include "deploy/test_certs_testing.h"
#include "httpd/pki_testing.h"

namespace quorvane::deploy::testing {

// The file's content; "<unreadable>" when it cannot be read.
std::string ReadText(const std::filesystem::path& path);
// The permission bits of path (fails the test when it does not exist).
unsigned ModeOf(const std::filesystem::path& path);

// The leaf of pki for "example.com" with its key and the given chain.
Bundle BundleOf(const TestPKI& pki, std::string issuer);

// A TLS PKI for HTTPS test servers, made once per test binary.
const httpd::TestPKI& ServerPKI();
// The CA of ServerPKI, as PEM.
std::string ServerCAPEM();

// Checks a Validate or Deploy outcome: success when key is empty, else an
// error with that key (and those arguments, when args is not empty).
void ExpectOutcome(const quorvane::Result<void>& got, std::string_view key, const std::vector<std::string>& args = {});

// A fixture with a temporary folder, a fresh chain and a background context.
class TargetTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // A path in the temporary folder.
  std::filesystem::path Path(std::string_view name) const { return tmp_->Path() / name; }

  std::optional<base::TempDir> tmp_;
  const TestPKI pki_ = MakeTestPKI();
  const base::Context ctx_ = base::Context::Background();
};

}  // namespace quorvane::deploy::testing
