#include "fake_directory.h"

#include <lber.h>
#include <ldap.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace quorvane::auth::testing {
namespace {

int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::string Flatten(BerElement* ber) {
  berval* bv = nullptr;
  std::string out;
  if (ber_flatten(ber, &bv) == 0) out.assign(bv->bv_val, bv->bv_len);
  ber_bvfree(bv);
  ber_free(ber, 1);
  return out;
}

}  // namespace

FakeDirectory::FakeDirectory(std::function<void(int)> serve) : serve_(std::move(serve)) {
  listener_ = ListenLoopback(port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;  // wakes to look at stop_
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      serve_(c);
      ::close(c);
    }
  });
}

FakeDirectory::~FakeDirectory() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

SilentListener::SilentListener() { fd_ = ListenLoopback(port_); }
SilentListener::~SilentListener() { ::close(fd_); }

bool ReadRequest(int fd, int& msgid, unsigned long& op) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 15000) <= 0) return false;  // the client under test gives up long before
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  berval bv{.bv_len = static_cast<ber_len_t>(n), .bv_val = buf};
  BerElement* ber = ber_init(&bv);
  if (ber == nullptr) return false;
  ber_int_t id = 0;
  ber_len_t len = 0;
  bool ok = ber_scanf(ber, "{i", &id) != LBER_ERROR;
  op = ok ? ber_peek_tag(ber, &len) : 0;
  msgid = id;
  ber_free(ber, 1);
  return ok;
}

void WriteAll(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string BindResponse(int msgid, int code) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{ess}}", msgid, static_cast<ber_tag_t>(LDAP_RES_BIND), code, "", "");
  return Flatten(ber);
}

std::string SearchEntry(int msgid, const std::string& dn, const std::string& attr,
                        const std::vector<std::string>& values) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{s{{s[", msgid, static_cast<ber_tag_t>(LDAP_RES_SEARCH_ENTRY), dn.c_str(), attr.c_str());
  for (const auto& v : values) ber_printf(ber, "s", v.c_str());
  ber_printf(ber, "]}}}}");
  return Flatten(ber);
}

std::string SearchDone(int msgid, int code) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  ber_printf(ber, "{it{ess}}", msgid, static_cast<ber_tag_t>(LDAP_RES_SEARCH_RESULT), code, "", "");
  return Flatten(ber);
}

}  // namespace quorvane::auth::testing
