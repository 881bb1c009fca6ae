// Framing throughput of the trusted connection's transport: 1420-byte
// datagrams as frames through TCPBind over one TLS stream to the relay
// benchmark's far end on loopback.
//
//   bench_tcp_bind PLAIN_PORT [FRAMES]
// needs SSL_CERT_FILE naming the far end's CA. Two runs:
//   send: frames go out through Send until the far end acknowledges them all;
//   echoN: the far end echoes; N threads send, one receives every frame back.
// Prints one line per run: MB/s of datagram bytes, frames/s, CPU seconds per GB.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "trusted/tcp_bind.hpp"
#include "dial/tls_dial.hpp"
#include "relay_net.hpp"

namespace {

using namespace caldrix;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kDatagram = 1420;

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Stream {
  std::shared_ptr<dial::TlsConn> conn;
  std::shared_ptr<trusted::TCPBind> bind;
};

Stream Connect(int port, const bench::Command& cmd) {
  auto ctx = dial::MakeVerifyingClientContext();
  auto conn = dial::DialDownstreamConn(*ctx, std::chrono::seconds(10), "",
                                      "127.0.0.1:" + std::to_string(port));
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().Text().c_str());
    std::exit(1);
  }
  unsigned char raw[bench::kCommandSize];
  bench::EncodeCommand(cmd, raw);
  if (!(*conn)->WriteAll(raw)) std::exit(1);
  return {*conn, trusted::NewTCPBind(*conn)};
}

void Report(const char* name, std::uint64_t frames, Clock::duration took, double cpu) {
  const double secs = std::chrono::duration<double>(took).count();
  const double bytes = static_cast<double>(frames * kDatagram);
  std::printf("%-6s %8.1f MB/s %10.0f frames/s %6.2f CPU s/GB (%llu frames of %zu bytes)\n", name,
              bytes / secs / 1e6, static_cast<double>(frames) / secs, cpu / (bytes / 1e9),
              static_cast<unsigned long long>(frames), kDatagram);
}

void SendRun(int port, std::uint64_t frames) {
  auto [conn, bind] = Connect(port, {'U', frames * (kDatagram + 4)});
  std::vector<std::uint8_t> d(kDatagram, 0x5a);
  const std::span<const std::uint8_t> batch[1] = {d};
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  for (std::uint64_t i = 0; i < frames; ++i) {
    if (!bind->Send(batch, nullptr)) std::exit(1);
  }
  // The far end answers one byte (no frame) once it has read everything.
  std::uint8_t ack[1];
  if (!conn->ReadFull(ack, {})) std::exit(1);
  const auto took = Clock::now() - t0;
  Report("send", frames, took, CpuSeconds() - cpu0);
  bind->CloseConn();
}

void EchoRun(int port, std::uint64_t frames, int senders) {
  auto [conn, bind] = Connect(port, {'E', 0});
  auto opened = bind->Open(0);
  if (!opened) std::exit(1);
  auto receive = opened->receivers.front();
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  // Like an engine whose encryption threads send as soon as they are done.
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    const std::uint64_t share = frames / senders + (t < static_cast<int>(frames % senders) ? 1 : 0);
    threads.emplace_back([&bind, share] {
      std::vector<std::uint8_t> d(kDatagram, 0xa5);
      const std::span<const std::uint8_t> batch[1] = {d};
      for (std::uint64_t i = 0; i < share; ++i) {
        if (!bind->Send(batch, nullptr)) std::exit(1);
      }
    });
  }
  std::vector<std::uint8_t> buf(65535);
  for (std::uint64_t got = 0; got < frames;) {
    std::span<std::uint8_t> bufs[1] = {buf};
    std::size_t sizes[1] = {0};
    wg::EndpointPtr eps[1];
    auto n = receive(bufs, sizes, eps);
    if (!n || sizes[0] != kDatagram) {
      std::fprintf(stderr, "echo: receive failed\n");
      std::exit(1);
    }
    got += *n;
  }
  const auto took = Clock::now() - t0;
  for (auto& t : threads) t.join();
  const std::string name = "echo" + std::to_string(senders);
  Report(name.c_str(), frames, took, CpuSeconds() - cpu0);
  bind->CloseConn();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s PLAIN_PORT [FRAMES]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::uint64_t frames = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 500000;
  SendRun(port, frames);
  EchoRun(port, frames, 1);
  EchoRun(port, frames, 4);
}
