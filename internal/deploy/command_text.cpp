#include "deploy/shell.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "deploy/deploy_internal.h"

// The texts of reload commands: PowerShell quoting, the nginx reload on
// Windows, and which commands a run may batch. No process is started here.

namespace quorvane::deploy {
namespace {

bool IsSingleQuote(char32_t r) { return r == U'\'' || (r >= 0x2018 && r <= 0x201B); }

// Change to a folder, then reload the nginx program of the current folder.
const RE2& SetLocationReload() {
  static const RE2 re(R"((?i)^\s*Set-Location\s+'?([^;|&]+?)'?\s*;\s*\.\\nginx\.exe\s+-s\s+reload\s*$)");
  return re;
}

}  // namespace

std::string psEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto r = base::DecodeUTF8(text.substr(i));
    std::size_t n = r ? r->Size : 1;
    std::string_view piece = text.substr(i, n);
    out += piece;
    if (r && IsSingleQuote(r->Rune)) out += piece;
    i += n;
  }
  return out;
}

std::string NginxWindowsReload(std::string_view folder) {
  const std::string f = psEscape(folder);
  return "& '" + f + "\\nginx.exe' -p '" + f + "' -s reload";
}

std::string SafeReload(std::string_view command) {
  std::string folder;
  if (!RE2::PartialMatch(command, SetLocationReload(), &folder)) return std::string(command);
  if (psEscape(folder) != folder) return std::string(command);
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  return NginxWindowsReload(folder);
}

bool batchable(std::string_view command) {
  if (base::ToUpperASCII(command).find("QUORVANE") != std::string::npos) return false;
  static const RE2 service(
      R"((?i)^\s*(sudo\s+)?(systemctl|service|rc-service|nginx|apachectl|apache2ctl|httpd|docker|podman|caddy|haproxy|Restart-Service)\b)");
  static const RE2 nginx_windows(R"((?i)^\s*&\s+'[^;|&]+\\nginx\.exe'\s+-p\s+'[^;|&]+'\s+-s\s+reload\s*$)");
  return RE2::PartialMatch(command, service) || RE2::PartialMatch(command, nginx_windows) ||
         RE2::PartialMatch(command, SetLocationReload());
}

}  // namespace quorvane::deploy
