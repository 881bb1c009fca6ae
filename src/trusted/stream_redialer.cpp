#include "trusted/stream_redialer.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/await_tuple.hpp"
#include "core/background_loop.hpp"

namespace caldrix::trusted {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The stall watch looks this often per stall time.
constexpr int kStallChecksPerLimit = 4;
constexpr std::chrono::milliseconds kMinStallCheck{100};

}  // namespace

std::shared_ptr<StreamRedialer> StreamRedialer::Create(std::shared_ptr<TCPBind> bind, StreamDialer dial,
                                                       RedialSettings settings, log::Logger logger,
                                                       GiveUp giveUp, AskAnswer askAnswer) {
  return std::shared_ptr<StreamRedialer>(new StreamRedialer(std::move(bind), std::move(dial), std::move(settings),
                                                            std::move(logger), std::move(giveUp),
                                                            std::move(askAnswer)));
}

StreamRedialer::StreamRedialer(std::shared_ptr<TCPBind> bind, StreamDialer dial, RedialSettings settings,
                               log::Logger logger, GiveUp giveUp, AskAnswer askAnswer)
    : bind_(std::move(bind)),
      dial_(std::move(dial)),
      settings_(std::move(settings)),
      logger_(std::move(logger)),
      giveUp_(std::move(giveUp)),
      askAnswer_(std::move(askAnswer)),
      stallTimer_(BackgroundExecutor()),
      sleepTimer_(BackgroundExecutor()),
      clocks_(settings_.clocks ? settings_.clocks : ClockPairSource(ReadMachineClocks)),
      sleepDetector_(settings_.jumpThreshold),
      waitTimer_(BackgroundExecutor()) {}

void StreamRedialer::Start() {
  bind_->SetOnFirstFrame([weak = weak_from_this()] {
    // The redialled stream proved itself: the redial need not wait on.
    if (auto self = weak.lock()) asio::post(BackgroundExecutor(), [self] { self->waitTimer_.cancel(); });
  });
  asio::co_spawn(BackgroundExecutor(), [self = shared_from_this()] { return self->watchStall(); }, asio::detached);
  // The first reading now: a sleep right after the start counts.
  sleepDetector_.Feed(clocks_());
  asio::co_spawn(BackgroundExecutor(), [self = shared_from_this()] { return self->watchSleep(); }, asio::detached);
}

void StreamRedialer::Stop() {
  {
    // No report after the stop: the observer may go with the tunnel's owner.
    std::lock_guard lock(mu_);
    observer_ = nullptr;
  }
  asio::post(BackgroundExecutor(), [self = shared_from_this()] {
    self->stopped_ = true;
    self->stallTimer_.cancel();
    self->sleepTimer_.cancel();
    self->waitTimer_.cancel();
  });
}

void StreamRedialer::OnLost(const Error& err) {
  // The report comes on an engine thread; the redial runs on the background loop.
  asio::post(BackgroundExecutor(), [self = shared_from_this(), err] {
    if (self->stopped_) return;
    if (self->redialling_) {
      self->lostAgain_ = err;
      return;
    }
    self->redialling_ = true;
    asio::co_spawn(BackgroundExecutor(), self->redial(err), asio::detached);
  });
}

LinkStatus StreamRedialer::Link() const {
  std::lock_guard lock(mu_);
  return link_;
}

void StreamRedialer::Watch(LinkObserver observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void StreamRedialer::setLink(const LinkStatus& status) {
  // Under the lock, so a report never runs after Stop returned.
  std::lock_guard lock(mu_);
  link_ = status;
  if (observer_) observer_(status);
}

asio::awaitable<void> StreamRedialer::watchStall() {
  const auto self = shared_from_this();
  const auto every = std::max(kMinStallCheck, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  settings_.stallAfter / kStallChecksPerLimit));
  while (!stopped_) {
    stallTimer_.expires_after(every);
    co_await stallTimer_.async_wait(kAwaitTuple);
    if (stopped_) break;
    if (!redialling_) bind_->CheckStall(std::chrono::steady_clock::now(), settings_.stallAfter);
  }
}

