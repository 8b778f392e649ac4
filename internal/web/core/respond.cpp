// Answers of every handler: JSON, plain-text errors in the user's language,
// the language itself, pages, audit entries, static files and /api/info.

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/timefmt.h"
#include "html/writer.h"
#include "httpd/content.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/catalog.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "selfupdate/manifest.h"
#include "selfupdate/updates.h"
#include "store/audit_repo.h"
#include "store/db.h"
#include "store/session_repo.h"
#include "store/settings_repo.h"
#include "version/version.h"
#include "web/core/http.h"
#include "web/views/frame.h"
#include "web/views/layout.h"
#include "web/views/settings.h"

namespace quorvane::web {

namespace {

enum class RepeatedMembers { Keep, Refuse };

// Forwards to the DOM builder and refuses nesting past kMaxJSONDepth, so a
// body of 100,000 brackets fails fast instead of building deep values.
// Where repeated members are refused, a name given twice in one object
// fails the parse: the DOM would keep the last, where a proxy or a log may
// read the first.
class DepthLimitedSAX {
 public:
  using json = nlohmann::json;
  DepthLimitedSAX(json& out, RepeatedMembers repeated)
      : dom_(out, /*allow_exceptions=*/false), repeated_(repeated) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!Deeper()) return false;
    if (repeated_ == RepeatedMembers::Refuse) names_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(json::string_t& k) {
    if (repeated_ == RepeatedMembers::Refuse && !names_.back().insert(k).second) {
      repeated_name_ = k;
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    depth_--;
    if (repeated_ == RepeatedMembers::Refuse) names_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Deeper() && dom_.start_array(n); }
  bool end_array() {
    depth_--;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return dom_.parse_error(position, token, ex);
  }

  bool TooDeep() const { return too_deep_; }
  // The first name given twice in one object, when the parse stopped there.
  const std::optional<std::string>& RepeatedName() const { return repeated_name_; }
  const std::string& ErrorText() const { return error_; }

 private:
  bool Deeper() {
    if (++depth_ > kMaxJSONDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  RepeatedMembers repeated_;
  int depth_ = 0;
  bool too_deep_ = false;
  std::vector<std::set<std::string, std::less<>>> names_;
  std::optional<std::string> repeated_name_;
  std::string error_;
};

std::string_view JSONTypeName(const nlohmann::json& v) { return v.type_name(); }

Error WrongJSONType(std::string_view name, const nlohmann::json& v, std::string_view want) {
  return Error(fmt::format("json: cannot decode {} into member \"{}\" of type {}", JSONTypeName(v), name, want));
}

// The path and query of url, encoded, when its path is local.
std::optional<std::string> LocalPathAndQuery(const boost::urls::url_view& url) {
  std::string path = url.path();
  // Checked decoded, as the browser will read it: "//x" and "/\x" leave the host.
  if (path.empty() || path[0] != '/' || path.starts_with("//") || path.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  if (hasControl(path)) return std::nullopt;
  // The encoded form goes out, so no decoded byte reaches the Location header.
  std::string out(url.encoded_path());
  if (!url.encoded_query().empty()) {
    out += '?';
    out += url.encoded_query();
  }
  return out;
}

// The Referer's path and query when it is a local path of this very host.
std::string LocalPathOf(const httpd::Request& r, bool refuse_lang_switch) {
  auto url = boost::urls::parse_uri_reference(r.Header().Get("Referer"));
  if (!url) return "/";
  if (url->encoded_host_and_port() != r.Host()) return "/";
  std::optional<std::string> local = LocalPathAndQuery(*url);
  if (!local) return "/";
  if (refuse_lang_switch && url->path().starts_with("/lang/")) return "/";
  return *local;
}

// Sends a page as it is written. A page that fits one block goes out whole,
// with its length; a longer one is sent block by block as each fills, so
// its first bytes leave while the rest is still being written and no copy
// of the whole page is made. The connection takes the blocks without
// waiting for the client: the worker is free once the page is written, and
// what waits for a slow client is at most the page itself.
class pageSink final : public html::Sink {
 public:
  explicit pageSink(httpd::Response& w) : w_(w) { block_.reserve(kFirstBlock); }

  Result<void> Write(std::string_view data) override {
    if (!block_.empty() && block_.size() + data.size() > kBlock) {
      QV_RETURN_IF_ERROR(Send());
      block_.reserve(std::max(kBlock, data.size()));
    }
    block_.append(data);
    return Ok();
  }

  // Sends what is left and ends the body.
  void Finish() {
    if (!stream_) {
      w_.WriteShared(std::make_shared<const std::string>(std::move(block_)));
      return;
    }
    if (!block_.empty()) stream_->Write(std::move(block_));
    stream_->Close();
  }

 private:
  Result<void> Send() {
    if (!stream_) stream_ = w_.StartStream({.MaxPending = std::numeric_limits<std::size_t>::max()});
    if (!stream_->Write(std::exchange(block_, std::string()))) {
      return Error("send page: the connection has ended");
    }
    return Ok();
  }

  static constexpr std::size_t kFirstBlock = 64 * 1024;
  static constexpr std::size_t kBlock = 256 * 1024;
  httpd::Response& w_;
  std::string block_;
  std::shared_ptr<httpd::Stream> stream_;
};

}  // namespace

void writeJSON(httpd::Response& w, int status) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
}

void writeJSON(httpd::Response& w, int status, const nlohmann::ordered_json& value) {
  writeJSON(w, status);
  w.Write(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  w.Write("\n");
}

void writeError(httpd::Response& w, int status, std::string_view text) {
  writeJSON(w, status, nlohmann::ordered_json{{"error", text}});
}


void apiError(httpd::Response& w, int status, std::string_view code, std::string_view message) {
  writeJSON(w, status, nlohmann::ordered_json{{"error", {{"code", code}, {"message", message}}}});
}

JSONMember jsonField(std::string_view name, std::string& out) {
  return {name, [name, &out](const nlohmann::json& v) -> Result<void> {
            if (!v.is_string()) return WrongJSONType(name, v, "string");
            out = v.get<std::string>();
            return Ok();
          }};
}

JSONMember jsonField(std::string_view name, std::optional<std::string>& out) {
  return {name, [name, &out](const nlohmann::json& v) -> Result<void> {
            if (v.is_null()) {
              out.reset();
              return Ok();
            }
            if (!v.is_string()) return WrongJSONType(name, v, "string");
            out = v.get<std::string>();
            return Ok();
          }};
}

JSONMember jsonField(std::string_view name, bool& out) {
  return {name, [name, &out](const nlohmann::json& v) -> Result<void> {
            if (!v.is_boolean()) return WrongJSONType(name, v, "bool");
            out = v.get<bool>();
            return Ok();
          }};
}

JSONMember jsonField(std::string_view name, std::int64_t& out) {
  return {name, [name, &out](const nlohmann::json& v) -> Result<void> {
            if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
              out = v.get<std::int64_t>();
              return Ok();
            }
            return WrongJSONType(name, v, "integer");
          }};
}

JSONMember jsonField(std::string_view name, std::vector<std::string>& out) {
  return {name, [name, &out](const nlohmann::json& v) -> Result<void> {
            if (v.is_null()) {
              out.clear();
              return Ok();
            }
            if (!v.is_array()) return WrongJSONType(name, v, "list of strings");
            std::vector<std::string> got;
            for (const auto& item : v) {
              if (!item.is_string()) return WrongJSONType(name, item, "string");
              got.push_back(item.get<std::string>());
            }
            out = std::move(got);
            return Ok();
          }};
}

JSONMember jsonField(std::string_view name, nlohmann::json& out) {
  return {name, [&out](const nlohmann::json& v) -> Result<void> {
            out = v;
            return Ok();
          }};
}

namespace {

Result<nlohmann::json> ParseFirstJSONValue(std::string_view text, RepeatedMembers repeated) {
  nlohmann::json doc;
  DepthLimitedSAX sax(doc, repeated);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    return Error(fmt::format("json: {}", e.what()));
  }
  if (sax.TooDeep()) return Error(fmt::format("json: nested deeper than {} levels", kMaxJSONDepth));
  if (sax.RepeatedName()) return Error(fmt::format("json: member {} given twice", base::Quote(*sax.RepeatedName())));
  if (!parsed) return Error(sax.ErrorText().empty() ? "json: invalid JSON" : "json: " + sax.ErrorText());
  return doc;
}

}  // namespace

Result<nlohmann::json> parseFirstJSON(std::string_view text) {
  return ParseFirstJSONValue(text, RepeatedMembers::Keep);
}

namespace {

enum class UnknownMembers { Refuse, Drop };

// A strict body (unknown members refused) refuses repeated ones too, so
// nothing reading the first of two members sees another request than the
// one carried out.
Result<void> DecodeMembers(std::string_view body, const std::vector<JSONMember>& members, UnknownMembers unknown) {
  QV_ASSIGN_OR_RETURN(nlohmann::json doc,
                      ParseFirstJSONValue(body, unknown == UnknownMembers::Refuse ? RepeatedMembers::Refuse
                                                                                  : RepeatedMembers::Keep));
  // Where unknown members are dropped, null is read as it is for a member: nothing given.
  if (unknown == UnknownMembers::Drop && doc.is_null()) return Ok();
  if (!doc.is_object()) return Error(fmt::format("json: cannot decode {} into an object", JSONTypeName(doc)));
  for (const auto& [key, value] : doc.items()) {
    auto member = std::find_if(members.begin(), members.end(), [&](const JSONMember& m) { return m.Name == key; });
    if (member == members.end()) {
      if (unknown == UnknownMembers::Drop) continue;
      return Error(fmt::format("json: unknown member {}", base::Quote(key)));
    }
    QV_RETURN_IF_ERROR(member->Read(value));
  }
  return Ok();
}

}  // namespace

Result<void> decodeJSON(httpd::Response&, httpd::Request& r, const std::vector<JSONMember>& members) {
  // Stops silently at the limit: a longer body then fails to decode.
  QV_ASSIGN_OR_RETURN(std::string body, r.ReadBodyUpTo(kMaxJSONBody));
  return DecodeMembers(body, members, UnknownMembers::Refuse);
}

Result<void> decodeJSONLenient(httpd::Request& r, const std::vector<JSONMember>& members) {
  QV_ASSIGN_OR_RETURN(std::string body, r.ReadBodyUpTo(kMaxJSONBody));
  if (!base::ValidUTF8(body)) body = base::ToValidUTF8(body);
  return DecodeMembers(body, members, UnknownMembers::Drop);
}

std::string requestLang(const httpd::Request& r) {
  return i18n::Resolve(r.Cookie(kLangCookie).value_or(""), r.Header().Get("Accept-Language"));
}

base::Context uiContext(const httpd::Request& r) {
  if (!i18n::FromContext(r.Context()).empty()) return r.Context();
  return i18n::WithLang(r.Context(), requestLang(r));
}

base::Context langContext(httpd::Response& w, const httpd::Request& r) {
  base::Context ctx = uiContext(r);
  w.Header().Set("Content-Language", i18n::FromContext(ctx));
  w.Header().Add("Vary", "Accept-Language, Cookie");
  return ctx;
}

std::string errText(const httpd::Request& r, const Error& err) {
  return i18n::ErrorIn(i18n::FromContext(uiContext(r)), err);
}

void uiErrorArgs(httpd::Response& w, const httpd::Request& r, int status, std::string_view key,
                 std::span<const i18n::Arg> args) {
  httpd::TextError(w, i18n::TArgs(i18n::FromContext(uiContext(r)), key, args), status);
}

void uiErr(httpd::Response& w, const httpd::Request& r, int status, const Error& err) {
  httpd::TextError(w, errText(r, err), status);
}

std::string localReturnPath(const httpd::Request& r) { return LocalPathOf(r, /*refuse_lang_switch=*/true); }

std::string localReferer(const httpd::Request& r) { return LocalPathOf(r, /*refuse_lang_switch=*/false); }

namespace {

// Notice codes a redirect may carry, with their catalogue keys.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kActionNotices{{
    {"cert_created", "notice.cert_created"},
    {"project_saved", "notice.project_saved"},
    {"credential_saved", "notice.credential_saved"},
    {"credential_deleted", "notice.credential_deleted"},
    {"task_added", "notice.task_added"},
    {"revoked", "notice.revoked"},
    {"revoked_reissue", "notice.revoked_reissue"},
    {"checked", "notice.checked"},
}};

}  // namespace

