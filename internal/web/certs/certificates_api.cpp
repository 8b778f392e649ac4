// The certificate routes of the management API and the record they answer.
// Unlike the form handlers they write no audit entry and publish no event.

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/timefmt.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "scheduler/scheduler.h"
#include "store/certificate_repo.h"
#include "web/certs/api_internal.h"
#include "web/certs/certificates_internal.h"
#include "web/certs/certpages.h"
#include "web/certs/prepare.h"

namespace quorvane::web {

namespace {

constexpr std::string_view kNotRenewedByUs =
    "this certificate is not renewed by Quorvane (imported, or a CA of the local CA)";

// Rows of one page of a list, read in one statement: some 50 KiB of
// records of the usual size, which go out as one piece of the body.
constexpr std::int64_t kListPageRows = 128;
// Pieces of a list that may wait for a client that reads slowly; beyond
// them the next page is read only once one has gone out.
constexpr std::size_t kListPending = 4;

class objectWriter {
 public:
  explicit objectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~objectWriter() { out_ += '}'; }
  objectWriter(const objectWriter&) = delete;
  objectWriter& operator=(const objectWriter&) = delete;

  void Text(std::string_view key, std::string_view value) {
    Key(key);
    base::AppendJSONString(out_, value);
  }
  void TextIf(std::string_view key, std::string_view value) {
    if (!value.empty()) Text(key, value);
  }
  void Int(std::string_view key, std::int64_t value) {
    Key(key);
    out_ += fmt::format_int(value).str();
  }
  void TrueIf(std::string_view key, bool value) {
    if (!value) return;
    Key(key);
    out_ += "true";
  }
  void Time(std::string_view key, base::Time t) { Text(key, apiTime(t)); }
  void TimeIf(std::string_view key, base::Time t) {
    if (t != base::Time{}) Time(key, t);
  }
  void Names(std::string_view key, const std::vector<std::string>& names, bool empty_list) {
    Key(key);
    if (names.empty() && !empty_list) {
      out_ += "null";
      return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < names.size(); i++) {
      if (i > 0) out_ += ',';
      base::AppendJSONString(out_, names[i]);
    }
    out_ += ']';
  }

 private:
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    base::AppendJSONString(out_, key);
    out_ += ':';
  }

  std::string& out_;
  bool first_ = true;
};

// A certificate list sent as it is read. Each page of rows is written
// into one buffer and handed to the connection, and the next page is read
// only once the connection has room for it; meanwhile the list waits
// without a thread. So what waits for a slow client is a few pages however
// long the list is. A list of one page goes out whole, with its length.
class listStream : public std::enable_shared_from_this<listStream> {
 public:
  listStream(const store::CertificateRepo& certs, std::shared_ptr<const logging::Logger> logger,
             store::CertificateRepo::PageQuery page)
      : certs_(certs), logger_(std::move(logger)), page_(std::move(page)) {
    piece_ = "[";
  }

  // Adds the next page to the piece; after the last one the list's end.
  Result<void> ReadPage(const base::Context& ctx) {
    std::int64_t rows = 0;
    QV_RETURN_IF_ERROR(certs_.EachPage(ctx, page_, [&](const store::Certificate& c) -> Result<void> {
      if (!first_) piece_ += ',';
      first_ = false;
      appendCertificateDTO(piece_, c);
      if (++rows == page_.Limit) page_.After = {.CommonName = c.CommonName, .ID = c.ID};
      return Ok();
    }));
    if (rows < page_.Limit) {
      piece_ += "]";
      done_ = true;
    }
    return Ok();
  }

  bool Done() const { return done_; }
  const std::string& Piece() const { return piece_; }

  void Start(httpd::Response& w) {
    w.Header().Set("Content-Type", "application/json");
    stream_ = w.StartStream({.MaxPending = kListPending});
    Continue();
  }

