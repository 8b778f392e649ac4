#pragma once

// What every area of the web layer (and its tests) shares: the middleware
// pieces, the response and language helpers and the event hub.
// Helpers take the response before the request; handlers, being
// httpd::Handler, take the request first.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/secret.h"
#include "httpd/handler.h"
#include "i18n/catalog.h"
#include "i18n/format.h"
#include "web/core/wing.h"

namespace quorvane::base {
class TaskGroup;
}
namespace quorvane::httpd {
class Stream;
}
namespace quorvane::store {
struct Agent;
}

namespace quorvane::web {

// Body caps: the sign-in and first-run forms, the upload routes, and every
// other body the session check reads.
inline constexpr std::uint64_t kSignInBodyCap = 16384;
inline constexpr std::uint64_t kUploadBodyCap = 4194304;
inline constexpr std::uint64_t kDefaultBodyCap = 1048576;
// Of a multipart form, what is held in memory while it is parsed.
inline constexpr std::size_t kMultipartMemory = 33554432;
// Of a JSON request body, what decodeJSON reads.
inline constexpr std::size_t kMaxJSONBody = 1048576;
// Nesting of arrays and objects that decodeJSON accepts.
inline constexpr int kMaxJSONDepth = 64;

// What a route allows of a body: a cap of its own is in force already, and
// whether files may come.
struct bodyRule {
  bool limited = false;
  bool multipart = false;
};

// Whether the browser may keep an answer: behind sign-in it may not, so
// pages with administrator data and the CSRF token leave no copy in the
// disk cache after sign-out.
enum class PageCache { Default, NoStore };
// Sets the headers every page answer carries before next runs (a handler
// may still replace them): no other site may frame it (X-Frame-Options
// DENY, Content-Security-Policy frame-ancestors 'none'), and with NoStore
// "Cache-Control: no-store".
httpd::Handler pageHeaders(PageCache cache, httpd::Handler next);

// Caps the body at cap, stores the rule in the request's context and calls next.
httpd::Handler bodyLimit(std::uint64_t cap, bodyRule rule, httpd::Handler next);
// The rule of the request; {false, false} when none was stored.
bodyRule bodyRuleFrom(const base::Context& ctx);

// The management API's guard: the request's bearer token is token (503
// while token is empty). token is borrowed and must outlive the handler.
httpd::Handler requireBearerToken(const base::Secret& token, httpd::Handler next);

// The signed-in user of the context, or nullopt.
std::optional<CurrentUser> userFrom(const base::Context& ctx);
base::Context withUser(const base::Context& ctx, CurrentUser user);

// "viewer" 1, "operator" 2, "admin" 3, anything else 0 (case-sensitive).
int rank(std::string_view role);
// Exactly GET, HEAD and OPTIONS.
bool isSafeMethod(std::string_view method);
// Content-Type, cut at ";", trimmed and lower-cased, begins with "multipart/".
bool isMultipart(const httpd::Request& r);
// HX-Request is exactly "true".
bool isHTMX(const httpd::Request& r);
// Parses the body once: multipart (kMultipartMemory in memory) or URL-encoded.
Result<void> parseFormBody(httpd::Request& r);
// Every key and value of the parsed form is UTF-8, as every browser sends it.
bool formIsUTF8(const httpd::Request& r);
// A control character: below U+0020, or DEL. No typed name, local path or
// token holds one.
bool isControlByte(char c);
bool hasControl(std::string_view text);
// Caps a body without a route cap at kDefaultBodyCap and refuses files where
// the route takes none (415). False when it has answered.
bool boundFormBody(httpd::Response& w, httpd::Request& r);

// JSON answers: Content-Type "application/json", the status, and the value
// followed by a line break (no body without a value).
void writeJSON(httpd::Response& w, int status);
void writeJSON(httpd::Response& w, int status, const nlohmann::ordered_json& value);
// {"error": text}.
void writeError(httpd::Response& w, int status, std::string_view text);
// {"error": {"code": code, "message": message}}.
void apiError(httpd::Response& w, int status, std::string_view code, std::string_view message);

// One member a JSON request body may carry, and where its value goes. Read
// fails on a value of the wrong type.
struct JSONMember {
  std::string_view Name;
  std::function<Result<void>(const nlohmann::json& value)> Read;
};
// Members bound to fields of a target record.
JSONMember jsonField(std::string_view name, std::string& out);
JSONMember jsonField(std::string_view name, bool& out);
JSONMember jsonField(std::string_view name, std::int64_t& out);
JSONMember jsonField(std::string_view name, std::vector<std::string>& out);
JSONMember jsonField(std::string_view name, std::optional<std::string>& out);
// Any JSON value, kept as it is for the caller to read.
JSONMember jsonField(std::string_view name, nlohmann::json& out);
// Decodes the first JSON value of the body (at most kMaxJSONBody bytes,
// nesting at most kMaxJSONDepth, valid UTF-8) as an object into members:
// names match exactly, a member not in the list is an error, and so is a
// value of the wrong type. Anything after the first value is not read. The
// caller answers the error.
Result<void> decodeJSON(httpd::Response& w, httpd::Request& r, const std::vector<JSONMember>& members);
// decodeJSON for the bodies whose unknown members are dropped: the same
// read cap and nesting limit, invalid UTF-8 read as U+FFFD, and a body of
// null sets no member.
Result<void> decodeJSONLenient(httpd::Request& r, const std::vector<JSONMember>& members);
// The first JSON value of text, nesting at most kMaxJSONDepth; what follows
// it is not read.
Result<nlohmann::json> parseFirstJSON(std::string_view text);

// The UI language's cookie and how long it is kept (a year, in seconds).
inline constexpr std::string_view kLangCookie = "dorvik_lang";
inline constexpr int kLangCookieMaxAge = 31536000;
// Languages: the cookie "dorvik_lang", else Accept-Language, else "de".
std::string requestLang(const httpd::Request& r);
// The request's context with the UI language in it.
base::Context uiContext(const httpd::Request& r);
// uiContext, plus Content-Language and "Accept-Language, Cookie" added to Vary.
base::Context langContext(httpd::Response& w, const httpd::Request& r);
// An error's text in the request's UI language.
std::string errText(const httpd::Request& r, const Error& err);
// A plain-text answer of the catalogue text of key in the request's language.
void uiErrorArgs(httpd::Response& w, const httpd::Request& r, int status, std::string_view key,
                 std::span<const i18n::Arg> args);
template <class... A>
void uiError(httpd::Response& w, const httpd::Request& r, int status, std::string_view key, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    uiErrorArgs(w, r, status, key, {});
  } else {
    const i18n::Arg list[] = {i18n::Arg(args)...};
    uiErrorArgs(w, r, status, key, list);
  }
}
void uiErr(httpd::Response& w, const httpd::Request& r, int status, const Error& err);

