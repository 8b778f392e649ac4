#pragma once

// Included by deploy/*.cpp and the package's tests only.

#include <filesystem>
#include <string>
#include <string_view>

#include "deploy/deploy_internal.h"

namespace quorvane::deploy {

// The first line of every dynamic file the target writes begins with this.
inline constexpr std::string_view kTraefikMarker = "# Managed by Quorvane";

// The dynamic file: two comment lines, then tls.certificates with the one
// pair (and tls.stores.default.defaultCertificate with default_cert).
// "err.deploy.traefik_render" when the YAML cannot be written.
quorvane::Result<std::string> traefikDynamicConfig(std::string_view cert_path, std::string_view key_path,
                                                   bool default_cert, std::string_view domain,
                                                   std::string_view certificate_pem);

// Replaces path by a rename of path + ".quorvane-tmp". An existing file must
// carry the marker ("err.deploy.traefik_foreign"); one that exists but
// cannot be read fails with "err.deploy.read" and nothing is written.
quorvane::Result<void> writeTraefikFile(const std::filesystem::path& path, std::string_view data);

// The first certificate of pem, or nullptr.
x509Ptr parseLeaf(std::string_view pem);

// What became of the takeover file, as a sentence for the result message.
// Never fails: every outcome is a text.
std::string retireTraefikFile(const std::filesystem::path& takeover, const std::filesystem::path& dynamic_file,
                              std::string_view cert_path, std::string_view key_path);

// Whether data is YAML with tls.certificates only, each entry naming exactly
// cert_path and key_path.
bool onlyReferences(std::string_view data, std::string_view cert_path, std::string_view key_path);

}  // namespace quorvane::deploy
