// The page that waits for the restarted server and then leads back to the
// configuration editor.

#include <utility>

#include "web/views/icons.h"
#include "web/views/layout.h"
#include "web/views/settings.h"
#include "web/views/text.h"

namespace quorvane::web::views {

html::Component RestartingPage(const base::Context& ctx, std::string stamp, User user) {
  html::Component body = [ctx, stamp = std::move(stamp)](html::Writer& w) {
    w.Element("div", {{"class", "card mx-auto max-w-xl p-6 text-center"}}, [&] {
      w.Element("div", {{"class", "mb-3 flex justify-center text-accent"}},
                [&] { WriteIcon(w, "refresh", "h-8 w-8 animate-spin"); });
      w.Element("h1", {{"class", "text-2xl font-semibold text-white"}}, T(ctx, "cfg.restarting"));
      w.Element("p", {{"class", "mt-2 text-sm text-slate-400"}}, T(ctx, "cfg.restarting_hint"));
      // The poll's answer swaps nothing; only the restarted server's
      // HX-Redirect leads on. Failed polls while it is down change nothing.
      w.Element("div", {{"hx-get", "/settings/config/back?since=" + stamp}, {"hx-trigger", "every 3s"}, {"hx-swap", "none"}});
    });
  };
  return Layout(ctx, NavSection::None, "Settings", std::move(user), std::move(body));
}

}  // namespace quorvane::web::views
