#pragma once

// The parts of the certificate detail page around its frame: origin badges,
// the progress stepper, the metadata rows, the add-deployment link and the
// problem-report button and dialogs. The detail page component and the
// certificate table place them; no other package includes this.
//
// As in certificates_internal.h: context first, components capture by
// value, the Write forms write straight into w, and each stops at once when
// the writer has stopped.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/certs.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// "Imported", "Local CA" and "CA", each when its flag is set, in that order.
html::Component importBadges(const base::Context& ctx, CertRow cert);
void writeImportBadges(const base::Context& ctx, html::Writer& w, const CertRow& cert);

// The four stages as one ordered list: a check mark when done, else an x
// when failed, else the number; the label coloured by error first.
html::Component stepper(const base::Context& ctx, std::vector<Step> steps);
void writeStepper(const base::Context& ctx, html::Writer& w, std::span<const Step> steps);

// A `dt` with label and a `dd` with value, "—" for an empty value. The
// caller writes the surrounding `dl`.
html::Component meta(std::string label, std::string value);
void writeMeta(html::Writer& w, std::string_view label, std::string_view value);

// Challenge, the HTTP-01 validator when known, account, key type, CA and
// DNS provider of a certificate obtained through ACME.
html::Component acmeMeta(const base::Context& ctx, CertDetail detail);
void writeAcmeMeta(const base::Context& ctx, html::Writer& w, const CertDetail& detail);

// The link to add a deployment target. user is not read.
html::Component taskForm(const base::Context& ctx, User user, CertDetail detail);
void writeTaskForm(const base::Context& ctx, html::Writer& w, const User& user, const CertDetail& detail);

// For a task whose Problem is set: the reported mark when its error was
// reported, else the button that opens the task's dialog. Writes nothing
// for a task without Problem.
html::Component problemButton(const base::Context& ctx, TaskRow task);
void writeProblemButton(const base::Context& ctx, html::Writer& w, const TaskRow& task);

// One report dialog for each task with an unreported problem and, when
// ProblemReopen is set, the script that opens its dialog again at load.
html::Component problemDialogs(const base::Context& ctx, User user, CertDetail detail);
void writeProblemDialogs(const base::Context& ctx, html::Writer& w, const User& user, const CertDetail& detail);

}  // namespace quorvane::web::views
