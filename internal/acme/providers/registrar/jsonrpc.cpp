#include "acme/providers/jsonrpc.h"

#include <atomic>

#include "acme/providers/records.h"

namespace quorvane::acme::providers {

Result<nlohmann::json> JSONRPCCall(const base::Context& ctx, const API& api, std::string_view step,
                                   const std::string& url, std::string_view method, nlohmann::json params) {
  static std::atomic<long long> next_id{1};
  const long long id = next_id++;
  nlohmann::json call = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  QV_ASSIGN_OR_RETURN(auto j, api.JSON(ctx, step, JSONRequest("POST", url, call)));
  if (!j.is_object()) return api.Fail(step, "the answer is no JSON-RPC response: " + Shown(j));
  // A server that could not read the call answers its error with id null.
  const bool ours = j.contains("id") && j["id"] == nlohmann::json(id);
  const bool failed = j.contains("error") && !j["error"].is_null();
  if (!ours && !(failed && j.contains("id") && j["id"].is_null())) {
    return api.Fail(step, "the answer is for another call (id " + (j.contains("id") ? j["id"].dump() : "missing") + ")");
  }
  if (failed) {
    const auto& e = j["error"];
    std::string message = e.is_object() ? StringAt(e, "message") : "";
    if (message.empty()) message = "the call failed";
    if (e.is_object() && e.contains("code") && e["code"].is_number_integer()) {
      message += " (" + std::to_string(e["code"].get<long long>()) + ")";
    }
    return api.Fail(step, BodySnippet(message));
  }
  if (!j.contains("result")) return api.Fail(step, "the answer holds neither result nor error");
  return j["result"];
}

}  // namespace quorvane::acme::providers
