// The rules of the keys that several places read or write: loading, the
// configuration page, the console and the start-up all call these, so a
// value is refused with the same message wherever it is entered or read.

#include <chrono>

#include "base/duration.h"
#include "base/hostport.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/writer.h"
#include "i18n/message.h"

namespace quorvane::config {
namespace {

constexpr std::chrono::nanoseconds kDefaultSessionLifetime = std::chrono::hours(12);

bool ListenAddress(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  return hp && base::ParsePort(hp->Port).has_value();
}

}  // namespace

Result<std::chrono::nanoseconds> Auth::SessionLifetime() const {
  if (SessionTTL.empty()) return kDefaultSessionLifetime;
  auto d = base::ParseDuration(SessionTTL);
  if (!d) return i18n::Wrap(d.error(), "err.cfg.session_ttl_parse", SessionTTL);
  if (d->count() <= 0) return i18n::E("err.cfg.session_ttl", SessionTTL);
  return *d;
}

Result<std::optional<int>> Server::ChallengePort() const {
  // Blanks around it are dropped, as the configuration page drops them.
  auto text = base::TrimSpace(ChallengeHTTPPort);
  if (text.empty()) return std::optional<int>();
  auto port = base::ParsePort(text);
  if (!port) return i18n::E("err.cfg.challenge_port", ChallengeHTTPPort);
  return port;
}

Result<void> CheckHTTPAddr(std::string_view addr) {
  if (!ListenAddress(addr)) return i18n::E("err.cfg.http_addr", addr);
  return Ok();
}

Result<void> CheckAgentListenAddr(std::string_view addr) {
  if (!addr.empty() && !ListenAddress(addr)) return i18n::E("err.cfg.listen_addr", addr);
  return Ok();
}

Result<netproxy::PasswordSplit> ProxyURLInput(std::string_view text) {
  auto value = std::string(base::TrimSpace(text));
  // YAML holds Unicode text only: an invalid byte would be read back as another character.
  if (!base::ValidUTF8(value)) return Error("the value is no valid UTF-8 text");
  QV_RETURN_IF_ERROR(netproxy::Validate(value));
  return netproxy::SplitPassword(value);
}

}  // namespace quorvane::config
