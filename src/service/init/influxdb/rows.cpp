#include "service/init/influxdb/rows.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "service/util/formatx/formatx.h"
#include "service/util/json/json.h"
#include "service/util/stringx/stringx.h"

namespace service::init::influxdb {

using errors::Fail;

CellView CellView::Of(const Cell& c) {
  CellView v;
  std::visit(
      [&v](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          v.kind = Kind::kNull;
        } else if constexpr (std::is_same_v<T, bool>) {
          v.kind = Kind::kBool;
          v.boolean = x;
        } else if constexpr (std::is_same_v<T, Number>) {
          v.kind = Kind::kNumber;
          v.text = x.text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          v.kind = Kind::kString;
          v.text = x;
        } else {
          v.kind = Kind::kNested;
        }
      },
      c);
  return v;
}

errors::Result<double> CellView::Float64() const {
  if (kind != Kind::kNumber) return Fail("not a number");
  return ParseFloat64(text);
}

void VisitRows(const std::vector<Result>& results, RowVisitor& visitor) {
  std::vector<CellView> cells;
  for (const auto& r : results) {
    for (const auto& s : r.Series) {
      if (!visitor.Series(
              SeriesHead{.StatementId = r.StatementId, .Name = s.Name, .Tags = s.Tags, .Columns = s.Columns}))
        continue;
      for (const auto& row : s.Values) {
        cells.clear();
        for (const auto& c : row) cells.push_back(CellView::Of(c));
        visitor.Row(cells);
      }
    }
  }
}

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kInvalid };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
    case Kind::kInvalid: break;
  }
  return "value";
}

Kind KindOf(int c) {
  switch (c) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default: return (c == '-' || (c >= '0' && c <= '9')) ? Kind::kNumber : Kind::kInvalid;
  }
}

std::string QuoteByte(int c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[(c >> 4) & 15] + kHex[c & 15] + "'";
}

// A pull decoder over the bytes of one answer. Every step returns false once
// the answer failed; the first failure is kept in err_.
class Decoder {
 public:
  Decoder(const ReadFn& read, RowVisitor& visitor)
      : read_(read), visitor_(visitor), buf_(std::make_unique<char[]>(kReadBuffer)) {}

  errors::Result<Response> Run() {
    Response resp;
    if (!Answer(resp)) return Fail(*err_);
    return resp;
  }

 private:
  // ------------------------------------------------------------ bytes

  // True when a byte is at pos_; false at the end or on a read error.
  bool Fill() {
    if (pos_ < end_) return true;
    if (eof_ || err_) return false;
    auto n = read_(buf_.get(), kReadBuffer);
    if (!n) return Failed(n.error());
    pos_ = 0;
    end_ = *n;
    if (end_ == 0) eof_ = true;
    return end_ > 0;
  }

