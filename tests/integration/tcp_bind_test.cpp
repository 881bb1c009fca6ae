/*
 * Integration tests that drive TCPBind over real TLS streams, either to an echo server or to
 * scripted servers whose lambdas write chosen bytes, wait at a Gate, then close or reset. Receiver
 * opens a receive generation and pulls datagrams through its receive function, SendOne pushes one
 * datagram, and DeathLog records every death report the bind raises. BoundClient ties a bind to a
 * freshly dialed stream and closes that stream when the test ends. Together they check framing
 * with a 4-byte length prefix, batching, error text for bad lengths, close and reopen, single
 * death reports, backpressure and redial.
 */
#include "trusted/tcp_bind.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "core/text.hpp"
#include "dial/net_errors.hpp"
#include "support/scripted_tls_server.hpp"
#include "support/tls_echo_server.hpp"
#include "support/process.hpp"
#include "support/tunnel_fixtures.hpp"

namespace caldrix::trusted {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::LengthPrefix;
using testing::ScriptedTlsServer;
using testing::TlsPeer;

// A gate a server script waits at until the test opens it.
class Gate {
 public:
  // The flag is set under the mutex, so a waiter cannot check it and then miss the notify. Every
  // waiter is woken.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns true at once if Open already ran, and false if the timeout passes first. Server
  // scripts use the false to skip the step the gate guards.
  bool WaitOpen(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The engine's side of a bind: one receive function and its buffer.
struct Receiver {
  // Each Open starts a new receive generation with exactly one receive function. `cap` is the
  // per-datagram buffer, and the bind's error text reports it as "buf cap", so cap 100 gives "buf
  // cap 100".
  explicit Receiver(TCPBind& bind, std::size_t cap = 1500) : buf(cap) {
    auto opened = bind.Open(51820);
    EXPECT_TRUE(opened.has_value());
    EXPECT_EQ(opened->port, 0);
    EXPECT_EQ(opened->receivers.size(), 1u);
    fn = opened->receivers.front();
  }
  // The datagram, or the error text.
  Result<std::string> Next() {
    // Calls with a single buffer, so at most one datagram can come back. Any other count is turned
    // into a failure carrying that count.
    std::span<std::uint8_t> bufs[1] = {buf};
    std::size_t sizes[1] = {0};
    wg::EndpointPtr eps[1];
    auto n = fn(bufs, sizes, eps);
    if (!n) return Fail(n.error());
    if (*n != 1) return Fail("delivered " + std::to_string(*n));
    // Every delivered datagram carries the bind's one fixed endpoint, whose destination prints as
    // "tcp".
    EXPECT_EQ(eps[0]->DstToString(), "tcp");
    return std::string(reinterpret_cast<const char*>(buf.data()), sizes[0]);
  }
  // What one call with `n` buffers of this size delivers.
  Result<std::vector<std::string>> NextBatch(std::size_t n) {
    // Gives each of the `n` buffers the same size as `buf`, so Next and NextBatch work under the
    // same per-frame cap. Only the first `*got` buffers hold data.
    std::vector<std::vector<std::uint8_t>> store(n, std::vector<std::uint8_t>(buf.size()));
    std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
    std::vector<std::size_t> sizes(n);
    std::vector<wg::EndpointPtr> eps(n);
    auto got = fn(bufs, sizes, eps);
    if (!got) return Fail(got.error());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < *got; ++i) out.emplace_back(reinterpret_cast<const char*>(store[i].data()), sizes[i]);
    return out;
  }
  // The next datagram must be `want`.
  void Expect(const std::string& want) {
    auto got = Next();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
  std::vector<std::uint8_t> buf;
  wg::ReceiveFunc fn;
};

// Wraps the string's bytes, without copying them, as a one-element batch. The endpoint passed is
// null, and the tests expect the send to succeed anyway.
Status SendOne(TCPBind& bind, const std::string& datagram) {
  const std::span<const std::uint8_t> d(reinterpret_cast<const std::uint8_t*>(datagram.data()),
                                        datagram.size());
  const std::span<const std::uint8_t> batch[1] = {d};
  return bind.Send(batch, nullptr);
}

// Counts death reports and keeps the first.
struct DeathLog {
  // The count is atomic so tests can poll it without the lock. `first` and `all` are guarded by
  // `mu`, which RedialClient::Death also takes.
  std::atomic<int> count{0};
  std::mutex mu;
  std::optional<Error> first;
  std::vector<Error> all;
  void Attach(TCPBind& bind) {
    // The callback can run on a thread other than the test's, so each report is recorded under the
    // lock.
    bind.SetOnDead([this](const Error& e) {
      std::lock_guard lock(mu);
      if (!first) first = e;
      all.push_back(e);
      ++count;
    });
  }
};

// A bind on a fresh stream to `address`, its death reports counted; the
// stream ends with the test.
struct BoundClient {
  BoundClient() = default;
  explicit BoundClient(const std::string& address) { Connect(address); }
  void Connect(const std::string& address) {
    // If the dial fails, `bind` stays empty and the death log is left unattached. Callers assert
    // on `bind` before going on.
    if (auto conn = testing::DialConn(address)) bind = NewTCPBind(conn);
    if (bind) deaths.Attach(*bind);
  }
  // Closing the stream on purpose releases any receive or send still blocked in an async task. The
  // redial and stall tests show that such a close is not counted as a death.
  ~BoundClient() {
    if (bind) bind->CloseConn();
  }
  std::shared_ptr<TCPBind> bind;
  DeathLog deaths;
};

// A bind to an endpoint that echoes every frame.
class EchoBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    echo_.SetHeaderSize(0);
    c.Connect(echo_.Address());
    ASSERT_TRUE(c.bind);
  }
  testing::TlsEchoServer echo_{testing::SharedPki()};
  BoundClient c;
};

// Sends frames of 1, 1420, 65535 and 4 bytes in a single batch. The 65535-byte body uses the
// pattern i*7 so that a shifted or misaligned frame boundary would alter its bytes.
TEST_F(EchoBindTest, FramesRoundTripThroughAnEchoingEndpoint) {
  Receiver rx(*c.bind, 65535);
  std::string big(65535, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::vector<std::string> datagrams = {"x", std::string(1420, 'a'), big, "tail"};
  // One batch: frames follow each other with nothing in between.
  std::vector<std::span<const std::uint8_t>> batch;
  for (const auto& d : datagrams) {
    batch.emplace_back(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
  }
  ASSERT_TRUE(c.bind->Send(batch, nullptr));
  for (const auto& want : datagrams) rx.Expect(want);
  EXPECT_EQ(c.deaths.count, 0);
}

// Four threads each send 3000 frames while the test reads all 12000 before joining them. A sender
// held back by a full stream is therefore drained, and nothing may be left unread.
TEST_F(EchoBindTest, ConcurrentSendersKeepFramesWholeAndInOrderAndNothingStaysBuffered) {
  Receiver rx(*c.bind, 2000);
  constexpr int kSenders = 4;
  constexpr int kFrames = 3000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        // Sender, sequence number, and a length that differs per frame.
        std::string d = std::to_string(t) + ":" + std::to_string(i) + ":";
        // The filler length is (i*37)%1400. For example, sender 2 at i=3 sends "2:3:" plus 111
        // 'c'. The longest frame, about 1406 bytes, fits the 2000-byte buffer.
        d.resize(d.size() + static_cast<std::size_t>((i * 37) % 1400), static_cast<char>('a' + t));
        ASSERT_TRUE(SendOne(*c.bind, d));
      }
    });
  }
  // Holds the next sequence number expected from each sender. Frames from different senders may
  // interleave, but each sender's own frames must stay in order.
  std::vector<int> next(kSenders, 0);
  for (int n = 0; n < kSenders * kFrames; ++n) {
    auto got = rx.Next();
    ASSERT_TRUE(got) << got.error().Text();
    const auto colon = got->find(':');
    const auto colon2 = got->find(':', colon + 1);
    ASSERT_NE(colon2, std::string::npos);
    const int t = std::stoi(got->substr(0, colon));
    const int i = std::stoi(got->substr(colon + 1, colon2 - colon - 1));
    ASSERT_EQ(i, next[t]) << "sender " << t;
    ++next[t];
    // Recomputes the filler length from the received sequence number and checks that every filler
    // byte is the sender's letter. A frame cut short or merged with another would fail here.
    EXPECT_EQ(got->size(), colon2 + 1 + static_cast<std::size_t>((i * 37) % 1400));
    EXPECT_EQ(got->find_first_not_of(static_cast<char>('a' + t), colon2 + 1), std::string::npos);
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(c.deaths.count, 0);
}

