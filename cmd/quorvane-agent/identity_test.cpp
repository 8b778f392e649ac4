#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "agent_testing.h"
#include "localca/keys.h"

namespace quorvane::agentcmd {
namespace {

using testing::Answer;
using testing::ScriptedServer;

unsigned Mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

using testing::ReadOr;

class IdentityTest : public ::testing::Test {
 protected:
  std::unique_ptr<agent> Make(std::string name = "") {
    config::Agent cfg;
    cfg.ServerURL = server_.URL();
    cfg.EnrollToken = "enrol-token-value";
    cfg.Name = std::move(name);
    cfg.DataDir = Data().string();
    return testing::MakeAgent(cfg, base::RealClock::Get(), log_);
  }
  std::filesystem::path Data() const { return dir_.Path() / "nested" / "data"; }
  // Success when want_error is empty, else an error that begins with it;
  // an error never shows secret.
  static void ExpectOutcome(const Result<void>& r, std::string_view want_error, std::string_view secret) {
    if (want_error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      return;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(want_error)) << r.error().Message();
    EXPECT_EQ(r.error().Message().find(secret), std::string::npos);
  }
  void Write(std::string_view file, std::string_view text) {
    ASSERT_TRUE(base::MkdirOwnerOnly(Data()));
    ASSERT_TRUE(base::WriteFileAtomic(Data() / file, text, base::FileMode::OwnerOnly));
  }

  base::TempDir dir_ = base::TempDir::Make("agent-identity").value();
  std::shared_ptr<logging::LineBuffer> log_ = std::make_shared<logging::LineBuffer>();
  ScriptedServer server_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(IdentityTest, EnrolsAndStoresOwnerOnly) {
  auto a = Make();
  ASSERT_TRUE(a->ensureEnrolled(ctx_)) << testing::Joined(*log_);
  EXPECT_EQ(a->agentID(), "agent-1");
  EXPECT_EQ(a->agentSecret().View(), "s3cr3t-value");
  EXPECT_EQ(Mode(Data()), 0700u);
  for (auto f : {kIDFile, kCertFile, kKeyFile, kCAFile, kSecretFile, kTrustFile}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(Mode(Data() / f), 0600u);
  }
  EXPECT_EQ(ReadOr(Data() / kIDFile), "agent-1") << "bare value, no line end";
  EXPECT_EQ(ReadOr(Data() / kSecretFile), "s3cr3t-value");
  EXPECT_TRUE(ReadOr(Data() / kKeyFile).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(ReadOr(Data() / kTrustFile), "system\n" + server_.URL() + "\n");

  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].PeerCN, "") << "no client certificate at enrolment";
  auto body = nlohmann::json::parse(seen[0].Body);
  EXPECT_EQ(body["name"], "");
  EXPECT_EQ(body["hostname"], "host.example");
  EXPECT_EQ(body["capabilities"].back(), "remove");
  // The request names only the host name as common name.
  std::string csr = body["csr"];
  ossl::BIOPtr bio(BIO_new_mem_buf(csr.data(), static_cast<int>(csr.size())));
  ossl::X509ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 1);
  EXPECT_EQ(ossl::CommonName(*X509_REQ_get_subject_name(req.get())), "host.example");
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  EXPECT_EQ(exts == nullptr ? 0 : sk_X509_EXTENSION_num(exts), 0) << "no extensions";
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

  // After enrolment the agent presents its certificate.
  server_.Clear();
  nlohmann::json who;
  ASSERT_TRUE(a->doRequest(ctx_, "GET", "/whoami", std::nullopt, &who));
  EXPECT_EQ(who["cn"], "agent-1");
  EXPECT_EQ(server_.Requests().at(0).Authorization, "Bearer s3cr3t-value");
  EXPECT_FALSE(base::IsZero(a->certExpiry));

