// The TLS far end every relay of the relay benchmark talks to: one process,
// one thread per connection, blocking OpenSSL (so it is never the slowest
// part). Two listeners: the first reads the 512-byte session header before
// the command, the second starts with the command at once.
//
//   bench_relay_far_end CERT KEY
// prints "HEADER_PORT PLAIN_PORT" on stdout and serves until killed.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "relay_net.hpp"

namespace {

using namespace caldrix::bench;

constexpr std::size_t kHeaderSize = 512;
constexpr std::size_t kChunk = 64 * 1024;

// Repeats a partial SSL_read_ex / SSL_write_ex until all n bytes are through.
template <typename Byte, typename Op>
bool SslAll(SSL* ssl, Byte* p, std::size_t n, Op op) {
  while (n > 0) {
    std::size_t done = 0;
    if (op(ssl, p, n, &done) != 1) return false;
    p += done;
    n -= done;
  }
  return true;
}

bool SslReadAll(SSL* ssl, unsigned char* p, std::size_t n) { return SslAll(ssl, p, n, SSL_read_ex); }
bool SslWriteAll(SSL* ssl, const unsigned char* p, std::size_t n) {
  return SslAll(ssl, p, n, SSL_write_ex);
}

void Serve(SSL_CTX* ctx, int fd, bool withHeader) {
  SetNoDelay(fd);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::vector<unsigned char> buf(kChunk, 'x');
  unsigned char head[kHeaderSize];
  unsigned char cmd[kCommandSize];
  if (SSL_accept(ssl) == 1 && (!withHeader || SslReadAll(ssl, head, kHeaderSize)) &&
      SslReadAll(ssl, cmd, kCommandSize)) {
    const Command c = DecodeCommand(cmd);
    std::size_t got = 0;
    switch (c.op) {
      case 'E':
        while (SSL_read_ex(ssl, buf.data(), buf.size(), &got) == 1) {
          if (!SslWriteAll(ssl, buf.data(), got)) break;
        }
        break;
      case 'D':
        for (std::uint64_t left = c.count; left > 0;) {
          const std::size_t n = left < kChunk ? static_cast<std::size_t>(left) : kChunk;
          if (!SslWriteAll(ssl, buf.data(), n)) break;
          left -= n;
        }
        // Wait for the reader to hang up.
        while (SSL_read_ex(ssl, buf.data(), buf.size(), &got) == 1) {
        }
        break;
      case 'U': {
        std::uint64_t left = c.count;
        while (left > 0 && SSL_read_ex(ssl, buf.data(), buf.size(), &got) == 1) {
          left -= got < left ? got : left;
        }
        const unsigned char ack = 'k';
        if (left == 0 && SslWriteAll(ssl, &ack, 1)) {
          while (SSL_read_ex(ssl, buf.data(), buf.size(), &got) == 1) {
          }
        }
        break;
      }
      default:
        std::fprintf(stderr, "far end: unknown command %d\n", c.op);
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

void AcceptLoop(SSL_CTX* ctx, int listener, bool withHeader) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(Serve, ctx, fd, withHeader).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CERT KEY\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  try {
    const auto [headerFd, headerPort] = ListenLoopback();
    const auto [plainFd, plainPort] = ListenLoopback();
    std::printf("%d %d\n", headerPort, plainPort);
    std::fflush(stdout);
    std::thread(AcceptLoop, ctx, plainFd, false).detach();
    AcceptLoop(ctx, headerFd, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "far end: %s\n", e.what());
    return 1;
  }
}
