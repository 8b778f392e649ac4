#pragma once

// The certificate table and the deployment task list inside it. The page
// components of the certificate pages and the dashboard place them; no
// other package includes this.
//
// Every fragment takes the request context first and writes in its UI
// language; the table also reads the clock for the days left. A component
// captures its arguments by value; the Write forms write straight into w
// and copy nothing, for fragments that nest them. Each fragment stops at
// once when the writer has stopped (a failed write or a cancelled
// request); the writer's Finish reports the first error.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "html/writer.h"
#include "web/views/certs.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// The table of rows in the given order: names, status with error and
// deployment state, agents, validation, expiry and, with actions, the
// edit, renew and delete controls. A row with tasks carries the toggle
// that opens its hidden deployment row.
html::Component certTable(const base::Context& ctx, const base::Clock& clock, std::vector<CertRow> rows, bool actions,
                          User user);
void writeCertTable(const base::Context& ctx, const base::Clock& clock, html::Writer& w, std::span<const CertRow> rows,
                    bool actions, const User& user);

// The name with a line-break opportunity after every dot: each piece up to
// and including its dot is followed by `<wbr>`, the last piece too.
html::Component hostName(std::string name);
void writeHostName(html::Writer& w, std::string_view name);

// The closed disclosure that shows text, the last error of a certificate.
html::Component errorPopover(const base::Context& ctx, std::string text);
void writeErrorPopover(const base::Context& ctx, html::Writer& w, std::string_view text);

// The list of the certificate's tasks: summary, state badge and, for users
// who may operate, the redeploy form and (not for "self") the edit link.
html::Component certTasks(const base::Context& ctx, CertRow cert, User user);
void writeCertTasks(const base::Context& ctx, html::Writer& w, const CertRow& cert, const User& user);

// Logo, localised type label and executor of one task.
html::Component taskSummary(const base::Context& ctx, TaskRow task);
void writeTaskSummary(const base::Context& ctx, html::Writer& w, const TaskRow& task);

// The state badge of one task, titled by its last error.
html::Component taskStatus(const base::Context& ctx, TaskRow task);
void writeTaskStatus(const base::Context& ctx, html::Writer& w, const TaskRow& task);

// The form that deploys one task again; back, when not empty, is sent as
// the field "back" (the local path to return to).
html::Component redeployButton(const base::Context& ctx, std::string cert_id, std::string task_id, std::string back,
                               User user);
void writeRedeployButton(const base::Context& ctx, html::Writer& w, std::string_view cert_id, std::string_view task_id,
                         std::string_view back, const User& user);

// The hidden field "csrf_token" with the user's token.
void writeCSRF(html::Writer& w, const User& user);

// The small muted link back to href of a page head: a left arrow, a blank
// and text.
void writeBackLink(html::Writer& w, const std::string& href, std::string_view text);

// A ghost icon button linking to href, with label as title and accessible
// label; full_page adds hx-boost="false".
void writeIconLink(html::Writer& w, const std::string& href, const std::string& label, std::string_view icon,
                   bool full_page);


}  // namespace quorvane::web::views
