#pragma once

// Included by webroot/*.cpp and the package's tests only.

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace quorvane::webroot {

// Whether Write adds IIS's "web.config": Windows builds only.
#ifdef _WIN32
inline constexpr bool kIISSwitch = true;
#else
inline constexpr bool kIISSwitch = false;
#endif

// What "web.config" holds: 237 bytes, tab-indented, a line feed after every line.
inline constexpr std::string_view kIISConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<configuration>\n"
    "\t<system.webServer>\n"
    "\t\t<staticContent>\n"
    "\t\t\t<remove fileExtension=\".\" />\n"
    "\t\t\t<mimeMap fileExtension=\".\" mimeType=\"text/plain\" />\n"
    "\t\t</staticContent>\n"
    "\t</system.webServer>\n"
    "</configuration>\n";

// The two folders below the web root, in order.
inline constexpr const char* kChallengeDirs[] = {".well-known", "acme-challenge"};

// The cleaned path of the token's file, or the refusal of a relative web
// root or a token outside the alphabet.
Result<std::filesystem::path> challengePath(std::string_view root, std::string_view token);

// A failed operation ("stat", "open", "mkdir" or "remove") on path: "OP
// PATH: TEXT" in English, the step in the reader's language, the system's
// own text (cause) last.
Error opError(std::string_view op, const std::filesystem::path& path, Error cause);

// Write with the IIS switch given, so both behaviours can be tested on one system.
Result<void> writeChallenge(std::string_view root, std::string_view token, std::string_view key_auth, bool iis);

}  // namespace quorvane::webroot
