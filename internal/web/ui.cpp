// Helpers of the certificate forms: the names field, the custom directory
// kept on edit, and the DNS credentials the forms offer.

#include "base/strings.h"
#include "logging/logging.h"
#include "store/dns_credential_repo.h"
#include "web/certificates_internal.h"
#include "web/views/credentials.h"

namespace quorvane::web {

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : base::Split(text, ",")) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

void keepCustomCA(const store::Certificate& stored, store::Certificate& built, const certificateRequest& req) {
  if (caKnown(stored.CADirURL)) return;
  if (base::ToLowerASCII(base::TrimSpace(req.CA)) == caChoice(stored.CADirURL)) built.CADirURL = stored.CADirURL;
}

std::vector<views::CredOption> Server::credOptions(const base::Context& ctx) const {
  std::vector<views::CredOption> out;
  if (dnsCreds_ == nullptr) return out;
  auto listed = dnsCreds_->List(ctx);
  if (!listed) {
    logger_->Error("list dns credentials", {{"error", listed.error()}});
    return out;
  }
  out.reserve(listed->size());
  for (auto& cred : *listed) {
    out.push_back({.ID = std::move(cred.ID), .Name = std::move(cred.Name), .Provider = std::move(cred.Provider)});
  }
  return out;
}

}  // namespace quorvane::web
