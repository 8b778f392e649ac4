#pragma once

// The project cards of the certificates page, the project form's address
// and the project select of the forms; no other package includes this.
//
// As in certificates_internal.h: context (and the clock the certificate
// table reads) first, components capture by value, the Write forms write
// straight into w, and each stops at once when the writer has stopped.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "html/writer.h"
#include "web/views/credentials.h"
#include "web/views/forms.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// "/projects/" + ID for a stored project, else "/projects".
std::string projectAction(const ProjectOption& project);

// One project's card (id "project-" + ID), or the card of the domains
// without a project (empty ID): title, DNS line, the actions for users who
// may operate, and the group's rows in the certificate table. grouped adds
// the count badge and names the card without a project as such.
html::Component projectCard(const base::Context& ctx, const base::Clock& clock, User user, ProjectGroup group,
                            bool grouped);
void writeProjectCard(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
                      const ProjectGroup& group, bool grouped);

// The local CA card (id "local-ca"): one closed, collapsible group per CA
// of CAs, indented below the root, each with its certificates in the
// certificate table. The group's own Rows count in the header but are not
// listed.
html::Component caGroupCard(const base::Context& ctx, const base::Clock& clock, User user, ProjectGroup group);
void writeCAGroupCard(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
                      const ProjectGroup& group);

// The rows of every group plus the rows of each of their CA groups, CA
// certificates included.
std::int64_t domainCount(std::span<const ProjectGroup> groups);

// The field "project_id" (data-project-select) with "No project" first and
// one option per project in the given order, the one whose ID is exactly
// selected marked; then the island "quorvane-projects" and projectScript.
// Without projects it writes nothing.
html::Component projectSelect(const base::Context& ctx, std::vector<ProjectOption> projects, std::string selected);
void writeProjectSelect(const base::Context& ctx, html::Writer& w, std::span<const ProjectOption> projects,
                        std::string_view selected);

// The script that wires every project select of the page not wired yet.
html::Component projectScript();

}  // namespace quorvane::web::views
