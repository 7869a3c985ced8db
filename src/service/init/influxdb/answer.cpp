#include "service/init/influxdb/answer.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "service/util/formatx/formatx.h"
#include "service/util/stringx/stringx.h"

namespace service::init::influxdb {

using errors::Fail;

errors::Result<double> Number::Float64() const { return ParseFloat64(text); }

errors::Result<double> ParseFloat64(std::string_view text) {
  double v = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') return Fail(util::formatx::Sprintf("invalid number %q", text));
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec == std::errc::result_out_of_range) return Fail(util::formatx::Sprintf("number %s out of range", text));
  if (ec != std::errc() || ptr != end || begin == end) return Fail(util::formatx::Sprintf("invalid number %q", text));
  return v;
}

errors::Result<int64_t> Number::Int64() const {
  int64_t v = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec == std::errc::result_out_of_range) return Fail(util::formatx::Sprintf("number %s out of range", text));
  if (ec != std::errc() || ptr != end || begin == end) return Fail(util::formatx::Sprintf("invalid integer %q", text));
  return v;
}

namespace {

// A parsed JSON value that keeps number texts. Only the decoder uses it; the
// answer records are filled from it afterwards.
struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  struct Member;
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // number text or string
  std::vector<Node> items;
  // A record of its own: clang cannot build a std::pair holding the Node it
  // is declared in (libstdc++ checks the pair while Node is incomplete).
  std::vector<Member> members;
};
struct Node::Member {
  std::string key;
  Node value;
};

// Builds a Node tree from the parser's events. Integers arrive as values
// only, so they are written back in decimal, which is their JSON text;
// every other number arrives with the text the server sent.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return Put(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::kBool;
    n.boolean = v;
    return Put(std::move(n));
  }
  bool number_integer(json::number_integer_t v) { return PutNumber(std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return PutNumber(std::to_string(v)); }
  bool number_float(json::number_float_t, const json::string_t& s) { return PutNumber(s); }
  bool string(json::string_t& s) {
    Node n;
    n.kind = Node::Kind::kString;
    n.text = std::move(s);
    return Put(std::move(n));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    Node n;
    n.kind = Node::Kind::kObject;
    return Open(std::move(n));
  }
  bool key(json::string_t& k) {
    stack_.back()->members.push_back(Node::Member{std::move(k), Node{}});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Node n;
    n.kind = Node::Kind::kArray;
    return Open(std::move(n));
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Node& root() { return root_; }

 private:
  bool PutNumber(std::string text) {
    Node n;
    n.kind = Node::Kind::kNumber;
    n.text = std::move(text);
    return Put(std::move(n));
  }
  // Places a finished scalar where the parser is: the root, the next array
  // item, or the value of the last object key.
  Node* Place(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node* top = stack_.back();
    if (top->kind == Node::Kind::kArray) {
      top->items.push_back(std::move(n));
      return &top->items.back();
    }
    top->members.back().value = std::move(n);
    return &top->members.back().value;
  }
  bool Put(Node n) {
    Place(std::move(n));
    return true;
  }
  bool Open(Node n) {
    // As deep as the shared codec reads, and no deeper: the tree is walked
    // and freed recursively, so an answer nested without bound would
    // overflow the stack.
    if (stack_.size() >= static_cast<std::size_t>(util::json::kMaxDepth)) return false;
    stack_.push_back(Place(std::move(n)));
    return true;
  }

  Node root_;
  // Pointers stay valid: a container is only appended to while it is the
  // top of the stack, and nothing below the top changes meanwhile.
  std::vector<Node*> stack_;
};

// The first member named `key`. Keys match without regard to case, as the
// shared codec matches them; of a repeated member the first counts, which is
// also what an answer read row by row can keep to (rows.h).
const Node* Member(const Node& obj, std::string_view key) {
  if (obj.kind != Node::Kind::kObject) return nullptr;
  for (const auto& [k, v] : obj.members) {
    if (util::stringx::EqualFold(k, key)) return &v;
  }
  return nullptr;
}

util::json::Value ToValue(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull: return nullptr;
    case Node::Kind::kBool: return n.boolean;
    case Node::Kind::kNumber: {
      Number num{n.text};
      if (auto v = num.Float64()) return *v;
      return n.text;
    }
    case Node::Kind::kString: return n.text;
    case Node::Kind::kArray: {
      util::json::Value a = util::json::Value::array();
      for (const auto& item : n.items) a.push_back(ToValue(item));
      return a;
    }
    case Node::Kind::kObject: {
      util::json::Value o = util::json::Value::object();
      for (const auto& [k, v] : n.members) o[k] = ToValue(v);
      return o;
    }
  }
  return nullptr;
}

