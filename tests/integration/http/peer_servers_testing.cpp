#include "peer_servers_testing.h"

#include <openssl/x509.h>

#include <fmt/format.h>

namespace quorvane::httpd {

base::CommandResult Tool(std::vector<std::string> args, std::string input) {
  auto r = base::RunCommand(base::Context::Background(),
                            base::Command{.Args = std::move(args), .Stdin = std::move(input), .Timeout = std::chrono::seconds(30)});
  if (!r) return base::CommandResult{.ExitCode = -1, .Output = r.error().Message()};
  return *r;
}

void PeerServers::SetUpTestSuite() {
  auto dir = base::TempDir::Make("http-peers");
  ASSERT_TRUE(dir);
  dir_ = new base::TempDir(std::move(*dir));
  auto pki = TestPKI::Make(dir_->Path());
  ASSERT_TRUE(pki) << pki.error().Message();
  pki_ = new TestPKI(*pki);
}

void PeerServers::TearDownTestSuite() {
  delete pki_;
  delete dir_;
}

void PeerServers::SetUp() {
  router_.Handle("GET /hello", [](Request&, Response& res) { res.Write("hello"); });
  router_.Handle("GET /whoami", [](Request& req, Response& res) {
    std::string name = "anonymous";
    if (X509* cert = req.PeerCertificate()) {
      char buf[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
      name = buf;
    }
    res.Write(name);
  });
  router_.Handle("GET /echo-header/{name}", [](Request& req, Response& res) {
    res.Write(std::string(req.Header().Get(req.PathValue("name"))));
  });
  AddRoutes(router_);
  UseCertificate(pki_->ServerCertA, pki_->ServerKeyA);
  auto plain = Server::Listen({.Addr = "127.0.0.1:0", .Handler = router_.AsHandler(), .Runtime = &runtime_});
  ASSERT_TRUE(plain) << plain.error().Message();
  plain_ = std::move(*plain);
  auto ca = base::ReadFile(pki_->CACert);
  ASSERT_TRUE(ca);
  TLSOptions tls{.GetCertificate =
                     [this] {
                       base::MutexLock lock(cert_mu_);
                       return current_;
                     },
                 .ClientCAPEM = *ca};
  auto secure = Server::Listen({.Addr = "127.0.0.1:0", .Handler = router_.AsHandler(), .TLS = tls, .Runtime = &runtime_});
  ASSERT_TRUE(secure) << secure.error().Message();
  secure_ = std::move(*secure);
}

void PeerServers::TearDown() {
  plain_.reset();
  secure_.reset();
}

void PeerServers::UseCertificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  auto c = Certificate::LoadFiles(cert, key);
  ASSERT_TRUE(c) << c.error().Message();
  base::MutexLock lock(cert_mu_);
  current_ = *c;
}

std::string PeerServers::PlainURL(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", plain_->Port(), path);
}

std::string PeerServers::SecureURL(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", secure_->Port(), path);
}

std::string PeerServers::SecureAddr() const { return fmt::format("127.0.0.1:{}", secure_->Port()); }

}  // namespace quorvane::httpd
