#pragma once

// Included by session.cpp only (it needs Asio): a TLS connection over a plain
// socket. Asio's own SSL stream owns its SSL object on one thread; this one
// guards it with a mutex and is driven by socket readiness, so that a worker
// may send a small response itself while the connection's thread only waits
// for the client's next bytes.

#include <mutex>
#include <string_view>
#include <type_traits>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>

#include "httpd/tls.h"

namespace quorvane::httpd::internal {

class TLSStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;
  using tcp = boost::asio::ip::tcp;

  // The stream owns ssl (made from the listener's context), not the context.
  TLSStream(tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
    error_code ec;
    socket_.non_blocking(true, ec);
    // Writes to a client that has reset the connection fail instead of raising SIGPIPE.
    if (ssl_ != nullptr) AttachSocket(ssl_, static_cast<int>(socket_.native_handle()));
    SSL_set_accept_state(ssl_);
    // A write that would block is retried from another buffer holding the same bytes.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One read of the socket takes a whole request's records, instead of a
    // record header and then its body; what it takes beyond them waits in
    // the SSL object's one record buffer (see Pending).
    SSL_set_read_ahead(ssl_, 1);
  }
  ~TLSStream() { SSL_free(ssl_); }
  TLSStream(TLSStream&& o) noexcept : socket_(std::move(o.socket_)), ssl_(o.ssl_) { o.ssl_ = nullptr; }
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;
  TLSStream& operator=(TLSStream&&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  // Bytes waiting inside the SSL object: decrypted, or read ahead from the
  // socket and not decrypted yet (the socket will not signal those again).
  bool Pending() {
    std::lock_guard lock(mu_);
    return SSL_has_pending(ssl_) == 1;
  }

  template <class Token>
  auto async_handshake(Token&& token) {
    return Run<void(error_code)>(
        [this](std::size_t*) {
          ERR_clear_error();
          return SSL_do_handshake(ssl_);
        },
        std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer b = First(buffers);
    return Run<void(error_code, std::size_t)>(
        [this, b](std::size_t* n) {
          if (b.size() == 0) return 1;
          ERR_clear_error();
          return SSL_read_ex(ssl_, b.data(), b.size(), n);
        },
        std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    boost::asio::const_buffer b = First(buffers);
    return Run<void(error_code, std::size_t)>(
        [this, b](std::size_t* n) {
          if (b.size() == 0) return 1;
          ERR_clear_error();
          return SSL_write_ex(ssl_, b.data(), b.size(), n);
        },
        std::forward<Token>(token));
  }

  // Sends our close_notify; does not wait for the client's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return Run<void(error_code)>(
        [this](std::size_t*) {
          ERR_clear_error();
          int r = SSL_shutdown(ssl_);
          return r >= 0 ? 1 : r;
        },
        std::forward<Token>(token));
  }

  // From a worker while the connection's thread neither reads nor writes
  // through the SSL object: writes what it can of data without blocking and
  // returns how many bytes went out; -1 on a failure.
  long TryWrite(std::string_view data) {
    std::lock_guard lock(mu_);
    std::size_t total = 0;
    while (total < data.size()) {
      std::size_t n = 0;
      ERR_clear_error();
      int r = SSL_write_ex(ssl_, data.data() + total, data.size() - total, &n);
      if (r != 1) {
        int err = SSL_get_error(ssl_, r);
        ERR_clear_error();
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) break;
        return -1;
      }
      total += n;
    }
    return static_cast<long>(total);
  }

 private:
  template <class Buffers>
  static auto First(const Buffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      if (it->size() > 0) return *it;
    }
    using Buffer = std::decay_t<decltype(*it)>;
    return Buffer();
  }

  // What an SSL failure means for the connection: a clean or an abrupt end
  // of the peer is the end of the stream, anything else a protocol failure.
  error_code Failure(int err) {
    unsigned long code = ERR_peek_error();
    ERR_clear_error();
    if (err == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
    if (err == SSL_ERROR_SYSCALL && code == 0) {
      return errno != 0 ? error_code(errno, boost::system::system_category()) : error_code(boost::asio::error::eof);
    }
    if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return boost::asio::error::eof;
    return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
  }

  // Runs call until it succeeds, waiting for the socket in between. An
  // outcome reached before any wait is handed over through the executor, as
  // Asio's own streams do: the caller's next operation then starts on a
  // fresh stack, instead of a body written in 64 KiB steps to a fast reader
  // nesting one frame per step.
  template <class Signature, class Call, class Token>
  auto Run(Call call, Token&& token) {
    constexpr bool kWithSize = std::is_same_v<Signature, void(error_code, std::size_t)>;
    auto complete = [](auto& self, error_code ec, std::size_t n) {
      if constexpr (kWithSize) {
        self.complete(ec, n);
      } else {
        self.complete(ec);
      }
    };
    struct Outcome {
      bool waited = false, ready = false;
      error_code ec;
      std::size_t n = 0;
    };
    return boost::asio::async_compose<Token, Signature>(
        [this, call, complete, out = Outcome{}](auto& self, error_code ec = {}) mutable {
          if (out.ready) {
            complete(self, out.ec, out.n);
            return;
          }
          if (ec) {
            complete(self, ec, 0);
            return;
          }
          std::size_t n = 0;
          int r, err = SSL_ERROR_NONE;
          {
            std::lock_guard lock(mu_);
            r = call(&n);
            if (r != 1) err = SSL_get_error(ssl_, r);
          }
          if (r != 1 && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) {
            out.waited = true;
            socket_.async_wait(err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                               std::move(self));
            return;
          }
          error_code result = r == 1 ? error_code() : Failure(err);
          if (out.waited) {
            complete(self, result, r == 1 ? n : 0);
            return;
          }
          out = Outcome{.ready = true, .ec = result, .n = r == 1 ? n : 0};
          boost::asio::post(socket_.get_executor(), std::move(self));
        },
        token, socket_);
  }

  tcp::socket socket_;
  SSL* ssl_;
  std::mutex mu_;
};

}  // namespace quorvane::httpd::internal
