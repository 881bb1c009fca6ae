/*
 * Moves bytes both ways between a plain local TCP socket and a TLS stream. Two coroutines are
 * spawned on the caller's strand, each running one copy loop through overloaded read and write
 * helpers. They share a RelayState that keeps the first direction's result and signals when one,
 * then both, have finished. relay waits for that first end or an external stop, closes both
 * connections so the other copy fails out, and waits for both to finish. It then logs the result
 * and returns it.
 */
#include "forward/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <tuple>
#include <vector>

namespace caldrix::forward {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Room for everything that arrives between two wake-ups at full speed, so
// each direction moves it with one read and one write.
constexpr std::size_t kCopyBuffer = 256 * 1024;

using tcp = asio::ip::tcp;
using ReadResult = std::tuple<boost::system::error_code, std::size_t>;

// The overloads let one copy loop read either endpoint. as_tuple returns errors as values instead
// of throwing them.
asio::awaitable<ReadResult> readSome(tcp::socket& from, asio::mutable_buffer buf) {
  co_return co_await from.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
}
asio::awaitable<ReadResult> readSome(dial::TlsStream& from, asio::mutable_buffer buf) {
  co_return co_await from.ReadSome(buf);
}
// Not async_write: it hands the socket at most 64 KiB per call, so a full
// chunk would leave in four sends and wake the reader four times.
asio::awaitable<boost::system::error_code> writeAll(tcp::socket& to, asio::const_buffer buf) {
  // Calls write_some until the whole buffer is taken, advancing by what each call accepted.
  while (buf.size() > 0) {
    auto [err, n] = co_await to.async_write_some(buf, asio::as_tuple(asio::use_awaitable));
    if (err) co_return err;
    buf += n;
  }
  co_return boost::system::error_code{};
}
asio::awaitable<boost::system::error_code> writeAll(dial::TlsStream& to, asio::const_buffer buf) {
  co_return co_await to.WriteAll(buf);
}

// `moved` (may be null) counts what was read, once per read.
template <typename Source, typename Sink>
asio::awaitable<boost::system::error_code> copyStream(Source& from, Sink& to,
                                                      std::atomic<std::uint64_t>* moved) {
  // One buffer per direction, reused for every read.
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto [rerr, n] = co_await readSome(from, asio::buffer(buf));
    // Bytes that come with an error are written before the error is acted on.
    if (n > 0) {
      if (moved != nullptr) moved->fetch_add(n, std::memory_order_relaxed);
      if (auto werr = co_await writeAll(to, asio::buffer(buf.data(), n))) co_return werr;
    }
    // The source ending cleanly ends this direction without an error.
    if (rerr == asio::error::eof) co_return boost::system::error_code{};
    if (rerr) co_return rerr;
  }
}

// Labels for the debug log; stream_truncated is labelled eof.
const char* Classify(const boost::system::error_code& ec) {
  if (!ec) return "ok";
  if (ec == asio::ssl::error::stream_truncated) return "eof";
  if (ec == asio::error::timed_out) return "timeout";
  return "error";
}

struct RelayState {
  Done first;   // one direction ended
  Done all;     // both directions ended
  // Copies still running; one for each direction.
  int remaining = 2;
  bool haveResult = false;
  boost::system::error_code result;

  // Only the first call's code is kept, including a success. first closes on every call, and all
  // closes on the second call.
  void Finished(boost::system::error_code ec) {
    if (!haveResult) {
      haveResult = true;
      result = ec;
    }
    first.Close();
    if (--remaining == 0) all.Close();
  }
};

}  // namespace

asio::awaitable<std::optional<Error>> relay(asio::ip::tcp::socket& local, dial::TlsStream& remote,
                                            const Done& stop, const log::Logger& logger,
                                            TrafficCounters* counters) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RelayState>();
  // Both copies run on this strand, so RelayState needs no lock.
  asio::co_spawn(ex, copyStream(remote, local, counters ? &counters->bytesIn : nullptr),
                 [state](const std::exception_ptr&, boost::system::error_code ec) {
                   state->Finished(ec);
                 });
  asio::co_spawn(ex, copyStream(local, remote, counters ? &counters->bytesOut : nullptr),
                 [state](const std::exception_ptr&, boost::system::error_code ec) {
                   state->Finished(ec);
                 });
  // Whichever closes first wins, and the || operator cancels the other wait.
  auto which = co_await (state->first.AsyncWait(asio::as_tuple(asio::use_awaitable)) ||
                         stop.AsyncWait(asio::as_tuple(asio::use_awaitable)));

  boost::system::error_code ignored;
  // Closing both ends makes the remaining copy's pending read or write fail, so the wait on all
  // below can finish.
  local.close(ignored);
  remote.Close();
  // Waiting here keeps local and remote, which the copies use by reference, in use only until both
  // copies have stopped.
  co_await state->all.AsyncWait(asio::as_tuple(asio::use_awaitable));

  if (which.index() == 1 && !state->first.IsClosed()) {
    logger.Debug("relay stopped by done channel");
    co_return std::nullopt;
  }
  const auto ec = state->result;
  std::optional<Error> err;
  if (ec) err = Error::FromCode(ec);
  logger.Debug("relay finished", {{"result", Classify(ec)},
                                  {"error", err ? err->Text() : std::string()}});
  // stream_truncated does not get this second log line; any other error does.
  if (ec && ec != asio::ssl::error::stream_truncated) {
    logger.Debug("Relay connection ended with error", {{"error", *err}});
  }
  co_return err;
}

}  // namespace caldrix::forward
