/*
 * Turns bytes received from the broker into packets and builds the packets the client sends,
 * keeping no state between calls. On the way in, Frame checks the first byte, decodes the length,
 * waits until the body is whole and hands it to the parser for its type, which fills the Packet.
 * The checks and parsers answer with text: an empty string means accepted, anything else is the
 * reason, so callers test its first character. On the way out, the Append functions add to the end
 * of `out` without clearing it, so several packets can share one buffer.
 */
#include "service/init/mq/mqtt_packet.h"

namespace service::init::mq::mqttpkt {

namespace {

// The caller has checked that two bytes exist at `at`. The casts to unsigned char keep a byte of
// 0x80 or more from being sign-extended into the result. Bytes 0x01 0x2C give 300.
std::uint16_t Be16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

void AppendBe16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// The length prefix has 16 bits, so `s` may hold at most 65535 bytes.
void AppendString(std::string& out, std::string_view s) {
  AppendBe16(out, s.size());
  out.append(s);
}

// A packet identifier is never zero.
const char* CheckId(std::uint16_t id) { return id == 0 ? "packet identifier 0" : ""; }

// A topic a broker delivers: not empty, no NUL, no wildcard.
const char* CheckDeliveredTopic(std::string_view topic) {
  if (topic.empty()) return "empty topic in PUBLISH";
  if (topic.find('\0') != std::string_view::npos) return "NUL in the topic of a PUBLISH";
  if (topic.find_first_of("+#") != std::string_view::npos) return "wildcard in the topic of a PUBLISH";
  return "";
}

}  // namespace

// Each byte carries seven bits, lowest group first, and its top bit says that another follows:
// 0xC1 0x02 is 65 + 2 * 128 = 321. `value` and `size` are set only for kPacket, `why` only for
// kMalformed.
Framed DecodeRemaining(std::string_view in, std::size_t* value, std::size_t* size, const char** why) {
  std::size_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i >= in.size()) return Framed::kNeedMore;
    const auto b = static_cast<unsigned char>(in[i]);
    v |= static_cast<std::size_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      *value = v;
      *size = i + 1;
      return Framed::kPacket;
    }
  }
  *why = "remaining length longer than four bytes";
  return Framed::kMalformed;
}

// The retain bit (0x01) of a PUBLISH is let through, since a broker sets it on a stored message
// sent to a new subscription.
const char* CheckFlags(Type type, std::uint8_t flags) {
  switch (type) {
    case Type::kPublish: {
      // This client subscribes at QoS 0 only, so the broker delivers at
      // QoS 0: no QoS bits, and no DUP flag on a QoS 0 message.
      const int qos = (flags >> 1) & 3;
      if (qos == 3) return "PUBLISH with QoS 3";
      if (qos != 0) return "PUBLISH above QoS 0 on a QoS 0 subscription";
      if (flags & 0x08) return "DUP flag on a QoS 0 PUBLISH";
      return "";
    }
    case Type::kConnack:
    case Type::kSuback:
    case Type::kUnsuback:
    case Type::kPingresp: return flags == 0 ? "" : "reserved flag bits set";
    default: return "packet type a broker does not send this client";
  }
}

const char* ParseConnack(std::string_view body, Packet& out) {
  if (body.size() != 2) return "CONNACK not 2 bytes long";
  const auto ack_flags = static_cast<unsigned char>(body[0]);
  if (ack_flags & 0xFE) return "reserved CONNACK flags set";
  // A clean session never has a session present.
  if (ack_flags & 0x01) return "session present on a clean session";
  // A refusal is still a well-formed packet: the code is passed on for the caller to judge.
  out.code = static_cast<std::uint8_t>(body[1]);
  return "";
}

const char* ParsePublish(std::uint8_t flags, std::string_view body, Packet& out) {
  (void)flags;  // QoS 0 (CheckFlags): no packet identifier follows the topic
  if (body.size() < 2) return "PUBLISH shorter than its topic length";
  const std::size_t len = Be16(body, 0);
  // The size check above keeps this subtraction from wrapping. For the body 00 03 "a/b" "hi", 7 -
  // 2 = 5 covers the 3 topic bytes, and "hi" is the payload. An empty payload is accepted.
  if (body.size() - 2 < len) return "PUBLISH topic runs past the packet";
  out.topic = body.substr(2, len);
  if (const char* why = CheckDeliveredTopic(out.topic); *why) return why;
  out.payload = body.substr(2 + len);
  return "";
}

const char* ParseSuback(std::string_view body, Packet& out) {
  if (body.size() < 3) return "SUBACK without a return code";
  out.id = Be16(body, 0);
  if (const char* why = CheckId(out.id); *why) return why;
  out.granted = body.substr(2);
  for (char c : out.granted) {
    const auto code = static_cast<unsigned char>(c);
    // 0x80 is the broker refusing the subscription; it parses like a granted QoS and stays in
    // `granted` for the caller.
    if (code > 2 && code != 0x80) return "SUBACK return code not 0, 1, 2 or 0x80";
  }
  return "";
}

const char* ParseUnsuback(std::string_view body, Packet& out) {
  if (body.size() != 2) return "UNSUBACK not 2 bytes long";
  out.id = Be16(body, 0);
  return CheckId(out.id);
}

