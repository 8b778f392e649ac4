#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "httpd/request.h"
#include "httpd/response.h"

namespace quorvane::httpd {

// A synchronous handler. The server runs it on a worker thread, so it may
// block (database, password hashing, outbound calls); it answers through the
// response before it returns, or hands the response to a Stream or Deferred.
using Handler = std::function<void(Request&, Response&)>;

// A wrapper that takes the next handler and gives one that runs before it.
using Middleware = std::function<Handler(Handler)>;

// Wraps h in the middlewares; the first one runs first (outermost).
Handler Chain(Handler h, std::initializer_list<Middleware> middlewares);

// Serves h with prefix removed from the path (and the raw path); a request
// whose path lacks the prefix gets 404.
Handler StripPrefix(std::string prefix, Handler h);

}  // namespace quorvane::httpd
