#pragma once

// The route table's pieces, shared by the server and the areas that still
// hand their handlers to it: the access groups, the trampoline that picks a
// handler's area out of the server, and the tables themselves.

#include <array>
#include <string_view>

#include "httpd/handler.h"
#include "web/core/http.h"

namespace quorvane::web {

class Server;

// How a route of the web interface is wrapped.
enum class Group {
  Open,            // no middleware
  SignIn,          // 16 KiB body, no session
  Viewer,          // signed in, any role
  Operator,        // signed in, operator or admin
  OperatorUpload,  // 4 MiB body with files, operator or admin
  Admin,           // signed in, admin
  AdminUpload,     // 4 MiB body with files, admin
};

// A route's handler: takes the object of its area out of the server and
// calls the handler on it, so a route row names the handler itself.
using RouteHandler = void (*)(Server& s, httpd::Request& r, httpd::Response& w);

// The object of an area within the server; the server itself for the
// handlers it still holds.
template <class Area>
Area& areaOf(Server& s);
template <>
inline Server& areaOf<Server>(Server& s) {
  return s;
}

template <class>
struct handlerArea;
template <class Area>
struct handlerArea<void (Area::*)(httpd::Request&, httpd::Response&)> {
  using type = Area;
};

// The route table's trampoline for a handler: on<&SignIn::handleLogin>.
template <auto Handler>
void on(Server& s, httpd::Request& r, httpd::Response& w) {
  using Area = typename handlerArea<decltype(Handler)>::type;
  (areaOf<Area>(s).*Handler)(r, w);
}

struct UIRoute {
  std::string_view Pattern;
  web::Group Group;
  RouteHandler Handler;
};

struct APIRoute {
  std::string_view Pattern;
  RouteHandler Handler;
};

// How an agent API route is guarded, outermost first: the transport check
// always, then the enrolment token or the agent's proof.
enum class AgentGuard {
  Transport,       // the setup link
  EnrollToken,     // enrolment
  Agent,           // certificate over direct TLS, else the secret
  AgentOrSecret,   // certificate renewal: the secret also over direct TLS
};

struct AgentRoute {
  std::string_view Pattern;
  std::string_view Access;
  AgentGuard Guard;
  RouteHandler Handler;
};

// The route tables as data: what UIRoutes and managementRoutes register and
// what the access tests walk.
struct RouteTable {
  static const std::array<UIRoute, 108> kUI;
  static const std::array<APIRoute, 12> kManagement;
  static const std::array<AgentRoute, 12> kAgent;
  // The least role of a group, "" for none.
  static std::string_view MinRole(web::Group g);
  static httpd::Handler Wrap(Server& s, web::Group g, httpd::Handler h);
  static httpd::Handler WrapAgent(Server& s, AgentGuard g, httpd::Handler h);
  // The management API's bearer-token guard.
  static httpd::Handler WrapManagement(Server& s, httpd::Handler h);
};

}  // namespace quorvane::web