// Where to send the browser back to: the Referer's path and query when it
// names this very host (byte for byte) and a local path, else "/". The
// path is checked decoded but returned as the Referer encoded it.
// localReturnPath also refuses the language switch itself.
std::string localReturnPath(const httpd::Request& r);
std::string localReferer(const httpd::Request& r);

// path (a local path, optionally with query and fragment) with the notice
// code that its page shows after the redirect: "notice=<code>" replaces an
// earlier notice in the query, and a fragment stays last.
std::string withNotice(std::string_view path, std::string_view code);
// The text of the request's "notice" code in the request's language; empty
// without one or for a code that names no notice, so the address never
// decides the text itself.
std::string actionNotice(const httpd::Request& r);
// The reference as a path (and query) of this server, encoded: nullopt for
// anything with a scheme or a host, a path that does not begin with one
// "/", or whose decoded path holds a backslash or a control character.
std::optional<std::string> localPath(std::string_view reference);

// The typed user name as logs and audit entries show it: every invalid
// UTF-8 sequence and unprintable character made "?", cut after 128
// characters with "..." appended.
std::string logName(std::string_view typed);
// Characters (not bytes) of text; an invalid UTF-8 sequence counts as one.
std::size_t charCount(std::string_view text);
// A loopback address in text form (127.0.0.0/8, ::1, or 127.0.0.0/8 in
// IPv6's IPv4-mapped form).
bool isLoopbackIP(std::string_view text);
// The request comes from this computer: a loopback peer, a Host header that
// names this computer and no forwarding header.
bool isLocalRequest(const httpd::Request& r);

