#pragma once

#include "httpd/router.h"
#include "web/testing.h"

namespace quorvane::e2e {

// The test routes of the credential page and the DNS provider fields:
// GET /test/creds/page and /test/creds/dns (the signed-in role from the
// query "role"), POST /test/creds/reject (400 with a text) and a fixed logo
// for GET /logo/{code}.
void RegisterCredentialFixtures(httpd::Router& router, web::testing::TestServer& t);

}  // namespace quorvane::e2e
