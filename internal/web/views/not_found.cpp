#include <string>
#include <utility>

#include "web/views/frame_internal.h"
#include "web/views/icons.h"
#include "web/views/layout.h"
#include "web/views/text.h"

namespace quorvane::web::views {

html::Component NotFoundPage(const base::Context& ctx, User user) {
  return [ctx, user = std::move(user)](html::Writer& w) {
    // Someone signed out has no bar to go back with: the sign-in card's
    // frame, with the way to sign in instead of the dashboard.
    if (user.Username.empty()) {
      WriteCardDocument(ctx, w, "title.Page not found", [&] {
        w.Element("div", {{"class", "mt-4 text-center"}, {"data-not-found", ""}}, [&] {
          w.Element("p", {{"class", "text-sm font-semibold text-accent"}}, "404");
          w.Element("h2", {{"class", "mt-2 text-xl font-semibold text-white"}}, T(ctx, "title.Page not found"));
          w.Element("p", {{"class", "mt-2 text-sm text-slate-400"}}, T(ctx, "common.page_missing"));
          w.Element("a", {{"href", "/login"}, {"class", "btn btn-primary mt-6"}}, T(ctx, "common.to_sign_in"));
        });
      });
      w.NameFailure("not found");
      return;
    }
    Layout(ctx, NavSection::None, "Page not found", user, [&](html::Writer& out) {
      out.Element("div", {{"class", "card mx-auto max-w-xl p-8 text-center"}, {"data-not-found", ""}}, [&] {
        out.Element("p", {{"class", "text-sm font-semibold text-accent"}}, "404");
        out.Element("h1", {{"class", "mt-2 text-2xl font-semibold text-white"}}, T(ctx, "title.Page not found"));
        out.Element("p", {{"class", "mt-2 text-sm text-slate-400"}}, T(ctx, "common.page_missing"));
        out.Element("a", {{"href", "/"}, {"class", "btn btn-primary mt-6"}}, [&] {
          WriteIcon(out, "dashboard", "h-4 w-4");
          out.Text(T(ctx, "common.to_dashboard"));
        });
      });
    })(w);
    w.NameFailure("not found");
  };
}

}  // namespace quorvane::web::views
