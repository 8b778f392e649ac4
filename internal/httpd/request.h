#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "base/context.h"
#include "base/error.h"
#include "httpd/cookie.h"
#include "httpd/form.h"
#include "httpd/headers.h"
#include "httpd/values.h"

namespace quorvane::httpd {

// The body of a request grew past the limit set with Request::LimitBody.
inline constexpr Sentinel ErrBodyTooLarge{"http: request body too large"};

namespace internal {
class Exchange;
struct RequestBuilder;
}  // namespace internal

// One HTTP request as a handler sees it. A handler may read and change it
// (context, path values, parsed forms) on the thread it runs on; it is not
// shared between threads while the handler runs.
class Request {
 public:
  // An empty "GET /" request; the server and the test harness fill real ones.
  Request();
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& Method() const { return method_; }
  // The request target exactly as it came on the request line.
  const std::string& RequestURI() const { return target_; }
  // The path with percent escapes decoded.
  const std::string& Path() const { return path_; }
  // The path as sent, escapes kept (escapes of letters, digits and "-._~" are decoded).
  const std::string& RawPath() const { return raw_path_; }
  // The query without "?", as sent.
  const std::string& RawQuery() const { return raw_query_; }
  // The parsed query; pairs that do not parse are left out.
  const Values& Query() const;
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  int Version() const { return version_; }
  const Headers& Header() const { return header_; }
  Headers& MutableHeader() { return header_; }
  // The Host header (or the authority of an absolute request target).
  const std::string& Host() const { return host_; }
  // The client's address, "127.0.0.1:54321" or "[::1]:54321".
  const std::string& RemoteAddr() const { return remote_addr_; }
  // Whether the request came over TLS.
  bool TLS() const { return tls_; }
  // The client certificate the TLS layer verified, or nullptr. Owned by the
  // request; valid while it lives.
  X509* PeerCertificate() const { return peer_cert_.get(); }

  // The value of the first cookie with this name, or nullopt.
  std::optional<std::string> Cookie(std::string_view name) const;
  std::vector<httpd::Cookie> Cookies() const;

  // The value the router matched for the wildcard {name}, or empty text.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string_view value);
  // The pattern that matched, as registered ("GET /certificates/{id}").
  const std::string& Pattern() const { return pattern_; }
  void SetPattern(std::string pattern) { pattern_ = std::move(pattern); }
  // Replaces the path (middleware that strips a prefix uses it).
  void SetPath(std::string path, std::string raw_path);

  // Ends when the client goes away, when the server shuts down, or when the
  // response has been sent.
  const base::Context& Context() const { return ctx_; }
  // Middleware passes values on by replacing the context with a child of it.
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  // The declared body length, or nullopt (chunked or none given).
  std::optional<std::uint64_t> ContentLength() const { return content_length_; }
  // Reads up to n bytes of the body into buf; 0 at its end. Blocks while the
  // client sends.
  Result<std::size_t> ReadBody(char* buf, std::size_t n);
  // Reads the rest of the body (within the limit of LimitBody).
  Result<std::string> ReadAllBody();
  // Reads at most max bytes and stops there without an error.
  Result<std::string> ReadBodyUpTo(std::size_t max);
  // Caps the body: every byte up to max reads normally; reading past it fails
  // with ErrBodyTooLarge (naming max) and the connection is closed after the
  // response. A second call can only lower the cap.
  void LimitBody(std::uint64_t max);
  // Whether a read ran into the cap of LimitBody.
  bool BodyTooLarge() const { return too_large_; }

  // Parses the query and, for POST, PUT and PATCH with a URL-encoded body,
  // the body (at most 10 MiB without a lower LimitBody). Safe to call again.
  Result<void> ParseForm();
  // ParseForm plus a multipart/form-data body (ErrNotMultipart otherwise);
  // see ReadMultipartForm for max_memory.
  Result<void> ParseMultipartForm(std::size_t max_memory);
  // Body fields first, then query fields (after ParseForm).
  const Values& Form() const { return form_; }
  // Body fields only (after ParseForm).
  const Values& PostForm() const { return post_form_; }
  // The parsed multipart form, or nullptr.
  const MultipartForm* Multipart() const { return multipart_.get(); }
  // The first value of key in Form or PostForm, parsing on first use with a
  // 32 MiB memory budget; parse errors leave the fields empty.
  std::string_view FormValue(std::string_view key);
  std::string_view PostFormValue(std::string_view key);
  // The first file of a multipart field, parsing on first use; fails with
  // "http: no such file" when there is none.
  Result<const FormFile*> File(std::string_view key);

 private:
  friend struct internal::RequestBuilder;

  std::string method_ = "GET";
  std::string target_ = "/";
  std::string path_ = "/";
  std::string raw_path_ = "/";
  std::string raw_query_;
  mutable std::optional<Values> query_;
  int version_ = 11;
  Headers header_;
  std::string host_;
  std::string remote_addr_;
  bool tls_ = false;
  std::shared_ptr<X509> peer_cert_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string pattern_;
  base::Context ctx_ = base::Context::Background();

  std::shared_ptr<internal::Exchange> exchange_;
  std::optional<std::uint64_t> content_length_;
  std::uint64_t body_read_ = 0;
  std::optional<std::uint64_t> body_limit_;
  bool body_eof_ = false;
  bool too_large_ = false;

  bool form_parsed_ = false;
  Values form_;
  Values post_form_;
  std::unique_ptr<MultipartForm> multipart_;
};

}  // namespace quorvane::httpd