  // The next byte that is not blank, not taken; -1 at the end.
  int Peek() {
    for (;;) {
      if (!Fill()) return -1;
      while (pos_ < end_) {
        const char c = buf_[pos_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return static_cast<unsigned char>(c);
        ++pos_;
      }
    }
  }

  bool Failed(const errors::Error& e) {
    if (!err_) err_ = e;
    return false;
  }
  bool Failed(std::string text) { return Failed(errors::Error(std::move(text))); }
  // At the end of the bytes the answer is cut short; otherwise `c` is out
  // of place.
  bool Unexpected(int c, std::string_view context) {
    if (err_) return false;
    if (c < 0) return Failed("unexpected end of JSON input");
    return Failed("invalid character " + QuoteByte(c) + " " + std::string(context));
  }
  bool TypeError(Kind found, std::string_view field, Kind want) {
    return Failed(util::formatx::Sprintf("json: cannot unmarshal %s into field %s of type %s", KindName(found), field,
                                         KindName(want)));
  }

  bool Expect(char want, std::string_view context) {
    int c = Peek();
    if (c != static_cast<unsigned char>(want)) return Unexpected(c, context);
    ++pos_;
    return true;
  }

  // ------------------------------------------------------------ scalars

  // A string (the opening quote next) appended to `out`.
  bool String(std::string& out) {
    ++pos_;  // the quote, checked by the caller
    for (;;) {
      if (!Fill()) return Unexpected(-1, "");
      const char* begin = buf_.get() + pos_;
      const char* stop = begin;
      const char* limit = buf_.get() + end_;
      while (stop < limit && *stop != '"' && *stop != '\\' && static_cast<unsigned char>(*stop) >= 0x20) ++stop;
      out.append(begin, stop);
      pos_ += static_cast<std::size_t>(stop - begin);
      if (stop == limit) continue;
      const unsigned char c = static_cast<unsigned char>(*stop);
      ++pos_;
      if (c == '"') return true;
      if (c < 0x20) return Unexpected(c, "in string literal");
      if (!Escape(out)) return false;
    }
  }

  // The byte after a backslash, and what it stands for.
  bool Escape(std::string& out) {
    if (!Fill()) return Unexpected(-1, "");
    const char c = buf_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return Unexpected(static_cast<unsigned char>(c), "in string escape code");
    }
    unsigned cp = 0;
    if (!Hex4(cp)) return false;
    if (cp >= 0xDC00 && cp < 0xE000) return Failed("invalid \\u escape: a low surrogate alone");
    if (cp >= 0xD800 && cp < 0xDC00) {
      // A high surrogate must be followed by its low one, as the whole-answer
      // decoder requires.
      if (!Fill() || buf_[pos_] != '\\') return Failed("invalid \\u escape: a high surrogate alone");
      ++pos_;
      if (!Fill() || buf_[pos_] != 'u') return Failed("invalid \\u escape: a high surrogate alone");
      ++pos_;
      unsigned low = 0;
      if (!Hex4(low)) return false;
      if (low < 0xDC00 || low >= 0xE000) return Failed("invalid \\u escape: a high surrogate alone");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    util::stringx::AppendUTF8(out, cp);
    return true;
  }

  bool Hex4(unsigned& cp) {
    for (int i = 0; i < 4; ++i) {
      if (!Fill()) return Unexpected(-1, "");
      const char c = buf_[pos_];
      unsigned d = 0;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        return Unexpected(static_cast<unsigned char>(c), "in \\u hexadecimal character escape");
      cp = cp * 16 + d;
      ++pos_;
    }
    return true;
  }

  // The bytes of a number (its first byte next), checked against the JSON
  // grammar, appended to `out`.
  bool NumberText(std::string& out) {
    auto peek = [this]() -> int { return Fill() ? static_cast<unsigned char>(buf_[pos_]) : -1; };
    auto take = [&] { out += buf_[pos_++]; };
    auto digits = [&](std::string_view context) {
      int c = peek();
      if (c < '0' || c > '9') return Unexpected(c, context);
      while (c >= '0' && c <= '9') {
        take();
        c = peek();
      }
      return true;
    };
    if (peek() == '-') take();
    int c = peek();
    if (c == '0') {
      take();
    } else if (!digits("in numeric literal")) {
      return false;
    }
    if (peek() == '.') {
      take();
      if (!digits("after decimal point in numeric literal")) return false;
    }
    c = peek();
    if (c == 'e' || c == 'E') {
      take();
      c = peek();
      if (c == '+' || c == '-') take();
      if (!digits("in exponent of numeric literal")) return false;
    }
    return !err_;
  }

  bool Literal(std::string_view word) {
    for (char w : word) {
      if (!Fill()) return Unexpected(-1, "");
      if (buf_[pos_] != w)
        return Unexpected(static_cast<unsigned char>(buf_[pos_]),
                          "in literal " + std::string(word) + " (expecting '" + w + "')");
      ++pos_;
    }
    return true;
  }

  // Any value, read and dropped, nested at most as deep as the shared codec
  // reads.
  bool Skip() {
    int depth = 0;
    for (;;) {
      int c = Peek();
      switch (KindOf(c)) {
        case Kind::kNull:
          if (!Literal("null")) return false;
          break;
        case Kind::kBool:
          if (!Literal(c == 't' ? "true" : "false")) return false;
          break;
        case Kind::kNumber:
          scratch_.clear();
          if (!NumberText(scratch_)) return false;
          break;
        case Kind::kString:
          scratch_.clear();
          if (!String(scratch_)) return false;
          break;
        case Kind::kArray:
        case Kind::kObject:
          if (depth_ + ++depth > util::json::kMaxDepth) return Failed("exceeded max depth");
          ++pos_;
          closers_.push_back(c == '[' ? ']' : '}');
          if (c == '{') {
            if (Peek() == '}') break;  // closed below
            if (!Key()) return false;
          } else if (Peek() == ']') {
            break;
          }
          continue;  // the first member's value or element
        case Kind::kInvalid: return Unexpected(c, "looking for beginning of value");
      }
      // After a value: close what ends here, or go on with the next one.
      for (;;) {
        if (depth == 0) return true;
        const char closer = closers_.back();
        c = Peek();
        if (c == closer) {
          ++pos_;
          closers_.pop_back();
          --depth;
          continue;
        }
        if (c != ',') return Unexpected(c, closer == ']' ? "after array element" : "after object key:value pair");
        ++pos_;
        if (closer == '}' && !Key()) return false;
        break;
      }
    }
  }

  // An object key and its colon, into key_.
  bool Key() {
    int c = Peek();
    if (c != '"') return Unexpected(c, "looking for beginning of object key string");
    key_.clear();
    if (!String(key_)) return false;
    return Expect(':', "after object key");
  }

  // One more container open while it lives; as deep as the shared codec
  // reads, and no deeper.
  struct Level {
    explicit Level(Decoder& d) : d(d) {
      ok = ++d.depth_ <= util::json::kMaxDepth;
      if (!ok) d.Failed("exceeded max depth");
    }
    ~Level() { --d.depth_; }
    Decoder& d;
    bool ok;
  };

  // Walks the members of an object (its opening brace next), calling
  // member() with key_ set and the value next.
  template <class F>
  bool Object(F&& member) {
    Level level(*this);
    if (!level.ok) return false;
    ++pos_;
    int c = Peek();
    if (c == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!Key()) return false;
      if (!member()) return false;
      c = Peek();
      if (c == '}') {
        ++pos_;
        return true;
      }
      if (c != ',') return Unexpected(c, "after object key:value pair");
      ++pos_;
    }
  }

