#include "app/bll/message.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/bll/message_readings.h"
#include "app/entity/status.h"
#include "service/util/json/fields.h"
#include "service/util/json/json.h"
#include "service/util/stringx/stringx.h"

namespace app::bll {

namespace json = service::util::json;
using service::errors::Result;

namespace {

// The record's name in the full decode's errors.
const std::string_view kRecord = entity::ErrorTypeNameOf(static_cast<const entity::DataMessage*>(nullptr));

// ---------------------------------------------------------------- head reading
//
// The head is read member by member straight from the text, each member by
// the step its field's kind calls for. Every step checks the value as the
// full decode would and returns false to hand the text to the full decode
// (a syntax or kind error, a key that matches a field only without regard
// to case, a field given twice), so results and errors are always the full
// decode's.

using HeadStep = bool (*)(json::Reader&, DataMessageHead&, const json::Place&);

// "fields": read member by member, only "DCSTATUS" is built.
bool HeadFields(json::Reader& r, DataMessageHead& head, const json::Place&) {
  const char c = r.Peek();
  if (c == 'n') {
    json::Value v;
    if (!r.ReadValue(v) || !v.is_null()) return false;
    head.HasFields = false;
    head.DCStatus.reset();
    return true;
  }
  if (c != '{' || !r.BeginObject()) return false;
  std::string_view field;
  std::size_t count = 0;
  while (r.NextMember(field)) {
    ++count;
    if (field == entity::kKeyDCStatus) {
      // Of repeated keys the last one counts, as in the decoded map.
      json::Value v;
      if (!r.ReadValue(v, /*exact_numbers=*/false)) return false;
      head.DCStatus = v.is_number() ? std::optional<double>(v.get<double>()) : std::nullopt;
    } else if (!r.SkipValue()) {
      return false;
    }
  }
  if (!r.ok()) return false;
  head.HasFields = count > 0;
  return true;
}

// The model id: text or null, like decode::Text; any other kind goes the full way.
bool HeadModel(json::Reader& r, DataMessageHead& head, const json::Place&) {
  const char c = r.Peek();
  if (c == '"') return r.ReadString(head.ModelID);
  return c == 'n' && r.SkipValue();
}

// Other text members: checked and dropped.
bool HeadText(json::Reader& r, DataMessageHead&, const json::Place&) {
  const char c = r.Peek();
  return (c == '"' || c == 'n') && r.SkipValue();
}

// Other free-form maps: an object or null, checked and dropped.
bool HeadMap(json::Reader& r, DataMessageHead&, const json::Place&) {
  const char c = r.Peek();
  return (c == '{' || c == 'n') && r.SkipValue();
}

// The message's time: decoded as the full decode does, and kept.
bool HeadTime(json::Reader& r, DataMessageHead& head, const json::Place& where) {
  json::Value v;
  if (!r.ReadValue(v, /*exact_numbers=*/true)) return false;
  if (v.is_null()) return true;  // null keeps the time
  auto time = json::decode::Int(v, where);
  if (!time) return false;
  head.Time = *time;
  return true;
}

// Typed members: decoded as their kinds, checked and dropped.
template <class T>
bool HeadTyped(json::Reader& r, DataMessageHead&, const json::Place& where) {
  json::Value v;
  if (!r.ReadValue(v, /*exact_numbers=*/true)) return false;
  return json::Decode<T>(v, where).has_value();
}

// How the quick reading below takes a top-level member's value (null is
// taken for every field).
enum class QuickKind : std::uint8_t {
  kModel,    // text: the model id
  kText,     // text, dropped
  kFields,   // an object of scalars: the fields
  kMap,      // an object of scalars, dropped
  kInteger,  // an integer in int64's range, dropped
  kTime,     // an integer in int64's range: the time
  kNullOnly  // anything but null goes the member-by-member way
};

struct HeadKey {
  std::string_view key;
  HeadStep step;
  QuickKind quick;
};

// The message's keys in field order with their steps, from the field list.
const std::vector<HeadKey>& HeadKeys() {
  static const std::vector<HeadKey> keys = [] {
    std::vector<HeadKey> out;
    entity::DataMessage probe;
    auto add = [&]<class M>(std::string_view, std::string_view key, M& member) {
      HeadStep step = nullptr;
      QuickKind quick = QuickKind::kNullOnly;
      if constexpr (std::is_same_v<M, std::string>) {
        const bool model = &member == &probe.ModelID;
        step = model ? HeadModel : HeadText;
        quick = model ? QuickKind::kModel : QuickKind::kText;
      } else if constexpr (std::is_same_v<M, json::Value>) {
        const bool fields = &member == &probe.Fields;
        step = fields ? HeadFields : HeadMap;
        quick = fields ? QuickKind::kFields : QuickKind::kMap;
      } else {
        step = HeadTyped<M>;
        if constexpr (std::is_same_v<M, std::int64_t>) {
          const bool time = &member == &probe.Time;
          step = time ? HeadTime : HeadTyped<M>;
          quick = time ? QuickKind::kTime : QuickKind::kInteger;
        }
      }
      out.push_back(HeadKey{key, step, quick});
    };
    VisitFields(add, probe);
    return out;
  }();
  return keys;
}

// ---------------------------------------------------------------- quick reading
//
// Most data messages are plain: text members of printable ASCII without
// escapes, fields whose values are scalars, numbers without exponent. The
// quick reading takes only such texts, checks them completely as it goes
// and hands every other text (nullopt) to the member-by-member reading, so
// what it returns is what the full decode gives. It never builds a value.
//
// It reads a copy of the text followed by kPad zero bytes: a zero byte is
// never valid where it could be met (not in a string, not between tokens),
// so every step stops at the end without looking where it is, and strings
// and keys are read eight bytes at a time.

constexpr std::size_t kPad = 16;
// Longer texts are rare and go the member-by-member way, so the per-thread
// copy stays small.
constexpr std::size_t kQuickMax = 64 * 1024;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte of x that is zero (exact for the lowest such
// byte; bytes above it may be flagged too, which the callers never look at).
constexpr std::uint64_t ZeroBytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t Load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// A key of at most 16 bytes as two words and the masks of its bytes, to be
// compared with a key of the padded text in a few instructions.
struct QuickKey {
  std::size_t size = 0;
  std::uint64_t word[2] = {0, 0};
  std::uint64_t mask[2] = {0, 0};
  const HeadKey* head = nullptr;

  explicit QuickKey(std::string_view key, const HeadKey* h = nullptr) : size(key.size()), head(h) {
    char bytes[16] = {};
    std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 16));
    for (int w = 0; w < 2; ++w) {
      word[w] = Load8(bytes + 8 * w);
      const std::size_t n = std::min<std::size_t>(key.size() > 8u * w ? key.size() - 8u * w : 0, 8);
      mask[w] = n == 8 ? ~0ULL : (1ULL << (8 * n)) - 1;
    }
  }

