#pragma once

// The certificate pages: the list, the detail page, the import page, the
// edit page, the deploy picker, the project form and the wizard. Each is a
// pure renderer of its records inside Layout, in ctx's UI language; every
// value is escaped. A failed write stops the page, and the writer's Finish
// reports the error prefixed with the page's source name.

#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "html/writer.h"
#include "web/views/agents.h"
#include "web/views/certs.h"
#include "web/views/credentials.h"
#include "web/views/forms.h"
#include "web/views/frame.h"

namespace quorvane::web::views {

// "Domains": the head with the found-certificates link, for operators the
// new-project and wizard links and the short form (open while there is no
// certificate), then one card per group in the given order. clock must
// outlive the rendering.
html::Component CertificatesPage(const base::Context& ctx, const base::Clock& clock, User user,
                                 CertificatesPageData data);

// One certificate titled by its common name: head with the operator's
// action, alerts, stepper, facts, revocation sections, tasks and history.
// Viewers get the same page without any control. clock must outlive the
// rendering.
html::Component CertificateDetailPage(const base::Context& ctx, const base::Clock& clock, CertDetail d, User user);

// "Import certificate" in its three uses: replace when Cert is set, else
// the local-CA import with ForCA, else a plain import.
html::Component CertificateImportPage(const base::Context& ctx, ImportPageData data, User user);

// "Edit certificate": the certificate form in edit mode, which ends with
// the prefill island and its script.
html::Component CertificateEditPage(const base::Context& ctx, CertFormValues values, User user,
                                    std::vector<ProjectOption> projects, std::vector<CredOption> creds,
                                    std::vector<DNSProviderOption> providers, std::vector<HTTPAgentOption> agents);

// "Add deployment", also in edit mode: run mode, cards, the settings form,
// the preset island and the picker script.
html::Component DeployPickerPage(const base::Context& ctx, DeployPickerData data, User user);

// "Project": the form of a new or a stored project; a stored one carries
// the island "quorvane-project-prefill" and the script that sets its DNS
// fields.
html::Component ProjectFormPage(const base::Context& ctx, ProjectFormData data, User user);

// "New certificate": the four-step wizard posting to "/certificates".
html::Component WizardPage(const base::Context& ctx, User user, WizardData data);

}  // namespace quorvane::web::views
