#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/timefmt.h"
#include "httpd/conn_internal.h"

namespace quorvane::httpd::internal {

Ticks NowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

Ticks TicksAfter(std::chrono::nanoseconds d) {
  auto at = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  return at.time_since_epoch().count();
}

std::string_view DateHeader() {
  // Plain characters, not a string: mingw-w64's emulated thread-local
  // storage releases a thread's objects before their destructors run.
  thread_local std::int64_t second = -1;
  thread_local std::array<char, 32> text{};
  thread_local std::size_t length = 0;
  base::Time now = base::RealClock::Get().Now();
  std::int64_t s = base::ToUnix(now);
  if (s != second) {
    const std::string formatted = FormatHTTPDate(now);
    length = std::min(formatted.size(), text.size());
    std::copy_n(formatted.begin(), length, text.begin());
    second = s;
  }
  return std::string_view(text.data(), length);
}

bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view part : base::Split(list, ",")) {
    if (base::EqualFoldASCII(base::TrimSpace(part), token)) return true;
  }
  return false;
}

bool ValidHost(std::string_view host) {
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~:[]%!$&'()*+,;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string SimpleResponse(int status, std::string_view text) {
  std::string body = fmt::format("{} {}", status, text);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
}

std::optional<std::string> RefusedHeader(const Response& res) {
  for (const auto& [k, v] : res.Header()) {
    if (!ValidHeaderName(k) || !ValidHeaderValue(v)) return k;
  }
  return std::nullopt;
}

std::optional<std::string> SerializeBuffered(const Response& res, int version, bool head, bool keep) {
  int status = res.Status();
  if (status < 100 || status > 999 || RefusedHeader(res)) return std::nullopt;
  bool body_allowed = !(status == 204 || status == 304 || (status >= 100 && status < 200));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
  // A shared body is written by the caller from its own bytes.
  const bool shared = ResponseAccess::SharedBody(res) != nullptr;
  out.reserve(out.size() + 256 + (shared ? 0 : res.Body().size()));
  bool have_length = false;
  for (const auto& [k, v] : res.Header()) {
    if (base::EqualFoldASCII(k, "Connection") || base::EqualFoldASCII(k, "Transfer-Encoding")) continue;
    if (base::EqualFoldASCII(k, "Content-Length")) {
      // The body written decides, except for HEAD, where the handler may
      // announce the length of the body it did not write.
      if (!body_allowed || !head || have_length) continue;
      have_length = true;
    }
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!res.Header().Has("Date")) {
    out += "Date: ";
    out += DateHeader();
    out += "\r\n";
  }
  if (body_allowed && !have_length && (!head || !res.Body().empty())) {
    out += fmt::format("Content-Length: {}\r\n", res.Body().size());
  }
  if (!keep) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (body_allowed && !head && !shared) out += res.Body();
  return out;
}

StreamHeadBytes StreamHead(int status, const Headers& header, int version, bool keep) {
  StreamHeadBytes head;
  head.Chunked = version == 11;
  // Without chunks only the close ends the body.
  head.Close = !keep || !head.Chunked;
  for (std::string_view v : header.Values("Connection")) {
    if (HasToken(v, "close")) head.Close = true;
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
  for (const auto& [k, v] : header) {
    if (!ValidHeaderName(k) || !ValidHeaderValue(v)) {
      if (!head.Refused) head.Refused = k;
      continue;
    }
    if (base::EqualFoldASCII(k, "Content-Length") || base::EqualFoldASCII(k, "Transfer-Encoding")) continue;
    // An event stream may announce keep-alive; a close is ours to say.
    if (base::EqualFoldASCII(k, "Connection") && head.Close) continue;
    out += k + ": " + v + "\r\n";
  }
  if (head.Refused) {
    head.Chunked = false;
    head.Close = true;
    head.Bytes = SimpleResponse(500, "internal error");
    return head;
  }
  if (!header.Has("Date")) {
    out += "Date: ";
    out += DateHeader();
    out += "\r\n";
  }
  if (head.Chunked) out += "Transfer-Encoding: chunked\r\n";
  if (head.Close) out += "Connection: close\r\n";
  out += "\r\n";
  head.Bytes = std::move(out);
  return head;
}

}  // namespace quorvane::httpd::internal
