#include "client/live_details.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_pool.hpp"

namespace caldrix::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

LiveDetails::LiveDetails(LiveDetailsSources sources) : sources_(std::move(sources)) {}

void LiveDetails::addTrusted(const trusted::Tunnel& tunnel, json& record) const {
  const trusted::LinkStatus link = tunnel.Link();
  record["reconnecting"] = link.reconnecting;
  record["reconnects"] = link.reconnects;
  const auto traffic = tunnel.Traffic();
  if (!traffic) return;
  record["bytesOut"] = traffic->txBytes;
  record["bytesIn"] = traffic->rxBytes;
  if (traffic->lastHandshakeSec <= 0) return;
  const auto now = sources_.wallClock ? sources_.wallClock() : std::chrono::system_clock::now();
  const std::int64_t nowSec =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A handshake stamped ahead of this clock (the engine's clock moved) reads as just now.
  record["handshakeAgeSec"] = std::max<std::int64_t>(0, nowSec - traffic->lastHandshakeSec);
}

void LiveDetails::SetShown(bool shown) {
  const bool was = shown_.exchange(shown, std::memory_order_relaxed);
  if (shown && !was) Poke();
}

void LiveDetails::Poke() {
  std::lock_guard lock(mu_);
  wake_.Close();
}

Done LiveDetails::Wake() const {
  std::lock_guard lock(mu_);
  return wake_;
}

void LiveDetails::Rearm() {
  std::lock_guard lock(mu_);
  if (wake_.IsClosed()) wake_ = Done();
}

json LiveDetails::Collect() {
  json records = json::array();
  std::int64_t waiting = 0;
  std::vector<requests::HeldByItem> items;
  if (sources_.items) items = sources_.items();
  if (items.size() > kMaxItems) items.resize(kMaxItems);
  // A mount daemon that hangs costs each ask its 2 s time-out: past this
  // budget the other drives wait for the next tick, so one tick stays short.
  const auto drivesUntil = std::chrono::steady_clock::now() + kDriveBudget;
  bool drivesSkipped = false;
  for (const auto& held : items) {
    if (held.objId.empty()) continue;
    json record = {{"uuid", held.uuid}, {"objId", held.objId}};
    bool any = false;
    if (!held.forward.empty() && sources_.forward) {
      if (const auto t = sources_.forward(held.forward)) {
        record["openConnections"] = t->openConnections;
        record["bytesOut"] = t->bytesOut;
        record["bytesIn"] = t->bytesIn;
        any = true;
      }
    }
    const bool askDrive = !held.drive.empty() && sources_.uploads;
    if (askDrive && std::chrono::steady_clock::now() >= drivesUntil) drivesSkipped = true;
    if (askDrive && !drivesSkipped) {
      if (const auto u = sources_.uploads(held.drive)) {
        record["waitingFiles"] = u->Waiting();
        record["uploadingFiles"] = u->inProgress;
        waiting += u->Waiting();
        any = true;
      }
    }
    if (sources_.trusted) {
      if (const auto tunnel = sources_.trusted(held.uuid, held.objId)) {
        addTrusted(*tunnel, record);
        any = true;
      }
    }
    if (any) records.push_back(std::move(record));
  }
  {
    std::lock_guard lock(mu_);
    // Drives not asked this tick may still hold files: never count them as none.
    waitingFiles_ = drivesSkipped ? std::max(waitingFiles_, waiting) : waiting;
  }
  return json::array({std::move(records)});
}

std::int64_t LiveDetails::WaitingFiles() const {
  std::lock_guard lock(mu_);
  return waitingFiles_;
}

asio::awaitable<void> RunLiveDetails(std::shared_ptr<LiveDetails> details,
                                     BlockingPool& pool, Done stop,
                                     std::function<void(json)> emit,
                                     std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // An empty push goes once, so the page drops figures that are gone, and
  // an idle window is not woken every tick.
  bool sentEmpty = true;
  for (;;) {
    const Done wake = details->Wake();
    timer.expires_after(period);
    auto which = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           stop.AsyncWait(asio::as_tuple(asio::use_awaitable)) ||
                           wake.AsyncWait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 1 || stop.IsClosed()) co_return;
    details->Rearm();
    if (!details->Shown()) continue;
    // Split from its co_await: this compiler destroys a capturing lambda
    // inside the co_await operand twice, which releases `details` once too often.
    auto collecting = pool.Run(BlockingKind::kMount, [details] { return details->Collect(); });
    json values = co_await std::move(collecting);
    if (stop.IsClosed()) co_return;
    const bool empty = values.at(0).empty();
    if (!(empty && sentEmpty)) emit(std::move(values));
    sentEmpty = empty;
  }
}

std::string WaitingFilesNotice(std::int64_t files) {
  if (files <= 0) return "";
  const std::string count = files == 1 ? "1 file is" : std::to_string(files) + " files are";
  return count + " still waiting to upload. Closing waits up to 30 seconds for them; any left "
                 "are kept and uploaded when the same share is mounted again.";
}

}  // namespace caldrix::client
