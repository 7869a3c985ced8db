// The MQTT client's framing of what a broker sends and its encoding of what
// it sends itself.
#include "service/init/mq/mqtt_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace service::init::mq::mqttpkt {
namespace {

using namespace std::string_literals;

// Builds the packet with AppendPublish and then overwrites only its first byte, whose low four
// bits are the flags: 0x31 sets retain, 0x32 is QoS 1, 0x36 is QoS 3 and 0x38 sets DUP. The length
// and body stay those of a QoS 0 packet, so the QoS 1 and 3 variants carry no packet identifier
// and have to be rejected on the first byte.
std::string Publish(const std::string& topic, const std::string& payload, unsigned char first = 0x30) {
  std::string out;
  AppendPublish(out, topic, payload);
  out[0] = static_cast<char>(first);
  return out;
}

TEST(MQTTPacket, FramingFollowsEveryRule) {
  struct Case {
    const char* name;
    std::string in;
    Framed want;
    std::string why;  // part of the reason, for kMalformed
  };
  // With the 8-byte topic the remaining length is 2 + 8 + 300 = 310, past the 127 that fits in one
  // byte.
  const std::string big(300, 'b');
  // The s suffix keeps embedded NUL bytes, where a plain literal would end at the first one. Some
  // literals are split because a hex escape takes in every hex digit after it: "\x05ab" would be
  // one escape, not the byte 5 followed by "ab". Four length bytes FF FF FF 7F are still legal and
  // only lack their body, while a fourth byte with its top bit set asks for a fifth and is
  // malformed.
  const Case cases[] = {
      {"PUBLISH", Publish("data/p/a", "{}"), Framed::kPacket, ""},
      {"PUBLISH with an empty payload", Publish("data/p/a", ""), Framed::kPacket, ""},
      {"PUBLISH with a two-byte remaining length", Publish("data/p/a", big), Framed::kPacket, ""},
      {"PUBLISH with the retained flag", Publish("t", "x", 0x31), Framed::kPacket, ""},
      {"CONNACK accepted", "\x20\x02\x00\x00"s, Framed::kPacket, ""},
      {"CONNACK refused", "\x20\x02\x00\x05"s, Framed::kPacket, ""},
      {"SUBACK", "\x90\x03\x00\x01\x00"s, Framed::kPacket, ""},
      {"SUBACK refused", "\x90\x03\x00\x01\x80"s, Framed::kPacket, ""},
      {"UNSUBACK", "\xB0\x02\x00\x07"s, Framed::kPacket, ""},
      {"PINGRESP", "\xD0\x00"s, Framed::kPacket, ""},

      {"nothing", "", Framed::kNeedMore, ""},
      {"the first byte only", "\x30"s, Framed::kNeedMore, ""},
      {"inside the remaining length", "\x30\x80"s, Framed::kNeedMore, ""},
      {"the largest remaining length, body missing", "\x30\xFF\xFF\xFF\x7F"s, Framed::kNeedMore, ""},
      {"inside the body", Publish("data/p/a", "{}").substr(0, 9), Framed::kNeedMore, ""},

      {"a five-byte remaining length", "\x30\xFF\xFF\xFF\xFF\x01"s, Framed::kMalformed, "longer than four bytes"},
      {"PUBLISH at QoS 1", Publish("t", "x", 0x32), Framed::kMalformed, "above QoS 0"},
      {"PUBLISH at QoS 3", Publish("t", "x", 0x36), Framed::kMalformed, "QoS 3"},
      {"DUP on QoS 0", Publish("t", "x", 0x38), Framed::kMalformed, "DUP"},
      {"a CONNECT", "\x10\x00"s, Framed::kMalformed, "does not send"},
      {"a PUBACK", "\x40\x02\x00\x01"s, Framed::kMalformed, "does not send"},
      {"a SUBSCRIBE", "\x82\x00"s, Framed::kMalformed, "does not send"},
      {"a PINGREQ", "\xC0\x00"s, Framed::kMalformed, "does not send"},
      {"a DISCONNECT", "\xE0\x00"s, Framed::kMalformed, "does not send"},
      {"reserved type 0", "\x00\x00"s, Framed::kMalformed, "does not send"},
      {"reserved type 15", "\xF0\x00"s, Framed::kMalformed, "does not send"},
      {"flags on a SUBACK", "\x92\x03\x00\x01\x00"s, Framed::kMalformed, "reserved flag bits"},
      {"flags on a PINGRESP", "\xD1\x00"s, Framed::kMalformed, "reserved flag bits"},
      {"CONNACK too long", "\x20\x03\x00\x00\x00"s, Framed::kMalformed, "not 2 bytes"},
      {"CONNACK with reserved flags", "\x20\x02\x02\x00"s, Framed::kMalformed, "reserved CONNACK flags"},
      {"CONNACK with a session present", "\x20\x02\x01\x00"s, Framed::kMalformed, "session present"},
      {"SUBACK without a code", "\x90\x02\x00\x01"s, Framed::kMalformed, "without a return code"},
      {"SUBACK with code 3", "\x90\x03\x00\x01\x03"s, Framed::kMalformed, "not 0, 1, 2 or 0x80"},
      {"SUBACK for id 0", "\x90\x03\x00\x00\x00"s, Framed::kMalformed, "identifier 0"},
      {"UNSUBACK too long", "\xB0\x03\x00\x01\x00"s, Framed::kMalformed, "not 2 bytes"},
      {"UNSUBACK for id 0", "\xB0\x02\x00\x00"s, Framed::kMalformed, "identifier 0"},
      {"PINGRESP with a body", "\xD0\x01\x00"s, Framed::kMalformed, "with a body"},
      {"PUBLISH without a topic length", "\x30\x01\x00"s, Framed::kMalformed, "shorter than its topic length"},
      {"PUBLISH topic past the packet", "\x30\x04\x00\x05"s + "ab", Framed::kMalformed, "runs past"},
      {"PUBLISH with an empty topic", "\x30\x03\x00\x00x"s, Framed::kMalformed, "empty topic"},
      {"PUBLISH with NUL in the topic", "\x30\x05\x00\x03"s + "a" + "\x00"s + "bx", Framed::kMalformed, "NUL"},
      {"PUBLISH with a wildcard topic", Publish("data/#", "x"), Framed::kMalformed, "wildcard"},
      {"PUBLISH with a plus topic", Publish("data/+/a", "x"), Framed::kMalformed, "wildcard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p;
    auto r = Frame(c.in, p);
    EXPECT_EQ(r.result, c.want) << r.why;
    // Each kPacket case holds exactly one packet, so all of its input must be used. The other two
    // results must report 0 used bytes, so that a caller dropping the used bytes loses nothing.
    EXPECT_EQ(r.used, c.want == Framed::kPacket ? c.in.size() : 0u);
    if (c.want == Framed::kMalformed) {
      EXPECT_NE(std::string(r.why).find(c.why), std::string::npos) << r.why;
    }
  }
}

TEST(MQTTPacket, PacketsBackToBackComeOutInOrderWithTheirFields) {
  // The SUBACK has two return codes, so its length is 2 + 2 = 4. The last PUBLISH is 12 bytes cut
  // to 5: its topic is complete but its 7-byte payload is missing, which must still count as
  // incomplete.
  std::string in = Publish("data/p/a", "one") + "\x90\x04\x01\x02\x00\x80"s + Publish("data/p/b", "") +
                   "\x20\x02\x00\x04"s + "\xB0\x02\xFF\xFE"s + "\xD0\x00"s + Publish("x", "partial").substr(0, 5);
  std::vector<Packet> got;
  // A view into the input string, which must stay alive and unchanged while the loop runs.
  std::string_view rest = in;
  // Ends at the first result that is not a packet. Each packet must report a non-zero used count,
  // or the same bytes would be framed again forever.
  for (;;) {
    Packet p;
    auto r = Frame(rest, p);
    if (r.result != Framed::kPacket) {
      EXPECT_EQ(r.result, Framed::kNeedMore);
      break;
    }
    got.push_back(p);
    rest.remove_prefix(r.used);
  }
  EXPECT_EQ(rest.size(), 5u) << "the partial packet stays for the next read";
  // Fatal on a mismatch, because the checks below index the vector up to 5.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].type, Type::kPublish);
  EXPECT_EQ(got[0].topic, "data/p/a");
  EXPECT_EQ(got[0].payload, "one");
  EXPECT_EQ(got[1].type, Type::kSuback);
  // Identifiers are big-endian: bytes 01 02 give 0x0102.
  EXPECT_EQ(got[1].id, 0x0102);
  // One byte per requested filter, in order. The refusal 0x80 is handed on as data, not treated as
  // a framing error.
  EXPECT_EQ(got[1].granted, "\x00\x80"s);
  EXPECT_EQ(got[2].topic, "data/p/b");
  EXPECT_EQ(got[2].payload, "");
  EXPECT_EQ(got[3].type, Type::kConnack);
  EXPECT_EQ(got[3].code, 4);
  EXPECT_EQ(got[4].type, Type::kUnsuback);
  // Both bytes are above 0x7F, so decoding them as signed chars without masking would give a wrong
  // identifier.
  EXPECT_EQ(got[4].id, 0xFFFE);
  EXPECT_EQ(got[5].type, Type::kPingresp);
}

TEST(MQTTPacket, RemainingLengthsRoundTripAtEveryByteBoundary) {
  // Each length byte carries 7 bits, so the encoding grows at 128, 16384 and 2097152; the list
  // takes the values on both sides of each step.
  for (std::size_t n : {0ul, 1ul, 127ul, 128ul, 16383ul, 16384ul, 2097151ul, 2097152ul, kMaxRemaining}) {
    SCOPED_TRACE(n);
    std::string enc;
    AppendRemaining(enc, n);
    EXPECT_EQ(enc.size(), n < 128 ? 1u : n < 16384 ? 2u : n < 2097152 ? 3u : 4u);
    std::size_t value = 0, size = 0;
    const char* why = "";
    // Only the length bytes are passed in, with no body after them; kPacket here means that the
    // length itself is complete.
    ASSERT_EQ(DecodeRemaining(enc, &value, &size, &why), Framed::kPacket) << why;
    EXPECT_EQ(value, n);
    EXPECT_EQ(size, enc.size());
  }
}

TEST(MQTTPacket, WhatTheClientSendsHasTheProtocolsBytes) {
  std::string sub, unsub, ping, disc;
  AppendSubscribe(sub, 0x0102, "data/#");
  AppendUnsubscribe(unsub, 0x0304, "data/#");
  AppendPingreq(ping);
  AppendDisconnect(disc);
  // The length 0x0B is 2 for the identifier, 2 for the filter length, 6 for the filter and 1 for
  // the requested QoS, 0. UNSUBSCRIBE has no QoS byte, hence 0x0A. The low bits 0010 in both first
  // bytes are fixed by the protocol.
  EXPECT_EQ(sub, "\x82\x0B\x01\x02\x00\x06"s + "data/#" + "\x00"s);
  EXPECT_EQ(unsub, "\xA2\x0A\x03\x04\x00\x06"s + "data/#");
  EXPECT_EQ(ping, "\xC0\x00"s);
  EXPECT_EQ(disc, "\xE0\x00"s);
  // A long publication: its length takes two bytes and frames back whole.
  const std::string body(1000, 'z');
  std::string pub;
  AppendPublish(pub, "node/p/a", body);
  // The low seven bits go first, with the top bit marking that more follow: 114 + 128 = 0xF2, then
  // 7.
  EXPECT_EQ(pub.substr(0, 3), "\x30\xF2\x07"s);  // 2 + 8 + 1000 = 1010 = 7 * 128 + 114
  Packet p;
  auto r = Frame(pub, p);
  ASSERT_EQ(r.result, Framed::kPacket) << r.why;
  EXPECT_EQ(p.topic, "node/p/a");
  EXPECT_EQ(p.payload, body);
}

}  // namespace
}  // namespace service::init::mq::mqttpkt
