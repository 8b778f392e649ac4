#pragma once

// What the AWS integrations share: the keys from the variables or a shared
// credentials file, and requests signed with Signature Version 4.
// Included by the files of acme/providers only.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acme/providers/common.h"
#include "acme/providers/signing.h"
#include "base/clock.h"
#include "base/error.h"
#include "httpc/client.h"

namespace quorvane::acme::providers {

// The values of one profile of an AWS credentials file (INI), keys in
// lower case; "[profile name]" and "[name]" both name a profile.
std::map<std::string, std::string> AWSProfileOf(std::string_view text, std::string_view profile);

// AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY, or else a profile of the
// credentials file AWS_SHARED_CREDENTIALS_FILE (or ~/.aws/credentials):
// the one AWS_PROFILE names where code reads that variable, else
// "default". Errors start with "<code>: " and never hold a key.
enum class ProfileVariable { Read, Ignored };
Result<SigV4Credentials> ReadAWSCredentials(const Build& b, std::string_view code, ProfileVariable profile);

// One AWS call: method at base + path, the query signed as given.
struct AWSCall {
  std::string Method, Base, Path;
  std::vector<std::pair<std::string, std::string>> Query;
  std::string Body, ContentType;
  // Sent and signed beside host and x-amz-date (X-Amz-Target and the like).
  std::vector<std::pair<std::string, std::string>> Header;
};
// The request of call signed for region and service at now, or an error
// when base is no absolute URL.
Result<httpc::Request> SignedAWSRequest(const AWSCall& call, const SigV4Credentials& creds, std::string_view region,
                                        std::string_view service, base::Time now);

}  // namespace quorvane::acme::providers