  // Walks the elements of an array (its opening bracket next).
  template <class F>
  bool Array(F&& element) {
    Level level(*this);
    if (!level.ok) return false;
    ++pos_;
    int c = Peek();
    if (c == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!element()) return false;
      c = Peek();
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (c != ',') return Unexpected(c, "after array element");
      ++pos_;
    }
  }

  // The kind of the value next, with a syntax error for a byte that begins
  // none.
  bool Next(Kind& k) {
    int c = Peek();
    k = KindOf(c);
    if (k == Kind::kInvalid) return Unexpected(c, "looking for beginning of value");
    return true;
  }

  // A member that must be of kind `want` or null (which keeps the zero
  // value): true in `present` when it is there.
  bool Member(std::string_view field, Kind want, bool& present) {
    Kind k;
    if (!Next(k)) return false;
    if (k == Kind::kNull) {
      present = false;
      return Literal("null");
    }
    if (k != want) return TypeError(k, field, want);
    present = true;
    return true;
  }

  bool StringMember(std::string_view field, std::string& out) {
    bool present = false;
    if (!Member(field, Kind::kString, present)) return false;
    if (!present) return true;
    out.clear();
    return String(out);
  }

  // ------------------------------------------------------------ the answer

  // Whether key_ names one of `names` that its object had before (bits of
  // `seen`, one per name): only the first of a repeated member counts, the
  // later ones are read past, as for the whole-answer decoder.
  bool Repeated(std::initializer_list<std::string_view> names, unsigned& seen) const {
    unsigned bit = 1;
    for (std::string_view n : names) {
      if (util::stringx::EqualFold(key_, n)) {
        if (seen & bit) return true;
        seen |= bit;
        return false;
      }
      bit <<= 1;
    }
    return false;
  }

  bool Answer(Response& resp) {
    Kind k;
    if (!Next(k)) return false;
    if (k != Kind::kObject) {
      if (!Skip() || !End()) return false;
      return Failed(util::formatx::Sprintf("json: cannot unmarshal %s into a query answer", KindName(k)));
    }
    unsigned seen = 0;
    bool ok = Object([&] {
      if (Repeated({"results", "error"}, seen)) return Skip();
      if (util::stringx::EqualFold(key_, "results")) {
        bool present = false;
        if (!Member("results", Kind::kArray, present)) return false;
        return !present || Array([&] { return ReadResult(resp.Results.emplace_back()); });
      }
      if (util::stringx::EqualFold(key_, "error")) return StringMember("error", resp.Err);
      return Skip();
    });
    return ok && End();
  }

  // Only blanks may follow the answer; a NUL byte ends it, as it ends the
  // text for the whole-answer decoder.
  bool End() {
    int c = Peek();
    if (c == 0) return !err_;
    if (c > 0) return Unexpected(c, "after top-level value");
    return !err_;
  }

  bool ReadResult(influxdb::Result& r) {
    Kind k;
    if (!Next(k)) return false;
    if (k != Kind::kObject) return TypeError(k, "results", Kind::kObject);
    unsigned seen = 0;
    return Object([&] {
      if (Repeated({"statement_id", "series", "messages", "error"}, seen)) return Skip();
      if (util::stringx::EqualFold(key_, "statement_id")) {
        bool present = false;
        if (!Member("statement_id", Kind::kNumber, present)) return false;
        if (!present) return true;
        scratch_.clear();
        if (!NumberText(scratch_)) return false;
        auto id = Number{scratch_}.Int64();
        if (!id) return Failed(id.error());
        r.StatementId = static_cast<int>(*id);
        return true;
      }
      if (util::stringx::EqualFold(key_, "series")) {
        bool present = false;
        if (!Member("series", Kind::kArray, present)) return false;
        return !present || Array([&] { return ReadSeries(r.StatementId); });
      }
      if (util::stringx::EqualFold(key_, "messages")) {
        bool present = false;
        if (!Member("messages", Kind::kArray, present)) return false;
        return !present || Array([&] {
          Kind mk;
          if (!Next(mk)) return false;
          if (mk != Kind::kObject) return TypeError(mk, "messages", Kind::kObject);
          Message& m = r.Messages.emplace_back();
          unsigned seen_m = 0;
          return Object([&] {
            if (Repeated({"level", "text"}, seen_m)) return Skip();
            if (util::stringx::EqualFold(key_, "level")) return StringMember("level", m.Level);
            if (util::stringx::EqualFold(key_, "text")) return StringMember("text", m.Text);
            return Skip();
          });
        });
      }
      if (util::stringx::EqualFold(key_, "error")) return StringMember("error", r.Err);
      return Skip();
    });
  }

  // One series: its head, then its rows handed over as they are read.
  bool ReadSeries(int statement_id) {
    Kind k;
    if (!Next(k)) return false;
    if (k != Kind::kObject) return TypeError(k, "series", Kind::kObject);
    name_.clear();
    tags_.clear();
    columns_.clear();
    held_.clear();
    bool have_columns = false, began = false, wanted = false, streamed = false;
    auto begin = [&] {
      if (!began) {
        began = true;
        wanted =
            visitor_.Series(SeriesHead{.StatementId = statement_id, .Name = name_, .Tags = tags_, .Columns = columns_});
      }
    };
    unsigned seen = 0;
    bool ok = Object([&] {
      if (Repeated({"name", "tags", "columns", "values", "partial"}, seen)) return Skip();
      if (util::stringx::EqualFold(key_, "name")) return StringMember("name", name_);
      if (util::stringx::EqualFold(key_, "tags")) {
        if (streamed) return Failed("json: series tags after its values");
        bool present = false;
        if (!Member("tags", Kind::kObject, present)) return false;
        return !present || Object([&] {
          Kind tk;
          if (!Next(tk)) return false;
          if (tk != Kind::kString) return TypeError(tk, "tags", Kind::kString);
          std::string& v = tags_[key_];
          v.clear();
          return String(v);
        });
      }
      if (util::stringx::EqualFold(key_, "columns")) {
        if (streamed) return Failed("json: series columns after its values");
        bool present = false;
        if (!Member("columns", Kind::kArray, present)) return false;
        have_columns = true;
        return !present || Array([&] {
          Kind ck;
          if (!Next(ck)) return false;
          if (ck != Kind::kString) return TypeError(ck, "columns", Kind::kString);
          return String(columns_.emplace_back());
        });
      }
      if (util::stringx::EqualFold(key_, "values")) {
        bool present = false;
        if (!Member("values", Kind::kArray, present)) return false;
        if (!present) return true;
        const bool stream = have_columns;
        if (stream) {
          begin();
          streamed = true;
        }
        return Array([&] {
          Kind rk;
          if (!Next(rk)) return false;
          if (rk != Kind::kArray) return TypeError(rk, "values", Kind::kArray);
          if (stream && !wanted) return Skip();
          if (!ReadRow()) return false;
          if (stream) {
            visitor_.Row(cells_);
          } else {
            auto& held = held_.emplace_back();
            for (const auto& c : cells_) held.push_back(Owned(c));
          }
          return true;
        });
      }
      if (util::stringx::EqualFold(key_, "partial")) {
        bool present = false;
        if (!Member("partial", Kind::kBool, present)) return false;
        return !present || Literal(buf_[pos_] == 't' ? "true" : "false");
      }
      return Skip();
    });
    if (!ok) return false;
    // A series without rows is begun too, and rows read before the columns
    // go out now, under the whole head.
    begin();
    if (wanted) {
      for (const auto& row : held_) {
        cells_.clear();
        for (const auto& c : row) cells_.push_back(CellView::Of(c));
        visitor_.Row(cells_);
      }
    }
    held_.clear();
    return true;
  }

  // One row (its opening bracket next) into cells_, whose texts point into
  // text_.
  bool ReadRow() {
    text_.clear();
    cells_.clear();
    spans_.clear();
    bool ok = Array([&] {
      Kind k;
      if (!Next(k)) return false;
      CellView cell;
      std::size_t from = text_.size();
      switch (k) {
        case Kind::kNull:
          if (!Literal("null")) return false;
          cell.kind = CellView::Kind::kNull;
          break;
        case Kind::kBool:
          cell.kind = CellView::Kind::kBool;
          cell.boolean = buf_[pos_] == 't';
          if (!Literal(cell.boolean ? "true" : "false")) return false;
          break;
        case Kind::kNumber:
          cell.kind = CellView::Kind::kNumber;
          if (!NumberText(text_)) return false;
          break;
        case Kind::kString:
          cell.kind = CellView::Kind::kString;
          if (!String(text_)) return false;
          break;
        default:
          // The server sends no nested cells in InfluxQL answers; one is
          // read past and handed over without its content.
          cell.kind = CellView::Kind::kNested;
          if (!Skip()) return false;
          break;
      }
      cells_.push_back(cell);
      spans_.emplace_back(from, text_.size() - from);
      return true;
    });
    if (!ok) return false;
    // The texts are placed once the row is complete: text_ may have moved
    // while it grew.
    for (std::size_t i = 0; i < cells_.size(); ++i)
      cells_[i].text = std::string_view(text_).substr(spans_[i].first, spans_[i].second);
    return true;
  }

  static Cell Owned(const CellView& c) {
    switch (c.kind) {
      case CellView::Kind::kNull: return nullptr;
      case CellView::Kind::kBool: return c.boolean;
      case CellView::Kind::kNumber: return Number{std::string(c.text)};
      case CellView::Kind::kString: return std::string(c.text);
      case CellView::Kind::kNested: break;
    }
    return util::json::Value();
  }

  const ReadFn& read_;
  RowVisitor& visitor_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  std::optional<errors::Error> err_;
  int depth_ = 0;  // containers open around the value being read

  std::string key_, scratch_;
  std::vector<char> closers_;
  // The series being read.
  std::string name_;
  std::map<std::string, std::string> tags_;
  std::vector<std::string> columns_;
  std::vector<std::vector<Cell>> held_;  // rows read before the columns
  // The row being read.
  std::string text_;
  std::vector<CellView> cells_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

}  // namespace

errors::Result<Response> DecodeRows(const ReadFn& read, RowVisitor& visitor) { return Decoder(read, visitor).Run(); }

}  // namespace service::init::influxdb
