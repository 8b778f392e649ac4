#include "notify/email.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

#include "base/base64.h"
#include "base/ctime.h"
#include "base/hostport.h"
#include "base/random.h"
#include "base/sock.h"
#include "base/strings.h"
#include "netdiag/errors.h"
#include "notify/email_internal.h"
#include "notify/explain.h"
#include "notify/render_internal.h"

namespace quorvane::notify {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr auto kSMTPTimeout = std::chrono::seconds(30);
// Replies are short; these caps keep a hostile server from holding memory.
constexpr std::size_t kMaxReplyLine = 4096;
constexpr std::size_t kMaxReplyLines = 100;
constexpr int kMaxAuthRounds = 8;

bool IsLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool IsIPAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  std::string text;
  while (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
    code = ERR_get_error();
  }
  return text.empty() ? std::string("unknown TLS error") : text;
}

// The server hung up; counts as a network failure.
Error Closed(std::string_view op) {
  return std::move(Error(std::string(op) + ": connection closed by the server").Tag(netdiag::ErrNetwork));
}

struct smtpReply {
  int Code = 0;
  std::vector<std::string> Lines;  // the text after each code

  std::string Text() const { return base::Join(Lines, " "); }
};

struct tlsSettings {
  std::string ServerName;
  bool Insecure = false;
  std::string_view ExtraRootsPEM;
};

// One SMTP connection: a socket, optionally TLS over it, a read buffer and
// the deadline that bounds every operation. The context's end shuts the
// socket down, which wakes any wait at once.
class smtpConn {
 public:
  smtpConn(const base::Context& ctx, SteadyTime deadline) : ctx_(ctx), deadline_(deadline) {}
  smtpConn(const smtpConn&) = delete;
  smtpConn& operator=(const smtpConn&) = delete;
  ~smtpConn() {
    done_.Reset();  // waits for a running shutdown callback before the descriptor goes
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (tls_ctx_ != nullptr) SSL_CTX_free(tls_ctx_);
    base::CloseSocket(fd_);
  }

  Result<void> Dial(const std::string& host, const std::string& port);
  Result<void> Handshake(const tlsSettings& settings);
  Result<smtpReply> ReadReply();
  Result<void> Write(std::string_view data);
  bool TLS() const { return ssl_ != nullptr; }
  bool Buffered() const { return !buf_.empty(); }

 private:
  Result<void> waitFor(short events, std::string_view op);
  Result<std::string> readLine();
  Result<void> fill();
  Error ioError(std::string_view op, int ssl_result);

  base::Context ctx_;
  SteadyTime deadline_;
  base::SocketFD fd_ = base::kNoSocket;
  SSL_CTX* tls_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
  base::DoneRegistration done_;
};

Result<void> smtpConn::waitFor(short events, std::string_view op) {
  for (;;) {
    if (auto err = ctx_.Err()) return Wrap(op, *err);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wrap(op, Error(base::ErrDeadlineExceeded));
    base::SocketPoll p{.Socket = fd_, .Events = events};
    int n = base::PollSockets(&p, 1, left + std::chrono::milliseconds(1));
    if (n < 0) return netdiag::SocketError(op, base::SocketError());
    if (auto err = ctx_.Err()) return Wrap(op, *err);
    if (n > 0) return Ok();
  }
}

Result<void> smtpConn::Dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  if (IsIPAddress(host)) hints.ai_flags = AI_NUMERICHOST;
  hints.ai_flags |= AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    if (rc == EAI_SERVICE) return Error("dial tcp: invalid port " + base::Quote(port));
    return netdiag::ResolveError(host, rc);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(found, ::freeaddrinfo);
  std::optional<Error> last;
  const std::string op = "dial tcp " + base::JoinHostPort(host, port);
  for (addrinfo* a = addrs.get(); a != nullptr; a = a->ai_next) {
    base::SocketFD fd = base::OpenSocket(a->ai_family, a->ai_socktype, a->ai_protocol, true);
    if (fd == base::kNoSocket) {
      last = netdiag::SocketError(op, base::SocketError());
      continue;
    }
    done_.Reset();
    base::CloseSocket(fd_);
    fd_ = fd;
    done_ = ctx_.OnDone([fd] { base::ShutdownSocket(fd); });
    if (::connect(fd, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)) == 0) return Ok();
    if (const int err = base::SocketError(); !base::ConnectInProgress(err)) {
      last = netdiag::SocketError(op, err);
      continue;
    }
    if (auto w = waitFor(POLLOUT, op); !w) return w;
    const int so_error = base::PendingSocketError(fd);
    if (so_error == 0) return Ok();
    last = netdiag::SocketError(op, so_error);
  }
  if (last) return *last;
  return netdiag::SocketError(op, EHOSTUNREACH);
}

