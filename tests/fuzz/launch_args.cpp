// The hand-over from a second launch to the running instance: whatever
// bytes arrive on the single-instance socket, decoding never crashes, and
// any launch (arguments and working folder are the operating system's
// bytes, not necessarily UTF-8) decodes from its encoding unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.hpp"
#include "shell/single_instance.hpp"

namespace {

using caldrix::fuzz::Require;
using caldrix::shell::Launch;
using caldrix::shell::SingleInstanceLock;

bool Same(const Launch& a, const Launch& b) {
  return a.args == b.args && a.workingDir == b.workingDir;
}

void RoundTrip(const Launch& launch) {
  const std::string wire = SingleInstanceLock::Encode(launch);
  const auto back = SingleInstanceLock::Decode(wire);
  Require(back.has_value() && Same(*back, launch));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input as what the socket delivered.
  if (const auto decoded = SingleInstanceLock::Decode(std::string(caldrix::fuzz::AsText(data, size)))) {
    RoundTrip(*decoded);
  }
  // The input as a launch: a working folder, then arguments.
  FuzzedDataProvider in(data, size);
  Launch launch;
  launch.workingDir = in.ConsumeRandomLengthString(4096);
  while (in.remaining_bytes() > 0 && launch.args.size() < 256) {
    launch.args.push_back(in.ConsumeRandomLengthString(4096));
  }
  RoundTrip(launch);
  return 0;
}
