// Handlers of the local CA, registered by the route table behind their real
// middleware, answering 501 until each is built; building one moves it out
// of this file.

#include "web/core/core.h"

namespace quorvane::web {

void Server::handleCRLSign(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }
void Server::handleSaveCRL(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }
void Server::handleCheckCRL(httpd::Request&, httpd::Response& w) { notBuiltYet(w); }

}  // namespace quorvane::web
