#pragma once

// Included by deploy/*.cpp and the package's tests only.

#include <string>
#include <string_view>
#include <vector>

#include "deploy/deploy_internal.h"
#include "deploy/fortigate_client_internal.h"
#include "deploy/fortigate_deployer.h"

namespace quorvane::deploy {

// Split at ",", each part trimmed; empty parts and repeats dropped, order kept.
std::vector<std::string> splitList(std::string_view text);

// The first certificate of the bundle: "err.deploy.cert_missing" without
// one, "err.deploy.key_missing" without a key, parseCertificates' error.
quorvane::Result<x509Ptr> leafCertificate(const Bundle& bundle);

// A note when host (":443" added when it names no port) presents another
// certificate than leaf, or leaf alone although it is not self-issued;
// empty when it serves leaf with a chain or cannot be reached.
std::string servedNote(const base::Context& ctx, std::string_view host, X509& leaf);

}  // namespace quorvane::deploy
