#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "dial/tls_conn.hpp"
#include "trusted/clock_jump.hpp"
#include "trusted/redial_settings.hpp"
#include "trusted/tcp_bind.hpp"
#include "trusted/tunnel.hpp"

namespace caldrix::trusted {

// Dials the tunnel endpoint again, session header included.
using StreamDialer = std::function<boost::asio::awaitable<Result<std::shared_ptr<dial::TlsConn>>>()>;

// Keeps a trusted connection's stream alive: watches it for a stall and,
// after the machine slept, has the engine ask the peer for an answer (a
// stream silent since counts as lost at once); after a loss it redials with
// growing waits, hands the new stream to the bind and asks for an answer on
// it, until the window passes (then `giveUp` ends the connection). Its
// timers and dials run on the background loop; no thread waits for them.
class StreamRedialer final : public std::enable_shared_from_this<StreamRedialer> {
 public:
  using GiveUp = std::function<void(const Error&)>;
  // Has the engine send something the peer answers; returns at once.
  using AskAnswer = std::function<void()>;
  static std::shared_ptr<StreamRedialer> Create(std::shared_ptr<TCPBind> bind, StreamDialer dial,
                                                RedialSettings settings, log::Logger logger, GiveUp giveUp,
                                                AskAnswer askAnswer);

  // Starts the stall and sleep watches.
  void Start();
  // The bind lost its stream: redial. Any thread.
  void OnLost(const Error& err);
  // Ends the watch and any redial; any thread, returns at once.
  void Stop();
  LinkStatus Link() const;
  void Watch(LinkObserver observer);

 private:
  StreamRedialer(std::shared_ptr<TCPBind> bind, StreamDialer dial, RedialSettings settings, log::Logger logger,
                 GiveUp giveUp, AskAnswer askAnswer);
  boost::asio::awaitable<void> watchStall();
  boost::asio::awaitable<void> watchSleep();
  // After a sleep: the stream must bring a frame soon after the engine's handshake.
  boost::asio::awaitable<void> checkLiveness(std::chrono::nanoseconds slept);
  boost::asio::awaitable<void> redial(Error why);
  void setLink(const LinkStatus& status);

  std::shared_ptr<TCPBind> bind_;
  StreamDialer dial_;
  RedialSettings settings_;
  log::Logger logger_;
  GiveUp giveUp_;
  AskAnswer askAnswer_;
  // Used on the background loop only.
  boost::asio::steady_timer stallTimer_;
  boost::asio::steady_timer sleepTimer_;
  ClockPairSource clocks_;
  ClockJumpDetector sleepDetector_;
  boost::asio::steady_timer waitTimer_;
  bool stopped_ = false;
  bool redialling_ = false;
  std::optional<Error> lostAgain_;  // a loss reported while a redial runs

  mutable std::mutex mu_;  // the status and its observer
  LinkStatus link_;
  LinkObserver observer_;
};

}  // namespace caldrix::trusted
