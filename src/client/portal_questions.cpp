/*
 * Keeps at most one pending question per origin in `open_`, guarded by `mu_`. `Ask` either joins
 * the question already open for an origin or creates and shows a new one, then waits for whichever
 * comes first: an answer, the deadline or `appDone`. `Answer` stores the page's choice and removes
 * the entry under the lock before closing the `answered` signal, while `ShowOpen` shows every open
 * question again. The rule both paths keep is that whoever removes the map entry decides the
 * outcome: `Answer` with the page's choice, or the first waiter that gives up with a refusal and a
 * withdrawal.
 */
#include "client/portal_questions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

namespace caldrix::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

PortalQuestions::PortalQuestions(Show show, Withdraw withdraw, std::chrono::milliseconds timeout)
    : show_(std::move(show)), withdraw_(std::move(withdraw)), timeout_(timeout) {}

asio::awaitable<bool> PortalQuestions::Ask(std::string origin, Done appDone) {
  std::shared_ptr<Question> q;
  bool asked = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = open_.find(origin); it != open_.end()) {
      q = it->second;
    } else {
      // The limit applies only to new origins; a request that joins an existing question is never
      // refused here.
      if (open_.size() >= kMaxOpen) co_return false;
      q = std::make_shared<Question>();
      q->id = ++lastId_;
      // The deadline is fixed when the question is created, so a later request that joins it gets
      // only the time left, not a fresh time-out.
      q->deadline = std::chrono::steady_clock::now() + timeout_;
      open_.emplace(origin, q);
      asked = true;
    }
  }
  // Called outside the lock: the mutex is not recursive, so a `show_` callback that entered
  // `Answer` or `ShowOpen` would otherwise deadlock.
  if (asked && show_) show_(q->id, origin);

  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, q->deadline);
  // Which wait finished does not matter; the map, checked under the lock below, decides the
  // result.
  auto which = co_await (q->answered.AsyncWait(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         appDone.AsyncWait(asio::as_tuple(asio::use_awaitable)));
  (void)which;
  bool withdraw = false;
  bool allow = false;
  {
    std::lock_guard lock(mu_);
    // Still open, so unanswered: the first waiter to give up takes it away.
    // An answer closes it under this lock, so one that came with the
    // time-out still counts.
    if (auto it = open_.find(origin); it != open_.end() && it->second == q) {
      open_.erase(it);
      withdraw = true;
    } else {
      // Gone from the map means either answered, with `allow` set under this lock, or withdrawn by
      // another waiter, in which case it stays false.
      allow = q->allow;
    }
  }
  if (withdraw && withdraw_) withdraw_(q->id);
  co_return allow;
}

bool PortalQuestions::Answer(std::uint64_t id, bool allow) {
  std::shared_ptr<Question> q;
  {
    std::lock_guard lock(mu_);
    // Open questions are keyed by origin, so finding one by id is a linear scan of at most
    // `kMaxOpen` entries.
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->second->id != id) continue;
      q = it->second;
      q->allow = allow;
      open_.erase(it);
      break;
    }
  }
  if (!q) return false;
  // The entry is erased and `allow` set under the lock before waiters wake, so every waiter reads
  // the answer.
  q->answered.Close();
  return true;
}

void PortalQuestions::ShowOpen() {
  std::vector<std::pair<std::uint64_t, std::string>> open;
  {
    std::lock_guard lock(mu_);
    // The list is copied under the lock and `show_` runs outside it, for the same reentrancy
    // reason as in `Ask`.
    for (const auto& [origin, q] : open_) open.emplace_back(q->id, origin);
  }
  if (!show_) return;
  for (const auto& [id, origin] : open) show_(id, origin);
}

}  // namespace caldrix::client