TEST_F(EchoBindTest, FixedAnswersOfTheBindAndItsEndpoint) {
  // Any text, including empty or malformed input, parses to the same fixed endpoint with empty
  // addresses.
  for (const char* text : {"", "0.0.0.0:51820", "not an endpoint", "[::1]:1", "\xff\x00"}) {
    auto ep = c.bind->ParseEndpoint(text);
    ASSERT_TRUE(ep) << text;
    EXPECT_EQ((*ep)->SrcToString(), "tcp");
    EXPECT_EQ((*ep)->DstToString(), "tcp");
    EXPECT_TRUE((*ep)->DstToBytes().empty());
    EXPECT_EQ((*ep)->DstIP(), "");
    EXPECT_EQ((*ep)->SrcIP(), "");
  }
  EXPECT_EQ(c.bind->BatchSize(), TCPBind::kBatch);
  EXPECT_TRUE(c.bind->SetMark(7));
}

// What the server sends instead of a proper frame, and the text the
// receive must fail with (after the fixed prefix).
struct BadLengthCase {
  const char* name;
  std::string sent;
  std::size_t cap;
  std::string wantSuffix;
};

// The error names the length read, the buffer cap, and the server's bytes quoted up to 1024, with
// " [truncated]" added only when more arrived. The "exactly 1024 bytes" case (4 + 1020) is quoted
// whole, with no mark.
TEST(TcpBindTest, InvalidLengthsFailWithTheServersBytesAndOneDeathReport) {
  const std::string page =
      "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\n\r\n" + std::string(2000, 'p');
  const std::string shortPage = "HTTP/1.0 403 Forbidden\r\n\r\nno";
  // A length of 1501 is one more than the 1500-byte buffer, the first size that is rejected.
  const std::string oversized = LengthPrefix(1501) + std::string(1501, 'b');
  const std::vector<BadLengthCase> cases = {
      {"zero", LengthPrefix(0), 1500,
       "invalid packet size 0 (buf cap 1500), server payload: \"\\x00\\x00\\x00\\x00\""},
      {"one over the buffer", oversized, 1500,
       "invalid packet size 1501 (buf cap 1500), server payload: " +
           text::Quote(oversized.substr(0, 1024)) + " [truncated]"},
      {"long text page", page, 1500,
       "invalid packet size 1213486160 (buf cap 1500), server payload: " +
           text::Quote(page.substr(0, 1024)) + " [truncated]"},
      {"short text page", shortPage, 1500,
       "invalid packet size 1213486160 (buf cap 1500), server payload: " + text::Quote(shortPage)},
      {"exactly 1024 bytes", LengthPrefix(0) + std::string(1020, 'z'), 1500,
       "invalid packet size 0 (buf cap 1500), server payload: " +
           text::Quote(LengthPrefix(0) + std::string(1020, 'z'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTlsServer server(testing::SharedPki(), [&](TlsPeer& peer) {
      peer.Write(c.sent);
      peer.Close();
    });
    BoundClient client(server.Address());
    ASSERT_TRUE(client.bind);
    Receiver rx(*client.bind, c.cap);
    auto got = rx.Next();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "tcpbind: " + c.wantSuffix);
    // One bad length gives exactly one death report, and its text equals the receive error's text.
    EXPECT_EQ(client.deaths.count, 1);
    ASSERT_TRUE(client.deaths.first);
    EXPECT_EQ(client.deaths.first->Text(), got.error().Text());
  }
}

// Frames already decrypted come in one call, up to the buffers given; one
// still arriving, or one with a bad length, is left for the next call,
// which waits for it or reports it.
TEST(TcpBindTest, FramesAtHandComeTogetherAndTheRestIsLeftForTheNextCall) {
  const std::string y = Frame("yyyy");
  // The server first writes four whole frames and only 6 bytes of "yyyy"'s frame, the prefix plus
  // two body bytes. It writes the rest only after it has read the client's 5-byte frame carrying
  // "k".
  ScriptedTlsServer server(testing::SharedPki(), [&](TlsPeer& peer) {
    peer.Write(Frame("one") + Frame("two") + Frame("three") + Frame("x") + y.substr(0, 6));
    std::string sent;
    peer.ReadExact(sent, 4 + 1);  // the client's frame: it has read "x"
    peer.Write(y.substr(6) + LengthPrefix(0));
    peer.Close();
  });
  BoundClient c(server.Address());
  ASSERT_TRUE(c.bind);
  Receiver rx(*c.bind, 100);
  using Batch = std::vector<std::string>;
  // The first call has room for 2 frames, so "three" and "x" stay buffered. The second call
  // returns those two without waiting for the incomplete frame.
  const std::pair<std::size_t, Batch> calls[] = {
      {2, {"one", "two"}},
      {8, {"three", "x"}},  // "yyyy" is not whole yet
  };
  for (const auto& [room, want] : calls) {
    auto got = rx.NextBatch(room);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
  // Sending "k" is what makes the server complete "yyyy". The next call then waits for that frame
  // rather than returning empty.
  ASSERT_TRUE(SendOne(*c.bind, "k"));
  auto rest = rx.NextBatch(8);
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(*rest, Batch{"yyyy"});
  auto bad = rx.NextBatch(8);
  ASSERT_FALSE(bad);
  // The zero length is reported against this Receiver's cap of 100.
  EXPECT_EQ(bad.error().Text(), "tcpbind: invalid packet size 0 (buf cap 100), server payload: \"\\x00\\x00\\x00\\x00\"");
  EXPECT_EQ(c.deaths.count, 1);
}

// A 1500-byte frame in a 1500-byte buffer is the largest one accepted. The server holds the stream
// open, so no end of stream adds a death.
TEST(TcpBindTest, AFrameAsLongAsTheBufferIsAccepted) {
  const std::string body(1500, 'q');
  ScriptedTlsServer server(testing::SharedPki(), [&](TlsPeer& peer) {
    peer.Write(Frame(body) + Frame("after"));
    std::string rest;
    peer.ReadExact(rest, 1);  // holds until the client leaves
  });
  BoundClient c(server.Address());
  ASSERT_TRUE(c.bind);
  Receiver rx(*c.bind, 1500);
  rx.Expect(body);
  rx.Expect("after");
  EXPECT_EQ(c.deaths.count, 0);
}

// After a bad length, the diagnostics read more of the server's bytes to quote. The server stays
// silent with the stream open, so only the diagnostics' own deadline can end the read. The two
// bytes "ab" that did arrive are still quoted.
TEST(TcpBindTest, SilenceAfterABadLengthEndsTheDiagnosticsByTheDeadline) {
  Gate release;
  ScriptedTlsServer server(testing::SharedPki(), [&](TlsPeer& peer) {
    peer.Write(LengthPrefix(0) + "ab");
    release.WaitOpen(30s);  // says nothing more, keeps the stream open
  });
  BoundClient c(server.Address());
  ASSERT_TRUE(c.bind);
  Receiver rx(*c.bind);
  auto pending = std::async(std::launch::async, [&] { return rx.Next(); });
  // Well above the diagnostics' own wait; reaching it means they hung.
  ASSERT_EQ(pending.wait_for(15s), std::future_status::ready);
  // The gate opens only after the receive has returned, so its return came from the deadline and
  // not from the server closing.
  release.Open();
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "tcpbind: invalid packet size 0 (buf cap 1500), server payload: "
            "\"\\x00\\x00\\x00\\x00ab\"");
  EXPECT_EQ(c.deaths.count, 1);
}

// Close ends only the receive generation, not the stream. The blocked receive and every later call
// on the old function fail with ErrNetClosed. A new Open then reads the same stream, and no death
// is reported.
TEST(TcpBindTest, CloseReleasesABlockedReceiveQuietlyAndOpenReadsAgain) {
  Gate sendNow;
  ScriptedTlsServer server(testing::SharedPki(), [&](TlsPeer& peer) {
    // The server writes only after the gate opens, so the frame cannot be taken by the old
    // generation.
    if (!sendNow.WaitOpen(30s)) return;
    peer.Write(Frame("after reopen"));
    std::string rest;
    peer.ReadExact(rest, 1);
  });
  BoundClient c(server.Address());
  ASSERT_TRUE(c.bind);
  Receiver old(*c.bind);
  auto blocked = std::async(std::launch::async, [&] { return old.Next(); });
  // Still pending after 200 ms shows the receive really is blocked before Close runs.
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(c.bind->Close());
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  auto got = blocked.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), dial::ErrNetClosed())) << got.error().Text();
  // A receive function of a closed generation stays closed.
  auto again = old.Next();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), dial::ErrNetClosed()));

  Receiver fresh(*c.bind);
  sendNow.Open();
  fresh.Expect("after reopen");
  EXPECT_EQ(c.deaths.count, 0);
}

