#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/done.hpp"

namespace caldrix::client {

// The open "may this portal use the client?" questions of the window: one per
// portal at a time (later requests from it wait for the same answer), each
// answered by the page or, after its time-out, taken as "no".
class PortalQuestions {
 public:
  // Shows question `id` about `origin` in the page; withdraws it.
  using Show = std::function<void(std::uint64_t id, const std::string& origin)>;
  using Withdraw = std::function<void(std::uint64_t id)>;

  // A hostile page could otherwise stack up questions without end.
  static constexpr std::size_t kMaxOpen = 8;

  PortalQuestions(Show show, Withdraw withdraw, std::chrono::milliseconds timeout);

  // True when the page allows `origin`; false when it refuses, on the
  // time-out, when `appDone` closes, and at once when kMaxOpen other
  // questions are open.
  boost::asio::awaitable<bool> Ask(std::string origin, Done appDone);
  // The page's answer to question `id`; false when no such question is open.
  bool Answer(std::uint64_t id, bool allow);
  // Shows every open question again (a page that loaded anew has none).
  void ShowOpen();

 private:
  struct Question {
    std::uint64_t id = 0;
    std::chrono::steady_clock::time_point deadline;
    Done answered;
    bool allow = false;
  };

  Show show_;
  Withdraw withdraw_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::uint64_t lastId_ = 0;
  std::map<std::string, std::shared_ptr<Question>> open_;  // by origin
};

}  // namespace caldrix::client
