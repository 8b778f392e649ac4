// The network scan in the web layer: the stored ranges, the two forms, one
// scan at a time with its storing, log and audit, and the daily loop.

#include <string>
#include <vector>

#include "base/strings.h"
#include "base/wake.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "store/audit_repo.h"
#include "store/scan_repo.h"
#include "store/settings_repo.h"
#include "web/agents/foundpages.h"
#include "web/agents/netscan_internal.h"
#include "web/core/http.h"

namespace quorvane::web {

namespace {

constexpr std::string_view kRangesKey = "netscan.ranges";
// A scan's own limit; the server's stop ends it sooner.
constexpr std::chrono::minutes kScanLimit{20};
constexpr std::chrono::hours kScanEvery{24};

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : base::Split(text, "\n")) {
    // The "\r" of a "\r\n" line end goes with the trimmed white space.
    auto trimmed = base::TrimSpace(line);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<i18n::Msg> formatScanDetail(std::int64_t endpoints, std::int64_t skipped) {
  if (skipped <= 0) return {i18n::M("msg.audit.scan", std::to_string(endpoints))};
  return {i18n::M("msg.audit.scan_capped", std::to_string(endpoints), std::to_string(skipped))};
}

std::vector<std::string> FoundPages::scanRanges(const base::Context& ctx) const {
  if (deps_.settings == nullptr) return {};
  auto stored = deps_.settings->Get(ctx, kRangesKey);
  if (!stored || !*stored) return {};
  return splitLines(**stored);
}

bool FoundPages::scanBusy() const {
  base::MutexLock lock(scanMu_);
  return scanRunning_;
}

void FoundPages::handleScanRanges(httpd::Request& r, httpd::Response& w) {
  if (deps_.settings == nullptr) return pageNotFound(r, w);
  if (auto parsed = r.ParseForm(); !parsed) return uiError(w, r, 400, "err.invalid_form");
  const std::vector<std::string> lines = splitLines(r.FormValue("ranges"));
  auto stored = writeInTransaction(r.Context(), "save scan ranges", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(deps_.settings->Set(tx, kRangesKey, base::Join(lines, "\n")));
    return recordAuditMsgIn(tx, r.Context(), "network_scan_config", "network",
                            {i18n::M("msg.audit.ranges", std::to_string(lines.size()))});
  });
  if (!stored) {
    deps_.logger->Error("save scan ranges", {{"error", stored.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  httpd::Redirect(r, w, "/certificates/found?scan=saved", 303);
}

void FoundPages::handleScanNow(httpd::Request& r, httpd::Response& w) {
  if (deps_.scans == nullptr) return pageNotFound(r, w);
  auto user = userFrom(r.Context());
  const std::string actor = user ? user->Username : "system";
  // Without stored ranges there is nothing to scan; saying so keeps the
  // page from reporting a save that did not happen.
  std::string_view value = "noranges";
  if (!scanRanges(r.Context()).empty()) value = startScan(actor) ? "started" : "busy";
  httpd::Redirect(r, w, "/certificates/found?scan=" + std::string(value), 303);
}

bool FoundPages::startScan(std::string_view actor) {
  if (deps_.scans == nullptr) return false;
  base::TaskGroup* tasks = nullptr;
  base::Context server_ctx = base::Context::Background();
  {
    base::MutexLock lock(scanMu_);
    if (scanRunning_ || scanTasks_ == nullptr || scanCtx_.Done()) return false;
    scanRunning_ = true;
    tasks = scanTasks_;
    server_ctx = scanCtx_;
  }
  // The task belongs to the server's group: a stop ends its context, and the
  // join waits for it (storing included) before the database closes.
  tasks->Go([this, server_ctx, who = std::string(actor)] {
    struct clearRunning {
      FoundPages* s;
      ~clearRunning() {
        {
          base::MutexLock lock(s->scanMu_);
          s->scanRunning_ = false;
        }
        if (s->deps_.events) s->deps_.events->publish("changed");
      }
    } clear{this};
    auto [limited, cancel] = base::WithTimeout(server_ctx, kScanLimit);
    runScan(limited, who);
    cancel();
  });
  return true;
}

void FoundPages::runScan(const base::Context& ctx, std::string_view actor) {
  const std::vector<std::string> lines = scanRanges(ctx);
  if (lines.empty()) return;
  netscan::ScanResult got = scanner_ ? scanner_(ctx, lines) : netscan::Scan(ctx, lines, netscan::Options{});
  if (got.Err && got.Findings.empty()) {
    deps_.logger->Error("network scan", {{"error", *got.Err}});
    return;
  }
  std::vector<store::ScanFinding> rows;
  rows.reserve(got.Findings.size());
  for (auto& f : got.Findings) {
    rows.push_back(store::ScanFinding{.ID = "",
                                      .Host = std::move(f.Host),
                                      .Hostname = std::move(f.Hostname),
                                      .Port = f.Port,
                                      .Thumbprint = std::move(f.Thumbprint),
                                      .Subject = std::move(f.Subject),
                                      .Issuer = std::move(f.Issuer),
                                      .DNSNames = std::move(f.DNSNames),
                                      .NotAfter = f.NotAfter,
                                      .SelfSigned = f.SelfSigned,
                                      .Product = std::move(f.Product),
                                      .Banner = std::move(f.Banner),
                                      .SeenAt = f.SeenAt});
  }
  // Findings of a scan cut at its limit are stored like those of a whole one.
  const base::Context store_ctx = base::WithoutCancel(ctx);
  if (auto replaced = deps_.scans->Replace(store_ctx, rows); !replaced) {
    deps_.logger->Error("store scan findings", {{"error", replaced.error()}});
    return;
  }
  deps_.logger->Info("network scan finished", {{"endpoints", static_cast<std::int64_t>(rows.size())},
                                          {"ranges", static_cast<std::int64_t>(lines.size())},
                                          {"skipped", static_cast<std::int64_t>(got.Skipped)}});
  if (deps_.audit == nullptr) return;
  i18n::Text detail(formatScanDetail(static_cast<std::int64_t>(rows.size()), got.Skipped));
  (void)deps_.audit->Add(store_ctx, store::AuditEntry{.ID = "",
                                                 .Actor = std::string(actor),
                                                 .Action = "network_scan",
                                                 .Target = "network",
                                                 .Detail = detail.String(),
                                                 .DetailMsg = detail.Encode(),
                                                 .CreatedAt = {}});
}

void FoundPages::StartNetScan(const base::Context& ctx, base::TaskGroup& tasks) {
  {
    base::MutexLock lock(scanMu_);
    scanCtx_ = ctx;
    scanTasks_ = &tasks;
  }
  if (deps_.scans == nullptr || deps_.settings == nullptr) return;
  tasks.Go([this, ctx] {
    base::Every(
        ctx, now(), kScanEvery, nullptr,
        [this](const base::Context& tick) {
          if (!scanRanges(tick).empty()) (void)startScan("system");
        },
        base::EveryOptions{.RunAtStart = false, .FirstDelay = std::nullopt});
  });
}

}  // namespace quorvane::web