Error smtpConn::ioError(std::string_view op, int ssl_result) {
  int code = SSL_get_error(ssl_, ssl_result);
  if (code == SSL_ERROR_ZERO_RETURN) return Closed(op);
  if (code == SSL_ERROR_SYSCALL) {
    int e = base::SocketError();
    ERR_clear_error();
    if (e != 0) return netdiag::SocketError(op, e);
    return Closed(op);
  }
  return Error(std::string(op) + ": " + OpenSSLErrorText());
}

Result<void> smtpConn::Handshake(const tlsSettings& settings) {
  QV_ASSIGN_OR_RETURN(tls_ctx_, smtpClientContext(settings.Insecure, settings.ExtraRootsPEM));
  ssl_ = SSL_new(tls_ctx_);
  if (ssl_ == nullptr) return Error("tls: " + OpenSSLErrorText());
  // OpenSSL keeps a Windows socket in an int, as Winsock's handles fit.
  SSL_set_fd(ssl_, static_cast<int>(fd_));
  // An address is checked against the certificate's IP entries and sent as no SNI.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (IsIPAddress(settings.ServerName)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, settings.ServerName.c_str());
  } else {
    // SSL_set_tlsext_host_name is a macro with an old-style cast.
    SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(settings.ServerName.c_str()));
    X509_VERIFY_PARAM_set1_host(param, settings.ServerName.c_str(), settings.ServerName.size());
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(ssl_);
    if (rc == 1) return Ok();
    int code = SSL_get_error(ssl_, rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      QV_RETURN_IF_ERROR(waitFor(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, "tls handshake"));
      continue;
    }
    if (long verify = SSL_get_verify_result(ssl_); verify != X509_V_OK && !settings.Insecure) {
      ERR_clear_error();
      return netdiag::CertificateError(verify);
    }
    return ioError("tls handshake", rc);
  }
}

Result<void> smtpConn::fill() {
  char chunk[4096];
  for (;;) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      errno = 0;
      int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        return Ok();
      }
      int code = SSL_get_error(ssl_, n);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        QV_RETURN_IF_ERROR(waitFor(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, "smtp read"));
        continue;
      }
      return ioError("smtp read", n);
    }
    long n = base::RecvSocket(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      return Ok();
    }
    if (n == 0) return Closed("smtp read");
    const int err = base::SocketError();
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      QV_RETURN_IF_ERROR(waitFor(POLLIN, "smtp read"));
      continue;
    }
    return netdiag::SocketError("smtp read", err);
  }
}

Result<std::string> smtpConn::readLine() {
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      if (nl > kMaxReplyLine) return Error("smtp read: reply line too long");
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buf_.size() > kMaxReplyLine) return Error("smtp read: reply line too long");
    QV_RETURN_IF_ERROR(fill());
  }
}

Result<smtpReply> smtpConn::ReadReply() {
  smtpReply reply;
  for (std::size_t i = 0;; ++i) {
    if (i == kMaxReplyLines) return Error("smtp read: reply of too many lines");
    QV_ASSIGN_OR_RETURN(std::string line, readLine());
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (line.size() < 3 || !digit(line[0]) || !digit(line[1]) || !digit(line[2]) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return Error("smtp read: malformed reply " + base::Quote(line.substr(0, 80)));
    }
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (i > 0 && code != reply.Code) return Error("smtp read: reply codes differ within one reply");
    reply.Code = code;
    reply.Lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    if (line.size() == 3 || line[3] == ' ') return reply;
  }
}

