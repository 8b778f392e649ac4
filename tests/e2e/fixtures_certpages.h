#pragma once

// The certificate page components themselves over fixture view models
// (fixtures_certpages.cpp): list, detail, import, edit, deploy picker,
// project form and wizard.

#include "httpd/router.h"
#include "web/testing.h"

namespace quorvane::e2e {

// GET /test/pages/{page} with the options in the query (see the file).
void RegisterCertPageFixtures(httpd::Router& router, web::testing::TestServer& t);

}  // namespace quorvane::e2e
