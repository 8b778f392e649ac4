#include "winsetup/desktop.h"

#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "base/hostport.h"
#include "base/strings.h"
#include "base/wake.h"
#include "winsetup/plan.h"

namespace quorvane::winsetup {

namespace {

constexpr std::string_view kMutexName = "Global\\Quorvane-Setup";

struct WebTarget {
  std::string Scheme;  // lower case
  std::string Host;
  std::string Port;
};

// The scheme, host and port of an http or https address; nothing for any
// other text.
std::optional<WebTarget> webTarget(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  WebTarget t{.Scheme = base::ToLowerASCII(url.substr(0, colon))};
  if (t.Scheme != "http" && t.Scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  const bool has_port = authority.back() != ']' && authority.find(':') != std::string_view::npos;
  if (has_port) {
    auto hp = base::SplitHostPort(authority);
    if (!hp || hp->Host.empty() || hp->Port.empty()) return std::nullopt;
    t.Host = hp->Host;
    t.Port = hp->Port;
  } else {
    t.Host = authority.front() == '[' ? std::string(authority.substr(1, authority.size() - 2)) : std::string(authority);
    t.Port = t.Scheme == "https" ? "443" : "80";
  }
  if (t.Host.empty()) return std::nullopt;
  return t;
}

}  // namespace

Result<std::function<void()>> Single(Desktop& desktop) {
  auto release = desktop.CreateMutex(kMutexName);
  if (!release) {
    if (release.error().Is(ErrMutexTaken)) return Error("another Quorvane setup is running");
    return release.error();
  }
  return *release;
}

void ShowLog(Desktop& desktop, Folders& folders, std::string_view path) {
  if (path.empty()) return;
  auto system = folders.Known(KnownFolder::System);
  if (!system) return;
  (void)desktop.Start(base::UTF8Of(base::PathFromUTF8(*system) / "notepad.exe"), {std::string(path)}, *system, Show::Shown);
}

bool WaitWeb(std::string_view url, std::chrono::milliseconds limit, const base::Clock& clock) {
  auto target = webTarget(url);
  if (!target) return false;
  const base::Time deadline = clock.Now() + limit;
  for (;;) {
    if (Answers(target->Host, target->Port, std::chrono::seconds(1))) return true;
    if (clock.Now() >= deadline) return false;
    (void)base::Sleep(base::Context::Background(), clock, std::chrono::milliseconds(200));
  }
}

Result<std::string> browserAddress(std::string_view url) {
  auto target = webTarget(url);
  if (!target) return Error("not a web address: " + base::Quote(url));
  std::string out = target->Scheme;
  for (unsigned char c : url.substr(url.find(':'))) {
    if (c == '"' || c == ' ' || c < 0x20 || c == 0x7F) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<void> OpenAsShellUser(Desktop& desktop, Folders& folders, std::string_view url) {
  QV_ASSIGN_OR_RETURN(std::string address, browserAddress(url));
  std::string windows = folders.Env("SystemRoot");
  if (windows.empty()) {
    QV_ASSIGN_OR_RETURN(windows, folders.Known(KnownFolder::Windows));
  }
  return desktop.StartAsShellUser(base::UTF8Of(base::PathFromUTF8(windows) / "explorer.exe"), " \"" + address + "\"");
}

}  // namespace quorvane::winsetup