Cell ToCell(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull: return nullptr;
    case Node::Kind::kBool: return n.boolean;
    case Node::Kind::kNumber: return Number{n.text};
    case Node::Kind::kString: return n.text;
    default: return ToValue(n);
  }
}

std::string KindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::kNull: return "null";
    case Node::Kind::kBool: return "bool";
    case Node::Kind::kNumber: return "number";
    case Node::Kind::kString: return "string";
    case Node::Kind::kArray: return "array";
    case Node::Kind::kObject: return "object";
  }
  return "value";
}

// Field decoders: a missing field or null keeps the zero value; a value of
// the wrong kind fails the decode, naming the field.
errors::Status Expect(const Node& n, Node::Kind want, std::string_view field) {
  if (n.kind == want) return {};
  return Fail(util::formatx::Sprintf("json: cannot unmarshal %s into field %s of type %s", KindName(n.kind), field,
                                     KindName(want)));
}

errors::Status GetString(const Node& obj, std::string_view key, std::string& out) {
  const Node* n = Member(obj, key);
  if (!n || n->kind == Node::Kind::kNull) return {};
  STATUS_RETURN_IF_ERROR(Expect(*n, Node::Kind::kString, key));
  out = n->text;
  return {};
}

errors::Status GetBool(const Node& obj, std::string_view key, bool& out) {
  const Node* n = Member(obj, key);
  if (!n || n->kind == Node::Kind::kNull) return {};
  STATUS_RETURN_IF_ERROR(Expect(*n, Node::Kind::kBool, key));
  out = n->boolean;
  return {};
}

// The array under `key`, or nullptr when absent or null.
errors::Result<const Node*> GetArray(const Node& obj, std::string_view key) {
  const Node* n = Member(obj, key);
  if (!n || n->kind == Node::Kind::kNull) return static_cast<const Node*>(nullptr);
  STATUS_RETURN_IF_ERROR(Expect(*n, Node::Kind::kArray, key));
  return n;
}

errors::Status DecodeSeries(const Node& n, Series& s) {
  STATUS_RETURN_IF_ERROR(Expect(n, Node::Kind::kObject, "series"));
  STATUS_RETURN_IF_ERROR(GetString(n, "name", s.Name));
  if (const Node* tags = Member(n, "tags"); tags && tags->kind != Node::Kind::kNull) {
    STATUS_RETURN_IF_ERROR(Expect(*tags, Node::Kind::kObject, "tags"));
    for (const auto& [k, v] : tags->members) {
      STATUS_RETURN_IF_ERROR(Expect(v, Node::Kind::kString, "tags"));
      s.Tags[k] = v.text;
    }
  }
  STATUS_TRY(const Node* columns, GetArray(n, "columns"));
  if (columns) {
    for (const auto& c : columns->items) {
      STATUS_RETURN_IF_ERROR(Expect(c, Node::Kind::kString, "columns"));
      s.Columns.push_back(c.text);
    }
  }
  STATUS_TRY(const Node* values, GetArray(n, "values"));
  if (values) {
    s.Values.reserve(values->items.size());
    for (const auto& row : values->items) {
      STATUS_RETURN_IF_ERROR(Expect(row, Node::Kind::kArray, "values"));
      std::vector<Cell> cells;
      cells.reserve(row.items.size());
      for (const auto& c : row.items) cells.push_back(ToCell(c));
      s.Values.push_back(std::move(cells));
    }
  }
  return GetBool(n, "partial", s.Partial);
}

