#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <tuple>

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace caldrix::dial {

// A TLS client connection in which OpenSSL reads and writes the
// non-blocking socket itself, waiting on Asio for readiness. One wake-up
// decrypts every record that has arrived, and a write leaves in one large
// send instead of one socket call per record: relaying bulk data then costs
// far fewer system calls and copies than a stream over memory BIOs.
//
// Use it from one strand. Closing the socket (`Socket().close()` or
// `Close()`) ends pending operations with an error; no OpenSSL call touches
// the descriptor afterwards.
class TlsStream {
 public:
  TlsStream(const boost::asio::any_io_executor& ex, ssl_ctx_st* ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  ssl_st* Native() const { return ssl_; }

  // The client handshake on the connected socket; checks whatever the
  // context and Native() were told to check.
  boost::asio::awaitable<boost::system::error_code> Handshake();
  // Waits until data arrives, then returns everything already readable, up
  // to the buffer's size. eof after the peer's close_notify;
  // ssl::error::stream_truncated when the connection ends without it.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadSome(
      boost::asio::mutable_buffer buffer);
  // Encrypts and sends all of `buffer`.
  boost::asio::awaitable<boost::system::error_code> WriteAll(boost::asio::const_buffer buffer);
  void Close();

  // Hands the connected socket and its TLS state to a caller that drives
  // them without Asio (the framed transport reads from an engine thread).
  // The caller owns both afterwards; this stream is left closed and empty.
  struct Released {
    int fd = -1;
    ssl_st* ssl = nullptr;
  };
  Released Release();

 private:
  boost::asio::awaitable<boost::system::error_code> Wait(
      boost::asio::socket_base::wait_type what);
  boost::asio::awaitable<boost::system::error_code> Flush();

  boost::asio::ip::tcp::socket socket_;
  ssl_st* ssl_ = nullptr;
  bio_st* out_ = nullptr;  // coalesces outgoing records; owned by ssl_
  boost::system::error_code readError_;  // kept: OpenSSL reports a failure once
};

}  // namespace caldrix::dial
