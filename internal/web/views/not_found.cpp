#include <string>
#include <utility>

#include "web/views/icons.h"
#include "web/views/layout.h"
#include "web/views/text.h"

namespace quorvane::web::views {

html::Component NotFoundPage(const base::Context& ctx, User user) {
  return [ctx, user = std::move(user)](html::Writer& w) {
    Layout(ctx, "Page not found", user, [&](html::Writer& out) {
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
