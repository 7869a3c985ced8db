// MQTT 3.1.1 packets as this client speaks them: the framing of what the
// broker sends, and the encoding of what the client sends.
//
// The client speaks a subset of the protocol: CONNECT/CONNACK,
// SUBSCRIBE/SUBACK, UNSUBSCRIBE/UNSUBACK, PUBLISH at QoS 0, PINGREQ/PINGRESP
// and DISCONNECT. Everything received goes through Frame, which takes one
// whole packet off the front of a buffer or says why the bytes cannot be a
// packet a broker sends this client; each rule of the framing is one small
// function. A broker that breaks a rule has broken the connection: the
// caller drops it.
//
// Nothing here allocates per received packet: a Packet's views point into
// the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace service::init::mq::mqttpkt {

// Control packet types (the high four bits of the first byte).
enum class Type : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The largest remaining length the four-byte encoding can carry.
inline constexpr std::size_t kMaxRemaining = 268'435'455;

// One received packet; `topic` and `payload` are set for PUBLISH, `id` for
// SUBACK and UNSUBACK, `code` for CONNACK (its return code), `granted` for
// SUBACK (one return code per filter, 0x80 for a refusal).
struct Packet {
  Type type{};
  std::string_view topic;
  std::string_view payload;
  std::uint16_t id = 0;
  std::uint8_t code = 0;
  std::string_view granted;
};

enum class Framed {
  kPacket,     // one packet taken; `used` bytes consumed
  kNeedMore,   // the buffer ends inside a packet
  kMalformed,  // not a packet a broker may send this client; `why` says which rule
};

struct FrameResult {
  Framed result = Framed::kNeedMore;
  std::size_t used = 0;
  const char* why = "";
};

// Takes the packet at the front of `in` into `out`.
FrameResult Frame(std::string_view in, Packet& out);

// The rules Frame applies, one per function; each returns "" when the rule
// holds, else what is wrong. Exposed for the tests.
//
// Remaining length: one to four bytes, seven bits each, least significant
// first; the fourth byte has no continuation bit. `*value` and `*size` are
// set when it is complete; kNeedMore when `in` ends first.
Framed DecodeRemaining(std::string_view in, std::size_t* value, std::size_t* size, const char** why);
// The flag bits of the first byte for a type a broker sends.
const char* CheckFlags(Type type, std::uint8_t flags);
const char* ParseConnack(std::string_view body, Packet& out);
const char* ParsePublish(std::uint8_t flags, std::string_view body, Packet& out);
const char* ParseSuback(std::string_view body, Packet& out);
const char* ParseUnsuback(std::string_view body, Packet& out);
const char* ParsePingresp(std::string_view body);

// What CONNECT carries besides the fixed settings (protocol "MQTT" level 4,
// clean session, an empty client identifier).
struct ConnectOptions {
  std::uint16_t keep_alive_seconds = 60;
  std::string username;  // sent when not empty
  std::string password;  // sent when not empty
};

// Each appends one whole packet to `out`.
void AppendRemaining(std::string& out, std::size_t n);
void AppendConnect(std::string& out, const ConnectOptions& opts);
void AppendSubscribe(std::string& out, std::uint16_t id, std::string_view filter);  // QoS 0
void AppendUnsubscribe(std::string& out, std::uint16_t id, std::string_view filter);
void AppendPublish(std::string& out, std::string_view topic, std::string_view payload);  // QoS 0, not retained
void AppendPingreq(std::string& out);
void AppendDisconnect(std::string& out);

// The broker's reason for a CONNACK return code, for the error text.
const char* ConnackText(std::uint8_t code);

}  // namespace service::init::mq::mqttpkt
