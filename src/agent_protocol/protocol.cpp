/*
 * Encodes and decodes the envelope of each line. EncodeEnvelope writes the JSON by hand and
 * inserts the raw params, result and data text verbatim. DecodeEnvelope parses with the bounded
 * parser and reads members through a JsonFieldReader, whose failures are reported at Finish.
 * Request, ResponseOK, ResponseErr and Event fill only the members their kind of message uses.
 */
#include "agent_protocol/protocol.hpp"

#include <cstdlib>

#include "agent_protocol/record_json.hpp"
#include "core/text.hpp"

namespace caldrix::agent_protocol {

std::string SocketPath() {
  const char* env = std::getenv(kSocketEnv);
  // An empty variable counts as unset.
  if (env != nullptr && *env != '\0') return env;
  return std::string(kDefaultSocketPath);
}

const char* ProductVersion() { return CALDRIX_PRODUCT_VERSION; }

namespace {

void AppendKey(std::string& out, std::string_view key) {
  // Anything past the opening brace means a member came before, so a comma is due.
  if (out.size() > 1) out += ',';
  text::AppendJsonString(out, key);
  out += ':';
}

void AppendStringMember(std::string& out, std::string_view key, std::string_view value) {
  AppendKey(out, key);
  text::AppendJsonString(out, value);
}

}  // namespace

std::string EncodeEnvelope(const Envelope& env) {
  std::string out = "{";
  // type is always written first, even when empty, so every later key gets its comma.
  AppendStringMember(out, "type", env.type);
  // An id of 0 is treated as absent; Event never sets one.
  if (env.id != 0) {
    AppendKey(out, "id");
    out += std::to_string(env.id);
  }
  if (!env.op.empty()) AppendStringMember(out, "op", env.op);
  if (!env.params.empty()) {
    AppendKey(out, "params");
    // The raw JSON text goes in unchecked, so it must already be one valid value.
    out += env.params;
  }
  // Written whenever set, so a false ok still appears.
  if (env.ok) {
    AppendKey(out, "ok");
    out += *env.ok ? "true" : "false";
  }
  if (!env.result.empty()) {
    AppendKey(out, "result");
    out += env.result;
  }
  if (env.error) {
    AppendKey(out, "error");
    out += '{';
    text::AppendJsonString(out, "code");
    out += ':';
    text::AppendJsonString(out, env.error->code);
    out += ',';
    text::AppendJsonString(out, "message");
    out += ':';
    text::AppendJsonString(out, env.error->message);
    out += '}';
  }
  if (!env.event.empty()) AppendStringMember(out, "event", env.event);
  if (!env.data.empty()) {
    AppendKey(out, "data");
    out += env.data;
  }
  out += '}';
  return out;
}

Result<Envelope> DecodeEnvelope(std::string_view line) {
  auto parsed = detail::ParseBounded(line);
  if (!parsed) return Fail(parsed.error());
  const detail::Json& j = *parsed;
  // Arrays, strings and other scalars are refused before any member is read.
  if (!j.is_object()) return Fail("cannot unmarshal non-object into Envelope");
  Envelope env;
  JsonFieldReader r = detail::Reader(j, "Envelope");
  r.String("type", env.type);
  r.Uint("id", env.id);
  r.String("op", env.op);
  r.Raw("params", env.params);
  r.Bool("ok", env.ok);
  r.Raw("result", env.result);
  // A present, non-null error must be an object. A failure in its own reader ends the decode at
  // once.
  if (const detail::Json* e = r.Read("error")) {
    if (!e->is_object()) return Fail("cannot unmarshal non-object into field \"error\"");
    ErrorDetail d;
    JsonFieldReader er = detail::Reader(*e, "error");
    er.String("code", d.code);
    er.String("message", d.message);
    if (auto st = er.Finish(); !st) return Fail(st.error());
    env.error = std::move(d);
  }
  r.String("event", env.event);
  r.Raw("data", env.data);
  // The reads above return nothing; any failure they recorded is returned by Finish.
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return env;
}

Envelope Request(std::uint64_t id, std::string_view op, std::string params) {
  Envelope e;
  e.type = kTypeRequest;
  e.id = id;
  e.op = op;
  e.params = std::move(params);
  return e;
}

Envelope ResponseOK(std::uint64_t id, std::string result) {
  Envelope e;
  e.type = kTypeResponse;
  e.id = id;
  e.ok = true;
  e.result = std::move(result);
  return e;
}

Envelope ResponseErr(std::uint64_t id, std::string_view code, std::string message) {
  Envelope e;
  e.type = kTypeResponse;
  e.id = id;
  e.ok = false;
  // ok is false and an error detail is set; result stays empty, so it is not encoded.
  e.error = ErrorDetail{std::string(code), std::move(message)};
  return e;
}

Envelope Event(std::string_view name, std::string data) {
  Envelope e;
  e.type = kTypeEvent;
  e.event = name;
  e.data = std::move(data);
  return e;
}

}  // namespace caldrix::agent_protocol