std::string withNotice(std::string_view path, std::string_view code) {
  std::string_view fragment;
  if (auto hash = path.find('#'); hash != std::string_view::npos) {
    fragment = path.substr(hash);
    path = path.substr(0, hash);
  }
  std::string_view query;
  if (auto mark = path.find('?'); mark != std::string_view::npos) {
    query = path.substr(mark + 1);
    path = path.substr(0, mark);
  }
  std::string out(path);
  char sep = '?';
  if (!query.empty()) {
    for (std::string_view part : base::Split(query, "&")) {
      if (part.empty() || part == "notice" || part.starts_with("notice=")) continue;
      out.push_back(sep);
      out.append(part);
      sep = '&';
    }
  }
  out.push_back(sep);
  out.append("notice=").append(code).append(fragment);
  return out;
}

std::string actionNotice(const httpd::Request& r) {
  std::string_view code = r.Query().Get("notice");
  if (code.empty()) return "";
  for (const auto& [name, key] : kActionNotices) {
    if (name == code) return i18n::T(i18n::FromContext(uiContext(r)), key);
  }
  return "";
}

std::optional<std::string> localPath(std::string_view reference) {
  auto url = boost::urls::parse_relative_ref(reference);
  if (!url || url->has_authority()) return std::nullopt;
  return LocalPathAndQuery(*url);
}