Result<void> smtpConn::Write(std::string_view data) {
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      errno = 0;
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int code = SSL_get_error(ssl_, n);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        QV_RETURN_IF_ERROR(waitFor(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, "smtp write"));
        continue;
      }
      return ioError("smtp write", n);
    }
    long n = base::SendSocket(fd_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int err = base::SocketError();
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      QV_RETURN_IF_ERROR(waitFor(POLLOUT, "smtp write"));
      continue;
    }
    return netdiag::SocketError("smtp write", err);
  }
  return Ok();
}

// The extensions of an EHLO reply: keyword in upper case -> parameters.
std::map<std::string, std::string> Extensions(const smtpReply& reply) {
  std::map<std::string, std::string> ext;
  for (std::size_t i = 1; i < reply.Lines.size(); ++i) {
    std::string_view line = base::TrimSpace(reply.Lines[i]);
    auto sp = line.find(' ');
    std::string key = base::ToUpperASCII(line.substr(0, sp));
    ext[key] = sp == std::string_view::npos ? std::string() : std::string(base::TrimSpace(line.substr(sp + 1)));
  }
  return ext;
}

Error ReplyError(std::string_view step, const smtpReply& reply) {
  return Wrap(step, NewSMTPReplyError(reply.Code, reply.Text()));
}

// Sends one command and reads its reply; a reply outside [lo, hi] is returned as the server's refusal.
Result<smtpReply> Command(smtpConn& c, std::string_view step, std::string_view line, int lo, int hi) {
  QV_RETURN_IF_ERROR(c.Write(std::string(line) + "\r\n"));
  QV_ASSIGN_OR_RETURN(smtpReply reply, c.ReadReply());
  if (reply.Code < lo || reply.Code > hi) return ReplyError(step, reply);
  return reply;
}

class plainAuth final : public smtpMechanism {
 public:
  plainAuth(std::string user, base::Secret password, std::string host)
      : user_(std::move(user)), password_(std::move(password)), host_(std::move(host)) {}
  Result<std::pair<std::string, base::Secret>> Start(const smtpServerInfo& server) override {
    if (!server.TLS && !IsLocalHost(server.Name)) return Error("unencrypted connection");
    if (server.Name != host_) return Error("wrong host name");
    std::string resp;
    resp.reserve(user_.size() + password_.Size() + 2);
    resp.push_back('\0');
    resp += user_;
    resp.push_back('\0');
    resp += password_.View();
    return std::pair{std::string("PLAIN"), base::Secret(std::move(resp))};
  }
  Result<base::Secret> Next(std::string_view, bool more) override {
    if (more) return Error("unexpected server challenge");
    return base::Secret();
  }

 private:
  std::string user_;
  base::Secret password_;
  std::string host_;
};

// The user, password and the protocol lines carrying them are only ever in
// Secrets, and no line of the conversation is logged.
Result<void> SignIn(smtpConn& c, smtpMechanism& mech, const smtpServerInfo& server) {
  QV_ASSIGN_OR_RETURN(auto start, mech.Start(server));
  auto& [name, initial] = start;
  std::string line = "AUTH " + name;
  if (!initial.Empty()) line += " " + base::EncodeBase64(initial.View());
  line += "\r\n";
  base::Secret wire(std::move(line));
  QV_RETURN_IF_ERROR(c.Write(wire.View()));
  for (int round = 0; round < kMaxAuthRounds; ++round) {
    QV_ASSIGN_OR_RETURN(smtpReply reply, c.ReadReply());
    if (reply.Code == 235) return Ok();
    if (reply.Code != 334) return ReplyError("smtp auth", reply);
    auto challenge = base::DecodeBase64(base::TrimSpace(reply.Text()));
    Result<base::Secret> answer =
        challenge ? mech.Next(*challenge, true) : Result<base::Secret>(Error("smtp auth: malformed challenge"));
    if (!answer) {
      // Ends the exchange cleanly before giving up.
      (void)c.Write("*\r\n");
      (void)c.ReadReply();
      return std::move(answer).error();
    }
    base::Secret next(base::EncodeBase64(answer->View()) + "\r\n");
    QV_RETURN_IF_ERROR(c.Write(next.View()));
  }
  return Error("smtp auth: too many challenges");
}

