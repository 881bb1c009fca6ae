// The agent socket's line reader, fed over a real socket pair in chunk
// sizes the input chooses. Whatever the bytes and their chunking, it returns
// exactly the non-empty lines of the stream (line feed and a carriage return
// before it removed, each at most the limit), and a line longer than the
// limit ends the reading for good.
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_check.hpp"
#include "agent_protocol/protocol.hpp"
#include "agent_protocol/stream.hpp"

namespace {

using caldrix::fuzz::Require;
namespace ipc = caldrix::agent_protocol;

struct Outcome {
  std::vector<std::string> lines;
  bool tooLong = false;
};

// What the stream must read as, split in one piece.
Outcome Expected(const std::string& s) {
  Outcome o;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t lf = s.find('\n', start);
    const std::size_t end = lf == std::string::npos ? s.size() : lf;
    if (end - start > ipc::kMaxLineBytes) {
      o.tooLong = true;
      return o;
    }
    std::string line = s.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) o.lines.push_back(std::move(line));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return o;
}

enum class Step { Line, Waiting, End, TooLong };

Step ReadOne(ipc::Conn& conn, std::optional<std::chrono::milliseconds> timeout, Outcome& got) {
  auto r = conn.ReadLine(timeout);
  if (!r) {
    if (r.error().Text() == ipc::LineTooLong().Text()) return Step::TooLong;
    Require(timeout.has_value() && caldrix::Is(r.error(), std::errc::timed_out));
    return Step::Waiting;
  }
  if (!r->has_value()) return Step::End;
  const std::string& line = **r;
  Require(!line.empty() && line.size() <= ipc::kMaxLineBytes);
  Require(line.find('\n') == std::string::npos);
  got.lines.push_back(line);
  return Step::Line;
}

Outcome ReadAll(const std::string& stream, std::uint32_t seed) {
  int fds[2];
  Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  ipc::Conn conn(fds[0]);
  const int peer = fds[1];
  std::minstd_rand rng(seed);
  static constexpr std::size_t kMaxChunk[] = {1, 7, 300, 4096};
  Outcome got;

  // Each chunk is read to its end (a zero wait times out) before the next
  // is sent, so the reader sees exactly these chunk boundaries.
  std::size_t sent = 0;
  while (sent < stream.size() && !got.tooLong) {
    const std::size_t n = std::min(stream.size() - sent, 1 + rng() % kMaxChunk[rng() % 4]);
    Require(::write(peer, stream.data() + sent, n) == static_cast<ssize_t>(n));
    sent += n;
    for (;;) {
      const Step step = ReadOne(conn, std::chrono::milliseconds(0), got);
      Require(step != Step::End);
      if (step == Step::TooLong) got.tooLong = true;
      if (step != Step::Line) break;
    }
  }
  if (!got.tooLong) {
    ::shutdown(peer, SHUT_WR);
    for (;;) {
      const Step step = ReadOne(conn, std::nullopt, got);
      if (step == Step::TooLong) got.tooLong = true;
      if (step != Step::Line) break;
    }
  }
  // Reading stays ended after an overlong line.
  if (got.tooLong) Require(ReadOne(conn, std::chrono::milliseconds(0), got) == Step::TooLong);
  ::close(peer);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two bytes choose the chunking; the rest is the stream.
  if (size < 2) return 0;
  // Runs (see Expand) let short inputs reach the line limit.
  const std::string stream = caldrix::fuzz::Expand(data + 2, size - 2);
  const Outcome want = Expected(stream);
  const Outcome got = ReadAll(stream, static_cast<std::uint32_t>(data[0] | (data[1] << 8)) + 1);
  Require(got.tooLong == want.tooLong);
  Require(got.lines == want.lines);
  return 0;
}
