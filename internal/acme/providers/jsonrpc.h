#pragma once

// JSON-RPC 2.0 calls over a provider's API.
// Included by the files of acme/providers only.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acme/providers/common.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvane::acme::providers {

// POSTs {"jsonrpc":"2.0","id":<n>,"method","params"} to url and gives the
// answer's result. An error object fails as "<provider>: <step>: <message>
// (<code>)"; an answer for another id, or with neither result nor error,
// fails too.
Result<nlohmann::json> JSONRPCCall(const base::Context& ctx, const API& api, std::string_view step,
                                   const std::string& url, std::string_view method, nlohmann::json params);

}  // namespace quorvane::acme::providers
