// Every place that sends a request to a URL an operator typed names it in
// its errors by scheme, host and port only: the user, password, path and
// query may hold a token, and these errors reach pages, logs and the store.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acme/providers/common.h"
#include "base/secret.h"
#include "crypto/cipher.h"
#include "deploy/deployer.h"
#include "httpc/client.h"
#include "notify/dispatcher.h"
#include "problemreport/problemreport.h"

namespace quorvane {
namespace {

// A loopback port nothing listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// The error of one failed request to url, as its caller words it.
using Attempt = std::function<std::string(const base::Context&, const std::string& url)>;

std::string ErrorOf(const Result<void>& r) { return r ? "no error" : r.error().Message(); }

std::string Deployed(std::string_view type, const deploy::Options& options) {
  static const deploy::Registry registry = deploy::DefaultRegistry();
  const deploy::Deployer* target = registry.Get(type);
  if (target == nullptr) return "no target " + std::string(type);
  deploy::Bundle bundle{.Domain = "www.example.test", .CertificatePEM = "cert", .PrivateKeyPEM = base::Secret(std::string("key")),
                        .IssuerPEM = ""};
  auto r = target->Deploy(base::Context::Background(), bundle, options);
  return r ? "no error" : r.error().Message();
}

std::string Notified(std::string_view type, const notify::Config& cfg) {
  static const crypto::Cipher cipher = *crypto::NewCipher(base::Secret(std::string(32, 'k')));
  notify::Dispatcher d(nullptr, nullptr, cipher, nullptr);
  store::NotificationChannel ch;
  ch.Type = std::string(type);
  auto sealed = d.EncodeConfig(cfg);
  if (!sealed) return sealed.error().Message();
  ch.ConfigEnc = *sealed;
  return ErrorOf(d.SendTest(base::Context::Background(), ch));
}

TEST(URLInErrorsTest, NamesSchemeHostAndPortOnly) {
  const int port = ClosedPort();
  ASSERT_NE(port, 0);
  const std::string url = fmt::format("http://ops:pa55word@127.0.0.1:{}/hook/pathtok3n?sig=querys3cret", port);
  const struct {
    std::string_view name;
    Attempt attempt;
  } kCases[] = {
      {.name = "http client",
       .attempt = [](const base::Context& ctx, const std::string& u) -> std::string {
         auto r = httpc::Do(ctx, {.URL = u, .ShortURLInErrors = true});
         return r ? "no error" : r.error().Message();
       }},
      {.name = "webhook target",
       .attempt = [](const base::Context&, const std::string& u) -> std::string { return Deployed("webhook", {{"url", u}}); }},
      {.name = "template target",
       .attempt = [](const base::Context&, const std::string& u) -> std::string {
         return Deployed("template", {{"template", "steps:\n- http: {url: '" + u + "'}\n"}});
       }},
      {.name = "webhook channel",
       .attempt = [](const base::Context&, const std::string& u) -> std::string { return Notified("webhook", {{"url", u}}); }},
      {.name = "teams channel",
       .attempt = [](const base::Context&, const std::string& u) -> std::string { return Notified("teams", {{"webhook_url", u}}); }},
      {.name = "dns provider with the secret in its URL",
       .attempt = [](const base::Context& ctx, const std::string& u) -> std::string {
         acme::providers::API api("testdns", std::chrono::seconds(5));
         api.SetSecrets({"pathtok3n", "querys3cret", "pa55word"});
         auto r = api.Send(ctx, "list zones", acme::providers::Get(u));
         return r ? "no error" : r.error().Message();
       }},
      {.name = "problem report endpoint",
       .attempt = [](const base::Context& ctx, const std::string& u) -> std::string {
         auto r = problemreport::Send(ctx, nullptr, u, problemreport::Build({.Error = "x"}, false));
         return r ? "no error" : r.error().Message();
       }},
  };
  const std::string shown = fmt::format("http://127.0.0.1:{}/…", port);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string err = c.attempt(base::Context::Background(), url);
    EXPECT_NE(err.find(shown), std::string::npos) << err;
    for (std::string_view secret : {"ops:", "pa55word", "pathtok3n", "querys3cret", "/hook"}) {
      EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in " << err;
    }
  }
}

}  // namespace
}  // namespace quorvane
