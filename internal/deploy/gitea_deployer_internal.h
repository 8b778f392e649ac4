#pragma once

// Included by deploy/*.cpp and the package's tests only.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deploy/deploy_internal.h"
#include "deploy/gitea_deployer.h"

namespace quorvane::deploy {

// The value of key (any case) in section (any case) of an INI text: the
// first line that sets it, trimmed, quotes removed; empty when none does.
std::string iniValue(std::string_view text, std::string_view section, std::string_view key);

struct iniEdit {
  std::string text;
  bool changed = false;
};
// The text with the keys of changes set in section: the first line of a key
// is rewritten when its value differs, missing keys are added after the
// section's header (or in a new section at the end) in Gitea's order. An
// unchanged text comes back as it was; a changed one with LF line ends.
iniEdit setINIKeys(std::string_view text, std::string_view section,
                   const std::vector<std::pair<std::string, std::string>>& changes);

// The compose text with mapping ("P:P") in the ports of service, unless P
// is published there already. "err.deploy.compose_service_missing" when
// the file has no such service.
quorvane::Result<iniEdit> ensureComposePort(std::string_view compose, std::string_view service,
                                            std::string_view mapping);

// Whether Gitea may switch to HTTPS on port: never on 80, and only with a
// certificate that covers its name (root_url's host, else ROOT_URL's, else
// DOMAIN).
quorvane::Result<void> giteaHTTPSReady(std::string_view port, std::string_view app_ini, std::string_view root_url,
                                       const Bundle& bundle);

// Gives path (never a link's target) the owner and group of reference;
// failures are ignored.
void chownLike(const std::filesystem::path& path, const std::filesystem::path& reference);

}  // namespace quorvane::deploy
