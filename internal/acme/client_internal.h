#pragma once

// The RFC 8555 protocol client: exactly the requests an order needs, over a
// Transport. One Client serves one order on one thread. Included by
// acme/*.cpp only.

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acme/acme.h"
#include "acme/jose_internal.h"
#include "acme/transport.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace quorvane::acme {

// Problem types the client reacts to (RFC 8555 section 6.7).
inline constexpr std::string_view kProblemPrefix = "urn:ietf:params:acme:error:";
inline constexpr Sentinel ErrBadNonce{"acme: bad nonce"};
inline constexpr Sentinel ErrAccountDoesNotExist{"acme: account does not exist"};
inline constexpr Sentinel ErrOrderNotReady{"acme: order not ready"};
inline constexpr Sentinel ErrUnauthorized{"acme: unauthorized"};
// Any error document of the CA; the text carries its type and detail.
inline constexpr Sentinel ErrProblem{"acme: error document"};

// The most the client sends again after a badNonce answer.
inline constexpr int kMaxBadNonceRetries = 10;

struct Problem {
  std::string Type;
  std::string Detail;
  int Status = 0;
  struct Sub {
    std::string Type, Detail, Identifier;
  };
  std::vector<Sub> Subproblems;
};
// Text from the CA as it may appear in an error or a log line: valid UTF-8,
// control characters turned into spaces (no forged log lines), cut after
// 1000 bytes with "..." so no answer grows an error without bound. Every
// CA-supplied text goes through it before it joins a message.
std::string CleanText(std::string_view s);

// "urn:ietf:params:acme:error:rejectedIdentifier (status 400): detail",
// subproblems appended after "; ". With a status it is a message argument
// (i18n::MsgArg), so "(status N)" reads in the reader's language.
std::string ProblemText(const Problem& p);
Error ProblemError(const Problem& p);
// An order the CA calls "invalid", with its problem when it gave one.
Error InvalidOrderError(const std::optional<Problem>& problem);

struct Directory {
  std::string NewNonce, NewAccount, NewOrder;
  std::string TermsOfService;
  bool ExternalAccountRequired = false;
};

// What one order learned of a CA that the next order may take over: the
// directory, for a while, and the account URL of each key. Safe for
// concurrent use.
class SessionCache {
 public:
  // A CA's endpoints rarely move; this bounds how long a moved one is used.
  static constexpr std::chrono::minutes kDirectoryLifetime{10};

  std::optional<Directory> FindDirectory(std::string_view url, base::Time now) const;
  void PutDirectory(std::string_view url, const Directory& dir, base::Time now);
  std::optional<std::string> FindAccount(std::string_view directory_url, std::string_view thumbprint) const;
  void PutAccount(std::string_view directory_url, std::string_view thumbprint, std::string account_url);
  // Drops what is known of the CA at the URL.
  void Forget(std::string_view directory_url);
  // Held while one order finds or registers the account of a key at a CA:
  // the other orders with that key wait, then take the account it found.
  [[nodiscard]] std::unique_lock<std::mutex> AccountFlight(std::string_view directory_url,
                                                           std::string_view thumbprint);

  // Nonces the CA sent that no request has used, for the next signed
  // request of any order: without them every order would begin with a
  // request for a nonce. Each is handed out once; older ones are dropped,
  // as CAs expire them (a stale one costs a badNonce retry).
  static constexpr std::chrono::seconds kNonceLifetime{30};
  static constexpr std::size_t kMaxNonces = 64;
  std::optional<std::string> TakeNonce(std::string_view directory_url, base::Time now);
  void PutNonce(std::string_view directory_url, std::string nonce, base::Time now);

 private:
  struct Entry {
    std::optional<Directory> Dir;
    base::Time Fetched;
    std::map<std::string, std::string, std::less<>> Accounts;  // thumbprint -> URL
    std::deque<std::pair<std::string, base::Time>> Nonces;       // oldest first
  };
  // The CA's entry, made when missing; a full cache is emptied first, so a
  // program handed ever new CAs stays bounded.
  Entry& entryFor(std::string_view url) QV_REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::map<std::string, Entry, std::less<>> by_url_ QV_GUARDED_BY(mu_);
  // Flights share a lock when their keys hash alike; a registration is short.
  std::array<std::mutex, 16> flights_;
};

struct Order {
  std::string URL;
  std::string Status;
  std::vector<std::string> Authorizations;
  std::string Finalize;
  std::string Certificate;
  std::optional<Problem> Error;
};

struct Challenge {
  std::string Type, URL, Token, Status;
  std::optional<Problem> Error;
};