// The server resets the stream while one thread is blocked reading and another sends up to a
// million frames. Both sides fail, yet only one death is reported.
TEST(TcpBindTest, ReadAndWriteFailingTogetherReportDeathOnce) {
  Gate closeNow;
  ScriptedTlsServer server(testing::SharedPki(), [&](TlsPeer& peer) {
    if (closeNow.WaitOpen(30s)) peer.Reset();
  });
  BoundClient c(server.Address());
  ASSERT_TRUE(c.bind);
  Receiver rx(*c.bind);
  auto reader = std::async(std::launch::async, [&] { return rx.Next(); });
  auto writer = std::async(std::launch::async, [&]() -> Status {
    const std::string d(1420, 'w');
    for (int i = 0; i < 1000000; ++i) {
      if (auto st = SendOne(*c.bind, d); !st) return st;
    }
    return Ok();
  });
  // Lets the reader block and the writer start sending before the reset.
  std::this_thread::sleep_for(50ms);
  closeNow.Open();
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(c.deaths.count, 1);
}

// The peer never reads, so the bind must block senders rather than queue without limit. Sampling
// every 300 ms, for at most 100 rounds, stops once two samples match.
TEST(TcpBindTest, AStalledStreamHoldsSendersBackUntilTheStreamIsClosed) {
  Gate release;
  ScriptedTlsServer server(testing::SharedPki(), [&](TlsPeer&) { release.WaitOpen(60s); });
  BoundClient c(server.Address());
  ASSERT_TRUE(c.bind);
  std::atomic<long> sent{0};
  auto sender = std::async(std::launch::async, [&]() -> Status {
    const std::string d(1420, 's');
    for (;;) {
      if (auto st = SendOne(*c.bind, d); !st) return st;
      ++sent;
    }
  });
  // The peer reads nothing: the sender must come to a stop, not queue on.
  long last = -1;
  for (int i = 0; i < 100 && sent != last; ++i) {
    last = sent;
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(sent.load(), last) << "the sender never stopped";
  EXPECT_EQ(sender.wait_for(0ms), std::future_status::timeout);
  // Bounded: the writer's queue plus what the sockets hold.
  EXPECT_LT(sent.load() * 1424, 64L * 1024 * 1024);
  c.bind->CloseConn();
  ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
  auto st = sender.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), dial::ErrNetClosed())) << st.error().Text();
  // Closing on purpose is no death of the stream.
  EXPECT_EQ(c.deaths.count, 0);
  release.Open();
}