  // `key` lies in the padded text, so 16 bytes from its start can be read.
  bool Matches(std::string_view key) const {
    return key.size() == size && ((Load8(key.data()) ^ word[0]) & mask[0]) == 0 &&
           ((Load8(key.data() + 8) ^ word[1]) & mask[1]) == 0;
  }
};

const std::vector<QuickKey>& QuickKeys() {
  static const std::vector<QuickKey> keys = [] {
    std::vector<QuickKey> out;
    for (const auto& k : HeadKeys()) out.emplace_back(k.key, &k);
    return out;
  }();
  return keys;
}

const QuickKey kStatusKey(entity::kKeyDCStatus);

// `Compact`: the text is known to hold no byte below '!', none above 0x7f
// and no backslash (what devices mostly send): there is no white space to
// skip, and a string ends at its next quote (or at the padding's zero).
template <bool Compact>
class QuickHead {
 public:
  // `text` is followed by at least kPad zero bytes.
  QuickHead(const char* text, std::size_t size) : p_(text), end_(text + size) {}

  std::optional<DataMessageHead> Read() {
    const std::vector<QuickKey>& keys = QuickKeys();
    DataMessageHead head;
    Space();
    if (*p_ != '{') return std::nullopt;
    ++p_;
    unsigned seen = 0;
    bool first = true;
    std::string_view key;
    std::size_t next = 0;  // members mostly come in field order: that key is tried first
    while (NextKey(first, key)) {
      std::size_t k = next;
      if (k >= keys.size() || !keys[k].Matches(key))
        for (k = 0; k < keys.size() && !keys[k].Matches(key);) ++k;
      next = k + 1;
      if (k == keys.size()) {
        // A key that matches a field only without regard to case goes the
        // other way; any other key's value is checked and dropped.
        for (const auto& known : keys)
          if (known.size == key.size() && service::util::stringx::EqualFold(key, known.head->key)) return std::nullopt;
        if (!(*p_ == '{' ? Members(nullptr) : Scalar(nullptr))) return std::nullopt;
        continue;
      }
      if (seen & (1u << k)) return std::nullopt;
      seen |= 1u << k;
      if (*p_ == 'n') {
        if (!Literal("null")) return std::nullopt;
        // null leaves a text or number as it was and makes a map absent.
        if (keys[k].head->quick == QuickKind::kFields) head.HasFields = false;
        continue;
      }
      bool ok = false;
      std::string_view text;
      switch (keys[k].head->quick) {
        case QuickKind::kModel:
          ok = *p_ == '"' && String(text);
          if (ok) head.ModelID.assign(text);
          break;
        case QuickKind::kText: ok = *p_ == '"' && String(text); break;
        case QuickKind::kFields: ok = *p_ == '{' && Members(&head); break;
        case QuickKind::kMap: ok = *p_ == '{' && Members(nullptr); break;
        case QuickKind::kInteger: ok = Integer(nullptr); break;
        case QuickKind::kTime: ok = Integer(&head.Time); break;
        case QuickKind::kNullOnly: break;
      }
      if (!ok) return std::nullopt;
    }
    if (!done_) return std::nullopt;
    Space();
    if (p_ != end_) return std::nullopt;
    return head;
  }

