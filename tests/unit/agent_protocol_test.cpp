/*
 * Checks the agent protocol's wire format: envelope encoding and decoding, record types to JSON
 * and back, and how LineSplitter cuts a byte stream into lines. Encoding cases compare exact
 * strings, so member order and the leaving out of empty members are part of what is checked.
 * Decoding cases pin member names matched in any case, how null is read, and the exact error texts
 * for type mismatches.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "agent_protocol/framing.hpp"
#include "agent_protocol/protocol.hpp"
#include "agent_protocol/records.hpp"

namespace caldrix::agent_protocol {
namespace {

// A request with id 0 and an error response with id 0 are written without an id, while id 7 is
// written. The result and params are inserted as raw JSON.
TEST(EnvelopeTest, WritesMembersInOrderAndLeavesEmptyOnesOut) {
  EXPECT_EQ(EncodeEnvelope(Request(0, "hello", R"({"protocolVersion":1})")),
            R"({"type":"request","op":"hello","params":{"protocolVersion":1}})");
  EXPECT_EQ(EncodeEnvelope(ResponseOK(7, "{}")), R"({"type":"response","id":7,"ok":true,"result":{}})");
  EXPECT_EQ(EncodeEnvelope(ResponseErr(0, code::kBusy, "too many connections to the Caldrix Agent")),
            R"({"type":"response","ok":false,"error":{"code":"busy","message":"too many connections to the Caldrix Agent"}})");
  EXPECT_EQ(EncodeEnvelope(Event(kEventTunnelClosed, R"({"tunnelId":"a"})")),
            R"({"type":"event","event":"tunnel_closed","data":{"tunnelId":"a"}})");
  // A message with a line feed stays one line.
  EXPECT_EQ(EncodeEnvelope(ResponseErr(1, code::kInternal, "a\nb")).find('\n'), std::string::npos);
}

TEST(EnvelopeTest, DecodingPrefersExactNamesAndAcceptsOtherCases) {
  // Both "TYPE" and "type" are present, and the exact name wins. "Id" and "OP" are still matched
  // in another case, the unknown "extra" is ignored, and params keeps its raw text.
  auto e = DecodeEnvelope(
      R"({"TYPE":"x","type":"request","Id":3,"OP":"status","params":{"a":[1,2]},"extra":{"z":1}})");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->type, "request");
  EXPECT_EQ(e->id, 3u);
  EXPECT_EQ(e->op, "status");
  EXPECT_EQ(e->params, R"({"a":[1,2]})");
  // Null members are read as absent: empty strings and no error object.
  auto nulls = DecodeEnvelope(R"({"type":null,"id":null,"params":null,"error":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->type, "");
  EXPECT_EQ(nulls->params, "");
  EXPECT_FALSE(nulls->error);
  auto err = DecodeEnvelope(R"({"type":"response","ok":false,"error":{"Code":"busy","MESSAGE":"m"}})");
  ASSERT_TRUE(err);
  ASSERT_TRUE(err->error);
  EXPECT_EQ(err->error->code, "busy");
  EXPECT_EQ(err->error->message, "m");
  // ok is an optional, so an explicit false is told apart from a missing member.
  EXPECT_EQ(err->ok, std::optional<bool>(false));
}

TEST(EnvelopeTest, WrongTypesAndBadJsonRefuseTheWholeMessage) {
  // Each case has one member of the wrong JSON type, a negative or fractional id, a top level that
  // is not an object, or text that is truncated or not JSON. Any one of these refuses the whole
  // message.
  for (const char* bad : {
           R"({"type":1})", R"({"type":"request","id":"1"})", R"({"id":-1})", R"({"id":1.5})",
           R"({"ok":"true"})", R"({"error":"x"})", R"({"error":{"code":5}})", R"({"op":["hello"]})",
           R"([1,2])", "not json", R"({"type":"request")", "\"request\""}) {
    EXPECT_FALSE(DecodeEnvelope(bad)) << bad;
  }
  // Deep nesting is refused before any recursive code sees it.
  const std::string deep = R"({"type":"request","params":)" + std::string(1000, '[') +
                           std::string(1000, ']') + "}";
  EXPECT_FALSE(DecodeEnvelope(deep));
}

TEST(RecordsTest, RoundTripsAndOmitsEmptyMembers) {
  // The empty version string is left out.
  EXPECT_EQ(ToJson(HelloParams{1, ""}), R"({"protocolVersion":1})");
  EXPECT_EQ(ToJson(HelloResult{1, "3.0.2"}), R"({"protocolVersion":1,"agentVersion":"3.0.2"})");
  // An empty tunnel list is still written, as [].
  EXPECT_EQ(ToJson(StatusResult{}), R"({"tunnels":[]})");
  // The empty third member is left out.
  EXPECT_EQ(ToJson(TunnelClosedEvent{"t", "expired", ""}), R"({"tunnelId":"t","reason":"expired"})");
  // The empty third field does not appear in the JSON; allowedIps is written as an array even with
  // one entry.
  StartTunnelParams p{"1.a", "h:1", "", "10.8.0.2/24", {"10.1.0.0/16"}, "k1", "k2", "2025-03-01T18:30:00Z"};
  EXPECT_EQ(ToJson(p),
            R"({"tunnelId":"1.a","serverAddr":"h:1","assignedIp":"10.8.0.2/24","allowedIps":["10.1.0.0/16"],"clientPrivateKey":"k1","serverPublicKey":"k2","expiresAt":"2025-03-01T18:30:00Z"})");
  StartTunnelParams back;
  ASSERT_TRUE(FromJson(ToJson(p), back));
  EXPECT_EQ(back.allowedIps, p.allowedIps);
  EXPECT_EQ(back.expiresAt, p.expiresAt);
  // The figures map in order to rxBytes, txBytes, handshakeAgeSec, reconnects and reconnecting, as
  // the tuple check below confirms.
  StatusResult s{{TunnelStatus{"t", "CaldrixTun0", "h:1", "10.8.0.2/24", "a", "b", {5, 6, 7, 2, true}}}};
  EXPECT_EQ(ToJson(s),
            R"({"tunnels":[{"tunnelId":"t","interfaceName":"CaldrixTun0","serverAddr":"h:1","assignedIp":"10.8.0.2/24","startedAt":"a","expiresAt":"b","rxBytes":5,"txBytes":6,"handshakeAgeSec":7,"reconnects":2,"reconnecting":true}]})");
  StatusResult sBack;
  ASSERT_TRUE(FromJson(ToJson(s), sBack));
  ASSERT_EQ(sBack.tunnels.size(), 1u);
  EXPECT_EQ(sBack.tunnels[0].interfaceName, "CaldrixTun0");
  const TunnelFigures& f = sBack.tunnels[0].figures;
  EXPECT_EQ(std::tuple(f.rxBytes, f.txBytes, f.handshakeAgeSec, f.reconnects, f.reconnecting),
            std::tuple(5, 6, 7, 2, true));
  // An older agent's answer, without the figures, reads as no traffic yet.
  StatusResult old;
  ASSERT_TRUE(FromJson(R"({"tunnels":[{"tunnelId":"t"}]})", old));
  ASSERT_EQ(old.tunnels.size(), 1u);
  // A missing handshakeAgeSec defaults to -1, not 0, so "never" stays distinct from a fresh
  // handshake.
  EXPECT_EQ(old.tunnels[0].figures.handshakeAgeSec, -1);
  EXPECT_EQ(old.tunnels[0].figures.reconnects, 0);
}

TEST(RecordsTest, LinkEventsCarryTheReasonOrTheCount) {
  struct Case {
    std::string_view name;
    TunnelLinkEvent event;
    const char* envelope;
  };
  // In the first case reconnects 0 is still written, so the count is not omitted at zero. The
  // second case drops the empty reason.
  const Case cases[] = {
      {kEventTunnelReconnecting, {"t", "read: connection reset by peer", 0},
       R"({"type":"event","event":"tunnel_reconnecting","data":{"tunnelId":"t","reason":"read: connection reset by peer","reconnects":0}})"},
      {kEventTunnelReconnected, {"t", "", 3},
       R"({"type":"event","event":"tunnel_reconnected","data":{"tunnelId":"t","reconnects":3}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeEnvelope(Event(c.name, ToJson(c.event))), c.envelope);
    auto env = DecodeEnvelope(c.envelope);
    ASSERT_TRUE(env) << env.error().Text();
    EXPECT_EQ(env->event, c.name);
    TunnelLinkEvent back;
    ASSERT_TRUE(FromJson(env->data, back)) << c.envelope;
    EXPECT_EQ(std::tie(back.tunnelId, back.reason, back.reconnects),
              std::tie(c.event.tunnelId, c.event.reason, c.event.reconnects));
  }
  TunnelLinkEvent bad;
  // The count must be a JSON integer: a string or a fraction refuses the record.
  EXPECT_FALSE(FromJson(R"({"tunnelId":"t","reconnects":"1"})", bad));
  EXPECT_FALSE(FromJson(R"({"tunnelId":"t","reconnects":1.5})", bad));
}

TEST(RecordsTest, DecodingRulesApplyToParams) {
  HelloParams h;
  // Member names match in any case, and the unknown "x" is ignored.
  ASSERT_TRUE(FromJson(R"({"ProtocolVersion":1,"clientversion":"3.0.2","x":{}})", h));
  EXPECT_EQ(h.protocolVersion, 1);
  EXPECT_EQ(h.clientVersion, "3.0.2");
  HelloParams empty;
  // The JSON null is accepted and leaves every member at its default. Empty input, by contrast, is
  // an error below.
  EXPECT_TRUE(FromJson("null", empty));
  EXPECT_EQ(empty.protocolVersion, 0);
  struct Bad {
    const char* raw;
    const char* want;
  };
  for (const Bad& b : {Bad{"", "unexpected end of JSON input"},
                       Bad{R"({"protocolVersion":"1"})",
                           "cannot unmarshal string into field \"protocolVersion\" of type int"},
                       Bad{R"({"protocolVersion":1.5})",
                           "cannot unmarshal number into field \"protocolVersion\" of type int"},
                       Bad{"[]", "cannot unmarshal array into HelloParams"}}) {
    HelloParams out;
    const Status st = FromJson(b.raw, out);
    ASSERT_FALSE(st) << b.raw;
    EXPECT_EQ(st.error().Text(), b.want);
  }
  StartTunnelParams sp;
  // allowedIps must be an array of strings: a bare string, or an array holding a number, is
  // refused.
  EXPECT_FALSE(FromJson(R"({"allowedIps":"10.0.0.0/8"})", sp));
  EXPECT_FALSE(FromJson(R"({"allowedIps":["10.0.0.0/8",5]})", sp));
}

TEST(LineSplitterTest, SplitsDropsCarriageReturnsAndSkipsEmptyLines) {
  // The limit of 10 is above every line in this test.
  LineSplitter s(10);
  // This input gives "a", then the two empty lines (one with a carriage return) are skipped. "bc"
  // waits without a line feed, so the next call reports NeedMore.
  s.Append("a\r\n\n\r\nbc");
  std::string line;
  ASSERT_EQ(s.Next(line), LineSplitter::State::Line);
  EXPECT_EQ(line, "a");
  EXPECT_EQ(s.Next(line), LineSplitter::State::NeedMore);
  // The appended "d\n" completes the pending "bc".
  s.Append("d\n");
  ASSERT_EQ(s.Next(line), LineSplitter::State::Line);
  EXPECT_EQ(line, "bcd");
  s.Append("tail");
  EXPECT_EQ(s.Next(line), LineSplitter::State::NeedMore);
  // Rest hands over the unterminated tail.
  ASSERT_TRUE(s.Rest(line));
  EXPECT_EQ(line, "tail");
}

TEST(LineSplitterTest, LimitAppliesBeforeTheLineFeed) {
  struct Case {
    std::string input;
    LineSplitter::State want;
  };
  // The limit counts bytes before the line feed. kMaxLineBytes bytes plus a line feed is a line.
  // One byte more is TooLong as soon as it arrives, with or without the line feed.
  const Case cases[] = {
      {std::string(kMaxLineBytes, 'x') + "\n", LineSplitter::State::Line},
      {std::string(kMaxLineBytes, 'x'), LineSplitter::State::NeedMore},
      {std::string(kMaxLineBytes + 1, 'x'), LineSplitter::State::TooLong},
      {std::string(kMaxLineBytes + 1, 'x') + "\n", LineSplitter::State::TooLong},
  };
  for (const auto& c : cases) {
    LineSplitter s(kMaxLineBytes);
    s.Append(c.input);
    std::string line;
    EXPECT_EQ(s.Next(line), c.want) << c.input.size();
  }
}

}  // namespace
}  // namespace caldrix::agent_protocol
