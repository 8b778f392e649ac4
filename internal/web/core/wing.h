#pragma once

// The base of every area's object: the dependencies it was built with and
// the steps every area's handlers share (pages, the page frame's user,
// audit entries, the session checks).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "httpd/handler.h"
#include "web/core/deps.h"

namespace quorvane {
namespace html {
class Writer;
}
namespace i18n {
struct Msg;
}
namespace web::views {
struct User;
struct HeaderStatus;
struct NextMajorNotice;
struct UpdateStatus;
}  // namespace web::views
}  // namespace quorvane

namespace quorvane::web {

// The signed-in user of a request, as the session check puts it into the
// request's context.
struct CurrentUser {
  std::string Username;
  std::string Role;
  std::string CSRF;
};

// A page component: writes one page, reading the UI language from ctx.
using Page = std::function<void(const base::Context& ctx, html::Writer& w)>;

namespace core {

// Holds deps by reference: the server owns them and outlives every area.
class Wing {
 public:
  explicit Wing(Deps& deps) : deps_(deps) {}
  Wing(const Wing&) = delete;
  Wing& operator=(const Wing&) = delete;

  // The session check of the web interface: a session cookie that names a
  // stored session, the CSRF token on every unsafe method, the forced
  // password change; puts the user into the request's context.
  httpd::Handler requireAuth(httpd::Handler next);
  // The signed-in user's role ranks at least as role.
  httpd::Handler requireRole(std::string role, httpd::Handler next);
  std::string sessionCookieName() const;
  bool mustChangePassword(std::string_view username) const;
  // The page frame's user of the request's signed-in user, in the request's UI language.
  views::User requestUser(const httpd::Request& r);

 protected:
  ~Wing() = default;

  void redirectToLogin(httpd::Response& w, httpd::Request& r);
  // Writes page with the request's language in ctx.
  void renderPage(httpd::Response& w, httpd::Request& r, const Page& page);
  void renderPageStatus(httpd::Response& w, const base::Context& ctx, int status, const Page& page);
  // Writes page into w's body as renderPage and renderPageStatus do.
  void writePage(httpd::Response& w, const base::Context& ctx, const Page& page);
  // The 404 answer of a page address that names nothing: the page in the
  // frame, with the navigation bar for a signed-in user (from the request's
  // context, else its session cookie) and the way to sign in for anyone else.
  void pageNotFound(httpd::Request& r, httpd::Response& w);
  // The page frame's user; reads the header and update status with a
  // context that keeps ctx's values but does not end with it.
  views::User viewUser(const base::Context& ctx, std::string_view username, std::string_view role,
                       std::string_view csrf);
  void recordAudit(const base::Context& ctx, std::string_view action, std::string_view target, std::string_view detail);
  // The entry recordAudit adds, within the caller's transaction; nothing
  // without an audit store.
  Result<void> recordAuditIn(store::Tx& tx, const base::Context& ctx, std::string_view action,
                             std::string_view target, std::string_view detail) const;
  // Runs write in one transaction of the database, so an action's rows and
  // its audit entries are stored together or not at all; fails without a
  // database.
  Result<void> writeInTransaction(const base::Context& ctx, std::string_view phrase,
                                  const std::function<Result<void>(store::Tx&)>& write) const;
  void recordAuditMsg(const base::Context& ctx, std::string_view action, std::string_view target,
                      const std::vector<i18n::Msg>& messages);
  // The entry recordAuditMsg adds, within the caller's transaction; nothing
  // without an audit store.
  Result<void> recordAuditMsgIn(store::Tx& tx, const base::Context& ctx, std::string_view action,
                                std::string_view target, const std::vector<i18n::Msg>& messages) const;
  // The entry recordAuditMsg adds, for a caller that writes it in a
  // transaction of its own.
  store::AuditEntry auditEntryMsg(const base::Context& ctx, std::string_view action, std::string_view target,
                                  const std::vector<i18n::Msg>& messages) const;
  // The update panel's status of the moment; Done stays false.
  views::UpdateStatus updateStatus() const;
  // The announced next major version, dismissed or not; none without one.
  std::optional<views::NextMajorNotice> nextMajorNotice() const;
  // The notice while an administrator has not dismissed its major; reads
  // the settings only when there is a notice.
  std::optional<views::NextMajorNotice> nextMajorBanner(const base::Context& ctx);
  // The highest dismissed major; 0 when none is stored, unreadable or no number.
  std::int64_t dismissedMajor(const base::Context& ctx) const;
  views::HeaderStatus headerStatus(const base::Context& ctx);

  const base::Clock& now() const;
  base::Time timeNow() const;

  Deps& deps_;
};

}  // namespace core
}  // namespace quorvane::web