// A server that closes at once makes the receive fail with EOF or unexpected EOF and one death
// report. A send after CloseConn fails without a second report.
TEST(TcpBindTest, EndOfStreamIsReportedWithTheReadError) {
  ScriptedTlsServer server(testing::SharedPki(), [](TlsPeer& peer) { peer.Close(); });
  BoundClient c(server.Address());
  ASSERT_TRUE(c.bind);
  Receiver rx(*c.bind);
  auto got = rx.Next();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), dial::ErrUnexpectedEOF()) || Is(got.error(), dial::ErrEOF()))
      << got.error().Text();
  EXPECT_EQ(c.deaths.count, 1);
  // After the stream is closed, sending fails as well, and is not reported again.
  c.bind->CloseConn();
  EXPECT_FALSE(SendOne(*c.bind, "late"));
  EXPECT_EQ(c.deaths.count, 1);
}

// A bind that redials: the test plays the owner, attaching the next stream
// after a loss. The server numbers its connections from 1.
struct RedialClient {
  // Enables redial and counts first-frame reports. Redial attaches a newly dialed stream and
  // returns the number the bind gives it; the second stream is expected to be 2.
  explicit RedialClient(const std::string& address) : c(address), address_(address) {
    if (!c.bind) return;
    c.bind->EnableRedial();
    c.bind->SetOnFirstFrame([this] { ++firstFrames; });
  }
  Result<std::uint64_t> Redial() { return c.bind->Attach(testing::DialConn(address_)); }
  bool WaitDeaths(int n) {
    return testing::WaitUntil([&] { return c.deaths.count.load() >= n; }, 10s);
  }
  // `n` counts from 1. `at` throws if fewer deaths have been recorded.
  Error Death(int n) {
    std::lock_guard lock(c.deaths.mu);
    return c.deaths.all.at(static_cast<std::size_t>(n - 1));
  }
  BoundClient c;
  std::atomic<int> firstFrames{0};

