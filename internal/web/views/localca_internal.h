#pragma once

// Fragments of the local CA pages that other pages place; no other package
// includes this.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "html/writer.h"
#include "web/views/frame.h"
#include "web/views/localca.h"

namespace quorvane::web::views {

// A neutral "Imported" badge for an imported CA and a warning "No key"
// badge for a CA without its key; nothing otherwise.
html::Component caBadges(const base::Context& ctx, LocalCARow ca);
void writeCABadges(const base::Context& ctx, html::Writer& w, const LocalCARow& ca);

}  // namespace quorvane::web::views

namespace quorvane::web::views {

// A CA's node in the tree is open while it lists at most 10 certificates.
bool caTreeOpen(const LocalCARow& ca);

// A link that loads href as a whole page (no boosted navigation), with an
// optional icon and title.
void writeCALink(html::Writer& w, const std::string& href, std::string_view cls, std::string_view icon,
                 const std::string& text, const std::string& title = "");

// The delete form of one certificate row, returning to back afterwards;
// nothing for a user who cannot operate.
void writeCertDeleteButton(const base::Context& ctx, html::Writer& w, std::string_view back, const User& user,
                           const CertRow& cert);
html::Component certDeleteButton(const base::Context& ctx, std::string back, User user, CertRow cert);

// Where the form of data posts: "/ca/{id}/issue", "/ca/{id}/intermediate", else "/ca".
std::string caFormAction(const LocalCAFormData& data);
// n, n-1, ..., 1; empty for n below 1.
std::vector<std::int64_t> caYears(std::int64_t n);

// Whether the certificate was revoked and not issued anew: it is no longer
// renewed, whatever its expiry says.
bool revokedForGood(const CertRow& cert);
// The crit-toned "revoked" badge of such a certificate.
void writeRevokedBadge(const base::Context& ctx, html::Writer& w, const CertRow& cert);
// The right-hand state of an issued certificate: "no longer renewed" once
// revoked, else its expiry date ("—" without one) in its urgency tone.
void writeIssuedExpiry(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const CertRow& cert);
// A download of one of the CA's files (cer, pem, chain, crl). Not boosted:
// the boosted navigation would load the file into the page.
void writeCADownload(html::Writer& w, const LocalCARow& ca, std::string_view format, const std::string& label);

// A revocation list is present, its CA can sign lists and the row is not revoked.
bool canRevokeFrom(const LocalCADetailData& data, const CertRow& cert);
// The nine collapsed instructions for installing the root of file base base.
void writeTrustHints(const base::Context& ctx, html::Writer& w, std::string_view base);

}  // namespace quorvane::web::views
