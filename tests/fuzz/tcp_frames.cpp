// The trusted transport's frame reader: a portal's TLS stream of 4-byte
// big-endian lengths and datagrams, read by the bind over a real TLS
// connection on a socket pair. Whatever the bytes, the engine is handed
// exactly the stream's frames up to the first bad one (length zero, above
// the engine's buffer, or cut short by the stream's end), the bind then
// reports its death once, and the error names the length with a bounded
// excerpt of what followed.
#include <fcntl.h>
#include <pthread.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.hpp"
#include "trusted/tcp_bind.hpp"

namespace {

namespace dial = caldrix::dial;
namespace trusted = caldrix::trusted;
using caldrix::fuzz::Require;

// One server key and certificate for the whole run; the client verifies
// nothing, as only the framing inside the stream is under test.
struct Contexts {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;

  Contexts() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    Require(key != nullptr && cert != nullptr);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    Require(X509_sign(cert, key, EVP_sha256()) > 0);
    server = SSL_CTX_new(TLS_server_method());
    client = SSL_CTX_new(TLS_client_method());
    Require(server != nullptr && client != nullptr);
    Require(SSL_CTX_use_certificate(server, cert) == 1 && SSL_CTX_use_PrivateKey(server, key) == 1);
    // Tickets would add a write after the handshake the client never reads.
    SSL_CTX_set_num_tickets(server, 0);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~Contexts() {
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
};

Contexts& Tls() {
  static Contexts c;
  return c;
}

// The portal's side: handshakes, sends the stream, closes with TLS's close
// message. A write fails once the client has closed its end.
void Serve(int fd, const std::string& stream) {
  SSL* ssl = SSL_new(Tls().server);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::size_t sent = 0;
    while (sent < stream.size()) {
      std::size_t n = 0;
      if (SSL_write_ex(ssl, stream.data() + sent, stream.size() - sent, &n) != 1) break;
      sent += n;
    }
    if (sent == stream.size()) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

struct Expected {
  std::vector<std::string> frames;
  bool badLength = false;
  std::uint32_t length = 0;
};

Expected Parse(const std::string& s, std::size_t cap) {
  Expected e;
  std::size_t at = 0;
  while (s.size() - at >= 4) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + at);
    const std::uint32_t n = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    if (n == 0 || n > cap) {
      e.badLength = true;
      e.length = n;
      return e;
    }
    if (s.size() - at - 4 < n) return e;
    e.frames.push_back(s.substr(at + 4, n));
    at += 4 + n;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two bytes choose the engine's buffer size; the rest is the stream, with
  // runs spelled short (see Expand) so frames of any length are cheap.
  if (size < 2) return 0;
  static const bool once = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  Require(once);
  const std::size_t cap = 1 + (std::size_t{data[0]} << 8 | data[1]);
  const std::string stream = caldrix::fuzz::Expand(data + 2, size - 2);
  const Expected want = Parse(stream, std::min(cap, trusted::TCPBind::kMaxFrame));

  int fds[2];
  Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  // libFuzzer's timer signal would cut the blocking handshake and the
  // server's writes short (EINTR): the server thread never takes it, this
  // one only once the handshake is done.
  sigset_t alarm, old;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  Require(pthread_sigmask(SIG_BLOCK, &alarm, &old) == 0);
  std::thread server(Serve, fds[1], std::cref(stream));
  SSL* ssl = SSL_new(Tls().client);
  SSL_set_fd(ssl, fds[0]);
  Require(SSL_connect(ssl) == 1);
  Require(pthread_sigmask(SIG_SETMASK, &old, nullptr) == 0);
  Require(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) == 0);
  auto conn = dial::TlsConn::Adopt(fds[0], ssl);
  Require(conn.has_value());
  auto bind = trusted::NewTCPBind(*conn);
  int deaths = 0;
  bind->SetOnDead([&](const caldrix::Error&) { ++deaths; });
  auto opened = bind->Open(0);
  Require(opened.has_value() && opened->receivers.size() == 1);

  // Three buffers a call: frames already at hand come together.
  constexpr std::size_t kRoom = 3;
  std::vector<std::vector<std::uint8_t>> store(kRoom, std::vector<std::uint8_t>(cap));
  std::vector<std::string> got;
  caldrix::Error last = caldrix::Error::New("");
  for (;;) {
    std::span<std::uint8_t> bufs[kRoom] = {store[0], store[1], store[2]};
    std::size_t sizes[kRoom] = {0, 0, 0};
    caldrix::wg::EndpointPtr eps[kRoom];
    auto n = opened->receivers[0](bufs, sizes, eps);
    if (!n) {
      last = n.error();
      break;
    }
    Require(*n >= 1 && *n <= kRoom);
    for (std::size_t i = 0; i < *n; ++i) {
      Require(sizes[i] >= 1 && sizes[i] <= cap && eps[i] != nullptr);
      got.emplace_back(reinterpret_cast<const char*>(store[i].data()), sizes[i]);
    }
  }
  bind->CloseConn();
  server.join();

  Require(got == want.frames);
  Require(deaths == 1);
  const std::string text = last.Text();
  if (want.badLength) {
    const std::string head = "tcpbind: invalid packet size " + std::to_string(want.length) + " ";
    Require(text.starts_with(head));
    // Four bytes of length and at most 1 KiB after them, each quoted in a
    // few characters.
    Require(text.size() <= 256 + 6 * 1028);
  } else {
    Require(text.find("invalid packet size") == std::string::npos);
  }
  return 0;
}
