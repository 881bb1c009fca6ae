// One "localproxy" port forward in a process of its own, run on the same
// number of I/O threads as the client, so the relay benchmark can measure it
// next to other relays.
//
//   bench_relay_forward DOWNSTREAM_HOST:PORT [IO_THREADS]
// prints the forward's listening address on stdout and relays until SIGINT
// or SIGTERM. The far end's certificate is checked against SSL_CERT_FILE.

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "core/runner.hpp"
#include "forward/tunnel_service.hpp"

int main(int argc, char** argv) {
  using namespace caldrix;
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s DOWNSTREAM_HOST:PORT [IO_THREADS]\n", argv[0]);
    return 2;
  }
  // Block the stop signals before any thread starts, so sigwait gets them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  IoRunner runner(argc == 3 ? std::atoi(argv[2]) : IoRunner::ThreadsForThisMachine());
  auto service = forward::NewReverseProxyService(runner.Context(), log::Logger());
  auto addr = service->StartTunnel("bench", "bench", "bench-session-key", 0, "127.0.0.1", argv[1]);
  if (!addr) {
    std::fprintf(stderr, "start tunnel: %s\n", addr.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", addr->c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  service->QuitAllTunnels();
  runner.Shutdown(std::chrono::milliseconds(500));
  return 0;
}
