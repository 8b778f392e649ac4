#include "problemreport/problemreport.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "netproxy/proxy.h"
#include "problemreport/build_values.h"
#include "problemreport/report_internal.h"

namespace quorvane::problemreport {
namespace {

constexpr std::size_t kMaxReportBytes = 32 * 1024;
constexpr std::size_t kMaxAnswerBytes = 4096;
constexpr std::string_view kReportHost = QV_REPORT_HOST;

// A fixed text for a fixed identity: the host is a build value.
constexpr const char* kNotReachableText = kReportHost.empty() ? "problem report: the report endpoint not reachable"
                                                               : "problem report: " QV_REPORT_HOST " not reachable";

Error Refusal(HTTPError refusal) {
  auto detail = std::make_shared<HTTPError>(std::move(refusal));
  return Error(detail->Message()).SetDetail(detail);
}

// A Retry-After in whole seconds above 0; a date form and anything else is zero.
base::Duration RetryAfterOf(std::string_view header) {
  auto t = base::TrimSpace(header);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return base::Duration{0};
  auto n = base::ParseInt(t);
  if (!n || *n <= 0 || *n > 1'000'000'000) return base::Duration{0};
  return std::chrono::seconds(*n);
}

}  // namespace

const Sentinel ErrNotReachable{kNotReachableText};

std::string HTTPError::Message() const {
  std::string text = "problem report refused: " + std::to_string(Status);
  if (!Code.empty()) text += " " + Code;
  return text;
}

Result<std::string> Send(const base::Context& ctx, const Client* client, std::string_view url, const Report& report) {
  std::string body = encodeReport(report, -1);
  if (body.size() > kMaxReportBytes) {
    return Error("problem report too large: " + std::to_string(body.size()) + " bytes");
  }
  httpc::Request req;
  req.Method = "POST";
  req.URL = url.empty() ? DefaultEndpoint() : std::string(url);
  if (req.URL.empty()) {
    return Error::Wrap(ErrNotReachable.Text, Error("no problem-report endpoint is built into this program"))
        .Tag(ErrNotReachable);
  }
  if (!req.URL.starts_with("https://") && !req.URL.starts_with("http://")) {
    return Error("build problem report request: " + base::Quote(req.URL) + " is no http or https address");
  }
  req.Header = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.Body = std::move(body);
  req.MaxResponseBytes = kMaxAnswerBytes;
  req.WhenTooLarge = httpc::OverLimit::Truncate;
  // A redirect is the endpoint's answer: the report never goes on to a host
  // the endpoint names.
  req.MaxRedirects = 0;
  // A configured endpoint may carry a token in its path or query.
  req.ShortURLInErrors = true;
  if (client != nullptr) {
    req.Timeout = client->Timeout;
    req.CAPEM = client->CAPEM;
    req.Proxy = client->Proxy;
  } else {
    req.Timeout = std::chrono::seconds(20);
    if (auto proxy = netproxy::ProcessSelector().ProxyFor(req.URL)) req.Proxy.URL = *proxy;
  }
  auto res = httpc::Do(ctx, req);
  if (!res) return Error::Wrap(ErrNotReachable.Text, std::move(res).error()).Tag(ErrNotReachable);

  auto answer = nlohmann::json::parse(res->Body, nullptr, /*allow_exceptions=*/false);
  if (res->Status == 200) {
    if (answer.is_object()) {
      auto id = answer.find("id");
      if (id != answer.end() && id->is_string() && ValidID(id->get_ref<const std::string&>())) {
        return id->get<std::string>();
      }
    }
    return Refusal(HTTPError(200, "bad_answer", base::Duration{0}));
  }
  HTTPError refusal(static_cast<int>(res->Status), "", RetryAfterOf(res->Get("Retry-After")));
  if (answer.is_object()) {
    auto err = answer.find("error");
    if (err != answer.end() && err->is_object()) {
      auto code = err->find("code");
      if (code != err->end() && code->is_string()) refusal.Code = code->get<std::string>();
    }
  }
  return Refusal(std::move(refusal));
}

}  // namespace quorvane::problemreport