Result<std::map<std::string, nlohmann::json>> parseTaskConfig(std::string_view text) {
  std::map<std::string, nlohmann::json> out;
  if (text.empty()) return out;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("decode task configuration: invalid JSON");
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Error("decode task configuration: not a JSON object");
  for (auto& [key, value] : doc.items()) out.emplace(key, std::move(value));
  return out;
}

httpd::Handler staticHandler() { return httpd::StripPrefix("/static/", httpd::EmbeddedFiles("static")); }

void core::Wing::renderPage(httpd::Response& w, httpd::Request& r, const Page& page) {
  base::Context ctx = views::WithNotice(langContext(w, r), actionNotice(r));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  writePage(w, ctx, page);
}

void core::Wing::renderPageStatus(httpd::Response& w, const base::Context& ctx, int status, const Page& page) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  writePage(w, ctx, page);
}

void core::Wing::writePage(httpd::Response& w, const base::Context& ctx, const Page& page) {
  // A page may show thousands of local times; workers writing pages at once
  // must not queue for the C library's lock on each.
  base::LocalTimeMemo local_times;
  pageSink sink(w);
  html::Writer out(sink, ctx);
  page(ctx, out);
  if (auto done = out.Finish(); !done) deps_.logger->Error("render page", {{"error", done.error()}});
  sink.Finish();
}

