// The MQTT client's framing of what a broker sends: whatever the bytes, the
// framer takes whole packets off the front without reading past its input,
// every shorter prefix of a packet waits for more, and a delivered message
// encodes back into a packet that frames to the same topic and payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "service/init/mq/mqtt_packet.h"

namespace pkt = service::init::mq::mqttpkt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    pkt::Packet p;
    const auto r = pkt::Frame(rest, p);
    if (r.result == pkt::Framed::kNeedMore) {
      FUZZ_CHECK(r.used == 0);
      break;
    }
    if (r.result == pkt::Framed::kMalformed) {
      FUZZ_CHECK(r.used == 0 && *r.why != '\0');
      break;
    }
    FUZZ_CHECK(r.used >= 2 && r.used <= rest.size());
    const std::string_view whole = rest.substr(0, r.used);
    // Views point inside the packet.
    for (std::string_view v : {p.topic, p.payload, p.granted}) {
      if (v.empty()) continue;
      FUZZ_CHECK(v.data() >= whole.data() && v.data() + v.size() <= whole.data() + whole.size());
    }
    // A prefix of a packet is never a packet, nor malformed: the framer
    // waits for the rest.
    for (std::size_t cut : {std::size_t{1}, r.used / 2, r.used - 1}) {
      if (cut == 0 || cut >= r.used) continue;
      pkt::Packet q;
      FUZZ_CHECK(pkt::Frame(whole.substr(0, cut), q).result == pkt::Framed::kNeedMore);
    }
    if (p.type == pkt::Type::kPublish) {
      std::string again;
      pkt::AppendPublish(again, p.topic, p.payload);
      pkt::Packet q;
      const auto r2 = pkt::Frame(again, q);
      FUZZ_CHECK(r2.result == pkt::Framed::kPacket && r2.used == again.size());
      FUZZ_CHECK(q.topic == p.topic && q.payload == p.payload);
    }
    rest.remove_prefix(r.used);
  }
  return 0;
}