errors::Status DecodeResult(const Node& n, Result& r) {
  STATUS_RETURN_IF_ERROR(Expect(n, Node::Kind::kObject, "results"));
  if (const Node* id = Member(n, "statement_id"); id && id->kind != Node::Kind::kNull) {
    STATUS_RETURN_IF_ERROR(Expect(*id, Node::Kind::kNumber, "statement_id"));
    STATUS_TRY(int64_t v, (Number{id->text}.Int64()));
    r.StatementId = static_cast<int>(v);
  }
  STATUS_TRY(const Node* series, GetArray(n, "series"));
  if (series) {
    for (const auto& s : series->items) STATUS_RETURN_IF_ERROR(DecodeSeries(s, r.Series.emplace_back()));
  }
  STATUS_TRY(const Node* messages, GetArray(n, "messages"));
  if (messages) {
    for (const auto& m : messages->items) {
      STATUS_RETURN_IF_ERROR(Expect(m, Node::Kind::kObject, "messages"));
      Message& msg = r.Messages.emplace_back();
      STATUS_RETURN_IF_ERROR(GetString(m, "level", msg.Level));
      STATUS_RETURN_IF_ERROR(GetString(m, "text", msg.Text));
    }
  }
  return GetString(n, "error", r.Err);
}

}  // namespace

errors::Result<Response> DecodeResponse(std::string_view body) {
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body, &builder);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    // The shared codec words the syntax error (or the nesting beyond its
    // depth) the way the rest of the service reports undecodable JSON.
    auto parsed = util::json::Parse(body);
    if (!parsed) return Fail(parsed.error());
    return Fail("invalid JSON answer");
  }
  const Node& root = builder.root();
  if (root.kind != Node::Kind::kObject)
    return Fail(util::formatx::Sprintf("json: cannot unmarshal %s into a query answer", KindName(root.kind)));
  Response resp;
  STATUS_TRY(const Node* results, GetArray(root, "results"));
  if (results) {
    resp.Results.reserve(results->items.size());
    for (const auto& r : results->items) STATUS_RETURN_IF_ERROR(DecodeResult(r, resp.Results.emplace_back()));
  }
  STATUS_RETURN_IF_ERROR(GetString(root, "error", resp.Err));
  return resp;
}

void AppendDefaultForm(std::string& out, const Number& n, bool) { out += n.text; }

void AppendDefaultForm(std::string& out, const Cell& c, bool plus) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          out += "<nil>";
        else if constexpr (std::is_same_v<T, bool>)
          out += v ? "true" : "false";
        else if constexpr (std::is_same_v<T, Number>)
          out += v.text;
        else if constexpr (std::is_same_v<T, std::string>)
          out += v;
        else
          out += util::formatx::ToString(v, plus);
      },
      c);
}

void AppendDefaultForm(std::string& out, const Series& s, bool plus) {
  using util::formatx::ToString;
  if (plus) {
    out += "{Name:" + s.Name + " Tags:" + ToString(s.Tags) + " Columns:" + ToString(s.Columns) +
           " Values:" + ToString(s.Values, true) + " Partial:" + (s.Partial ? "true" : "false") + "}";
  } else {
    out += "{" + s.Name + " " + ToString(s.Tags) + " " + ToString(s.Columns) + " " + ToString(s.Values) + " " +
           (s.Partial ? "true" : "false") + "}";
  }
}

void AppendDefaultForm(std::string& out, const Message& m, bool plus) {
  out += plus ? "{Level:" + m.Level + " Text:" + m.Text + "}" : "{" + m.Level + " " + m.Text + "}";
}

void AppendDefaultForm(std::string& out, const Result& r, bool plus) {
  using util::formatx::ToString;
  if (plus) {
    out += "{StatementId:" + std::to_string(r.StatementId) + " Series:" + ToString(r.Series, true) +
           " Messages:" + ToString(r.Messages, true) + " Err:" + r.Err + "}";
  } else {
    out +=
        "{" + std::to_string(r.StatementId) + " " + ToString(r.Series) + " " + ToString(r.Messages) + " " + r.Err + "}";
  }
}

}  // namespace service::init::influxdb
