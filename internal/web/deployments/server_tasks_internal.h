#pragma once

// Server-run deployments and the recording of deployment results, shared
// by the deployment loop, the task forms and the agent API. Package web only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/secret.h"
#include "i18n/message.h"
#include "store/certificate.h"

namespace quorvane::web {

// How long one deployment may take on the server.
inline constexpr base::Duration kServerDeployLimit = std::chrono::minutes(5);

// A task's certificate as a deployment needs it.
struct taskCert {
  store::Certificate Cert;
  std::string CertificatePEM;
  std::string ChainPEM;
  // Empty when the certificate has no stored key.
  base::Secret PrivateKeyPEM;
  // The revision of the material above (store::Material::Rev).
  std::int64_t MaterialRev = 0;
};

// What one run of a task came to.
struct taskOutcome {
  bool Success = false;
  // English text of a success.
  std::string Message;
  // English text of a failure; ignored on success. A failure without text
  // is recorded as "msg.deploy.failed".
  std::string ErrorText;
  // The success and the failure as stored messages; either may be empty.
  i18n::Text Messages;
  i18n::Text Errors;
  // The expiry of the material that was deployed. Without it (agent
  // reports carry none) the certificate's expiry when recording counts.
  std::optional<base::Time> DeployedNotAfter;
  // The revision of the material that was deployed; without it the
  // certificate's current material counts as delivered.
  std::optional<std::int64_t> DeployedMaterialRev;
};

// Each value trimmed; empty values and repeats dropped; first occurrences in order.
std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& values);

}  // namespace quorvane::web
