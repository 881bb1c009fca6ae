/*
 * Implements the scripted server. The constructor loads the test certificate, binds a loopback
 * socket on a port the kernel picks, and starts an acceptor thread. Loop records each accepted
 * socket in fds and starts a session thread that runs the TLS handshake and, if it succeeds, the
 * script against an SslPeer. Close and Reset go through CloseFd, which removes the socket from fds
 * under mu, so the destructor closes only sockets still listed. The destructor stops accepting,
 * shuts down open sessions so blocked scripts return, and joins every thread.
 */
#include "support/scripted_tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace caldrix::testing {

namespace {

class SslPeer final : public TlsPeer {
 public:
  SslPeer(SSL* ssl, int fd, std::function<void(bool)> closer)
      : ssl_(ssl), fd_(fd), closer_(std::move(closer)) {}
  bool ReadExact(std::string& out, std::size_t n) override {
    out.assign(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      std::size_t r = 0;
      // SSL_read_ex may return fewer bytes than asked, so reading loops; any failure, a clean
      // close included, returns false with out only partly filled.
      if (SSL_read_ex(ssl_, out.data() + got, n - got, &r) != 1) return false;
      got += r;
    }
    return true;
  }
  bool Write(const std::string& bytes) override {
    std::size_t w = 0;
    // An empty write succeeds without touching the connection; otherwise SSL_write_ex, with
    // partial writes not enabled, reports success only once all bytes are written.
    return bytes.empty() || SSL_write_ex(ssl_, bytes.data(), bytes.size(), &w) == 1;
  }
  void Close() override { closer_(false); }
  void Reset() override { closer_(true); }

 private:
  SSL* ssl_;
  int fd_;
  std::function<void(bool)> closer_;
};

}  // namespace

struct ScriptedTlsServer::Impl {
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  std::uint16_t port = 0;
  Script script;
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> sessions;
  std::vector<int> fds;

  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      SslPeer peer(ssl, fd, [this, fd](bool reset) { CloseFd(fd, reset); });
      script(peer);
    }
    SSL_free(ssl);
  }

  // Closes a session's socket once; later closes and the destructor skip it.
  void CloseFd(int fd, bool reset) {
    std::lock_guard lock(mu);
    auto it = std::find(fds.begin(), fds.end(), fd);
    if (it == fds.end()) return;
    fds.erase(it);
    if (reset) {
      // Linger on with a zero timeout makes close send a reset instead of a normal FIN.
      const linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd);
  }

  void Loop() {
    for (;;) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      // accept fails once the destructor shuts the listening socket down, which ends the loop.
      if (fd < 0) return;
      std::lock_guard lock(mu);
      fds.push_back(fd);
      sessions.emplace_back([this, fd] { Serve(fd); });
    }
  }
};

ScriptedTlsServer::ScriptedTlsServer(const TestPki& pki, Script script)
    : impl_(std::make_unique<Impl>()) {
  // Writes to a peer that has gone would otherwise raise SIGPIPE and kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->script = std::move(script);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(impl_->ctx, pki.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, pki.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load the test certificate");
  }
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(impl_->listenFd, 16) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen");
  }
  // getsockname returned the port the kernel picked for the port-0 bind.
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { impl_->Loop(); });
}

ScriptedTlsServer::~ScriptedTlsServer() {
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  impl_->acceptor.join();
  {
    // Scripts blocked on their connection end when it does.
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : impl_->sessions) t.join();
  for (int fd : impl_->fds) ::close(fd);
  ::close(impl_->listenFd);
  SSL_CTX_free(impl_->ctx);
}

std::string ScriptedTlsServer::Address() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

std::string LengthPrefix(std::uint32_t n) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out;
}

std::string Frame(const std::string& body) {
  return LengthPrefix(static_cast<std::uint32_t>(body.size())) + body;
}

}  // namespace caldrix::testing
