#include "deploy/http_sink_testing.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/tls.h"

namespace quorvane::deploy::testing {

std::string SeenRequest::Get(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

HTTPSink::HTTPSink(const httpd::TestPKI* pki) : tls_(pki != nullptr) {
  router_.Handle("/", [this](httpd::Request& req, httpd::Response& res) { Serve(req, res); });
  httpd::ServerOptions options{.Addr = "127.0.0.1:0", .Handler = router_.AsHandler(), .Runtime = &runtime_};
  if (pki != nullptr) {
    auto cert = httpd::Certificate::LoadFiles(pki->ServerCertA, pki->ServerKeyA);
    QV_CHECK(cert.has_value(), "the test PKI's server certificate loads");
    options.TLS = httpd::TLSOptions{.GetCertificate = [c = *cert] { return c; }};
  }
  auto server = httpd::Server::Listen(std::move(options));
  QV_CHECK(server.has_value(), "a loopback port is free");
  server_ = std::move(*server);
}

HTTPSink::~HTTPSink() { server_->Close(); }

std::string HTTPSink::URL(std::string_view path, std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(Port()) +
         std::string(path);
}

std::vector<SeenRequest> HTTPSink::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void HTTPSink::Serve(httpd::Request& req, httpd::Response& res) {
  SeenRequest seen{.Method = req.Method(), .Target = req.Path(), .Body = "", .Header = {}};
  auto body = req.ReadAllBody();
  seen.Body = body ? *body : "<unreadable>";
  for (const auto& [k, v] : req.Header()) seen.Header.emplace_back(k, v);
  {
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
  }
  const std::string path = req.Path();
  if (path.starts_with("/status/")) {
    res.WriteHeader(std::stoi(path.substr(8)));
    const std::string n(req.Query().Get("n"));
    res.Write(n.empty() ? std::string("reply") : std::string(std::stoul(n), 'x'));
  } else if (path == "/slow") {
    res.Defer();
  } else if (path == "/endless") {
    auto stream = res.StartStream();
    const std::string chunk(16 << 10, 'e');
    // Until the client hangs up; a full queue waits for the connection to drain.
    while (!stream->Context().Done()) {
      if (!stream->Write(chunk)) stream->Context().WaitFor(std::chrono::milliseconds(5));
    }
  } else if (path.starts_with("/redirect/")) {
    httpd::Redirect(req, res, req.Query().Get("to"), std::stoi(path.substr(10)));
  } else {
    res.Write("ok");
  }
}

}  // namespace quorvane::deploy::testing
