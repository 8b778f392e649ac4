#pragma once

// The data islands of the credential page and the DNS fields as JSON
// values, and the logo addresses; included by view sources only.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web/views/credentials.h"

namespace quorvane::web::views {

// DNSKeys as an object: each code to the list of its keys, members by code.
nlohmann::ordered_json dnsKeysValue(std::span<const DNSProviderOption> options);
// The items as an array of {"c","n"[,"p":true]}.
nlohmann::ordered_json dnsProviderItemsValue(std::span<const dnsProviderItem> items);


}  // namespace quorvane::web::views