void core::Wing::pageNotFound(httpd::Request& r, httpd::Response& w) {
  // A session that cannot be read counts as none: this answer is a 404 either way.
  views::User user;
  if (auto signed_in = userFrom(r.Context())) {
    user = viewUser(r.Context(), signed_in->Username, signed_in->Role, signed_in->CSRF);
  } else if (auto token = r.Cookie(sessionCookieName()); token && deps_.sessions != nullptr) {
    if (auto found = deps_.sessions->Get(r.Context(), *token); found && found->has_value()) {
      const store::Session& session = **found;
      user = viewUser(r.Context(), session.Username, session.Role, session.CSRFToken);
    }
  }
  renderPageStatus(w, langContext(w, r), 404, [user = std::move(user)](const base::Context& ctx, html::Writer& out) {
    views::NotFoundPage(ctx, user)(out);
  });
}

views::User core::Wing::viewUser(const base::Context& ctx, std::string_view username, std::string_view role,
                             std::string_view csrf) {
  // Not the request's own end: a client that leaves mid-page must not turn the counters to zero.
  base::Context own = base::WithoutCancel(ctx);
  views::User user;
  user.Username = std::string(username);
  user.Role = std::string(role);
  user.CSRF = std::string(csrf);
  user.NextMajor = nextMajorBanner(own);
  user.Status = headerStatus(own);
  user.Version = version::Display(deps_.version);
  user.Build = std::string(std::string_view(version::Date).substr(0, 10));
  views::UpdateStatus update = updateStatus();
  if (update.Available && !update.Latest.empty()) user.UpdateTo = version::Display(update.Latest);
  return user;
}

views::User core::Wing::requestUser(const httpd::Request& r) {
  CurrentUser user = userFrom(r.Context()).value_or(CurrentUser{});
  return viewUser(uiContext(r), user.Username, user.Role, user.CSRF);
}

namespace {

// The notice of the next major version a status announces, dismissed or not.
std::optional<views::NextMajorNotice> NoticeOfStatus(const selfupdate::Status& s) {
  if (!s.NextMajor) return std::nullopt;
  views::NextMajorNotice notice;
  std::string_view version = s.NextMajor->Version;
  if (version.starts_with('v')) version.remove_prefix(1);
  notice.Version = std::string(version);
  notice.Major = selfupdate::MajorOf(s.NextMajor->Version);
  notice.Current = s.Major;
  notice.InfoURL = s.NextMajor->InfoURL;
  const std::string& notes = s.NextMajor->Notes;
  if (notes.size() >= 8 && notes.starts_with("https://")) {
    notice.NotesURL = notes;
  } else {
    notice.Notes = notes;
  }
  return notice;
}

}  // namespace