 private:
  void Space() {
    if constexpr (Compact) return;
    // Texts without white space between tokens: one test then.
    if (static_cast<unsigned char>(*p_) > ' ') return;
    while (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r') ++p_;
  }

  // The next key of the object being read and its ':', leaving p_ at the
  // value's first byte (after white space). False at the object's end
  // (done_ set) or on anything the quick reading does not take.
  bool NextKey(bool& first, std::string_view& key) {
    Space();
    if (*p_ == '}') {
      ++p_;
      done_ = true;
      return false;
    }
    if (!first) {
      if (*p_ != ',') return false;
      ++p_;
      Space();
    }
    first = false;
    if (*p_ != '"' || !String(key)) return false;
    Space();
    if (*p_ != ':') return false;
    ++p_;
    Space();
    return true;
  }

  // A string of printable ASCII without escapes; p_ at its opening quote.
  bool String(std::string_view& out) {
    const char* begin = ++p_;
    for (;;) {
      const std::uint64_t x = Load8(p_);
      std::uint64_t stop;
      if constexpr (Compact)
        stop = ZeroBytes(x ^ (kOnes * '"')) | ZeroBytes(x);
      else
        stop = ZeroBytes(x ^ (kOnes * '"')) | ZeroBytes(x ^ (kOnes * '\\')) | ((x - kOnes * 0x20) & ~x & kHighs) |
               (x & kHighs);
      if (stop != 0) {
        p_ += std::countr_zero(stop) / 8;
        break;
      }
      p_ += 8;
    }
    if (*p_ != '"') return false;
    out = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
    ++p_;
    return true;
  }

  bool Literal(std::string_view word) {
    if (std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // A number without exponent. With `value`, its double, taken only where
  // one division gives it exactly rounded (at most 15 digits), as the
  // full decode's reading does.
  bool Number(double* value) {
    const char* p = p_;
    if (*p == '-') ++p;
    const char* first = p;
    if (*p == '0') {
      ++p;
    } else {
      if (!IsDigit(*p)) return false;
      do ++p;
      while (IsDigit(*p));
    }
    const char* point = p;
    if (*p == '.') {
      ++p;
      if (!IsDigit(*p)) return false;
      do ++p;
      while (IsDigit(*p));
    }
    // Exponents and long numbers (which could overflow) go the other way.
    if (*p == 'e' || *p == 'E') return false;
    const auto digits = (p - first) - (p != point ? 1 : 0);
    if (digits > 300) return false;
    if (value) {
      if (digits > 15) return false;
      std::uint64_t mantissa = 0;
      for (const char* d = first; d < p; ++d)
        if (d != point) mantissa = mantissa * 10 + static_cast<unsigned>(*d - '0');
      const auto fraction = p != point ? p - point - 1 : 0;
      static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
      const double d = static_cast<double>(mantissa) / kPow10[fraction];
      *value = *p_ == '-' ? -d : d;
    }
    p_ = p;
    return true;
  }

  // An integer of at most 18 digits (always within int64), not -0; with
  // `value`, its value.
  bool Integer(std::int64_t* value) {
    const char* p = p_;
    if (*p == '-') ++p;
    const char* first = p;
    if (*p == '0') {
      if (p != p_) return false;
      ++p;
    } else {
      while (IsDigit(*p)) ++p;
      if (p == first || p - first > 18) return false;
    }
    if (*p == '.' || *p == 'e' || *p == 'E') return false;
    if (value) {
      std::int64_t v = 0;
      for (const char* d = first; d < p; ++d) v = v * 10 + (*d - '0');
      *value = *p_ == '-' ? -v : v;
    }
    p_ = p;
    return true;
  }

  // A string, number, true, false or null. `number` (when given) receives
  // the number, or nullopt for any other kind.
  bool Scalar(std::optional<double>* number) {
    std::string_view text;
    bool ok = false;
    switch (*p_) {
      case '"': ok = String(text); break;
      case 't': ok = Literal("true"); break;
      case 'f': ok = Literal("false"); break;
      case 'n': ok = Literal("null"); break;
      default: {
        double d = 0;
        if (!Number(number ? &d : nullptr)) return false;
        if (number) *number = d;
        return true;
      }
    }
    if (ok && number) number->reset();
    return ok;
  }

  // An object whose values are all scalars; p_ at its '{'. With `head`,
  // the fields: whether any member is there and the last "DCSTATUS".
  bool Members(DataMessageHead* head) {
    ++p_;
    bool first = true;
    std::size_t count = 0;
    std::string_view key;
    const bool top_done = std::exchange(done_, false);
    while (NextKey(first, key)) {
      ++count;
      if (!Scalar(head && kStatusKey.Matches(key) ? &head->DCStatus : nullptr)) return false;
    }
    if (!std::exchange(done_, top_done)) return false;
    if (head) head->HasFields = count > 0;
    return true;
  }

  const char* p_;
  const char* end_;
  bool done_ = false;  // the innermost object being read was closed
};

// Whether the padded text holds only bytes from '!' to 0x7f other than the
// backslash: no white space, no control or non-ASCII byte, no escape.
bool IsCompact(const char* text, std::size_t size) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Signed bytes: one comparison finds both those below '!' and those above
  // 0x7f.
  const __m128i bang = _mm_set1_epi8('!'), backslash = _mm_set1_epi8('\\');
  // The bytes of the 16 at `at` that rule the compact way out.
  auto ruled_out = [&](std::size_t at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    return _mm_or_si128(_mm_cmplt_epi8(x, bang), _mm_cmpeq_epi8(x, backslash));
  };
  __m128i bad = _mm_setzero_si128();
  for (; i + 16 <= size; i += 16) bad = _mm_or_si128(bad, ruled_out(i));
  // The last bytes and the padding after them; the padding is not looked at.
  const unsigned last = i < size ? (1u << (size - i)) - 1 : 0;
  if (last && (static_cast<unsigned>(_mm_movemask_epi8(ruled_out(i))) & last) != 0) return false;
  return _mm_movemask_epi8(bad) == 0;
#else
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < '!' || c > 0x7f || c == '\\') return false;
  }
  return true;
#endif
}

}  // namespace

