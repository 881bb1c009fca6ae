/*
 * Relays one share request to its plain-HTTP upstream over a fresh TCP connection and turns the
 * upstream's reply into a SimResponse. Resolve, connect, write and read run in that order, and the
 * first failure becomes a 502 naming the failing step. A single five-minute deadline on the stream
 * covers every step after it is set, and the connection is used for just this one exchange.
 */
#include "share_forward.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "core/await_tuple.hpp"
#include "core/text.hpp"

namespace caldrix::portalsim {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {


// The upstream error goes into a JSON "message" with the default JSON content type, e.g. "share
// upstream: connect h:80: Connection refused".
SimResponse BadGateway(const std::string& what, const boost::system::error_code& ec) {
  SimResponse r;
  r.status = 502;
  r.body = nlohmann::json{{"message", "share upstream: " + what + ": " + ec.message()}}.dump();
  return r;
}

// Hop-by-hop fields are dropped whatever their case. Content-Length is kept only for HEAD, whose
// reply has no body to measure; for other methods the body is carried whole in `body` without its
// upstream length.
bool KeepResponseHeader(std::string_view name, bool head) {
  for (std::string_view h : {"connection", "keep-alive", "transfer-encoding", "trailer", "upgrade"}) {
    if (text::EqualFold(name, h)) return false;
  }
  return head || !text::EqualFold(name, "content-length");
}

}  // namespace

asio::awaitable<SimResponse> ForwardHttp(const Forward& f, std::uint64_t bodyLimit) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rerr, endpoints] = co_await resolver.async_resolve(f.host, f.port, kAwaitTuple);
  if (rerr) co_return BadGateway("resolve " + f.host, rerr);
  beast::tcp_stream stream(ex);
  // Generous: a slow disk behind the upstream is not the simulator's fault.
  stream.expires_after(std::chrono::minutes(5));
  auto [cerr, ep] = co_await stream.async_connect(endpoints, kAwaitTuple);
  if (cerr) co_return BadGateway("connect " + f.host + ":" + f.port, cerr);

  http::request<http::string_body> req;
  req.method_string(f.method);
  req.target(f.target);
  req.version(11);
  for (const auto& [name, value] : f.headers) req.insert(name, value);
  req.body() = f.body;
  // Asking for a close makes the upstream end the connection after its reply, and prepare_payload
  // sets Content-Length from `f.body`, overriding any such header copied from `f.headers`.
  req.keep_alive(false);
  req.prepare_payload();
  auto [werr, written] = co_await http::async_write(stream, req, kAwaitTuple);
  if (werr) co_return BadGateway("write", werr);

  const bool head = req.method() == http::verb::head;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(bodyLimit);
  // A reply to HEAD has no body even when it carries a Content-Length, so the parser must be told
  // not to wait for one.
  parser.skip(head);
  // A body over `bodyLimit` makes this read fail, which turns into a 502.
  auto [readErr, n] = co_await http::async_read(stream, buffer, parser, kAwaitTuple);
  if (readErr) co_return BadGateway("read", readErr);

  auto& res = parser.get();
  SimResponse out;
  out.status = static_cast<int>(res.result_int());
  // Cleared so that only the upstream's own Content-Type, copied below, describes the body.
  out.contentType.clear();  // the upstream's own header comes with the rest
  for (const auto& field : res) {
    if (KeepResponseHeader(field.name_string(), head)) {
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
  }
  out.body = std::move(res.body());
  beast::error_code ignored;
  // Errors are ignored: the reply is already complete.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return out;
}

}  // namespace caldrix::portalsim
