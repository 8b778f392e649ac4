#include "crlserver/service_testing.h"

#include <openssl/x509.h>

#include "i18n/message.h"

namespace quorvane::crlserver {

std::string KeyOf(const std::optional<Error>& err) {
  if (!err) return "(no error)";
  const auto* loc = i18n::AsLocalized(*err);
  return loc ? loc->Key : "(not localised) " + err->Message();
}

std::vector<std::string> ArgsOf(const std::optional<Error>& err) {
  std::vector<std::string> out;
  if (!err) return out;
  if (const auto* loc = i18n::AsLocalized(*err)) {
    for (const auto& a : loc->Args) out.push_back(a.String());
  }
  return out;
}

Options ServiceTest::Opts() {
  return Options{
      .CAs = &cas_,
      .Issuer = &issuer_,
      .Settings = &settings_,
      .Firewall =
          [this](const base::Context&, int port, bool open) -> Result<void> {
            base::MutexLock lock(mu_);
            firewall_calls_.push_back({port, open});
            if (firewall_err_) return *firewall_err_;
            return Ok();
          },
      .Logger = std::make_shared<logging::Logger>(logging::Level::Debug, logging::Format::Text, log_, clock_),
      .Notify =
          [this](const base::Context&, std::string_view subject, std::string_view detail) {
            base::MutexLock lock(mu_);
            alerts_.push_back({std::string(subject), std::string(detail)});
          },
      .Listen = [this](httpd::ServerOptions o) { return LoopbackListen(std::move(o)); },
      .Clock = &clock_,
  };
}

Result<std::unique_ptr<httpd::Server>> ServiceTest::LoopbackListen(httpd::ServerOptions o) {
  {
    base::MutexLock lock(mu_);
    listen_addrs_.push_back(o.Addr);
  }
  o.Addr = "127.0.0.1" + o.Addr;
  return httpd::Server::Listen(std::move(o));
}

void ServiceTest::StoreOn() {
  ASSERT_TRUE(settings_.Set(ctx_, store::kSettingCRLEnabled, "1").has_value());
  ASSERT_TRUE(settings_.Set(ctx_, store::kSettingCRLBaseURL, BaseURL()).has_value());
  ASSERT_TRUE(settings_.Set(ctx_, store::kSettingCRLPort, std::to_string(port_)).has_value());
}

std::unique_ptr<httpd::Server> ServiceTest::TakePort() {
  auto srv = httpd::Server::Listen(
      {.Addr = "127.0.0.1:" + std::to_string(port_), .Handler = [](httpd::Request&, httpd::Response&) {}});
  EXPECT_TRUE(srv.has_value()) << srv.error().Message();
  return srv ? std::move(*srv) : nullptr;
}

store::LocalCA ServiceTest::Store(const localca::Issued& issued, store::LocalCA ca) {
  ca.CertificatePEM = issued.CertPEM;
  ca.KeyType = localca::KeyTypeOf(*X509_get0_pubkey(issued.Cert.get()));
  ca.KeyEnc = cipher_.Encrypt(issued.KeyPEM.View()).value();
  ca.NotAfter = ossl::NotAfter(*issued.Cert);
  auto created = cas_.Create(ctx_, ca);
  EXPECT_TRUE(created.has_value()) << created.error().Message();
  return ca;
}

store::LocalCA ServiceTest::Root(std::string name, const base::Clock* made_at) {
  auto root = localca::NewRoot(made_at ? *made_at : clock_, {.Name = name, .Years = 10}).value();
  return Store(root, {.Name = name, .Purpose = "any"});
}

store::LocalCA ServiceTest::Intermediate(const store::LocalCA& parent, std::string name, int years) {
  auto loaded = issuer_.LoadCA(ctx_, parent.ID).value();
  auto inter = localca::NewIntermediate(clock_, *loaded.Cert, *loaded.Key,
                                        {.Name = name, .Purpose = "tls", .Years = years})
                   .value();
  return Store(inter, {.Name = name,
                       .ParentID = parent.ID,
                       .Purpose = "tls",
                       .ChainPEM = parent.CertificatePEM + parent.ChainPEM});
}

httpc::Response ServiceTest::Fetch(std::string method, std::string path,
                                   std::vector<std::pair<std::string, std::string>> header) {
  httpc::Request req{.Method = std::move(method), .URL = BaseURL() + path, .Header = std::move(header)};
  req.Timeout = std::chrono::seconds(10);
  auto res = httpc::Do(ctx_, req);
  EXPECT_TRUE(res.has_value()) << res.error().Message();
  return res ? *res : httpc::Response{};
}

}  // namespace quorvane::crlserver
