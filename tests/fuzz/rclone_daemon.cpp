// What the mount daemon sends back: its JSON log lines and its remote-control
// replies, and the option texts handed to it.
#include <string>

#include "fuzz_check.hpp"
#include "rclonerc/log_lines.hpp"
#include "rclonerc/params.hpp"
#include "rclonerc/rc_reply.hpp"

namespace {

using caldrix::fuzz::Require;
namespace rc = caldrix::rclonerc;

void LogLine(std::string_view line) {
  const auto decoded = rc::decodeLogLine(line);
  if (!decoded) return;
  (void)rc::hasHttp4xx(decoded->msg);
  const std::string cleaned = rc::cleanObject(decoded->object);
  // A piece of the object, never anything it did not hold.
  Require(decoded->object.find(cleaned) != std::string::npos);
  (void)rc::isFileObject(cleaned, decoded->objectType);
}

void Reply(std::string_view input) {
  // The first byte picks the status, so both refusals and answers are tried.
  const long status = input.empty() || (input.front() & 1) == 0 ? 200 : 500;
  const rc::HttpReply reply{status, std::string(input.empty() ? input : input.substr(1))};
  auto decoded = rc::decodeRcReply("vfs/stats", reply);
  (void)rc::rcErrorReason(reply);
  if (!decoded) return;
  Require(status == 200 && decoded->is_object());
  for (const auto& [key, value] : decoded->items()) {
    const std::int64_t n = rc::toInt(value);
    if (value.is_number_integer() && !value.is_number_unsigned()) Require(n == value.get<std::int64_t>());
    if (!value.is_number()) Require(n == 0);
    if (value.is_object()) {
      for (const auto& [k, v] : value.items()) (void)rc::toInt(v);
    }
  }
}

void Options(std::string_view text) {
  for (const std::string& p : rc::SplitCustomParams(text)) {
    Require(!p.empty() && p.find(";;") == std::string::npos);
  }
  (void)rc::durationToRC(text);
  if (auto ns = rc::ParseGoDuration(text)) (void)*ns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = caldrix::fuzz::AsText(data, size);
  LogLine(in);
  Reply(in);
  Options(in);
  return 0;
}