Result<entity::DataMessage> DecodeDataMessage(std::string_view text) {
  return json::Unmarshal<entity::DataMessage>(text);
}

namespace internal {

std::optional<DataMessageHead> DecodeDataMessageHeadDirect(std::string_view text) {
  const std::vector<HeadKey>& keys = HeadKeys();
  json::Reader r(text);
  if (!r.BeginObject()) return std::nullopt;
  DataMessageHead head;
  std::string_view key;
  unsigned seen = 0;
  while (r.NextMember(key)) {
    std::size_t k = 0;
    while (k < keys.size() && keys[k].key != key) ++k;
    if (k == keys.size()) {
      for (const auto& known : keys)
        if (service::util::stringx::EqualFold(key, known.key)) return std::nullopt;
      if (!r.SkipValue()) return std::nullopt;
      continue;
    }
    if (seen & (1u << k)) return std::nullopt;
    seen |= 1u << k;
    if (!keys[k].step(r, head, json::Place{kRecord, keys[k].key})) return std::nullopt;
  }
  if (!r.ok() || !r.Finish()) return std::nullopt;
  return head;
}

}  // namespace internal

DataMessageHead HeadOf(const entity::DataMessage& m) {
  DataMessageHead h;
  h.ModelID = m.ModelID;
  h.HasFields = m.Fields.is_object() && !m.Fields.empty();
  h.DCStatus = entity::NumberField(m, entity::kKeyDCStatus);
  h.Time = m.Time;
  return h;
}

std::optional<DataMessageHead> internal::DecodeDataMessageHeadQuick(std::string_view text) {
  if (text.size() > kQuickMax) return std::nullopt;
  // One copy per thread, reused: no allocation once it has grown.
  thread_local std::vector<char> padded;
  if (padded.size() < text.size() + kPad) padded.resize(text.size() + kPad);
  std::memcpy(padded.data(), text.data(), text.size());
  std::memset(padded.data() + text.size(), 0, kPad);
  if (IsCompact(padded.data(), text.size())) return QuickHead<true>(padded.data(), text.size()).Read();
  return QuickHead<false>(padded.data(), text.size()).Read();
}

Result<DataMessageHead> DecodeDataMessageHead(std::string_view text) {
  if (auto head = internal::DecodeDataMessageHeadQuick(text)) return std::move(*head);
  if (auto head = internal::DecodeDataMessageHeadDirect(text)) return std::move(*head);
  STATUS_TRY(entity::DataMessage m, DecodeDataMessage(text));
  return HeadOf(m);
}

}  // namespace app::bll
