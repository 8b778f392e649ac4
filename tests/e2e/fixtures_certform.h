#pragma once

// Fixture pages of the certificate form, the deploy picker, the wizard and
// the project select (fixtures_certform.cpp), each inside the real layout.

#include "httpd/router.h"
#include "web/testing.h"

namespace quorvane::e2e {

// GET /test/certform/form, /picker and /wizard (options in the query, see
// the file), and POST /test/certform/reject, which refuses with a text.
void RegisterCertFormFixtures(httpd::Router& router, web::testing::TestServer& t);

}  // namespace quorvane::e2e