 private:
  std::string address_;
};

// Stream 1 delivers "first" and is then reset. Stream 2 sends "second" and echoes one frame from
// the client. The receiver waits across the gap, sends made during the gap are counted as dropped,
// and only one first-frame report is expected across both streams.
TEST(TcpBindRedialTest, ALostStreamDropsSendsAndTheReceiverCarriesOnWithTheNextStream) {
  std::atomic<int> conns{0};
  Gate cutFirst;
  ScriptedTlsServer server(testing::SharedPki(), [&](TlsPeer& peer) {
    if (++conns == 1) {
      peer.Write(Frame("first"));
      if (cutFirst.WaitOpen(30s)) peer.Reset();
      return;
    }
    peer.Write(Frame("second"));
    std::string header, body;
    if (!peer.ReadExact(header, 4)) return;
    // Only the prefix's last byte is taken as the length, which is enough for "hello" (5).
    const std::size_t n = static_cast<unsigned char>(header[3]);
    if (peer.ReadExact(body, n)) peer.Write(Frame("echo:" + body));
    // Holds stream 2 open until the client leaves.
    peer.ReadExact(body, 1);
  });
  RedialClient r(server.Address());
  ASSERT_TRUE(r.c.bind);
  Receiver rx(*r.c.bind);
  rx.Expect("first");
  cutFirst.Open();
  // The receiver sees no error: it waits for the next stream.
  auto waiting = std::async(std::launch::async, [&] { return rx.Next(); });
  ASSERT_TRUE(r.WaitDeaths(1));
  EXPECT_FALSE(Is(r.Death(1), ErrRedialRefused())) << r.Death(1).Text();
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  // Sends meanwhile are dropped, not queued for the next stream.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(SendOne(*r.c.bind, "lost"));
  EXPECT_EQ(r.c.bind->Dropped(), 3u);

  auto stream = r.Redial();
  ASSERT_TRUE(stream) << stream.error().Text();
  EXPECT_EQ(*stream, 2u);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "second");
  ASSERT_TRUE(SendOne(*r.c.bind, "hello"));
  rx.Expect("echo:hello");  // not "echo:lost"
  EXPECT_TRUE(r.c.bind->Carrying(2));
  EXPECT_FALSE(r.c.bind->Carrying(1));
  EXPECT_EQ(r.firstFrames.load(), 1);
  EXPECT_EQ(r.c.deaths.count, 1);
}