// The address inside "Name <addr>", or the text itself when it does not
// parse (channels saved before their sender was checked).
std::string MailboxAddress(std::string_view text) {
  if (auto addr = ParseMailbox(text)) return *addr;
  text = base::TrimSpace(text);
  if (!text.empty() && text.back() == '>') {
    if (auto lt = text.rfind('<'); lt != std::string_view::npos) return std::string(text.substr(lt + 1, text.size() - lt - 2));
  }
  return std::string(text);
}

// Letters, digits and the specials RFC 5322 allows in an atom; bytes of
// UTF-8 sequences count as letters (RFC 6531).
bool AtomChar(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c) != 0) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Atoms joined by single dots.
bool DotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!AtomChar(c)) {
      return false;
    }
  }
  return true;
}

bool DomainName(std::string_view d) {
  if (d.size() >= 2 && d.front() == '[' && d.back() == ']') {
    std::string_view lit = d.substr(1, d.size() - 2);
    return !lit.empty() && lit.find_first_not_of("0123456789abcdefABCDEF.:IPv") == std::string_view::npos;
  }
  if (d.empty() || d.size() > 253 || d.front() == '.' || d.back() == '.') return false;
  for (auto label : base::Split(d, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
      auto c = static_cast<unsigned char>(ch);
      if (c < 0x80 && std::isalnum(c) == 0 && c != '-') return false;
    }
  }
  return true;
}

bool AddrSpec(std::string_view a) {
  auto at = a.rfind('@');
  if (at == std::string_view::npos || at == 0 || at > 64) return false;
  return DotAtom(a.substr(0, at)) && DomainName(a.substr(at + 1));
}

// A display name: a quoted text, or words of atom characters and dots.
bool DisplayName(std::string_view n) {
  if (n.empty()) return true;
  if (n.front() == '"') {
    if (n.size() < 2 || n.back() != '"') return false;
    std::string_view inner = n.substr(1, n.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\') {
        if (++i == inner.size()) return false;
      } else if (inner[i] == '"') {
        return false;
      }
    }
    return true;
  }
  for (char ch : n) {
    auto c = static_cast<unsigned char>(ch);
    if (c != ' ' && c != '.' && !AtomChar(c)) return false;
  }
  return true;
}

bool HasLineBreakOrNUL(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Every line starting with "." gets another, and the data ends with the lone dot.
std::string DotStuffed(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 64 + 8);
  bool line_start = true;
  for (char ch : data) {
    if (line_start && ch == '.') out.push_back('.');
    out.push_back(ch);
    line_start = ch == '\n';
  }
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

// Every line end (CR LF, a bare LF or a bare CR) as CR LF.
std::string WithCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (ch == '\n') {
      out += "\r\n";
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string DateHeader(base::Time at) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  long off = base::LocalFields(secs, tm) / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60,
                     off % 60);
}

class emailSender final : public Sender {
 public:
  explicit emailSender(std::string roots) : roots_(std::move(roots)) {}
  Result<void> Send(const base::Context& ctx, const Delivery& d) const override {
    return sendEmail(ctx, d.Cfg, d.Msg, roots_);
  }

 private:
  std::string roots_;
};

}  // namespace

std::optional<std::string> ParseMailbox(std::string_view text) {
  text = base::TrimSpace(text);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view addr = text;
  if (!text.empty() && text.back() == '>') {
    auto lt = text.find('<');
    if (lt == std::string_view::npos) return std::nullopt;
    addr = text.substr(lt + 1, text.size() - lt - 2);
    if (!DisplayName(base::TrimSpace(text.substr(0, lt)))) return std::nullopt;
  }
  if (!AddrSpec(addr)) return std::nullopt;
  return std::string(addr);
}