// A task's stored configuration: empty text or JSON null give an empty map;
// anything but a JSON object fails.
Result<std::map<std::string, nlohmann::json>> parseTaskConfig(std::string_view text);

// The name every page, form and message gives an agent.
std::string agentDisplayName(const store::Agent& agent);

// The embedded folder "static", for GET /static/ with the prefix removed.
httpd::Handler staticHandler();

// The live-event fan-out. Each open stream is one subscriber, and the
// stream is its bounded queue: an event that finds it full is dropped for
// that stream alone. Once started, publish only queues the event and
// returns, and the hub's task writes the events into the streams in the
// order they were published; a hub not (or no longer) started writes them
// on the publishing thread. Thread-safe.
class eventHub : public std::enable_shared_from_this<eventHub> {
 public:
  // Events that may wait in one stream; beyond that it drops them.
  static constexpr std::size_t kQueue = 8;

  // Adds the stream until its context ends. It gets the events published
  // from now on.
  void subscribe(const std::shared_ptr<httpd::Stream>& stream);
  // Hands "event: NAME\ndata: 1\n\n" over for every stream; never waits for
  // a stream.
  void publish(std::string_view event);
  // From now on a task of tasks writes the published events into the
  // streams, until ctx ends; it then writes what is still queued and
  // returns, and publish writes on its own thread again. Called once.
  void start(const base::Context& ctx, base::TaskGroup& tasks);
  std::size_t clients() const;
  bool waitClients(std::size_t n, std::chrono::milliseconds timeout) const;
  // Test hook: waits until the hub's task has written every event published
  // so far (false when timeout passes first).
  bool waitDeliveredForTest(std::chrono::milliseconds timeout) const;

 private:
  struct client {
    std::shared_ptr<httpd::Stream> stream;
    base::DoneRegistration done;
    // The last event published before it subscribed.
    std::uint64_t since = 0;
  };
  struct queued {
    std::uint64_t seq = 0;
    std::string message;
  };
  struct target {
    std::shared_ptr<httpd::Stream> stream;
    std::uint64_t since = 0;
  };
  void unsubscribe(std::uint64_t id);
  void run(const base::Context& ctx);
  static void deliver(const std::vector<target>& targets, const std::vector<queued>& batch);

  mutable base::Mutex mu_;
  mutable std::condition_variable_any changed_;
  // Wakes the task when the queue gets its first event or its context ends.
  std::condition_variable_any ready_;
  std::uint64_t next_ QV_GUARDED_BY(mu_) = 1;
  std::map<std::uint64_t, client> clients_ QV_GUARDED_BY(mu_);
  // Registrations of streams that ended: a context's callback may not drop
  // its own, so they go here and the next subscribe drops them.
  std::vector<base::DoneRegistration> ended_ QV_GUARDED_BY(mu_);
  bool running_ QV_GUARDED_BY(mu_) = false;
  bool stopping_ QV_GUARDED_BY(mu_) = false;
  // Events queued for the task, oldest first, numbered from 1 in publish
  // order.
  std::vector<queued> queue_ QV_GUARDED_BY(mu_);
  std::uint64_t published_ QV_GUARDED_BY(mu_) = 0;
  std::uint64_t delivered_ QV_GUARDED_BY(mu_) = 0;
};

}  // namespace quorvane::web