 private:
  void Continue() {
    while (true) {
      // The connection takes a copy: the buffer is filled again in place,
      // and a refused piece is still there to offer again.
      if (!stream_->Write(piece_)) {
        stream_->WhenRoom([self = shared_from_this()] { self->Continue(); });
        return;
      }
      piece_.clear();
      if (done_) {
        stream_->Close();
        return;
      }
      if (auto read = ReadPage(stream_->Context()); !read) {
        if (!stream_->Context().Done()) logger_->Error("list certificates", {{"error", read.error()}});
        // Part of the list is out: only a cut answer can tell the client.
        stream_->Abort();
        return;
      }
      if (done_) piece_ += '\n';
    }
  }

  const store::CertificateRepo& certs_;
  std::shared_ptr<const logging::Logger> logger_;
  store::CertificateRepo::PageQuery page_;
  std::string piece_;
  bool first_ = true;
  bool done_ = false;
  std::shared_ptr<httpd::Stream> stream_;
};

// The English text of a failed check; a failure without a catalogue text
// is a store failure, whose text is only logged.
std::optional<std::string> checkText(const Error& err) {
  if (i18n::FirstLocalized(err) == nullptr) return std::nullopt;
  return i18n::ErrorIn("en", err);
}

}  // namespace

void writeJSONText(httpd::Response& w, int status, std::string_view json) {
  writeJSON(w, status);
  w.Write(json);
  w.Write("\n");
}

