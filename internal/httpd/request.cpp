#include "httpd/request.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "httpd/exchange_internal.h"

namespace quorvane::httpd {
namespace {

constexpr std::size_t kMaxURLEncodedForm = 10u << 20;
constexpr std::size_t kDefaultMultipartMemory = 32u << 20;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool UnreservedByte(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

bool FormMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

namespace internal {

Result<Target> ParseTarget(std::string_view target) {
  Target out;
  std::string_view rest = target;
  if (!rest.starts_with("/")) {
    std::string_view scheme;
    if (base::ToLowerASCII(rest.substr(0, 7)) == "http://") {
      scheme = rest.substr(0, 7);
    } else if (base::ToLowerASCII(rest.substr(0, 8)) == "https://") {
      scheme = rest.substr(0, 8);
    } else {
      return Error("invalid request target");
    }
    rest.remove_prefix(scheme.size());
    auto slash = rest.find_first_of("/?");
    out.Authority = std::string(rest.substr(0, slash));
    if (out.Authority.empty() || out.Authority.find('@') != std::string::npos) return Error("invalid request target");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.starts_with("?")) {
      out.RawQuery = std::string(rest.substr(1));
      rest = "/";
    }
  }
  std::string_view path = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    out.RawQuery = std::string(rest.substr(q + 1));
  }
  if (path.find('#') != std::string_view::npos || out.RawQuery.find('#') != std::string::npos) {
    return Error("invalid request target");
  }
  for (std::size_t i = 0; i < path.size(); i++) {
    char c = path[i];
    if (c != '%') {
      out.Path.push_back(c);
      out.RawPath.push_back(c);
      continue;
    }
    if (i + 2 >= path.size() || HexDigit(path[i + 1]) < 0 || HexDigit(path[i + 2]) < 0) {
      return Error("invalid URL escape in request target");
    }
    int decoded = HexDigit(path[i + 1]) * 16 + HexDigit(path[i + 2]);
    out.Path.push_back(static_cast<char>(decoded));
    if (UnreservedByte(decoded)) {
      out.RawPath.push_back(static_cast<char>(decoded));
    } else {
      out.RawPath.append(path.substr(i, 3));
    }
    i += 2;
  }
  return out;
}

void RequestBuilder::Fill(Request& req) && {
  req.method_ = std::move(Method);
  req.target_ = std::move(Target);
  req.path_ = std::move(Path);
  req.raw_path_ = std::move(RawPath);
  req.raw_query_ = std::move(RawQuery);
  req.version_ = Version;
  req.header_ = std::move(Header);
  req.host_ = std::move(Host);
  req.remote_addr_ = std::move(RemoteAddr);
  req.tls_ = TLS;
  req.peer_cert_ = std::move(PeerCert);
  req.content_length_ = ContentLength;
  req.exchange_ = std::move(Conn);
  req.ctx_ = std::move(Context);
}

}  // namespace internal

Request::Request() = default;
Request::~Request() = default;

const Values& Request::Query() const {
  if (!query_) query_ = ParseQueryLenient(raw_query_);
  return *query_;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (std::string_view line : header_.Values("Cookie")) {
    for (auto& c : ParseCookieHeader(line)) {
      if (c.Name == name) return std::move(c.Value);
    }
  }
  return std::nullopt;
}

std::vector<httpd::Cookie> Request::Cookies() const {
  std::vector<httpd::Cookie> out;
  for (std::string_view line : header_.Values("Cookie")) {
    for (auto& c : ParseCookieHeader(line)) out.push_back(std::move(c));
  }
  return out;
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string_view value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::string(value);
      return;
    }
  }
  path_values_.emplace_back(name, value);
}

void Request::SetPath(std::string path, std::string raw_path) {
  path_ = std::move(path);
  raw_path_ = std::move(raw_path);
}