struct Authorization {
  std::string URL;
  std::string IdentifierType;  // "dns" for every name the client asks for
  std::string Identifier;      // the DNS name, without "*." for a wildcard
  std::string Status;
  bool Wildcard = false;
  std::vector<Challenge> Challenges;
};

class Client {
 public:
  Client(Transport& transport, const base::Clock& clock, const PollPolicy& poll);

  // Reads the directory; every later call needs it.
  Result<void> Discover(const base::Context& ctx, std::string_view directory_url);
  const Directory& Dir() const { return dir_; }

  // The key that signs every request from now on.
  void SetKey(std::shared_ptr<const AccountSigner> signer) { signer_ = std::move(signer); }
  const AccountSigner& Signer() const { return *signer_; }
  const base::Clock& Clock() const { return clock_; }

  // The account of the key (onlyReturnExisting). ErrAccountDoesNotExist
  // when the CA has none. On success the account's URL signs from now on.
  Result<void> LookupAccount(const base::Context& ctx);
  // A new account with the terms of service accepted, bound to an external
  // account when eab_kid is set.
  Result<void> RegisterAccount(const base::Context& ctx, std::string_view email, std::string_view eab_kid,
                               std::string_view eab_hmac);
  const std::string& AccountURL() const { return kid_; }
  // Takes the account URL an earlier order found for the key at this
  // directory, if any; true when it did.
  bool UseKnownAccount();
  // The session's flight for this key at this directory; an unlocked lock
  // without a session cache.
  [[nodiscard]] std::unique_lock<std::mutex> AccountFlight();
  // Drops what earlier orders learned of this CA (directory and accounts).
  void ForgetSession();

  Result<Order> NewOrder(const base::Context& ctx, const std::vector<std::string>& domains);
  Result<Authorization> FetchAuthorization(const base::Context& ctx, std::string_view url);
  // The CA's answer, whose Retry-After paces the first poll.
  Result<HTTPResponse> AcceptChallenge(const base::Context& ctx, std::string_view url);
  // Polls until the authorisation is valid; fails when it turns invalid or
  // stays pending beyond the poll limit. With after (the answer that
  // started the work), its Retry-After or else the initial interval passes
  // before the first poll, so the CA is not asked while it is still busy.
  Result<Authorization> WaitAuthorization(const base::Context& ctx, std::string_view url,
                                          const HTTPResponse* after);
  // Polls until the order leaves "pending" and "processing"; after as above.
  Result<Order> WaitOrder(const base::Context& ctx, std::string_view url, const HTTPResponse* after);
  // Sends the CSR (again once the order is ready, when the CA says it is
  // not yet) and polls until the certificate is issued.
  Result<Order> Finalize(const base::Context& ctx, const Order& order, std::string_view csr_der);
  // The PEM chain at the order's certificate URL.
  Result<std::string> DownloadCertificate(const base::Context& ctx, std::string_view url);

 private:
  Result<std::string> TakeNonce(const base::Context& ctx);
  void KeepNonce(const HTTPResponse& resp);
  // A signed POST (payload empty: POST-as-GET), sent again with a fresh
  // nonce after badNonce; a failure status becomes the CA's error.
  Result<HTTPResponse> Post(const base::Context& ctx, std::string_view url, std::string_view payload,
                            bool with_jwk = false);
  // The loop of both waits: the first wait (after the answer that started
  // the work), then url is asked until settle says it is done. settle gets
  // the answer and may rename what is awaited (an encoded message) and its
  // status for the limit's message; its errors end the wait as they are, the
  // loop's own are wrapped in the catalogue text step_key.
  using Settle = std::function<Result<bool>(const nlohmann::json&, std::string& what, std::string& status)>;
  Result<void> PollUntil(const base::Context& ctx, std::string_view url, const HTTPResponse* after,
                         std::string_view step_key, std::string_view what, std::string_view status,
                         const Settle& settle);
  // Waits before the next poll; fails once the poll limit would pass.
  Result<void> PollWait(const base::Context& ctx, const HTTPResponse& resp, base::Time deadline,
                        std::chrono::nanoseconds& delay, std::string_view what, std::string_view status);

  Transport& transport_;
  const base::Clock& clock_;
  PollPolicy poll_;
  Directory dir_;
  std::string dir_url_;
  std::shared_ptr<const AccountSigner> signer_;
  std::string kid_;
  std::vector<std::string> nonces_;
};

// Parses a Retry-After value (seconds or an HTTP date) relative to now;
// nullopt when it is neither.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value, base::Time now);

}  // namespace quorvane::acme
