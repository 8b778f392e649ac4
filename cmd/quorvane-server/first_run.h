#pragma once

// First-run set-up of the local administrator, the local addresses of the
// set-up and sign-in pages, the extra listener on 127.0.0.1 and the
// console's notices.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "httpd/handler.h"
#include "httpd/server.h"
#include "httpd/tls.h"
#include "logging/logging.h"

namespace quorvane::servercmd {

// Whether first-run set-up is pending: no password hash, no plain password
// and no directory sign-in. Then an empty user name becomes "admin" (in
// memory only).
bool prepareLocalAdmin(config::Config& cfg);

// "http(s)://127.0.0.1:<port of addr><path>"; port 443 when addr has none.
std::string localPageURL(std::string_view addr, bool https, std::string_view path);

// Whether a browser on this computer reaches a listener on addr.
bool listensOnLoopback(std::string_view addr);

// Serves handler also on 127.0.0.1 at addr's port when addr cannot be
// reached from this computer; TLS as the main listener when given. Null
// when not needed or when it cannot listen (a warning is logged).
std::unique_ptr<httpd::Server> startLoopback(std::string_view addr, httpd::Handler handler,
                                             const std::optional<httpd::TLSOptions>& tls,
                                             const std::shared_ptr<const logging::Logger>& logger,
                                             std::string_view purpose);

std::string firstSetupNotice(std::string_view url);
std::string defaultPasswordNotice(std::string_view url);

// A notice the console shows; empty text when there is nothing to show.
using noticeFunc = std::function<std::string()>;
// The notice while pending() holds, then empty text.
noticeFunc setupNoticeFunc(std::string url, std::function<bool()> pending);
noticeFunc defaultPasswordNoticeFunc(std::string url, std::function<bool()> pending);

}  // namespace quorvane::servercmd
