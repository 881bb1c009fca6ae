/*
 * Serves HTTPS on an ephemeral loopback port with OpenSSL and plain sockets. A listener thread
 * accepts connections and starts one worker thread for each. A worker handshakes, reads up to the
 * end of the request headers, records the path, and then answers according to the mode set by
 * Reply, Hang, Stream and HoldReplies. Mode and counter fields are shared under mu_, and cv_ wakes
 * workers waiting on a hold or a hang when replies are released or the server is destroyed. The
 * destructor stops the listener before joining workers, so workers_ no longer grows while it is
 * joined.
 */
#include "support/tls_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

namespace caldrix::testing {
namespace {

// Turns the opaque ctx_ kept in the header back into the OpenSSL type.
SSL_CTX* Ctx(void* p) { return static_cast<SSL_CTX*>(p); }

}  // namespace

TlsTestServer::TlsTestServer(const TestPki& pki) {
  // A client that drops the connection must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, pki.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, pki.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("cannot load the test certificate");
  }
  ctx_ = ctx;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // len gives the buffer size to bind and receives the written size from getsockname.
  socklen_t len = sizeof addr;
  // The zeroed sin_port asks the kernel for a free port, which getsockname then reads back into
  // port_.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

TlsTestServer::~TlsTestServer() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so a worker waiting in Serve sees it when notify_all wakes it.
    stop_ = true;
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  // Shutting the listening socket makes accept4 fail and Loop return. Only after this join can
  // workers_ no longer be appended to.
  thread_.join();
  // Workers in a hold or hang wake on stop_, and a streaming worker checks stop_ after each chunk,
  // so these joins can finish.
  for (auto& w : workers_) w.join();
  ::close(listenFd_);
  SSL_CTX_free(Ctx(ctx_));
}

void TlsTestServer::Reply(int status, std::string body) {
  std::lock_guard lock(mu_);
  // Clears a hang but leaves streamBytes_. If Stream set a nonzero size earlier, Serve still
  // streams instead of sending this body.
  hang_ = false;
  status_ = status;
  body_ = std::move(body);
}

void TlsTestServer::Hang() {
  std::lock_guard lock(mu_);
  hang_ = true;
}

void TlsTestServer::HoldReplies() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void TlsTestServer::ReleaseReplies() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

int TlsTestServer::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void TlsTestServer::Stream(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  // Clears a hang so the next answers stream. The byte count stays in force until set to 0.
  hang_ = false;
  streamBytes_ = bytes;
}

std::uint64_t TlsTestServer::Streamed() const {
  std::lock_guard lock(mu_);
  return streamed_;
}

void TlsTestServer::SendStream(void* handle, std::uint64_t bytes) {
  SSL* ssl = static_cast<SSL*>(handle);
  // Content-Length announces the full size up front, although the body is produced chunk by chunk.
  const std::string head = "HTTP/1.1 200 X\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(bytes) + "\r\nConnection: close\r\n\r\n";
  if (SSL_write(ssl, head.data(), static_cast<int>(head.size())) <= 0) return;
  // A JSON string that never ends: garbage to a parser, endless to a reader.
  std::string chunk(64 * 1024, 'x');
  chunk[0] = '"';
  for (std::uint64_t left = bytes; left > 0;) {
    // Each write is capped at 64 KiB, which keeps the int cast in range for any total size.
    const int n = static_cast<int>(std::min<std::uint64_t>(left, chunk.size()));
    const int w = SSL_write(ssl, chunk.data(), n);
    // A client that has stopped reading makes SSL_write fail. SIGPIPE is ignored, so this return
    // ends the stream without ending the program.
    if (w <= 0) return;
    chunk[0] = 'x';
    left -= static_cast<std::uint64_t>(w);
    std::lock_guard lock(mu_);
    streamed_ += static_cast<std::uint64_t>(w);
    // Counting and the stop check happen once per chunk, so a large size does not hold the
    // destructor's join for the whole transfer.
    if (stop_) return;
  }
}

int TlsTestServer::Hits() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(paths_.size());
}

std::vector<std::string> TlsTestServer::Paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

void TlsTestServer::Loop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // accept4 fails once the destructor shuts the listening socket.
    if (fd < 0) return;  // shut down
    std::lock_guard lock(mu_);
    ++accepted_;
    // accepted_ and workers_ change under mu_, which getters and the destructor also take.
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TlsTestServer::Serve(int fd) {
  SSL* ssl = SSL_new(Ctx(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buf[2048];
    // Reads until the blank line that ends the headers. A request body is not read, and a read
    // failure leaves the request partial.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // The path is the text between the first two spaces, so "GET /a HTTP/1.1" records "/a".
    // Requests without two spaces are not recorded, so Hits counts only parsed requests.
    const auto sp1 = request.find(' ');
    const auto sp2 = request.find(' ', sp1 + 1);
    std::unique_lock lock(mu_);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      paths_.push_back(request.substr(sp1 + 1, sp2 - sp1 - 1));
    }
    // Waits for a release before the mode is read, so mode changes made during a hold apply to
    // held requests.
    cv_.wait(lock, [this] { return stop_ || !held_; });
    if (hang_) {
      // A hung connection stays open without an answer until the server is destroyed.
      cv_.wait(lock, [this] { return stop_; });
    } else if (streamBytes_ > 0) {
      const std::uint64_t bytes = streamBytes_;
      // The lock is released before writing, so other workers and the getters are not blocked by a
      // slow client.
      lock.unlock();
      SendStream(ssl, bytes);
    } else {
      const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                                " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                                body_;
      lock.unlock();
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      // Only the plain reply path sends a TLS close_notify. Streams and hangs end without one.
      SSL_shutdown(ssl);
    }
  }
  // A failed handshake also ends here, after the path-free cleanup.
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace caldrix::testing