std::vector<std::string> Recipients(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  constexpr std::string_view kSeparators = ",; \t\r\n";
  while (start < text.size()) {
    std::size_t end = text.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Result<std::string> randomID() {
  QV_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(12));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string encodeSubject(std::string_view subject) {
  auto needs = [](unsigned char c) { return c < 0x20 || c >= 0x7f; };
  bool plain = true;
  for (unsigned char c : subject) plain = plain && !needs(c);
  if (plain) return std::string(subject);
  // Encoded words are at most 75 characters and never split a character.
  constexpr std::string_view kOpen = "=?utf-8?q?", kClose = "?=";
  constexpr std::size_t kMaxPayload = 75 - kOpen.size() - kClose.size();
  std::string out, word;
  auto flush = [&] {
    if (!out.empty()) out.push_back(' ');
    out += kOpen;
    out += word;
    out += kClose;
    word.clear();
  };
  std::size_t i = 0;
  while (i < subject.size()) {
    std::size_t len = 1;
    if (auto r = base::DecodeUTF8(subject.substr(i))) len = std::max<std::size_t>(r->Size, 1);
    std::string piece;
    for (std::size_t k = i; k < i + len && k < subject.size(); ++k) {
      auto c = static_cast<unsigned char>(subject[k]);
      if (c == ' ') {
        piece.push_back('_');
      } else if (needs(c) || c == '=' || c == '?' || c == '_') {
        piece += fmt::format("={:02X}", c);
      } else {
        piece.push_back(static_cast<char>(c));
      }
    }
    if (!word.empty() && word.size() + piece.size() > kMaxPayload) flush();
    word += piece;
    i += len;
  }
  if (!word.empty()) flush();
  return out;
}

Result<std::string> buildEmail(std::string_view from, const std::vector<std::string>& recipients,
                               std::string_view subject, std::string_view text, base::Time at) {
  QV_ASSIGN_OR_RETURN(std::string id, randomID());
  std::string out;
  out += "From: " + std::string(from) + "\r\n";
  out += "To: " + base::Join(recipients, ", ") + "\r\n";
  out += "Subject: " + encodeSubject(subject) + "\r\n";
  out += "Date: " + DateHeader(at) + "\r\n";
  out += "Message-ID: <" + id + "@quorvane>\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n";
  out += "\r\n";
  out += WithCRLF(text);
  return out;
}

Result<std::pair<std::string, base::Secret>> loginAuth::Start(const smtpServerInfo& server) {
  if (!encrypted && !server.TLS && !IsLocalHost(host)) return Error("unencrypted connection");
  return std::pair{std::string("LOGIN"), base::Secret()};
}

Result<base::Secret> loginAuth::Next(std::string_view challenge, bool more) {
  if (!more) return base::Secret();
  // Blanks and NULs are dropped: some servers prompt "User Name\0".
  std::string prompt;
  for (char ch : challenge) {
    if (ch != ' ' && ch != '\t' && ch != '\0' && ch != '\r' && ch != '\n') prompt.push_back(ch);
  }
  prompt = base::ToLowerASCII(prompt);
  if (prompt.starts_with("username")) return base::Secret(user);
  if (prompt.starts_with("password")) return password.Clone();
  return Error("unexpected LOGIN prompt " + base::Quote(challenge));
}

std::unique_ptr<smtpMechanism> smtpAuth(std::string_view auth_list, std::string host, std::string user,
                                        base::Secret password, bool encrypted) {
  std::string list = " " + base::ToUpperASCII(auth_list) + " ";
  if (list.find(" LOGIN ") != std::string::npos && list.find(" PLAIN ") == std::string::npos) {
    return std::make_unique<loginAuth>(std::move(user), std::move(password), std::move(host), encrypted);
  }
  return std::make_unique<plainAuth>(std::move(user), std::move(password), std::move(host));
}

emailTarget readEmailTarget(const Config& cfg) {
  emailTarget t;
  t.Host = base::TrimSpace(ConfigValue(cfg, "host"));
  t.Port = base::TrimSpace(ConfigValue(cfg, "port"));
  if (t.Port.empty()) t.Port = "587";
  std::string tls = base::ToLowerASCII(ConfigValue(cfg, "tls"));
  if (tls == "implicit" || tls == "starttls") t.Mode = tls;
  if (tls.empty() && t.Port == "465") t.Mode = "implicit";
  return t;
}

Result<void> sendEmail(const base::Context& ctx, const Config& cfg, const Message& msg,
                       std::string_view extra_roots_pem) {
  const auto [host, port, mode] = readEmailTarget(cfg);
  const std::string from(base::TrimSpace(ConfigValue(cfg, "from")));
  const std::string to = ConfigValue(cfg, "to");
  const std::vector<std::string> rcpts = Recipients(to);
  if (host.empty() || from.empty() || rcpts.empty()) return Error("email channel: host, from and to are required");
  // A stored sender or recipient must not smuggle commands or headers.
  // (Recipients never hold CR or LF: those separate them.)
  if (HasLineBreakOrNUL(from) || to.find('\0') != std::string::npos) {
    return Error("email channel: from and to must not contain line breaks or NUL");
  }
  const tlsSettings tls{.ServerName = host, .Insecure = ConfigValue(cfg, "insecure") == "true",
                        .ExtraRootsPEM = extra_roots_pem};

  QV_ASSIGN_OR_RETURN(std::string mail, buildEmail(from, rcpts, msg.Title, msg.Body(), msg.Time));

  SteadyTime deadline = std::chrono::steady_clock::now() + kSMTPTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto [dctx, cancel] = base::WithDeadline(ctx, deadline);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  const std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  QV_ASSIGN_OR_RETURN(base::HostPort hp, base::SplitHostPort(address));
  smtpConn c(dctx, deadline);
  QV_RETURN_IF_ERROR(c.Dial(hp.Host, hp.Port));
  if (mode == "implicit") QV_RETURN_IF_ERROR(c.Handshake(tls));

  QV_ASSIGN_OR_RETURN(smtpReply greeting, c.ReadReply());
  if (greeting.Code != 220) return ReplyError("smtp greeting", greeting);
  auto hello = [&]() -> Result<std::map<std::string, std::string>> {
    QV_RETURN_IF_ERROR(c.Write("EHLO localhost\r\n"));
    QV_ASSIGN_OR_RETURN(smtpReply ehlo, c.ReadReply());
    if (ehlo.Code == 250) return Extensions(ehlo);
    QV_RETURN_IF_ERROR(Command(c, "smtp HELO", "HELO localhost", 250, 250));
    return std::map<std::string, std::string>{};
  };
  QV_ASSIGN_OR_RETURN(auto ext, hello());

  if (!c.TLS()) {
    if (ext.contains("STARTTLS")) {
      QV_RETURN_IF_ERROR(Command(c, "smtp STARTTLS", "STARTTLS", 220, 220));
      // Bytes sent ahead of the handshake would be taken as if they came encrypted.
      if (c.Buffered()) return Error("smtp STARTTLS: the server sent data before the TLS handshake");
      QV_RETURN_IF_ERROR(c.Handshake(tls));
      // Many servers list AUTH only now; the first list no longer counts.
      QV_ASSIGN_OR_RETURN(ext, hello());
    } else if (mode == "starttls") {
      return Error(ErrNoStartTLS);
    }
  }

  if (std::string user = ConfigValue(cfg, "username"); !user.empty()) {
    auto mech = smtpAuth(ext.contains("AUTH") ? ext["AUTH"] : "", host, std::move(user),
                         base::Secret(ConfigValue(cfg, "password")), c.TLS());
    QV_RETURN_IF_ERROR(SignIn(c, *mech, smtpServerInfo{.Name = host, .TLS = c.TLS()}));
  }

  std::string mail_from = "MAIL FROM:<" + MailboxAddress(from) + ">";
  if (ext.contains("8BITMIME")) mail_from += " BODY=8BITMIME";
  if (ext.contains("SMTPUTF8")) mail_from += " SMTPUTF8";
  QV_RETURN_IF_ERROR(Command(c, "smtp MAIL FROM", mail_from, 250, 259));
  for (const auto& r : rcpts) {
    QV_RETURN_IF_ERROR(Command(c, "smtp RCPT TO", "RCPT TO:<" + MailboxAddress(r) + ">", 250, 259));
  }
  QV_RETURN_IF_ERROR(Command(c, "smtp DATA", "DATA", 354, 354));
  QV_RETURN_IF_ERROR(c.Write(DotStuffed(mail)));
  QV_ASSIGN_OR_RETURN(smtpReply accepted, c.ReadReply());
  if (accepted.Code < 250 || accepted.Code > 259) return ReplyError("smtp DATA", accepted);
  // The message is accepted; a failing QUIT changes nothing.
  (void)Command(c, "smtp QUIT", "QUIT", 221, 221);
  return Ok();
}

std::shared_ptr<const Sender> newEmailSender(std::string extra_roots_pem) {
  return std::make_shared<emailSender>(std::move(extra_roots_pem));
}

}  // namespace quorvane::notify
