#include <string>
#include <utility>

#include "web/views/localca_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {

void writeCABadges(const base::Context& ctx, html::Writer& w, const LocalCARow& ca) {
  if (w.Stopped()) return;
  if (ca.Imported) {
    w.Element("span",
              {{"class", "badge whitespace-nowrap bg-white/10 text-slate-300"}, {"title", T(ctx, "localca.imported_hint")}},
              T(ctx, "localca.imported"));
  }
  if (!ca.HasKey) {
    w.Element("span", {{"class", "badge whitespace-nowrap bg-warn-bg text-warn"}, {"title", T(ctx, "localca.offline_hint")}},
              T(ctx, "localca.offline"));
  }
}

html::Component caBadges(const base::Context& ctx, LocalCARow ca) {
  return [ctx, ca = std::move(ca)](html::Writer& w) { writeCABadges(ctx, w, ca); };
}

}  // namespace quorvane::web::views