asio::awaitable<void> StreamRedialer::watchSleep() {
  const auto self = shared_from_this();
  while (!stopped_) {
    sleepTimer_.expires_after(settings_.jumpCheckEvery);
    co_await sleepTimer_.async_wait(kAwaitTuple);
    if (stopped_) break;
    // Read even while a redial runs, so a sleep during it is not seen later.
    const auto slept = sleepDetector_.Feed(clocks_());
    if (slept && !redialling_) co_await checkLiveness(*slept);
  }
}

asio::awaitable<void> StreamRedialer::checkLiveness(std::chrono::nanoseconds slept) {
  // A stream that died during the sleep may stay silent without an error
  // (a NAT or proxy forgot it): the stall rule would take its full time.
  const auto sleptSeconds = std::chrono::round<std::chrono::seconds>(slept);
  logger_.Warn("Clock jumped: the machine slept, checking the trusted connection's stream",
               {{"slept", sleptSeconds}});
  const auto mark = bind_->MarkFrames();
  askAnswer_();
  sleepTimer_.expires_after(settings_.livenessWait);
  co_await sleepTimer_.async_wait(kAwaitTuple);
  if (stopped_ || redialling_) co_return;
  const bool lost = bind_->LoseIfSilentSince(
      mark, Error::New("trusted: clock jumped " + std::to_string(sleptSeconds.count()) +
                       " s (the machine slept) and the stream brought no frame within " +
                       std::to_string(settings_.livenessWait.count()) + " ms of a handshake"));
  if (!lost) logger_.Info("Trusted connection stream answered after the sleep");
}

asio::awaitable<void> StreamRedialer::redial(Error why) {
  const auto self = shared_from_this();
  const auto giveUpAt = std::chrono::steady_clock::now() + settings_.window;
  LinkStatus status = Link();
  status.reconnecting = true;
  status.lostBecause = why.Text();
  setLink(status);
  logger_.Warn("Trusted connection stream lost, redialling",
               {{"error", why}, {"window", settings_.window}});
  Error last = why;
  for (int attempt = 0;; ++attempt) {
    const auto left = giveUpAt - std::chrono::steady_clock::now();
    waitTimer_.expires_after(std::min<std::chrono::steady_clock::duration>(RedialWait(settings_, attempt), left));
    co_await waitTimer_.async_wait(kAwaitTuple);
    if (stopped_) co_return;
    if (std::chrono::steady_clock::now() >= giveUpAt) {
      logger_.Warn("Trusted connection stream not back within the redial window, closing",
                   {{"error", last}, {"attempts", attempt}});
      giveUp_(Error::WithCause("trusted: stream lost and not back within " +
                                   std::to_string(settings_.window.count()) + " s: " + last.Text(),
                               last));
      co_return;
    }
    logger_.Info("Trusted connection redialling", {{"attempt", attempt + 1}});
    auto conn = co_await dial_();
    if (stopped_) {
      if (conn) (*conn)->Close();
      co_return;
    }
    if (!conn) {
      last = conn.error();
      logger_.Warn("Trusted connection redial failed", {{"attempt", attempt + 1}, {"error", last}});
      continue;
    }
    auto stream = bind_->Attach(std::move(*conn));
    if (!stream) co_return;  // closed meanwhile
    // An idle tunnel would send nothing until its next handshake: the
    // answer to one now proves the stream accepted, and a loss after it is
    // no refusal.
    askAnswer_();
    // The endpoint may still refuse the stream (which ends the connection):
    // it is back once a frame came or the time for a refusal passed.
    waitTimer_.expires_after(kRedialRefusalWindow);
    co_await waitTimer_.async_wait(kAwaitTuple);
    if (stopped_) co_return;
    if (lostAgain_ || !bind_->Carrying(*stream)) {
      last = lostAgain_.value_or(last);
      lostAgain_.reset();
      logger_.Warn("Trusted connection redialled stream lost again", {{"attempt", attempt + 1}, {"error", last}});
      continue;
    }
    redialling_ = false;
    ++status.reconnects;
    status.reconnecting = false;
    setLink(status);
    logger_.Info("Trusted connection stream back",
                 {{"attempt", attempt + 1}, {"reconnects", status.reconnects}});
    co_return;
  }
}

}  // namespace caldrix::trusted
