#pragma once

// The web interface's own certificate as the settings read it. Shared by
// the .cpp files of package web and its tests only.

#include <filesystem>
#include <optional>
#include <string_view>

#include "web/views/settings.h"

namespace quorvane::web {

// The certificate in the file: subject common name, DNS names, issuer as
// "organisation (common name)" or its common name alone, and expiry. None
// when the file cannot be read, holds no PEM block, or its first block
// (whatever its type) is no parsable certificate.
std::optional<views::CertSummary> certSummary(const std::filesystem::path& file);

// The path ends in the folder "tls" and the file "server.crt", the pair the
// "self" target writes; nothing before them is compared.
bool selfManagedPath(std::string_view cert_file);

}  // namespace quorvane::web
