// The relay benchmark's driver: measures every relay named on the command
// line against the far end behind it and prints one table with the ratios of
// the first relay to each other one.
//
//   bench_relay_client [--bytes N] [--streams S] [--setups C] [--repeat R]
//                      --far-end PID NAME=PORT:PID ...
//
// Per relay and repetition: downloads and uploads of N bytes over one stream
// and over S parallel streams (N/S each), and C sequential connections timed
// from connect to the first byte echoed back. The repetitions alternate the
// relays so that load from elsewhere on the machine spreads over all of
// them; the table shows medians. CPU is the relay process's user+system time
// (its exited and running children included), read from /proc around each
// throughput run; the far end's and this client's are read the same way,
// because on a machine with few cores their CPU per GB bounds what any relay
// can reach.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "relay_net.hpp"

namespace {

using namespace caldrix::bench;
using Clock = std::chrono::steady_clock;

struct Relay {
  std::string name;
  int port = 0;
  int pid = 0;
};

struct Options {
  std::uint64_t bytes = 512ull << 20;
  int streams = 8;
  int setups = 200;
  int repeat = 3;
  int farEndPid = 0;
  std::vector<Relay> relays;
};

// ---- CPU time of a process tree -------------------------------------------

std::vector<int> Children(int pid) {
  std::vector<int> out;
  std::ifstream tasks("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                      "/children");
  int child = 0;
  while (tasks >> child) out.push_back(child);
  return out;
}

// utime + stime + cutime + cstime, in clock ticks.
long long StatTicks(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long long v[4] = {0, 0, 0, 0};
  // Fields after the name start at 3 (state); utime is field 14.
  for (int i = 3; i <= 17 && rest >> field; ++i) {
    if (i >= 14) v[i - 14] = std::stoll(field);
  }
  return v[0] + v[1] + v[2] + v[3];
}

long long TreeTicks(int pid) {
  // Exited children count once reaped (cutime); running ones by their own.
  long long t = StatTicks(pid);
  for (int child : Children(pid)) t += TreeTicks(child);
  return t;
}

// Forking relays finish a connection in a child; wait until those are gone
// so their time has moved into the parent's.
void WaitForChildren(int pid) {
  for (int i = 0; i < 300 && !Children(pid).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

double CpuSeconds(int pid) {
  return static_cast<double>(TreeTicks(pid)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- the three kinds of stream --------------------------------------------

bool SendCommand(int fd, Command c) {
  unsigned char buf[kCommandSize];
  EncodeCommand(c, buf);
  return WriteAll(fd, buf, sizeof buf);
}

bool Download(int port, std::uint64_t n) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  bool ok = SendCommand(fd, {'D', n});
  std::vector<char> buf(256 * 1024);
  while (ok && n > 0) {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) ok = false;
    else n -= static_cast<std::uint64_t>(r) < n ? static_cast<std::uint64_t>(r) : n;
  }
  ::close(fd);
  return ok;
}

bool Upload(int port, std::uint64_t n) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  bool ok = SendCommand(fd, {'U', n});
  std::vector<char> buf(256 * 1024, 'u');
  while (ok && n > 0) {
    const std::size_t chunk = n < buf.size() ? static_cast<std::size_t>(n) : buf.size();
    ok = WriteAll(fd, buf.data(), chunk);
    n -= chunk;
  }
  char ack = 0;
  ok = ok && ReadAll(fd, &ack, 1) && ack == 'k';
  ::close(fd);
  return ok;
}

// Connect until the first byte comes back, in microseconds; negative on failure.
double SetupOnce(int port) {
  const auto start = Clock::now();
  const int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  unsigned char msg[kCommandSize + 1];
  EncodeCommand({'E', 0}, msg);
  msg[kCommandSize] = 'p';
  char back = 0;
  const bool ok = WriteAll(fd, msg, sizeof msg) && ReadAll(fd, &back, 1) && back == 'p';
  const auto end = Clock::now();
  ::close(fd);
  if (!ok) return -1;
  return std::chrono::duration<double, std::micro>(end - start).count();
}

// ---- measurements ---------------------------------------------------------

// CPU seconds of the relay, the far end and this client, or per GB moved.
struct Cpu {
  double relay = 0;
  double farEnd = 0;
  double client = 0;
};

Cpu CpuNow(const Relay& r, int farEndPid) {
  return {CpuSeconds(r.pid), CpuSeconds(farEndPid), CpuSeconds(::getpid())};
}

struct Throughput {
  double mbPerSec = 0;
  Cpu cpuSecPerGB;
  bool ok = false;
};

Throughput RunStreams(const Relay& r, int farEndPid, bool down, int streams,
                      std::uint64_t total) {
  WaitForChildren(r.pid);
  const std::uint64_t each = total / static_cast<std::uint64_t>(streams);
  const Cpu before = CpuNow(r, farEndPid);
  std::vector<std::thread> threads;
  std::vector<char> ok(static_cast<std::size_t>(streams), 0);
  const auto start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&, i] {
      ok[static_cast<std::size_t>(i)] = down ? Download(r.port, each) : Upload(r.port, each);
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  WaitForChildren(r.pid);
  const Cpu after = CpuNow(r, farEndPid);
  const double gb = static_cast<double>(each) * streams / 1e9;
  Throughput t;
  t.ok = std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
  t.mbPerSec = gb * 1e3 / secs;
  t.cpuSecPerGB = {(after.relay - before.relay) / gb, (after.farEnd - before.farEnd) / gb,
                   (after.client - before.client) / gb};
  return t;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

using Samples = std::map<std::string, std::vector<double>>;

// Samples of one metric per relay, and whether a larger value is better.
struct Metric {
  std::string label;
  bool higherIsBetter = true;
  Samples samples;
  std::map<std::string, double> value;  // filled at the end
  // Throughput rows: (C + X) / C per repetition, C being the far end's and
  // the client's CPU s/GB and X the relay's: how much faster a relay that
  // used no CPU at all would have been than relay X.
  Samples noCpuCeiling{};
  // CPU rows: the far end's and the client's CPU s/GB beside the relay's.
  Samples farEndCpu{}, clientCpu{};
};

// The columns right of the ratios, one per relay each; "-" where a row has
// no samples of them.
struct SideColumn {
  const char* prefix;
  Samples Metric::*samples;
};
constexpr SideColumn kSideColumns[] = {
    {"0cpu/", &Metric::noCpuCeiling}, {"far:", &Metric::farEndCpu}, {"client:", &Metric::clientCpu}};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--bytes") o.bytes = std::stoull(next());
    else if (a == "--streams") o.streams = std::stoi(next());
    else if (a == "--setups") o.setups = std::stoi(next());
    else if (a == "--repeat") o.repeat = std::stoi(next());
    else if (a == "--far-end") o.farEndPid = std::stoi(next());
    else {
      const auto eq = a.find('=');
      const auto colon = a.find(':', eq);
      if (eq == std::string::npos || colon == std::string::npos) {
        throw std::runtime_error("expected NAME=PORT:PID, got " + a);
      }
      o.relays.push_back({a.substr(0, eq), std::stoi(a.substr(eq + 1, colon - eq - 1)),
                          std::stoi(a.substr(colon + 1))});
    }
  }
  if (o.relays.empty() || o.streams < 1 || o.repeat < 1 || o.setups < 1 || o.farEndPid < 1) {
    throw std::runtime_error("usage: bench_relay_client [--bytes N] [--streams S] [--setups C] "
                             "[--repeat R] --far-end PID NAME=PORT:PID ...");
  }
  return o;
}

void PrintTable(const Options& o, std::vector<Metric>& metrics) {
  std::printf("\n%-28s", "metric");
  for (const auto& r : o.relays) std::printf(" %12s", r.name.c_str());
  for (std::size_t i = 1; i < o.relays.size(); ++i) {
    std::printf(" %14s", (o.relays[0].name + "/" + o.relays[i].name).c_str());
  }
  for (const auto& col : kSideColumns) {
    for (const auto& r : o.relays) std::printf(" %14s", (col.prefix + r.name).c_str());
  }
  std::printf("\n");
  for (auto& m : metrics) {
    std::printf("%-28s", m.label.c_str());
    for (const auto& r : o.relays) std::printf(" %12.2f", m.value[r.name]);
    for (std::size_t i = 1; i < o.relays.size(); ++i) {
      const double other = m.value[o.relays[i].name];
      std::printf(" %14.2f", other > 0 ? m.value[o.relays[0].name] / other : 0.0);
    }
    for (const auto& col : kSideColumns) {
      for (const auto& r : o.relays) {
        const auto& v = (m.*col.samples)[r.name];
        if (v.empty()) std::printf(" %14s", "-");
        else std::printf(" %14.2f", Median(v));
      }
    }
    std::printf("   (%s)\n", m.higherIsBetter ? "higher is better" : "lower is better");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    o = Parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  const std::string s = std::to_string(o.streams);
  std::vector<Metric> metrics = {
      {"download 1 stream MB/s", true, {}, {}},
      {"download " + s + " streams MB/s", true, {}, {}},
      {"upload 1 stream MB/s", true, {}, {}},
      {"upload " + s + " streams MB/s", true, {}, {}},
      {"CPU s/GB download 1", false, {}, {}},
      {"CPU s/GB download " + s, false, {}, {}},
      {"CPU s/GB upload 1", false, {}, {}},
      {"CPU s/GB upload " + s, false, {}, {}},
      {"set-up median ms", false, {}, {}},
      {"set-up p99 ms", false, {}, {}},
  };
  std::map<std::string, std::vector<double>> setupSamples;
  bool failed = false;

  for (int rep = 0; rep < o.repeat; ++rep) {
    for (const auto& r : o.relays) {
      const struct {
        bool down;
        int streams;
      } cases[] = {{true, 1}, {true, o.streams}, {false, 1}, {false, o.streams}};
      for (std::size_t c = 0; c < 4; ++c) {
        const Throughput t =
            RunStreams(r, o.farEndPid, cases[c].down, cases[c].streams, o.bytes);
        const Cpu& cpu = t.cpuSecPerGB;
        std::fprintf(stderr,
                     "run %d %-8s %s x%d: %.1f MB/s, %.2f CPU s/GB (far end %.2f, client %.2f)%s\n",
                     rep + 1, r.name.c_str(), cases[c].down ? "down" : "up  ", cases[c].streams,
                     t.mbPerSec, cpu.relay, cpu.farEnd, cpu.client, t.ok ? "" : "  FAILED");
        failed = failed || !t.ok;
        metrics[c].samples[r.name].push_back(t.mbPerSec);
        metrics[4 + c].samples[r.name].push_back(cpu.relay);
        metrics[4 + c].farEndCpu[r.name].push_back(cpu.farEnd);
        metrics[4 + c].clientCpu[r.name].push_back(cpu.client);
        const double fixed = cpu.farEnd + cpu.client;
        if (fixed > 0) metrics[c].noCpuCeiling[r.name].push_back((fixed + cpu.relay) / fixed);
      }
      int bad = 0;
      for (int i = 0; i < o.setups; ++i) {
        const double us = SetupOnce(r.port);
        if (us < 0) ++bad;
        else setupSamples[r.name].push_back(us / 1000.0);
      }
      WaitForChildren(r.pid);
      std::fprintf(stderr, "run %d %-8s set-up x%d: median %.2f ms%s\n", rep + 1, r.name.c_str(),
                   o.setups, Median(setupSamples[r.name]), bad ? "  FAILURES" : "");
      failed = failed || bad > 0;
    }
  }

  for (std::size_t i = 0; i < 8; ++i) {
    for (auto& [name, v] : metrics[i].samples) metrics[i].value[name] = Median(v);
  }
  for (auto& [name, v] : setupSamples) {
    metrics[8].value[name] = Median(v);
    metrics[9].value[name] = Percentile(v, 99);
  }
  std::printf("%llu bytes per throughput run (%d streams share them), %d set-ups per relay "
              "and repetition, medians of %d repetitions",
              static_cast<unsigned long long>(o.bytes), o.streams, o.setups, o.repeat);
  PrintTable(o, metrics);
  std::printf("\n0cpu/X: how much faster than relay X a relay using no CPU would have been, "
              "(C + X) / C with C the CPU s/GB of far end and client in X's runs (median of "
              "the repetitions). far:X, client:X: CPU s/GB of the far end and of this client "
              "in X's runs.\n");
  if (failed) {
    std::printf("\nSOME STREAMS FAILED: the figures above are not valid\n");
    return 1;
  }
  return 0;
}
