#pragma once

// The page frame: every full page of the web interface is one document that
// Layout writes around the page's own content.

#include <string>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// The item of the navigation bar a page belongs to; None marks no item.
enum class NavSection { None, Dashboard, Domains, Credentials, Agents, CA, Notifications, Audit };

// The whole document around children: head with stylesheets and scripts,
// the navigation bar for user with the item of section marked, main with
// the page banners and children, the footer and, for administrators, the
// settings dialog. title is the page title: an English one with a "title."
// catalogue key is shown translated, any other as it is. Texts come in
// ctx's UI language; every value is escaped.
html::Component Layout(const base::Context& ctx, NavSection section, std::string title, User user,
                       html::Component children);

// ctx carrying the notice of the action a redirect came back from (such as
// "Project saved."), which Layout shows above the page's content. An empty
// text gives ctx back unchanged.
base::Context WithNotice(const base::Context& ctx, std::string text);

// The answer to an address that names no page, in the frame so a signed-in
// user finds the way back: a heading, one sentence and a link to the
// dashboard.
html::Component NotFoundPage(const base::Context& ctx, User user);

// The notice of the next major version: what it is, its notes, and links
// to its release notes and information page (new window, no referrer).
html::Component NextMajorNote(const base::Context& ctx, NextMajorNotice notice);

}  // namespace quorvane::web::views