// A redialled stream that ends before delivering any frame is reported as ErrRedialRefused. One
// that delivered "hi" first is not.
TEST(TcpBindRedialTest, ARedialledStreamEndingBeforeItsFirstFrameIsARefusal) {
  struct Case {
    const char* name;
    std::function<void(TlsPeer&)> second;  // the server's side of the redialled stream
    bool refused;
  };
  const std::vector<Case> cases = {
      {"closed right after the header", [](TlsPeer& p) { p.Close(); }, true},
      {"reset right after the header", [](TlsPeer& p) { p.Reset(); }, true},
      {"closed after a frame", [](TlsPeer& p) {
         p.Write(Frame("hi"));
         p.Close();
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> conns{0};
    ScriptedTlsServer server(testing::SharedPki(), [&](TlsPeer& peer) {
      // Connection 1 closes at once, giving death 1 before any redial has happened.
      if (++conns == 1) return peer.Close();
      c.second(peer);
    });
    RedialClient r(server.Address());
    ASSERT_TRUE(r.c.bind);
    Receiver rx(*r.c.bind);
    auto reading = std::async(std::launch::async, [&] { return rx.Next(); });
    ASSERT_TRUE(r.WaitDeaths(1));
    // The first stream's end is never a refusal: it was no redial.
    EXPECT_FALSE(Is(r.Death(1), ErrRedialRefused()));
    ASSERT_TRUE(r.Redial());
    if (!c.refused) {
      ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(reading.get().value_or(""), "hi");
      // "hi" has been consumed, so a fresh blocked receive is started for CloseConn to release
      // later.
      reading = std::async(std::launch::async, [&] { return rx.Next(); });
    }
    ASSERT_TRUE(r.WaitDeaths(2)) << "the redialled stream's end was reported";
    EXPECT_EQ(Is(r.Death(2), ErrRedialRefused()), c.refused) << r.Death(2).Text();
    r.c.bind->CloseConn();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  }
}

// The test supplies the clock to CheckStall; the first call sets the starting point. A 32-byte
// message of type 4, the size of a WireGuard keepalive, expects no answer, so an hour of silence
// after it is no stall. After the 148-byte type-1 message, the same hour is a stall.
TEST(TcpBindRedialTest, SilenceAfterADatagramThatWantsAnAnswerIsAStallButNotAfterAKeepalive) {
  Gate release;
  ScriptedTlsServer server(testing::SharedPki(), [&](TlsPeer&) { release.WaitOpen(30s); });
  RedialClient r(server.Address());
  ASSERT_TRUE(r.c.bind);
  const auto later = std::chrono::steady_clock::now() + 1h;
  r.c.bind->CheckStall(std::chrono::steady_clock::now(), 15s);  // the first look at the stream
  std::string keepalive(32, '\0');
  keepalive[0] = 4;
  ASSERT_TRUE(SendOne(*r.c.bind, keepalive));
  r.c.bind->CheckStall(later, 15s);
  EXPECT_EQ(r.c.deaths.count, 0) << "nobody answers a keepalive";
  std::string data(148, 'd');
  data[0] = 1;  // a handshake initiation
  ASSERT_TRUE(SendOne(*r.c.bind, data));
  // Checking at the current time leaves the silence far below the 15 s limit.
  r.c.bind->CheckStall(std::chrono::steady_clock::now(), 15s);
  EXPECT_EQ(r.c.deaths.count, 0) << "not silent for long yet";
  r.c.bind->CheckStall(later, 15s);
  ASSERT_TRUE(r.WaitDeaths(1));
  // The stall is reported as an ordinary death, not a refusal, and stream 1 is no longer carried.
  EXPECT_NE(r.Death(1).Text().find("no frame from the server for 15 s"), std::string::npos) << r.Death(1).Text();
  EXPECT_FALSE(Is(r.Death(1), ErrRedialRefused()));
  EXPECT_FALSE(r.c.bind->Carrying(1));
  release.Open();
}

// With redial on, a lost stream leaves the receiver waiting instead of failing. CloseConn releases
// it with ErrNetClosed, and after that a redial and a send both fail without a second death.
TEST(TcpBindRedialTest, CloseConnReleasesAReceiverWaitingForTheNextStreamAndRefusesLaterOnes) {
  ScriptedTlsServer server(testing::SharedPki(), [](TlsPeer& peer) { peer.Close(); });
  RedialClient r(server.Address());
  ASSERT_TRUE(r.c.bind);
  Receiver rx(*r.c.bind);
  auto waiting = std::async(std::launch::async, [&] { return rx.Next(); });
  ASSERT_TRUE(r.WaitDeaths(1));
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  r.c.bind->CloseConn();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), dial::ErrNetClosed())) << got.error().Text();
  auto late = r.Redial();
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), dial::ErrNetClosed()));
  EXPECT_FALSE(SendOne(*r.c.bind, "late"));
  EXPECT_EQ(r.c.deaths.count, 1);
}

}  // namespace
}  // namespace caldrix::trusted
