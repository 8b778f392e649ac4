#pragma once

// The pieces of the agent pages that more than one page writes: the list's
// filter bar, sort heads and service chips, and the restart and update
// buttons the list and the detail page share. Each writes straight into
// the page being rendered; a failed write stops the writer, which the page
// reports. No other package includes this.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/agents.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// The search form, the status and system segments, the service fold and
// the count row above the agent table; listed is the number of rows shown.
// Every link is one of the filter's own addresses.
void agentFilterBar(const base::Context& ctx, html::Writer& w, std::int64_t listed, const AgentListView& list);
// One segment of a segmented control: a link with aria-pressed, the label
// and the count.
void agentSeg(html::Writer& w, const std::string& href, std::string_view label, std::int64_t count, bool active);

// One sortable column head: aria-sort and an arrow on the sorted column, a
// link that sorts by key (the other way round on the sorted column).
void agentSortHead(const base::Context& ctx, html::Writer& w, std::string_view key, std::string_view label,
                   const AgentFilter& filter);
// The services cell of a row: at most four chips, the chosen ones first,
// each toggling its service in the filter, and "+n" for the rest; a dash
// when the agent runs none.
void agentServices(const base::Context& ctx, html::Writer& w, const AgentRow& row, const AgentFilter& filter);

// The restart control of one agent: a disabled button saying why it cannot
// be used now, or a form that posts the request after a confirmation. back
// is the return keyword ("list" or "detail"); compact writes the icon only.
// The caller checks the role.
void restartButton(const base::Context& ctx, html::Writer& w, std::string_view back, bool compact, const User& user,
                   const AgentRow& row);
// The update control of one agent, as restartButton; nothing at all while
// the agent is not outdated and no update is pending.
void updateButton(const base::Context& ctx, html::Writer& w, std::string_view back, bool compact, const User& user,
                  const AgentRow& row);
// The inside of an action button: the icon alone when compact; else the
// label, after a spinning icon for "loader".
void actionLabel(html::Writer& w, std::string_view icon, bool compact, std::string_view label);

// The enrolment card: the way agents reach the server, the agent
// configuration, the CA fingerprint and the setup package per platform.
// The caller checks the role.
void enrollCard(const base::Context& ctx, html::Writer& w, const EnrollInfo& info);
// The remote installation card: the form, the jobs newest first and, last,
// the page's script (installScript). The caller checks the role.
void installCard(const base::Context& ctx, html::Writer& w, const User& user, const AgentsPageData& data);
// The state badge of one job: awaiting its host key, running, done or failed.
void installBadge(const base::Context& ctx, html::Writer& w, const InstallJob& job);
// The box in which the presented host key of a waiting job is confirmed or
// rejected; the form carries the fingerprint the page showed.
void installHostKey(const base::Context& ctx, html::Writer& w, const User& user, const InstallJob& job);
// The agent list's page script, which also shows the installation form's
// fields of the chosen platform.
void installScript(html::Writer& w);

}  // namespace quorvane::web::views
