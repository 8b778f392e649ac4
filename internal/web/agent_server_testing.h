#pragma once

// A test server with agents, for the agent API's and the agent pages' tests:
// an agent CA, the enrolment token, and calls as an agent or as a browser.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentca/ca.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/secret.h"
#include "httpd/exchange_testing.h"
#include "peers/peer.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "web/testing.h"

namespace quorvane::web::testing {

inline constexpr std::string_view kEnrollToken = "enrol-token-0123456789";

class AgentAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("openssl")) GTEST_SKIP() << "openssl is needed";
    ca_ = std::make_unique<agentca::CA>(agentca::LoadOrCreate(dir_.Path() / "agent-ca", base::RealClock::Get()).value());
    Start();
  }

  void Start(std::string token = std::string(kEnrollToken), bool with_ca = true) {
    t_.reset();
    t_ = std::make_unique<TestServer>(TestServerOptions{.CertificateStores = certificate_stores_, .Adjust = [&](ServerOptions& o) {
      o.enrollToken = base::Secret(token);
      if (with_ca) o.agentCA = ca_.get();
    }});
  }

  // One call as an agent behind a proxy that terminated HTTPS.
  httpd::TestResult Call(std::string_view method, std::string_view path, std::string body = "",
                         std::string_view bearer = "", bool tls = false) {
    httpd::TestRequest req{.Method = std::string(method), .Target = std::string(path), .Body = std::move(body),
                           .TLS = tls};
    if (!tls) req.Header.Set("X-Forwarded-Proto", "https");
    if (!bearer.empty()) req.Header.Set("Authorization", "Bearer " + std::string(bearer));
    return httpd::ServeForTest(t_->Handler(), std::move(req));
  }

  struct Enrolled {
    std::string ID, Secret;
  };
  Enrolled Enroll(nlohmann::json body = {{"hostname", "web1"}}) {
    auto got = Call("POST", "/api/v1/agents/enroll", body.dump(), kEnrollToken);
    EXPECT_EQ(got.Status, 201) << got.Body;
    auto doc = nlohmann::json::parse(got.Body, nullptr, false);
    if (!doc.is_object()) return {};
    return {doc.value("id", ""), doc.value("secret", "")};
  }

  store::Agent Agent(std::string_view id) {
    auto got = t_->agents().Get(ctx_, id).value();
    EXPECT_TRUE(got.has_value()) << id;
    return got.value_or(store::Agent{});
  }

  std::string CSR(const std::string& newkey = "ec:P-256") {
    std::vector<std::string> args = {"openssl", "req", "-new", "-nodes", "-keyout", (dir_.Path() / "k.pem").string(),
                                     "-subj", "/CN=agent"};
    if (newkey.starts_with("ec:")) {
      args.insert(args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:" + newkey.substr(3)});
    } else {
      args.insert(args.end(), {"-newkey", newkey});
    }
    return peers::RunTool(args).value_or("");
  }

  std::vector<store::AuditEntry> Audit() { return t_->audit().List(ctx_, 100).value(); }

  base::Context ctx_ = base::Context::Background();
  // Tasks, history, credentials and projects beside the agents.
  bool certificate_stores_ = false;
  base::TempDir dir_ = base::TempDir::Make("agent-api-test").value();
  std::unique_ptr<agentca::CA> ca_;
  std::unique_ptr<TestServer> t_;
};

}  // namespace quorvane::web::testing
