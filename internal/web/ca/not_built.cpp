// The revocation lists' signing by hand and their settings: registered
// behind their real middleware, answering 501 until each is built; building
// one moves it out of this file.

#include "web/ca/ca.h"
#include "web/core/core.h"

namespace quorvane::web {

void CA::handleCRLSign(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }
void CA::handleSaveCRL(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }
void CA::handleCheckCRL(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }

}  // namespace quorvane::web
