#include "web/views/icons.h"

#include <optional>
#include <string>

#include "web/views/icons_internal.h"

namespace quorvane::web::views {

namespace {

struct IconEntry {
  std::string_view Name;
  html::RawHTML Markup;
};

constexpr IconEntry kIconTable[] = {
#include "icon_table.inc"
    // Not a Lucide icon: a circle with its right half filled.
    {"contrast", R"svg(<circle cx="12" cy="12" r="10" /><path d="M12 2v20" />)svg"
                 R"svg(<path d="M12 2a10 10 0 0 1 0 20z" fill="currentColor" />)svg"},
};

const IconEntry* FindIcon(std::string_view name) {
  for (const IconEntry& e : kIconTable) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

// Without a class attribute when cls is nullopt.
void writeIconWith(html::Writer& w, std::string_view name, std::optional<std::string_view> cls) {
  const IconEntry* icon = FindIcon(name);
  if (icon == nullptr) return;
  const bool shared = w.SharingSymbols();
  std::string id = "qi-" + std::string(name);
  if (shared && w.SymbolDefined(id)) {
    // The drawing's stroke comes with the symbol; the size from the class
    // or, for a bare icon, the stylesheet.
    // No xmlns: the HTML parser puts an inline svg in the SVG namespace, and
    // a long list holds thousands of these references.
    w.Element("svg", {html::Attr::If(cls.has_value(), {"class", cls.value_or("")}), {"aria-hidden", "true"}},
              [&] { w.Element("use", {{"href", "#" + id}}); });
    return;
  }
  w.Element("svg",
            {html::Attr::If(cls.has_value(), {"class", cls.value_or("")}),
             {"xmlns", "http://www.w3.org/2000/svg"},
             {"viewBox", "0 0 24 24"},
             {"fill", "none"},
             {"stroke", "currentColor"},
             {"stroke-width", "2"},
             {"stroke-linecap", "round"},
             {"stroke-linejoin", "round"},
             {"aria-hidden", "true"}},
            [&] {
              if (shared) {
                // The first use in the scope holds the symbol and refers to it.
                w.Element("symbol",
                          {{"id", id},
                           {"viewBox", "0 0 24 24"},
                           {"fill", "none"},
                           {"stroke", "currentColor"},
                           {"stroke-width", "2"},
                           {"stroke-linecap", "round"},
                           {"stroke-linejoin", "round"}},
                          [&] { w.Raw(icon->Markup); });
                w.Element("use", {{"href", "#" + id}});
                return;
              }
              w.Raw(icon->Markup);
            });
}

}  // namespace

void WriteIcon(html::Writer& w, std::string_view name, std::string_view cls) { writeIconWith(w, name, cls); }

void WriteBareIcon(html::Writer& w, std::string_view name) { writeIconWith(w, name, std::nullopt); }

html::Component Icon(std::string_view name, std::string_view cls) {
  return [name = std::string(name), cls = std::string(cls)](html::Writer& w) { WriteIcon(w, name, cls); };
}

html::Component brandLogo(int size, bool motion) {
  return [size, motion](html::Writer& w) {
    w.Void("img", {{"class", "brand-logo logo-light"},
                   {"src", motion ? "/static/logo-motion.svg" : "/static/logo.svg"},
                   {"alt", ""},
                   {"width", size},
                   {"height", size}});
    w.Text(" ");
    w.Void("img", {{"class", "brand-logo logo-dark"},
                   {"src", motion ? "/static/logo-dark-motion.svg" : "/static/logo-dark.svg"},
                   {"alt", ""},
                   {"width", size},
                   {"height", size}});
  };
}

}  // namespace quorvane::web::views