Result<std::size_t> Request::ReadBody(char* buf, std::size_t n) {
  if (body_eof_ || n == 0 || !exchange_) return std::size_t{0};
  if (too_large_) return Error(fmt::format("{} (limit {} bytes)", ErrBodyTooLarge.Text, *body_limit_)).Tag(ErrBodyTooLarge);
  // A client that waits for "100 Continue" with a body declared larger than
  // the cap is refused before it sends any of it.
  if (body_limit_ && body_read_ == 0 && content_length_ && *content_length_ > *body_limit_ &&
      exchange_->ExpectsContinue()) {
    too_large_ = true;
    return Error(fmt::format("{} (limit {} bytes)", ErrBodyTooLarge.Text, *body_limit_)).Tag(ErrBodyTooLarge);
  }
  std::size_t want = n;
  bool probing = false;
  if (body_limit_) {
    if (body_read_ >= *body_limit_) {
      // At the cap: one more byte tells a body that ends here from one that goes on.
      want = 1;
      probing = true;
    } else {
      want = static_cast<std::size_t>(std::min<std::uint64_t>(n, *body_limit_ - body_read_));
    }
  }
  QV_ASSIGN_OR_RETURN(std::size_t got, exchange_->ReadBody(buf, want));
  if (got == 0) {
    body_eof_ = true;
    return std::size_t{0};
  }
  if (probing) {
    too_large_ = true;
    return Error(fmt::format("{} (limit {} bytes)", ErrBodyTooLarge.Text, *body_limit_)).Tag(ErrBodyTooLarge);
  }
  body_read_ += got;
  return got;
}

Result<std::string> Request::ReadAllBody() {
  std::string out;
  char buf[16384];
  while (true) {
    QV_ASSIGN_OR_RETURN(std::size_t got, ReadBody(buf, sizeof buf));
    if (got == 0) return out;
    out.append(buf, got);
  }
}

Result<std::string> Request::ReadBodyUpTo(std::size_t max) {
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    QV_ASSIGN_OR_RETURN(std::size_t got, ReadBody(buf, std::min(sizeof buf, max - out.size())));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

void Request::LimitBody(std::uint64_t max) {
  if (!body_limit_ || max < *body_limit_) body_limit_ = max;
}

Result<void> Request::ParseForm() {
  if (form_parsed_) return Ok();
  form_parsed_ = true;
  std::optional<Error> failure;
  if (FormMethod(method_)) {
    auto media = ParseMediaType(header_.Get("Content-Type"));
    std::string type = media ? media->Type : "";
    if (type.empty() && header_.Get("Content-Type").empty()) type = "application/octet-stream";
    if (type == "application/x-www-form-urlencoded") {
      auto body = ReadBodyUpTo(kMaxURLEncodedForm + 1);
      if (!body) {
        failure = body.error();
      } else if (body->size() > kMaxURLEncodedForm) {
        failure = Error("http: POST too large");
      } else if (auto parsed = ParseQuery(*body); parsed) {
        post_form_ = std::move(*parsed);
      } else {
        post_form_ = ParseQueryLenient(*body);
        failure = parsed.error();
      }
    }
  }
  form_ = post_form_;
  auto query = ParseQuery(raw_query_);
  const Values& q = query ? *query : Query();
  for (const auto& [k, vs] : q) {
    for (const auto& v : vs) form_.Add(k, v);
  }
  if (failure) return *failure;
  if (!query) return query.error();
  return Ok();
}

Result<void> Request::ParseMultipartForm(std::size_t max_memory) {
  if (multipart_) return Ok();
  std::optional<Error> form_err;
  if (!form_parsed_) {
    if (auto r = ParseForm(); !r) form_err = r.error();
  }
  auto media = ParseMediaType(header_.Get("Content-Type"));
  if (!FormMethod(method_) || !media || media->Type != "multipart/form-data") return Error(ErrNotMultipart);
  auto boundary = media->Params.find("boundary");
  if (boundary == media->Params.end() || boundary->second.empty()) return Error("no multipart boundary param in Content-Type");
  QV_ASSIGN_OR_RETURN(auto form, ReadMultipartForm([this](char* buf, std::size_t n) { return ReadBody(buf, n); },
                                                   boundary->second, max_memory));
  multipart_ = std::make_unique<MultipartForm>(std::move(form));
  for (const auto& [k, vs] : multipart_->Value) {
    for (const auto& v : vs) {
      post_form_.Add(k, v);
      form_.Add(k, v);
    }
  }
  if (form_err) return *form_err;
  return Ok();
}

std::string_view Request::FormValue(std::string_view key) {
  if (!form_parsed_) (void)ParseMultipartForm(kDefaultMultipartMemory);
  return form_.Get(key);
}

std::string_view Request::PostFormValue(std::string_view key) {
  if (!form_parsed_) (void)ParseMultipartForm(kDefaultMultipartMemory);
  return post_form_.Get(key);
}

Result<const FormFile*> Request::File(std::string_view key) {
  if (!multipart_) QV_RETURN_IF_ERROR(ParseMultipartForm(kDefaultMultipartMemory));
  auto it = multipart_->File.find(key);
  if (it == multipart_->File.end() || it->second.empty()) return Error("http: no such file");
  return &it->second.front();
}

}  // namespace quorvane::httpd
