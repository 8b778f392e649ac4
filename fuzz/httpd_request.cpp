// HTTP requests served in process: the input is a request as a client
// writes it (request line, header fields, blank line, body), taken apart
// leniently and served through the harness's routes.

#include <chrono>

#include "fuzz.h"
#include "httpd/exchange_internal.h"
#include "httpd/exchange_testing.h"
#include "httpd_handler.h"

namespace {

using namespace quorvane;

std::string_view NextLine(std::string_view& text) {
  std::size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 * 1024) return 0;
  static const auto router = fuzz::HarnessRouter();
  static const httpd::Handler handler = router->AsHandler();

  std::string_view text = fuzz::AsText(data, size);
  std::string_view request_line = NextLine(text);
  auto parts = fuzz::SplitOn(request_line, " ", 3);
  if (parts.size() < 2 || parts[0].empty()) return 0;
  httpd::TestRequest req;
  req.Method = std::string(parts[0]);
  req.Target = std::string(parts[1]);
  if (!httpd::internal::ParseTarget(req.Target)) return 0;  // the server answers 400 itself
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // The server's parser lets no other field through.
    if (!httpd::ValidHeaderName(name) || !httpd::ValidHeaderValue(value)) continue;
    req.Header.Add(name, value);
  }
  req.Body = std::string(text);

  httpd::TestExchange exchange(std::move(req));
  exchange.Serve(handler);
  if (!exchange.Wait(std::chrono::seconds(10))) fuzz::Fail("a buffered response did not complete");
  const int status = exchange.Status();
  if (status < 100 || status > 599) fuzz::Fail("a response with an invalid status", std::to_string(status));
  return 0;
}
