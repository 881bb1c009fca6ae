/*
 * Runs an OpenSSL client connection straight over an Asio TCP socket's descriptor. Custom socket
 * BIOs call recv and send on the non-blocking descriptor and report would-block as a retry. Each
 * OpenSSL call runs in a loop: on WANT_READ or WANT_WRITE the coroutine waits on the Asio socket
 * for readiness and tries again, and any other failure becomes an error code. Handshake installs
 * the BIOs, so ReadSome, WriteAll and Flush rely on it having run first. WriteAll leaves records
 * in a buffering BIO, which Flush then sends.
 */
#include "dial/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>

namespace caldrix::dial {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// One receive takes in several records, so one wake-up decrypts them all.
constexpr int kReadBuffer = 128 * 1024;
// Above the relay's largest write plus record overhead: a relayed chunk
// leaves in one send.
constexpr int kWriteBuffer = 320 * 1024;

// A socket BIO of our own: sends never raise SIGPIPE, and the descriptor
// stays owned by the Asio socket.
int FdOf(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

// Retries recv when a signal interrupts it. Would-block sets the retry-read flag, so SSL_get_error
// reports WANT_READ. A zero return marks end of file for BIO_CTRL_EOF. Other negative results
// leave errno for InspectFailure to read.
int SocketRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = 0;
  do {
    n = ::recv(FdOf(b), out, static_cast<std::size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

// Same loop as SocketRead. MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of
// raising SIGPIPE.
int SocketWrite(BIO* b, const char* in, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = 0;
  do {
    n = ::send(FdOf(b), in, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

// Answers only flush and EOF. Flush succeeds at once because nothing is buffered at this level,
// and EOF reflects the flag SocketRead sets. Every other command returns 0.
long SocketCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

// Built once, on first use: the function-local static makes the initialisation thread-safe, and
// the table lives for the rest of the process.
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "caldrix socket");
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_ctrl(m, SocketCtrl);
    return m;
  }();
  return method;
}

// The descriptor itself is stored in the data pointer, which FdOf casts back, so nothing is
// allocated. No callback set here closes the descriptor.
BIO* NewSocketBio(int fd) {
  BIO* b = BIO_new(SocketMethod());
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  BIO_set_init(b, 1);
  return b;
}

// What an OpenSSL call that failed with `ret` asks for: a wait, or an error.
struct WaitOrError {
  // Set when the failure is final; when it is empty, the caller waits and retries.
  error_code ec;
  // Which readiness to wait for; it is ignored when ec is set.
  asio::socket_base::wait_type wait = asio::socket_base::wait_read;
};

// Maps the first queued OpenSSL error, or else the saved errno, to an error code. An unexpected
// EOF reported by the SSL library becomes stream_truncated, and so does a failure with neither a
// queued error nor errno.
error_code FromQueue(unsigned long e, int sysErrno) {
  if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return asio::ssl::error::stream_truncated;
  }
  if (e != 0) return {static_cast<int>(e), asio::error::get_ssl_category()};
  if (sysErrno != 0) return {sysErrno, boost::system::system_category()};
  return asio::ssl::error::stream_truncated;
}

WaitOrError InspectFailure(SSL* ssl, int ret) {
  // errno is saved before SSL_get_error, so no later library call can overwrite the value the
  // failed socket call left behind.
  const int sysErrno = errno;
  // Example: an SSL_read_ex whose recv hit EAGAIN yields WANT_READ, so the caller waits for
  // readability and calls SSL_read_ex again.
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      return {{}, asio::socket_base::wait_read};
    case SSL_ERROR_WANT_WRITE:
      return {{}, asio::socket_base::wait_write};
    // The peer sent close_notify, which is a clean end and is reported as eof.
    case SSL_ERROR_ZERO_RETURN:
      return {asio::error::eof};
    case SSL_ERROR_SYSCALL:
      // Only SYSCALL failures consult errno. The other kinds pass 0, so a stale errno is never
      // taken as their cause.
      return {FromQueue(ERR_get_error(), sysErrno)};
    default:
      return {FromQueue(ERR_get_error(), 0)};
  }
}

}  // namespace

TlsStream::TlsStream(const asio::any_io_executor& ex, SSL_CTX* ctx)
    : socket_(ex), ssl_(SSL_new(ctx)) {
  // Bulk relaying wants big buffers kept between calls, and whole writes.
  SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
  // With read-ahead, one recv can take in several records, up to the 128 KiB buffer, instead of
  // reading each header and body separately.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadBuffer);
}

// Frees the SSL object and, through it, both BIO chains that Handshake attached. After Release,
// ssl_ is null and nothing is freed here.
TlsStream::~TlsStream() { SSL_free(ssl_); }

// Closing cancels any pending readiness wait. The loops check is_open after each wake-up before
// they call OpenSSL again.
void TlsStream::Close() {
  error_code ignored;
  socket_.close(ignored);
}

// release() detaches the descriptor from Asio without closing it. If it fails, the socket is
// closed, fd stays -1 and the SSL object remains here for the destructor. If it succeeds, the
// descriptor and the SSL object move out together.
TlsStream::Released TlsStream::Release() {
  Released out;
  error_code ec;
  if (socket_.is_open()) out.fd = socket_.release(ec);
  if (ec) {
    Close();
    out.fd = -1;
  }
  if (out.fd < 0) return out;
  out.ssl = ssl_;
  ssl_ = nullptr;
  // out_ belongs to the SSL object the caller now owns, so it is forgotten rather than freed.
  out_ = nullptr;
  return out;
}

// Errors come back as values; a close or cancel during the wait ends it with an error, which
// callers pass on.
asio::awaitable<error_code> TlsStream::Wait(asio::socket_base::wait_type what) {
  auto [ec] = co_await socket_.async_wait(what, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> TlsStream::Handshake() {
  if (!socket_.is_open()) co_return asio::error::bad_descriptor;
  error_code ec;
  // OpenSSL now calls recv and send itself, so the descriptor must not block the thread.
  // Would-block then appears as WANT_READ or WANT_WRITE.
  socket_.non_blocking(true, ec);
  if (ec) co_return ec;
  const int fd = socket_.native_handle();
  // Writes pass through a buffering BIO chained in front of a socket BIO, so records collect up to
  // 320 KiB and leave together at Flush. Reads use a second, unbuffered socket BIO on the same
  // descriptor.
  out_ = BIO_new(BIO_f_buffer());
  BIO_set_write_buffer_size(out_, kWriteBuffer);
  BIO_push(out_, NewSocketBio(fd));
  // ssl_ takes ownership of both chains.
  SSL_set_bio(ssl_, NewSocketBio(fd), out_);
  for (;;) {
    // Cleared before every call, so InspectFailure sees only this call's errors.
    ERR_clear_error();
    const int r = SSL_connect(ssl_);
    if (r == 1) co_return error_code{};
    const WaitOrError o = InspectFailure(ssl_, r);
    if (o.ec) co_return o.ec;
    if (auto werr = co_await Wait(o.wait)) co_return werr;
    // A Close that lands after a successful wait stops the handshake before OpenSSL touches the
    // descriptor again.
    if (!socket_.is_open()) co_return asio::error::operation_aborted;
  }
}

// Calls SSL_read_ex until the buffer is full or nothing decrypted is left, and returns as soon as
// it holds bytes rather than waiting. Example: 100 bytes followed by WANT_READ returns {ok, 100}.
// A final error goes into readError_ and is returned by the first call that gets no bytes, so data
// received before an end or failure is delivered first.
asio::awaitable<std::tuple<error_code, std::size_t>> TlsStream::ReadSome(
    asio::mutable_buffer buffer) {
  auto* data = static_cast<unsigned char*>(buffer.data());
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // Once an error is stored, no further OpenSSL read is made, because OpenSSL would not report
    // the error again.
    if (readError_) break;
    if (!socket_.is_open()) co_return std::tuple{asio::error::operation_aborted, filled};
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, data + filled, buffer.size() - filled, &n);
    if (r == 1) {
      filled += n;
      continue;
    }
    const WaitOrError o = InspectFailure(ssl_, r);
    if (o.ec) {
      readError_ = o.ec;
      break;
    }
    // Hand over what has arrived before waiting for more.
    if (filled > 0) break;
    if (auto werr = co_await Wait(o.wait)) co_return std::tuple{werr, std::size_t{0}};
  }
  // A zero-sized buffer returns success with 0 and never calls OpenSSL.
  if (filled > 0 || buffer.size() == 0) co_return std::tuple{error_code{}, filled};
  co_return std::tuple{readError_, std::size_t{0}};
}

// Advances through the buffer by what each SSL_write_ex took, and waits whenever the buffering BIO
// cannot pass data on. An empty buffer goes straight to Flush. After everything is encrypted,
// Flush sends the records still held in the buffer.
asio::awaitable<error_code> TlsStream::WriteAll(asio::const_buffer buffer) {
  const auto* data = static_cast<const unsigned char*>(buffer.data());
  std::size_t left = buffer.size();
  while (left > 0) {
    if (!socket_.is_open()) co_return asio::error::operation_aborted;
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_write_ex(ssl_, data, left, &n);
    if (r == 1) {
      data += n;
      left -= n;
      continue;
    }
    const WaitOrError o = InspectFailure(ssl_, r);
    if (o.ec) co_return o.ec;
    if (auto werr = co_await Wait(o.wait)) co_return werr;
  }
  co_return co_await Flush();
}

// Sends the records the write buffer still holds.
asio::awaitable<error_code> TlsStream::Flush() {
  // Before Handshake, and after Release, there is no buffering BIO.
  if (out_ == nullptr) co_return asio::error::not_connected;
  for (;;) {
    if (!socket_.is_open()) co_return asio::error::operation_aborted;
    // Zeroed so that a stale value is not reported when the flush fails without a socket error.
    errno = 0;
    // Positive once every buffered byte has reached the socket BIO. A would-block send sets the
    // retry flag, and the buffering BIO passes that flag up.
    if (BIO_ctrl(out_, BIO_CTRL_FLUSH, 0, nullptr) > 0) co_return error_code{};
    // Without a retry flag the failure is final: it is reported as the send's errno, or as
    // broken_pipe when none was set.
    if (!BIO_should_retry(out_)) {
      co_return errno != 0 ? error_code(errno, boost::system::system_category())
                           : error_code(asio::error::broken_pipe);
    }
    if (auto werr = co_await Wait(asio::socket_base::wait_write)) co_return werr;
  }
}

}  // namespace caldrix::dial
