#pragma once

// The pieces of the page frame and its header, for the views of this
// package (the sign-in pages take the head and the tool corner from here;
// the settings page the shell and the dialog).

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/frame.h"
#include "web/views/layout.h"

namespace quorvane::web::views {

// The document of Layout; with a body, the settings dialog stands open
// around it (administrators only) over children.
html::Component layoutShell(const base::Context& ctx, NavSection section, std::string title, html::Component body,
                            User user, html::Component children);
// The fixed head blocks: the theme script with stylesheets and page icon,
// the confirmation script, the found-certificate marker script.
html::Component themeHead();
html::Component confirmHead();
html::Component foundHead();
// "nav-link-active" for the active item, else "nav-link".
std::string_view navClass(bool active);
// "page" for the active item, else "false".
std::string_view ariaCurrent(bool active);

// The header bar with the item of section marked.
html::Component navbar(const base::Context& ctx, NavSection section, User user);
// One navigation link; label is already translated.
html::Component navItem(std::string href, std::string icon, std::string label, bool active);
html::Component statusMenu(const base::Context& ctx, User user);
html::Component checkNowButton(const base::Context& ctx, User user);
html::Component userMenu(const base::Context& ctx, User user);
// The stand-alone document of the pages without a header (sign-in, first
// run, a missing page for someone signed out): one card around content.
void WriteCardDocument(const base::Context& ctx, html::Writer& w, std::string_view title_key,
                       const std::function<void()>& content);
// The language switch and theme toggle of the pages without a header.
html::Component langSwitch(const base::Context& ctx);
html::Component themeToggle(const base::Context& ctx);

// The settings dialog; with a body it opens at once and closing it leads home.
html::Component settingsDialog(const base::Context& ctx, html::Component body);

}  // namespace quorvane::web::views