const char* ParsePingresp(std::string_view body) { return body.empty() ? "" : "PINGRESP with a body"; }

FrameResult Frame(std::string_view in, Packet& out) {
  FrameResult r;
  if (in.empty()) return r;
  const auto first = static_cast<unsigned char>(in[0]);
  const auto type = static_cast<Type>(first >> 4);
  const auto flags = static_cast<std::uint8_t>(first & 0x0F);
  // The first byte alone can already break a rule: no need to wait for more.
  if (const char* why = CheckFlags(type, flags); *why) return {Framed::kMalformed, 0, why};
  std::size_t remaining = 0, len_size = 0;
  const char* why = "";
  const Framed len = DecodeRemaining(in.substr(1), &remaining, &len_size, &why);
  // Passes on both an unfinished length and a malformed one; `out` is still untouched.
  if (len != Framed::kPacket) return {len, 0, why};
  const std::size_t header = 1 + len_size;
  // Cannot wrap, because the header bytes were just read from `in`. An incomplete body returns
  // before `out` is changed.
  if (in.size() - header < remaining) return r;
  const std::string_view body = in.substr(header, remaining);
  // Clears what an earlier packet left, as each parser sets only its own fields.
  out = Packet{};
  out.type = type;
  switch (type) {
    case Type::kPublish: why = ParsePublish(flags, body, out); break;
    case Type::kConnack: why = ParseConnack(body, out); break;
    case Type::kSuback: why = ParseSuback(body, out); break;
    case Type::kUnsuback: why = ParseUnsuback(body, out); break;
    case Type::kPingresp: why = ParsePingresp(body); break;
    default: why = "packet type a broker does not send this client"; break;
  }
  if (*why) return {Framed::kMalformed, 0, why};
  // The size covers the whole packet, so the caller can step to the next one: a two-byte header
  // and a 7-byte body give 9.
  return {Framed::kPacket, header + remaining, ""};
}

// The reverse of DecodeRemaining: 200 becomes 0xC8 0x01. The loop runs at least once because a
// length of 0 still needs its one zero byte.
void AppendRemaining(std::string& out, std::size_t n) {
  do {
    auto b = static_cast<unsigned char>(n % 128);
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

void AppendConnect(std::string& out, const ConnectOptions& opts) {
  // The 10 is the protocol name with its prefix (6), level (1), flags (1) and keep-alive (2). This
  // sum, the flag bits and the fields appended below must follow the same conditions, or the
  // broker misreads the packet.
  std::size_t rem = 10 + 2;  // variable header, then the empty client identifier
  if (!opts.username.empty()) rem += 2 + opts.username.size();
  if (!opts.password.empty()) rem += 2 + opts.password.size();
  out.push_back(static_cast<char>(0x10));
  AppendRemaining(out, rem);
  AppendString(out, "MQTT");
  out.push_back(4);            // protocol level 4: 3.1.1
  unsigned char flags = 0x02;  // clean session
  if (!opts.username.empty()) flags |= 0x80;
  if (!opts.password.empty()) flags |= 0x40;
  out.push_back(static_cast<char>(flags));
  AppendBe16(out, opts.keep_alive_seconds);
  AppendString(out, "");  // empty client identifier: the broker assigns one
  // The order is fixed by the protocol: client identifier, user name, password.
  if (!opts.username.empty()) AppendString(out, opts.username);
  if (!opts.password.empty()) AppendString(out, opts.password);
}

// The low bits of 0x82 are the flags 0010 that MQTT demands here. The broker's SUBACK repeats
// `id`, which must not be 0. For the filter "a/b" the length is 2 + 2 + 3 + 1 = 8.
void AppendSubscribe(std::string& out, std::uint16_t id, std::string_view filter) {
  out.push_back(static_cast<char>(0x82));
  AppendRemaining(out, 2 + 2 + filter.size() + 1);
  AppendBe16(out, id);
  AppendString(out, filter);
  out.push_back(0);  // QoS 0
}

void AppendUnsubscribe(std::string& out, std::uint16_t id, std::string_view filter) {
  out.push_back(static_cast<char>(0xA2));
  AppendRemaining(out, 2 + 2 + filter.size());
  AppendBe16(out, id);
  AppendString(out, filter);
}

// The payload has no length of its own: the receiver takes what remains after the topic.
void AppendPublish(std::string& out, std::string_view topic, std::string_view payload) {
  out.push_back(static_cast<char>(0x30));
  AppendRemaining(out, 2 + topic.size() + payload.size());
  AppendString(out, topic);
  out.append(payload);
}

// The explicit 2 is needed because the second byte is NUL, where a plain C string would end.
void AppendPingreq(std::string& out) { out.append("\xC0\x00", 2); }

void AppendDisconnect(std::string& out) { out.append("\xE0\x00", 2); }

const char* ConnackText(std::uint8_t code) {
  switch (code) {
    case 0: return "connection accepted";
    case 1: return "connection refused: unacceptable protocol version";
    case 2: return "connection refused: identifier rejected";
    case 3: return "connection refused: server unavailable";
    case 4: return "connection refused: bad user name or password";
    case 5: return "connection refused: not authorized";
    default: return "connection refused: unknown reason";
  }
}

}  // namespace service::init::mq::mqttpkt
