/*
 * Provides helpers for the interop tests: running commands, probing whether the tests can run, and
 * a TCP echo check through the tunnel. Netns creates a namespace and a veth pair whose root end
 * gets .1 and namespace end .2 of a /30 chosen from the process id, and removes both in its
 * destructor. WireguardGo runs the daemon inside that namespace through "ip netns exec" and
 * configures it with "wg set". Every child process goes through Spawn and Wait, which pass on the
 * parent's environment and release the guarded group once the child is reaped.
 */
#include "netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/base64.hpp"
#include "support/guarded_spawn.hpp"
#include "wg/uapi.hpp"

// The process environment is declared here so that Spawn can copy every variable into each child.
extern char** environ;

namespace caldrix::wg::testing {
namespace {

// Every entry of the parent environment is passed to the child. Output goes to out_path, which Run
// leaves empty. The result is the child's pid, or a negative value when spawning failed.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out_path) {
  caldrix::testing::GuardedSpawn spec;
  spec.argv = argv;
  for (char** e = environ; *e != nullptr; ++e) spec.env.emplace_back(*e);
  spec.outputPath = out_path;
  return caldrix::testing::SpawnGuarded(spec);
}

int Wait(pid_t pid) {
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the child is reaped before its guarded
  // group is forgotten.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  caldrix::testing::ForgetGuardedGroup(pid);
  // A child ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string KeyBase64(const Key& key) {
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

int Run(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv, "");
  return pid < 0 ? -1 : Wait(pid);
}

bool TcpEchoIntact(const Netns& ns, const std::string& ip, int port, std::size_t bytes, const std::string& dir,
                   const std::vector<std::string>& asUser) {
  const std::string addr = "('" + ip + "'," + std::to_string(port) + ")";
  // The server says when it listens: a fixed pause loses to a busy machine.
  const std::string ready = dir + "/echo-ready-" + std::to_string(port);
  ::unlink(ready.c_str());
  // The trailing & makes sh return at once. The server accepts a single connection, echoes until
  // end of file, then exits.
  if (ns.Exec({"sh", "-c",
               "python3 -c \"import socket\ns=socket.create_server(" + addr + ")\nopen('" + ready +
                   "','w').close()\nc,_=s.accept()\nwhile True:\n d=c.recv(65536)\n if not d: break\n"
                   " c.sendall(d)\nc.close()\" >/dev/null 2>&1 &"}) != 0)
    return false;
  // The loop polls every 20 ms for up to 30 s for the server's ready file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::access(ready.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string payload = dir + "/payload";
  {
    std::ofstream out(payload, std::ios::binary);
    // Byte i is (i * 131 + 7) & 0xff, for example 7, 138, 13 for i = 0, 1, 2.
    for (std::size_t i = 0; i < bytes; ++i) out.put(static_cast<char>((i * 131 + 7) & 0xff));
  }
  // The client reads while it sends: an echo that waits for the whole
  // upload first stalls once both sides' socket buffers are full.
  std::vector<std::string> argv = asUser;
  // The asUser prefix, when given, comes before python3. The client exits 0 only when the bytes it
  // received equal the file byte for byte.
  argv.insert(argv.end(), {"python3", "-c",
                           "import socket,sys,threading\nd=open('" + payload +
                               "','rb').read()\ns=socket.create_connection(" + addr +
                               ",timeout=30)\ndef send():\n s.sendall(d)\n s.shutdown(socket.SHUT_WR)\n"
                               "t=threading.Thread(target=send)\nt.start()\nb=bytearray()\nwhile True:\n"
                               " r=s.recv(65536)\n if not r: break\n b+=r\nt.join()\n"
                               "sys.exit(0 if b==d else 1)"});
  const pid_t client = Spawn(argv, dir + "/echo-client.txt");
  return client >= 0 && Wait(client) == 0;
}

std::string InteropUnavailable() {
  // The checks run in order and return the first failure: root, then /dev/net/tun, then the three
  // tools. An empty string means all are present.
  if (geteuid() != 0) return "needs root for network namespaces";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is missing";
  if (Run({"sh", "-c", "command -v wireguard-go && command -v wg && command -v ip"}) != 0)
    return "wireguard-go, wg or ip is not installed (scripts/setup)";
  return "";
}

Netns::Netns() {
  const int pid = static_cast<int>(getpid());
  name_ = "cxwg" + std::to_string(pid);
  veth_root_ = "cxr" + std::to_string(pid);
  veth_ns_ = "cxn" + std::to_string(pid);
  // A /24 of its own per process keeps parallel runs apart.
  prefix_ = "172.31." + std::to_string(pid % 250);
  // The && chain stops at the first failed step and leaves ok_ false. The namespace end must be
  // moved into the namespace before Exec can address it. lo is brought up for local traffic inside
  // the namespace.
  ok_ = Run({"ip", "netns", "add", name_}) == 0 &&
        Run({"ip", "link", "add", veth_root_, "type", "veth", "peer", "name", veth_ns_}) == 0 &&
        Run({"ip", "link", "set", veth_ns_, "netns", name_}) == 0 &&
        Run({"ip", "addr", "add", root_ip() + "/30", "dev", veth_root_}) == 0 &&
        Run({"ip", "link", "set", veth_root_, "up"}) == 0 &&
        Exec({"ip", "addr", "add", ns_ip() + "/30", "dev", veth_ns_}) == 0 &&
        Exec({"ip", "link", "set", veth_ns_, "up"}) == 0 && Exec({"ip", "link", "set", "lo", "up"}) == 0;
}

Netns::~Netns() {
  // Deleting one end of a veth pair removes its peer too, so only the root end is named.
  Run({"ip", "link", "del", veth_root_});
  Run({"ip", "netns", "del", name_});
}

int Netns::Exec(std::vector<std::string> argv) const {
  // argv is taken by value so that the "ip netns exec <name>" prefix can be put in front of it.
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return Run(argv);
}

int Netns::Socket(int domain, int type) const {
  int fd = -1;
  // setns changes only the calling thread, so a short-lived one does it.
  std::thread([&] {
    // "ip netns add" keeps the namespace handle under /var/run/netns, and setns needs that open
    // descriptor.
    const int nsfd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
    ::close(nsfd);
  }).join();
  return fd;
}

WireguardGo::WireguardGo(const Netns& ns, std::string ifname, std::string log_path)
    : ns_(ns), ifname_(std::move(ifname)), log_path_(std::move(log_path)) {}

WireguardGo::~WireguardGo() { Stop(); }

bool WireguardGo::Start() {
  // -f keeps wireguard-go in the foreground, so the spawned process lasts as long as the daemon
  // and Stop can end it by pid.
  pid_ = Spawn({"ip", "netns", "exec", ns_.name(), "wireguard-go", "-f", ifname_}, log_path_);
  if (pid_ < 0) return false;
  const std::string sock = "/var/run/wireguard/" + ifname_ + ".sock";
  // The loop waits up to 100 × 50 ms = 5 s for the UAPI socket that wg set needs.
  for (int i = 0; i < 100; ++i) {
    if (access(sock.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void WireguardGo::Stop() {
  // pid_ is set to -1 after the first Stop, so later calls (including the destructor's) do
  // nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  Wait(pid_);
  pid_ = -1;
}

bool WireguardGo::Configure(const std::string& private_key_hex, const std::vector<std::string>& args) {
  auto key = KeyFromHex(private_key_hex);
  if (!key) return false;
  // mkstemp replaces the X's in place, so `path` then names the created file.
  char path[] = "/tmp/cxwg-key-XXXXXX";
  const int fd = mkstemp(path);  // 0600
  if (fd < 0) return false;
  // wg reads the private key from the file in Base64, so the hex key is decoded and re-encoded
  // here.
  const std::string b64 = base64::Encode(std::string_view(reinterpret_cast<const char*>(key->data()), key->size())) + "\n";
  const bool written = ::write(fd, b64.data(), b64.size()) == static_cast<ssize_t>(b64.size());
  ::close(fd);
  std::vector<std::string> argv = {"wg", "set", ifname_, "private-key", path};
  argv.insert(argv.end(), args.begin(), args.end());
  // The call succeeds only when the whole key was written and wg exited 0. The key file is
  // unlinked either way.
  const bool ok = written && ns_.Exec(argv) == 0;
  ::unlink(path);
  return ok;
}

}  // namespace caldrix::wg::testing