std::string apiTime(base::Time t) {
  if (t == base::Time{}) return "";
  // A time before 1677 is held as Time::min(), whose second cannot be taken
  // without overflow: it is given as the earliest whole second a Time holds.
  constexpr base::Time kEarliest{
      std::chrono::duration_cast<std::chrono::seconds>(base::Time::min().time_since_epoch())};
  t = std::max(t, kEarliest);
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  std::string text = base::FormatRFC3339(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count();
  if (nanos == 0 || text.empty() || text.back() != 'Z') return text;
  std::string fraction = fmt::format("{:09d}", nanos);
  fraction.erase(fraction.find_last_not_of('0') + 1);
  text.insert(text.size() - 1, "." + fraction);
  return text;
}

void appendCertificateDTO(std::string& out, const store::Certificate& c, bool created) {
  objectWriter o(out);
  o.Text("id", c.ID);
  o.Text("common_name", c.CommonName);
  o.Names("sans", c.SANs, created);
  o.Text("status", c.Status);
  o.Text("key_type", c.KeyType);
  o.Text("challenge", c.ChallengeType);
  o.Text("ca_dir_url", c.CADirURL);
  o.Text("account_email", c.AccountEmail);
  o.TextIf("dns_provider", c.DNSProvider);
  o.TextIf("dns_credential_id", c.DNSCredentialID);
  o.TextIf("project_id", c.ProjectID);
  o.TrueIf("dns_from_project", c.DNSFromProject);
  o.TextIf("http_webroot", c.HTTPWebroot);
  o.TextIf("http_agent_id", c.HTTPAgentID);
  o.Int("renew_before_days", c.RenewBeforeDays);
  o.Text("source", c.Source);
  o.TrueIf("is_ca", c.IsCA);
  o.TextIf("issuer", c.Issuer);
  o.TimeIf("not_after", c.NotAfter);
  o.TextIf("last_error", c.LastError);
  o.TimeIf("last_renewed_at", c.LastRenewedAt);
  o.Time("created_at", c.CreatedAt);
  o.Time("updated_at", c.UpdatedAt);
}

void appendProjectDTO(std::string& out, const store::Project& p, std::int64_t certificates) {
  objectWriter o(out);
  o.Text("id", p.ID);
  o.Text("name", p.Name);
  o.TextIf("dns_provider", p.DNSProvider);
  o.TextIf("dns_credential_id", p.DNSCredentialID);
  o.TextIf("ca", offeredProjectCA(p.CA));
  o.TextIf("account_email", p.AccountEmail);
  o.Int("certificates", certificates);
  o.Time("created_at", p.CreatedAt);
}

void CertPages::handleCreateCertificate(httpd::Request& r, httpd::Response& w) {
  const base::Context& ctx = r.Context();
  certificateRequest req;
  if (auto decoded = decodeJSON(w, r, req.jsonMembers()); !decoded) {
    writeError(w, 400, "invalid JSON body: " + decoded.error().Message());
    return;
  }
  // A value parseChallenge refuses stays, so the conversion names it.
  if (auto challenge = parseChallenge(req.Challenge)) req.Challenge = *challenge;
  if (req.DNSFromProject) req.DNSCredentialID = "project";

  auto refuse = [&](const Error& err) {
    if (auto text = checkText(err)) {
      deps_.logger->Warn("create certificate refused", {{"error", err}});
      writeError(w, 400, *text);
      return;
    }
    deps_.logger->Error("create certificate", {{"error", err}});
    writeError(w, 500, "could not create certificate");
  };
  auto prepared = prepareCertificate(ctx, {.Request = &req});
  if (!prepared) return refuse(prepared.error());
  if (auto created = deps_.certs->Create(ctx, prepared->Cert); !created) {
    deps_.logger->Error("create certificate", {{"error", created.error()}});
    writeError(w, 500, "could not create certificate");
    return;
  }
  if (deps_.scheduler != nullptr) deps_.scheduler->Wake();
  std::string body;
  appendCertificateDTO(body, prepared->Cert, /*created=*/true);
  writeJSONText(w, 201, body);
}

void CertPages::handleListCertificates(httpd::Request& r, httpd::Response& w) {
  const httpd::Values& query = r.Query();
  store::CertificateRepo::PageQuery page{.Limit = kListPageRows};
  if (query.Has("project")) page.ProjectID = query.Get("project");
  auto list = std::make_shared<listStream>(*deps_.certs, deps_.logger, std::move(page));
  if (auto read = list->ReadPage(r.Context()); !read) {
    if (!r.Context().Done()) deps_.logger->Error("list certificates", {{"error", read.error()}});
    writeError(w, 500, "could not list certificates");
    return;
  }
  if (list->Done()) {
    writeJSONText(w, 200, list->Piece());
    return;
  }
  list->Start(w);
}

void CertPages::handleGetCertificate(httpd::Request& r, httpd::Response& w) {
  auto cert = deps_.certs->Get(r.Context(), r.PathValue("id"));
  if (!cert) {
    writeError(w, 404, "certificate not found");
    return;
  }
  std::string body;
  appendCertificateDTO(body, *cert);
  writeJSONText(w, 200, body);
}

void CertPages::handleDeleteCertificate(httpd::Request& r, httpd::Response& w) {
  auto deleted = deps_.certs->Delete(r.Context(), r.PathValue("id"));
  if (!deleted) {
    deps_.logger->Error("delete certificate", {{"error", deleted.error()}});
    writeError(w, 500, "could not delete certificate");
    return;
  }
  if (!*deleted) {
    writeError(w, 404, "certificate not found");
    return;
  }
  writeJSON(w, 204);
}

void CertPages::handleRenewCertificate(httpd::Request& r, httpd::Response& w) {
  const base::Context& ctx = r.Context();
  std::string_view id = r.PathValue("id");
  // A failed read goes on: the renewal request below answers for the row.
  if (auto stored = deps_.certs->Get(ctx, id); stored && !stored->Renewable()) {
    writeError(w, 409, kNotRenewedByUs);
    return;
  }
  auto changed = deps_.certs->RequestRenew(ctx, id);
  if (!changed) {
    deps_.logger->Error("request renew", {{"error", changed.error()}});
    writeError(w, 500, "could not request renewal");
    return;
  }
  if (!*changed) {
    writeError(w, 404, "certificate not found");
    return;
  }
  // Read the row before waking the scheduler: a renewal it starts at once
  // would otherwise change the status this answer reports as pending.
  auto cert = deps_.certs->Get(ctx, id);
  if (deps_.scheduler != nullptr) deps_.scheduler->Wake();
  if (!cert) {
    writeError(w, 404, "certificate not found");
    return;
  }
  std::string body;
  appendCertificateDTO(body, *cert);
  writeJSONText(w, 202, body);
}

}  // namespace quorvane::web