  // Neither token, secret nor key reaches the log.
  std::string log = testing::Joined(*log_);
  EXPECT_EQ(log.find("enrol-token-value"), std::string::npos);
  EXPECT_EQ(log.find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(log.find("received mTLS client certificate"), std::string::npos);

  // A restart takes up the stored identity without asking the server.
  server_.Clear();
  auto again = Make();
  ASSERT_TRUE(again->ensureEnrolled(ctx_));
  EXPECT_EQ(again->agentID(), "agent-1");
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_NE(testing::Joined(*log_).find("enroll_token is no longer used"), std::string::npos);
}

TEST_F(IdentityTest, EnrolmentAnswers) {
  const std::string long_id(10 * 1024, 'a');
  const struct {
    std::string name;
    Answer answer;
    std::string want_error;  // empty: success
    std::vector<std::string_view> files;  // present afterwards
  } kCases[] = {
      {"without certificate", {201, R"({"id":"a1","secret":"s"})"}, "", {kIDFile, kKeyFile, kSecretFile}},
      {"empty id", {201, R"({"id":"","secret":"s"})"}, "server returned empty agent id", {}},
      {"no secret", {201, R"({"id":"a1"})"}, "server returned no agent secret; update quorvane-server", {}},
      {"not JSON", {201, "ok"}, "decode the server's answer: invalid JSON", {}},
      {"id of wrong type", {201, R"({"id":5,"secret":"s"})"}, "decode the server's answer: \"id\" is not a string",
       {}},
      {"array", {201, "[]"}, "decode the server's answer: not a JSON object", {}},
      {"wrong token",
       {401, R"({"error":"invalid or missing enrollment token"})"},
       "server returned 401: {\"error\":\"invalid or missing enrollment token\"}",
       {}},
      {"certificate that does not parse", {201, R"({"id":"a1","secret":"s","client_cert_pem":"junk"})"},
       "load client certificate: ", {kIDFile, kKeyFile, kSecretFile, kCertFile}},
      {"id with slash, dots and NUL", {201, nlohmann::json{{"id", std::string("../x/\0y", 7)}, {"secret", "s"}}.dump()}, "",
       {kIDFile}},
      {"id of 10 KB", {201, nlohmann::json{{"id", long_id}, {"secret", "s"}}.dump()}, "", {kIDFile}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Data());
    server_.Script("/api/v1/agents/enroll", c.answer);
    auto a = Make();
    auto r = a->ensureEnrolled(ctx_);
    ExpectOutcome(r, c.want_error, "enrol-token-value");
    for (auto f : c.files) EXPECT_TRUE(std::filesystem::exists(Data() / f)) << f;
    if (c.files.empty()) {
      EXPECT_FALSE(std::filesystem::exists(Data() / kIDFile));
    }
  }
  // The server issued no certificate: the agent works with its secret alone.
  EXPECT_NE(testing::Joined(*log_).find("authenticating with the agent secret alone"), std::string::npos);
}

TEST_F(IdentityTest, StoredIdentities) {
  auto& m = testing::Material::Get();
  const std::string other_key = localca::EncodeKey(*localca::GenerateKey("ec256").value()).value().View().data();
  const struct {
    std::string name;
    std::map<std::string_view, std::string> files;
    std::string want_error;  // empty: success
    bool enrols = false;
    std::string want_log;
  } kCases[] = {
      {.name = "zero-byte agent-id enrols again", .files = {{kIDFile, ""}}, .enrols = true},
      {.name = "no secret, no certificate",
       .files = {{kIDFile, "a1"}},
       .want_error = "the identity in " + Data().string() + " predates agent secrets and has no client certificate"},
      {.name = "no secret, with certificate",
       .files = {{kIDFile, "a1"}, {kCertFile, m.Read(m.PKI.ClientCert)}, {kKeyFile, m.Read(m.PKI.ClientKey)}},
       .want_log = "the identity predates agent secrets"},
      {.name = "key does not match",
       .files = {{kIDFile, "a1"}, {kSecretFile, "s"}, {kCertFile, m.Read(m.PKI.ClientCert)}, {kKeyFile, other_key}},
       .want_error = "load client certificate: private key does not match public key"},
      {.name = "garbage certificate",
       .files = {{kIDFile, "a1"}, {kSecretFile, "s"}, {kCertFile, "garbage"}, {kKeyFile, other_key}},
       .want_error = "load client certificate: "},
      {.name = "garbage key",
       .files = {{kIDFile, "a1"}, {kSecretFile, "s"}, {kCertFile, m.Read(m.PKI.ClientCert)}, {kKeyFile, "junk"}},
       .want_error = "load client certificate: "},
      {.name = "secret only", .files = {{kIDFile, "a1"}, {kSecretFile, "s"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Data());
    for (const auto& [f, text] : c.files) Write(f, text);
    server_.Clear();
    log_ = std::make_shared<logging::LineBuffer>();
    auto a = Make();
    auto r = a->ensureEnrolled(ctx_);
    ExpectOutcome(r, c.want_error, "PRIVATE KEY");
    EXPECT_EQ(!server_.Requests().empty(), c.enrols);
    if (!c.want_log.empty()) {
      EXPECT_NE(testing::Joined(*log_).find(c.want_log), std::string::npos);
    }
  }
}

TEST_F(IdentityTest, SaveReplacesWholeFilesOwnerOnly) {
  // Files left readable by others, as an older writer may have made them.
  ASSERT_TRUE(base::MkdirOwnerOnly(Data()));
  ASSERT_TRUE(base::WriteFileAtomic(Data() / kSecretFile, "old", base::FileMode::Public));
  ASSERT_TRUE(base::WriteFileAtomic(Data() / kCertFile, "old-cert", base::FileMode::Public));
  ::chmod(Data().c_str(), 0755);
  auto a = Make();
  agentIdentity ident{.ID = "a2", .CertPEM = "", .KeyPEM = base::Secret(std::string("k")), .CAPEM = "",
                      .Secret = base::Secret(std::string("new"))};
  ASSERT_TRUE(a->saveIdentity(ident));
  EXPECT_EQ(Mode(Data()), 0700u);
  EXPECT_EQ(Mode(Data() / kSecretFile), 0600u);
  EXPECT_EQ(ReadOr(Data() / kSecretFile), "new");
  EXPECT_EQ(ReadOr(Data() / kCertFile), "old-cert") << "empty values are not written";
  auto loaded = a->loadIdentity().value();
  EXPECT_EQ(loaded.ID, "a2");
  EXPECT_EQ(loaded.KeyPEM.View(), "k");
  EXPECT_TRUE(a->hasIdentity());
  for (const auto& e : std::filesystem::directory_iterator(Data())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "no temporary file left: " << e.path();
  }
}

}  // namespace
}  // namespace quorvane::agentcmd
