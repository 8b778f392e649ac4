#pragma once

// For tests and benchmarks of the certificate pages: a server's certificate
// pages (through Server::certPages()) and their neighbours (the dashboard,
// credentials, projects and deployment tasks), with the view-model
// builders behind the pages, and the administration services they can be
// given.

#include "web/certs/certpages.h"
#include "web/certs/certpages_internal.h"
#include "web/certs/credentials.h"
#include "web/certs/dashboard.h"
#include "web/certs/deploy_tasks.h"
#include "web/certs/projects.h"
#include "web/core/admin_services.h"
#include "web/server.h"
#include "web/views/forms.h"