views::UpdateStatus core::Wing::updateStatus() const {
  selfupdate::Status s = deps_.updates != nullptr ? deps_.updates->Status() : selfupdate::Status{};
  views::UpdateStatus status;
  status.Mode = s.Mode;
  status.Enabled = s.Enabled;
  status.Container = s.Container;
  status.Window = s.Window;
  // The build's own version: the manager keeps the version it started with,
  // which a restarted process must not be taken for.
  status.Current = deps_.version;
  status.Latest = s.Latest;
  status.Available = s.Available;
  status.Notes = s.Notes;
  status.Checked = s.Checked;
  status.Error = s.Error;
  status.Blocked = s.Blocked;
  status.Installed = s.Installed;
  status.Restarting = s.Restarting;
  status.NextMajor = NoticeOfStatus(s);
  return status;
}

std::optional<views::NextMajorNotice> core::Wing::nextMajorNotice() const {
  if (deps_.updates == nullptr) return std::nullopt;
  return NoticeOfStatus(deps_.updates->Status());
}

std::int64_t core::Wing::dismissedMajor(const base::Context& ctx) const {
  if (deps_.settings == nullptr) return 0;
  auto stored = deps_.settings->Get(ctx, store::kSettingUpdateDismissedMajor);
  if (!stored || !stored->has_value()) return 0;
  return base::ParseInt(**stored).value_or(0);
}

std::optional<views::NextMajorNotice> core::Wing::nextMajorBanner(const base::Context& ctx) {
  auto notice = nextMajorNotice();
  if (!notice || dismissedMajor(ctx) >= notice->Major) return std::nullopt;
  return notice;
}

namespace {

store::AuditEntry auditEntry(const base::Context& ctx, std::string_view action, std::string_view target,
                             std::string_view detail) {
  auto user = userFrom(ctx);
  return store::AuditEntry{.Actor = user ? user->Username : "system",
                           .Action = std::string(action),
                           .Target = std::string(target),
                           .Detail = std::string(detail)};
}

}  // namespace

void core::Wing::recordAudit(const base::Context& ctx, std::string_view action, std::string_view target,
                         std::string_view detail) {
  if (deps_.audit == nullptr) return;
  if (auto added = deps_.audit->Add(ctx, auditEntry(ctx, action, target, detail)); !added) {
    deps_.logger->Error("audit", {{"action", action}, {"error", added.error()}});
  }
}

Result<void> core::Wing::recordAuditIn(store::Tx& tx, const base::Context& ctx, std::string_view action,
                                       std::string_view target, std::string_view detail) const {
  if (deps_.audit == nullptr) return Ok();
  return deps_.audit->Add(tx, auditEntry(ctx, action, target, detail));
}

Result<void> core::Wing::writeInTransaction(const base::Context& ctx, std::string_view phrase,
                                            const std::function<Result<void>(store::Tx&)>& write) const {
  if (deps_.db == nullptr) return Error(std::string(phrase) + ": no database");
  auto tx = deps_.db->Begin(ctx);
  if (!tx) return Error::Wrap(phrase, std::move(tx).error());
  QV_RETURN_IF_ERROR(write(*tx));
  if (auto committed = tx->Commit(); !committed) return Error::Wrap(phrase, std::move(committed).error());
  return Ok();
}

store::AuditEntry core::Wing::auditEntryMsg(const base::Context& ctx, std::string_view action, std::string_view target,
                                            const std::vector<i18n::Msg>& messages) const {
  i18n::Text text(messages);
  auto user = userFrom(ctx);
  return store::AuditEntry{.Actor = user ? user->Username : "system",
                           .Action = std::string(action),
                           .Target = std::string(target),
                           .Detail = text.String(),
                           .DetailMsg = text.Encode()};
}

Result<void> core::Wing::recordAuditMsgIn(store::Tx& tx, const base::Context& ctx, std::string_view action,
                                          std::string_view target, const std::vector<i18n::Msg>& messages) const {
  if (deps_.audit == nullptr) return Ok();
  return deps_.audit->Add(tx, auditEntryMsg(ctx, action, target, messages));
}

void core::Wing::recordAuditMsg(const base::Context& ctx, std::string_view action, std::string_view target,
                            const std::vector<i18n::Msg>& messages) {
  if (deps_.audit == nullptr) return;
  if (auto added = deps_.audit->Add(ctx, auditEntryMsg(ctx, action, target, messages)); !added) {
    deps_.logger->Error("audit", {{"action", action}, {"error", added.error()}});
  }
}

}  // namespace quorvane::web
