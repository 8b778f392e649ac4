#pragma once

// What a new or changed certificate is made from before it is stored, and
// what comes out: the same for the certificate forms, the management API
// and the bulk set-up of the agent pages (CertPages::prepareCertificate).

#include <optional>

#include "store/certificate.h"
#include "store/dns_credential_repo.h"

namespace quorvane::httpd {
class Request;
}

namespace quorvane::web {

struct certificateRequest;

// Exactly one of Request and Made is set.
struct certificateSource {
  // The request of a form or of the API: its project is taken as
  // formProject takes it, which changes the request, and the certificate
  // is the one toCertificate builds.
  certificateRequest* Request = nullptr;
  // A certificate built from stored settings (the bulk set-up copies a
  // template's), whose names and project are checked as a request's are.
  const store::Certificate* Made = nullptr;
  // The edit form: the stored certificate, whose custom CA and listener
  // fields stay.
  const store::Certificate* Stored = nullptr;
  // The forms' credential choice "new": the request whose fields hold the
  // credential (see Credentials::wizardCredential).
  httpd::Request* NewCredential = nullptr;
};

// A certificate ready to be stored, and the DNS credential made for it,
// not stored yet.
struct preparedCertificate {
  store::Certificate Cert;
  std::optional<store::DNSCredential> Credential;
};

}  // namespace quorvane::web
