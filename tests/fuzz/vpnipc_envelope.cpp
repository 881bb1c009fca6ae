// The agent's line protocol: envelopes, the records inside them and the
// start checks. An envelope that decodes must encode to a line that decodes
// to the same envelope; a record that decodes must do the same.
#include <chrono>
#include <string>

#include "fuzz_check.hpp"
#include "agent_protocol/protocol.hpp"
#include "agent_protocol/records.hpp"
#include "agent_protocol/validate.hpp"

namespace {

using caldrix::fuzz::Require;
namespace ipc = caldrix::agent_protocol;

bool SameEnvelope(const ipc::Envelope& a, const ipc::Envelope& b) {
  const bool sameError = a.error.has_value() == b.error.has_value() &&
                         (!a.error || (a.error->code == b.error->code &&
                                       a.error->message == b.error->message));
  return a.type == b.type && a.id == b.id && a.op == b.op && a.params == b.params &&
         a.ok == b.ok && a.result == b.result && sameError && a.event == b.event &&
         a.data == b.data;
}

template <class T>
void RecordRoundTrip(std::string_view raw) {
  T first;
  if (!ipc::FromJson(raw, first)) return;
  const std::string written = ipc::ToJson(first);
  T second;
  Require(static_cast<bool>(ipc::FromJson(written, second)));
  Require(ipc::ToJson(second) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = caldrix::fuzz::AsText(data, size);
  if (auto env = ipc::DecodeEnvelope(line)) {
    const std::string encoded = ipc::EncodeEnvelope(*env);
    auto again = ipc::DecodeEnvelope(encoded);
    Require(again.has_value());
    Require(SameEnvelope(*env, *again));
    // The records travel in the envelope's raw members.
    for (const std::string* raw : {&env->params, &env->result, &env->data}) {
      if (raw->empty()) continue;
      RecordRoundTrip<ipc::HelloParams>(*raw);
      RecordRoundTrip<ipc::StartTunnelParams>(*raw);
      RecordRoundTrip<ipc::StatusResult>(*raw);
      RecordRoundTrip<ipc::TunnelClosedEvent>(*raw);
      RecordRoundTrip<ipc::AdminStatusResult>(*raw);
      ipc::StartTunnelParams start;
      if (ipc::FromJson(*raw, start)) {
        const auto now = std::chrono::system_clock::now();
        (void)ipc::ValidateStartTunnel(&start, now);
      }
    }
  }
  // The whole line as one record too: the agent decodes params on their own.
  RecordRoundTrip<ipc::StartTunnelParams>(line);
  RecordRoundTrip<ipc::HelloResult>(line);
  RecordRoundTrip<ipc::StartTunnelResult>(line);
  RecordRoundTrip<ipc::StopTunnelParams>(line);
  (void)ipc::ParseExpiry(line);
  return 0;
}
