// The coroutine forms the code relies on, pinned on this compiler (g++ 12):
// co_await inside if and while conditions, and temporaries with destructors
// inside the co_await operand. Each object must be destroyed exactly once and
// every branch must see the awaited value; ASan and UBSan check the rest.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>

namespace caldrix {
namespace {

namespace asio = boost::asio;

struct Counts {
  int made = 0;
  int gone = 0;
};

// A value with a destructor that counts its copies and their ends.
struct Tracked {
  Counts* counts;
  std::string text;
  Tracked(Counts* c, std::string t) : counts(c), text(std::move(t)) { ++counts->made; }
  Tracked(const Tracked& o) : counts(o.counts), text(o.text) { ++counts->made; }
  Tracked(Tracked&& o) noexcept : counts(o.counts), text(std::move(o.text)) { ++counts->made; }
  ~Tracked() { ++counts->gone; }
};

// Suspends for real (a timer) before answering, so the frame is resumed
// from the io_context.
asio::awaitable<bool> longerThan3(Tracked t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return t.text.size() > 3;
}

asio::awaitable<std::string> joined(std::string a, std::shared_ptr<std::string> b) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return a + *b;
}

asio::awaitable<std::vector<std::string>> forms(Counts* c) {
  std::vector<std::string> seen;
  if (co_await longerThan3(Tracked(c, "hello world"))) seen.push_back("if-true");
  if (co_await longerThan3(Tracked(c, "hi"))) {
    seen.push_back("if-wrong");
  } else {
    seen.push_back("if-false");
  }
  if (!co_await longerThan3(Tracked(c, "ab"))) seen.push_back("if-not");
  if (auto s = co_await joined(std::string(40, 'x'), std::make_shared<std::string>("yz")); s.size() == 42) {
    seen.push_back("if-init");
  }
  int rounds = 0;
  while (co_await longerThan3(Tracked(c, "loop")) && rounds < 3) ++rounds;
  seen.push_back("while-" + std::to_string(rounds));
  co_return seen;
}

TEST(CoroutineFormsTest, CoAwaitInConditionsAndTemporariesInTheOperand) {
  asio::io_context io;
  Counts counts;
  auto result = asio::co_spawn(io, forms(&counts), asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), (std::vector<std::string>{"if-true", "if-false", "if-not", "if-init", "while-3"}));
  EXPECT_GT(counts.made, 0);
  EXPECT_EQ(counts.gone, counts.made);
}

}  // namespace
}  // namespace caldrix
