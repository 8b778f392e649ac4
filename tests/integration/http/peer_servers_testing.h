#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/mutex.h"
#include "base/process.h"
#include "httpd/pki_testing.h"
#include "httpd/router.h"
#include "httpd/server.h"

namespace quorvane::httpd {

// Runs a tool (curl, openssl) with stdin from input; gives its exit code and output.
base::CommandResult Tool(std::vector<std::string> args, std::string input = "");

// Our server on loopback for real clients: one plain and one TLS listener
// on one runtime, a throw-away PKI, and a certificate that tests can swap.
// Routes: GET /whoami (client certificate's common name or "anonymous"),
// GET /hello, GET /echo-header/{name}.
class PeerServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Routes added before the servers start.
  virtual void AddRoutes(Router&) {}

  void UseCertificate(const std::filesystem::path& cert, const std::filesystem::path& key);
  std::string PlainURL(std::string_view path) const;
  std::string SecureURL(std::string_view path) const;
  std::string SecureAddr() const;

  static inline base::TempDir* dir_ = nullptr;
  static inline TestPKI* pki_ = nullptr;
  Runtime runtime_{RuntimeOptions{.IOThreads = 2, .Workers = 8}};
  Router router_;
  std::unique_ptr<Server> plain_, secure_;
  std::shared_ptr<const Certificate> current_;
  mutable base::Mutex cert_mu_;
};

}  // namespace quorvane::httpd
