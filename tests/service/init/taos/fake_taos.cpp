/*
 * Answers SQL posted over HTTP from an in-memory model of databases, super tables and sub-tables,
 * in the JSON shape of TDengine's REST interface. A request passes the authorization check, is
 * recorded and perhaps delayed, then gets a canned answer, a forced failure or a real run. A real
 * run turns the text into tokens, parses them with a one-way cursor and applies the statement to a
 * copy of the state, which replaces the original only on success. Errors inside a run are thrown
 * as TaosError and become a code and text in the body. One mutex guards the state, the request log
 * and the injected faults, and is released during delays.
 */
#include "fake_taos.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "testing/http_server.h"

namespace testing_taos {

namespace {

// An error answer: TDengine's code and text.
struct TaosError {
  int code;
  std::string desc;
};

constexpr int kSyntax = 0x2600;
constexpr int kInvalidColumn = 0x2602;
constexpr int kDuplicated = 0x2603;
constexpr int kNoDatabase = 0x2616;
constexpr int kNoTable = 0x2662;
constexpr int kBadValue = 0x2605;

// Bare words are kWord and may serve as keywords or names; backquoted text is kName and can't
// match a keyword. kEnd closes the list.
enum class Kind { kWord, kName, kString, kNumber, kPunct, kEnd };

struct Token {
  Kind kind;
  std::string text;  // word (upper case), name, literal value, number or punctuation
};

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Being noreturn, it lets value-returning functions end in an error without a dummy return.
// Handle() catches what it throws.
[[noreturn]] void Throw(int code, std::string desc) { throw TaosError{code, std::move(desc)}; }

// Splits the whole statement before any parsing, so a bad character near the end is reported ahead
// of a grammar error near the start. Words keep their original case here; the parser folds them as
// needed.
std::vector<Token> Tokenize(const std::string& sql) {
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '`') {
      std::size_t end = sql.find('`', i + 1);
      if (end == std::string::npos) Throw(kSyntax, "syntax error near \"" + sql.substr(i) + "\" (unclosed name)");
      out.push_back({Kind::kName, sql.substr(i + 1, end - i - 1)});
      i = end + 1;
    } else if (c == '\'' || c == '"') {
      std::string v;
      std::size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        char d = sql[j];
        // An unknown escape keeps its backslash, so \% stays two characters. A doubled quote is
        // not an escape: it closes the string and opens another.
        if (d == '\\' && j + 1 < n) {
          char e = sql[j + 1];
          switch (e) {
            case 'n': v += '\n'; break;
            case 'r': v += '\r'; break;
            case 't': v += '\t'; break;
            case '\\': v += '\\'; break;
            case '\'': v += '\''; break;
            case '"': v += '"'; break;
            default: v += '\\'; v += e;
          }
          j += 2;
        } else if (d == c) {
          closed = true;
          ++j;
          break;
        } else {
          v += d;
          ++j;
        }
      }
      if (!closed) Throw(kSyntax, "syntax error near \"" + sql.substr(i) + "\" (unclosed string)");
      out.push_back({Kind::kString, v});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || ((c == '-' || c == '+' || c == '.') && i + 1 < n &&
                                                               std::isdigit(static_cast<unsigned char>(sql[i + 1])))) {
      std::size_t j = i + 1;
      // Letters are taken greedily and a sign only after an exponent letter, so 1e-5 is one token.
      // So is 12abc, which Literal() later refuses because the conversion stops after 2 of its 5
      // characters.
      while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '.' ||
                       ((sql[j] == '+' || sql[j] == '-') && (sql[j - 1] == 'e' || sql[j - 1] == 'E'))))
        ++j;
      out.push_back({Kind::kNumber, sql.substr(i, j - i)});
      i = j;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i + 1;
      while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
      out.push_back({Kind::kWord, sql.substr(i, j - i)});
      i = j;
    } else if (std::string_view("(),.=*;").find(c) != std::string_view::npos) {
      out.push_back({Kind::kPunct, std::string(1, c)});
      ++i;
    } else {
      Throw(kSyntax, "syntax error near \"" + sql.substr(i) + "\"");
    }
  }
  // The end token keeps Peek() within bounds: no parser method leaves the cursor beyond it.
  out.push_back({Kind::kEnd, ""});
  return out;
}

// A cursor over the tokens without backtracking. The Try methods consume a token only on a match
// and report the outcome, while their plain counterparts throw a syntax error on a mismatch.
class Parser {
 public:
  explicit Parser(std::vector<Token> t) : t_(std::move(t)) {}

  const Token& Peek() const { return t_[i_]; }
  // Only the token is folded to upper case, so callers must pass keywords in upper case.
  bool AtWord(const char* w) const { return Peek().kind == Kind::kWord && Upper(Peek().text) == w; }
  bool AtPunct(char p) const { return Peek().kind == Kind::kPunct && Peek().text[0] == p; }
  [[noreturn]] void Fail() const {
    std::string near;
    // Quotes at most three tokens from the cursor on, and nothing when the statement has ended.
    for (std::size_t k = i_; k < t_.size() && k < i_ + 3 && t_[k].kind != Kind::kEnd; ++k)
      near += (near.empty() ? "" : " ") + t_[k].text;
    Throw(kSyntax, "syntax error near \"" + near + "\"");
  }
  void Word(const char* w) {
    if (!AtWord(w)) Fail();
    ++i_;
  }
  bool TryWord(const char* w) {
    if (!AtWord(w)) return false;
    ++i_;
    return true;
  }
  void Punct(char p) {
    if (!AtPunct(p)) Fail();
    ++i_;
  }
  bool TryPunct(char p) {
    if (!AtPunct(p)) return false;
    ++i_;
    return true;
  }
  // A name: backquoted as written, bare folded to lower case.
  std::string Name() {
    const Token& t = Peek();
    if (t.kind == Kind::kName) {
      ++i_;
      return t.text;
    }
    if (t.kind == Kind::kWord) {
      ++i_;
      return Lower(t.text);
    }
    Fail();
  }
  // [db.]name
  std::pair<std::string, std::string> Qualified(const std::string& default_db) {
    // A qualified name works without a default database. Whether the database exists is not
    // checked here but by `need_db` in Run().
    std::string a = Name();
    if (TryPunct('.')) return {a, Name()};
    if (default_db.empty()) Throw(kNoDatabase, "Database not specified or available");
    return {default_db, a};
  }
  std::string Type() {
    if (Peek().kind != Kind::kWord) Fail();
    // The type is rebuilt without spaces and in upper case, so "binary ( 64 )" becomes BINARY(64).
    // CheckValue() and MetaLength() rely on this form to read the length after the bracket.
    std::string type = Upper(Peek().text);
    ++i_;
    if (TryPunct('(')) {
      if (Peek().kind != Kind::kNumber) Fail();
      type += "(" + Peek().text + ")";
      ++i_;
      Punct(')');
    }
    static const std::set<std::string> kKnown = {"TIMESTAMP", "BOOL", "DOUBLE", "FLOAT", "INT", "BIGINT"};
    // String types must carry a length and the others must not: both BINARY and INT(4) are
    // refused.
    if (!kKnown.contains(type) && !type.starts_with("BINARY(") && !type.starts_with("NCHAR(") &&
        !type.starts_with("VARCHAR("))
      Throw(kSyntax, "syntax error near \"" + type + "\" (invalid data type)");
    return type;
  }
  Json Literal() {
    const Token& t = Peek();
    // The cursor moves on before the token is judged; the failing path steps back so that Fail()
    // quotes the offending token.
    ++i_;
    switch (t.kind) {
      case Kind::kString: return t.text;
      case Kind::kNumber: {
        std::size_t used = 0;
        double d = 0;
        try {
          // Every number becomes a double, so 5 is stored as 5.0.
          d = std::stod(t.text, &used);
        } catch (...) {
          // std::stod throws on an out-of-range value such as 1e999. Setting `used` to 0 sends
          // that case into the length check below, since a number token is never empty.
          used = 0;
        }
        if (used != t.text.size()) Throw(kBadValue, "Illegal number: " + t.text);
        return d;
      }
      case Kind::kWord:
        if (Upper(t.text) == "TRUE") return true;
        if (Upper(t.text) == "FALSE") return false;
        if (Upper(t.text) == "NULL") return nullptr;
        break;
      default: break;
    }
    --i_;
    Fail();
  }
  std::vector<std::string> NameList() {
    std::vector<std::string> out;
    Punct('(');
    do out.push_back(Name());
    while (TryPunct(','));
    Punct(')');
    return out;
  }
  std::vector<Json> LiteralList() {
    std::vector<Json> out;
    Punct('(');
    // An empty value list is allowed here, unlike in NameList(), which needs at least one name.
    if (TryPunct(')')) return out;
    do out.push_back(Literal());
    while (TryPunct(','));
    Punct(')');
    return out;
  }
  void End() {
    // Anything left over is an error, including a closing semicolon.
    if (Peek().kind != Kind::kEnd) Fail();
  }

 private:
  std::vector<Token> t_;
  std::size_t i_ = 0;
};

bool ValidTime(const Json& v) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  // Checks the shape only, as in "2024-01-02 03:04:05.678": 23 characters with separators at fixed
  // positions and digits elsewhere. Calendar ranges are not examined.
  if (s.size() != 23) return false;
  for (std::size_t k = 0; k < s.size(); ++k) {
    char c = s[k];
    bool digit = std::isdigit(static_cast<unsigned char>(c));
    if (k == 4 || k == 7) {
      if (c != '-') return false;
    } else if (k == 10) {
      if (c != ' ') return false;
    } else if (k == 13 || k == 16) {
      if (c != ':') return false;
    } else if (k == 19) {
      if (c != '.') return false;
    } else if (!digit) {
      return false;
    }
  }
  return true;
}

// Checks a value against a column type, as TDengine would refuse it.
void CheckValue(const Column& col, const Json& v) {
  // Null passes for any column type.
  if (v.is_null()) return;
  const std::string& t = col.Type;
  bool ok = false;
  if (t == "TIMESTAMP")
    ok = ValidTime(v);
  else if (t == "BOOL")
    ok = v.is_boolean();
  else if (t == "DOUBLE" || t == "FLOAT" || t == "INT" || t == "BIGINT")
    ok = v.is_number();
  else
    ok = v.is_string();
  if (!ok) Throw(kBadValue, "Invalid value for column " + col.Name + ": " + v.dump());
  // Timestamps are strings too, but their type has no bracket and so skips the length check.
  // Length is counted in bytes: BINARY(4) takes "abcd" and refuses "abcde".
  if (v.is_string() && t.find('(') != std::string::npos) {
    std::size_t len = std::stoul(t.substr(t.find('(') + 1));
    if (v.get<std::string>().size() > len) Throw(kBadValue, "Value too long for column/tag: " + col.Name);
  }
}

// The match is exact, because Name() has already folded bare names. The pointer leads into `cols`
// and is valid only until that vector changes.
const Column* FindColumn(const std::vector<Column>& cols, const std::string& name) {
  for (const auto& c : cols)
    if (c.Name == name) return &c;
  return nullptr;
}

std::string MetaType(const std::string& type) {
  // Together with MetaLength(), this reports a BINARY(20) column as VARCHAR with length 20.
  if (type.starts_with("BINARY(")) return "VARCHAR";
  if (type.starts_with("NCHAR(")) return "NCHAR";
  return type;
}

int MetaLength(const std::string& type) {
  // std::stoi stops at the closing bracket, so the rest of the type needs no trimming.
  if (auto open = type.find('('); open != std::string::npos) return std::stoi(type.substr(open + 1));
  if (type == "BOOL") return 1;
  return 8;
}

// A statement without a result set still answers with a table: one row and one column holding the
// affected row count.
Json Ok(int affected) {
  return {{"code", 0},
          {"column_meta", Json::array({Json::array({"affected_rows", "INT", 4})})},
          {"data", Json::array({Json::array({affected})})},
          {"rows", 1}};
}

Json Rows(const std::vector<std::pair<std::string, std::string>>& cols, const std::vector<Json>& rows) {
  Json meta = Json::array();
  for (const auto& [name, type] : cols) meta.push_back(Json::array({name, MetaType(type), MetaLength(type)}));
  Json data = Json::array();
  for (const auto& r : rows) data.push_back(r);
  return {{"code", 0}, {"column_meta", meta}, {"data", data}, {"rows", rows.size()}};
}

// Executes one statement directly on `dbs` and throws TaosError on failure, so the caller must
// pass a copy if it wants to keep the old state. Each branch parses to the end of the statement
// before it looks up databases or tables, so a syntax error wins over a missing table.
Json Run(std::map<std::string, Database>& dbs, const std::string& default_db, const std::string& sql) {
  Parser p(Tokenize(sql));
  auto need_db = [&](const std::string& name) -> Database& {
    auto it = dbs.find(name);
    if (it == dbs.end()) Throw(kNoDatabase, "Database not specified or available");
    return it->second;
  };
  if (p.TryWord("CREATE")) {
    if (p.TryWord("DATABASE")) {
      bool if_not = false;
      if (p.TryWord("IF")) {
        p.Word("NOT");
        p.Word("EXISTS");
        if_not = true;
      }
      std::string name = p.Name();
      p.End();
      if (dbs.contains(name) && !if_not) Throw(0x0381, "Database already exists");
      // Indexing creates a missing database and leaves an existing one untouched, which is all
      // that IF NOT EXISTS needs.
      dbs[name];
      return Ok(0);
    }
    if (!p.TryWord("STABLE")) p.Word("TABLE");
    bool if_not = false;
    if (p.TryWord("IF")) {
      p.Word("NOT");
      p.Word("EXISTS");
      if_not = true;
    }
    auto [dbname, name] = p.Qualified(default_db);
    SuperTable st;
    // One set covers columns and tags, because SELECT looks names up in both and they must not
    // clash.
    std::set<std::string> seen;
    p.Punct('(');
    do {
      Column c{p.Name(), ""};
      c.Type = p.Type();
      if (!seen.insert(c.Name).second) Throw(kDuplicated, "duplicated column names");
      st.Columns.push_back(c);
    } while (p.TryPunct(','));
    p.Punct(')');
    p.Word("TAGS");
    p.Punct('(');
    // An empty tag list is let through the grammar so that it gets its own error code below
    // instead of a syntax error.
    if (!p.AtPunct(')')) {
      do {
        Column c{p.Name(), ""};
        c.Type = p.Type();
        if (!seen.insert(c.Name).second) Throw(kDuplicated, "duplicated column names");
        st.Tags.push_back(c);
      } while (p.TryPunct(','));
    }
    p.Punct(')');
    p.End();
    Database& db = need_db(dbname);
    if (st.Columns.empty() || st.Columns[0].Type != "TIMESTAMP") Throw(0x2614, "first column must be timestamp");
    if (st.Tags.empty()) Throw(0x2611, "tags number should not be zero");
    // Super tables and sub-tables share one namespace within a database. With IF NOT EXISTS, an
    // existing table counts as success and keeps its definition, even if the columns differ.
    if (db.Supers.contains(name) || db.Subs.contains(name)) {
      if (if_not) return Ok(0);
      Throw(0x2603, "Table already exists");
    }
    db.Supers[name] = st;
    return Ok(0);
  }
  if (p.TryWord("INSERT")) {
    p.Word("INTO");
    auto [dbname, sub] = p.Qualified(default_db);
    p.Word("USING");
    auto [sdbname, super] = p.Qualified(default_db);
    std::vector<std::string> tag_names;
    bool named_tags = false;
    if (p.AtPunct('(')) {
      tag_names = p.NameList();
      named_tags = true;
    }
    p.Word("TAGS");
    std::vector<Json> tag_values = p.LiteralList();
    std::vector<std::string> cols = p.NameList();
    p.Word("VALUES");
    std::vector<Json> values = p.LiteralList();
    p.End();
    Database& db = need_db(dbname);
    Database& sdb = need_db(sdbname);
    auto sit = sdb.Supers.find(super);
    if (sit == sdb.Supers.end()) Throw(kNoTable, "Table does not exist");
    const SuperTable& st = sit->second;
    // Without a name list, values pair with the tags in declaration order. For three declared
    // tags, two values fill the first two and leave the third unset, while five values yield only
    // three names and fail the count check below.
    if (!named_tags)
      for (std::size_t k = 0; k < st.Tags.size() && k < tag_values.size(); ++k) tag_names.push_back(st.Tags[k].Name);
    if (tag_names.size() != tag_values.size()) Throw(0x2609, "tags number not matched");
    if (cols.size() != values.size()) Throw(0x2609, "Illegal number of columns");
    std::map<std::string, Json> tags;
    for (std::size_t k = 0; k < tag_names.size(); ++k) {
      const Column* c = FindColumn(st.Tags, tag_names[k]);
      if (!c) Throw(kInvalidColumn, "invalid column/tag name: " + tag_names[k]);
      CheckValue(*c, tag_values[k]);
      // A null tag is left out of the map; SELECT turns a missing entry back into null.
      if (!tag_values[k].is_null()) tags[c->Name] = tag_values[k];
    }
    std::map<std::string, Json> row;
    for (std::size_t k = 0; k < cols.size(); ++k) {
      const Column* c = FindColumn(st.Columns, cols[k]);
      if (!c) Throw(kInvalidColumn, "invalid column name: " + cols[k]);
      CheckValue(*c, values[k]);
      row[c->Name] = values[k];
    }
    if (!row.contains(st.Columns[0].Name)) Throw(0x2614, "primary timestamp column can not be null");
    // The first insert creates the sub-table and fixes its super table and tags. Later inserts
    // have their tags checked but not stored; changing one takes ALTER TABLE ... SET TAG.
    auto [it, created] = db.Subs.try_emplace(sub);
    if (created) {
      it->second.Super = super;
      it->second.Tags = tags;
    } else if (it->second.Super != super) {
      Throw(0x2603, "Table already exists in other stables");
    }
    // Rows are appended in arrival order, and rows with equal timestamps are not merged.
    it->second.Rows.push_back(row);
    return Ok(1);
  }
  if (p.TryWord("ALTER")) {
    if (p.TryWord("STABLE")) {
      auto [dbname, name] = p.Qualified(default_db);
      p.Word("ADD");
      p.Word("COLUMN");
      Column c{p.Name(), ""};
      c.Type = p.Type();
      p.End();
      Database& db = need_db(dbname);
      auto it = db.Supers.find(name);
      if (it == db.Supers.end()) Throw(kNoTable, "Table does not exist");
      if (FindColumn(it->second.Columns, c.Name) || FindColumn(it->second.Tags, c.Name))
        Throw(kDuplicated, "duplicated column names");
      // Existing rows are not rewritten. They lack the new key, so SELECT shows null for them.
      it->second.Columns.push_back(c);
      return Ok(0);
    }
    p.Word("TABLE");
    auto [dbname, name] = p.Qualified(default_db);
    p.Word("SET");
    p.Word("TAG");
    std::string tag = p.Name();
    p.Punct('=');
    Json value = p.Literal();
    p.End();
    Database& db = need_db(dbname);
    auto it = db.Subs.find(name);
    if (it == db.Subs.end()) Throw(kNoTable, "Table does not exist");
    const Column* c = FindColumn(db.Supers[it->second.Super].Tags, tag);
    if (!c) Throw(kInvalidColumn, "invalid tag name: " + tag);
    CheckValue(*c, value);
    // Unlike INSERT, this stores a null as an entry, but both forms read back as null.
    it->second.Tags[tag] = value;
    return Ok(0);
  }
  p.Word("SELECT");
  if (p.TryWord("LAST_ROW")) {
    p.Punct('(');
    p.Punct('*');
    p.Punct(')');
    p.Word("FROM");
    auto [dbname, name] = p.Qualified(default_db);
    p.End();
    Database& db = need_db(dbname);
    auto it = db.Supers.find(name);
    if (it == db.Supers.end()) Throw(kNoTable, "Table does not exist");
    std::vector<std::pair<std::string, std::string>> cols;
    // The answer carries column names and types but no rows, so it describes a super table's
    // current columns even when data exists.
    for (const auto& c : it->second.Columns) cols.emplace_back("last_row(" + c.Name + ")", c.Type);
    return Rows(cols, {});
  }
  std::vector<std::string> names;
  bool star = false;
  if (p.TryPunct('*')) {
    star = true;
  } else {
    do names.push_back(p.Name());
    while (p.TryPunct(','));
  }
  p.Word("FROM");
  auto [dbname, name] = p.Qualified(default_db);
  p.End();
  Database& db = need_db(dbname);
  // Only sub-tables can be read this way; naming a super table gives the missing-table error.
  auto it = db.Subs.find(name);
  if (it == db.Subs.end()) Throw(kNoTable, "Table does not exist");
  const SuperTable& st = db.Supers[it->second.Super];
  std::vector<std::pair<std::string, std::string>> cols;
  if (star) {
    // The star expands to columns alone; tags must be requested by name.
    for (const auto& c : st.Columns) cols.emplace_back(c.Name, c.Type);
  } else {
    for (const auto& n : names) {
      const Column* c = FindColumn(st.Columns, n);
      if (!c) c = FindColumn(st.Tags, n);
      if (!c) Throw(kInvalidColumn, "invalid column name: " + n);
      cols.emplace_back(c->Name, c->Type);
    }
  }
  std::vector<Json> rows;
  for (const auto& r : it->second.Rows) {
    Json out = Json::array();
    for (const auto& [cname, type] : cols) {
      // Each cell comes from the row, then from the sub-table's tags, and is null if neither has
      // it. Tag values therefore repeat on every row.
      if (auto v = r.find(cname); v != r.end()) {
        out.push_back(v->second);
      } else if (auto t = it->second.Tags.find(cname); t != it->second.Tags.end() && FindColumn(st.Tags, cname)) {
        out.push_back(t->second);
      } else {
        out.push_back(nullptr);
      }
    }
    rows.push_back(out);
  }
  return Rows(cols, rows);
}

// Encodes the credentials for comparison with the Authorization header. Three bytes form a 24-bit
// number that is cut into four 6-bit indexes: "abc" is 0x616263, giving 24, 22, 9 and 35, hence
// "YWJj".
std::string Base64(const std::string& in) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char stop bytes above 127 from being sign-extended into the other
    // positions.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kChars[v >> 18];
    out += kChars[(v >> 12) & 63];
    out += kChars[(v >> 6) & 63];
    out += kChars[v & 63];
  }
  // One leftover byte gives two characters and two padding signs, so "a" becomes "YQ=="; two
  // leftover bytes give three characters and one sign.
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kChars[v >> 18];
    out += kChars[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kChars[v >> 18];
    out += kChars[(v >> 12) & 63];
    out += kChars[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

FakeTaos::FakeTaos(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {
  // A delayed request holds its pool thread while it sleeps, so the pool size limits how many can
  // overlap. The server takes ownership of the pool.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    const std::string want = "Basic " + Base64(user_ + ":" + password_);
    // A refused request returns before Handle(), so it is neither logged nor counted as in flight.
    if (req.get_header_value("Authorization") != want) {
      res.status = 401;
      res.set_content(R"({"code":3,"desc":"Authentication failure"})", "application/json");
      return;
    }
    Json answer = Handle(req.path, req.body);
    res.set_content(answer.dump(), "application/json");
  };
  server_.Post("/rest/sql", handler);
  server_.Post(R"(/rest/sql/([^/]+))", handler);
  // Binding comes before the serving thread starts, so `port_` is known once the constructor
  // returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = testing_env::ServeAfterBind(server_);
}

FakeTaos::~FakeTaos() {
  // The server must be stopped first, or the join would wait on a thread that is still serving.
  server_.stop();
  thread_.join();
}

std::string FakeTaos::DSN(const std::string& database) const {
  // User and password are inserted as they are, without escaping.
  return user_ + ":" + password_ + "@http(127.0.0.1:" + std::to_string(port_) + ")/" + database;
}

// Works in two locked phases with the delay between them, so that slow requests really overlap and
// the peak can be measured. The second phase holds the lock to the end, which makes statements run
// one at a time.
Json FakeTaos::Handle(const std::string& path, std::string statement) {
  // TDengine's parser takes a C string: a NUL byte ends the statement.
  if (auto nul = statement.find('\0'); nul != std::string::npos) statement.resize(nul);
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    requests_.push_back({path, statement});
    peak_ = std::max(peak_, ++in_flight_);
    // The longest matching delay applies, not the sum: matches of 50 ms and 200 ms wait 200 ms.
    for (const auto& [needle, d] : delays_)
      if (statement.find(needle) != std::string::npos) delay = std::max(delay, d);
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mu_);
  --in_flight_;
  // A canned answer needs the exact statement text and comes before forced failures, which match
  // any part of it. Both bypass Run() and leave the tables unchanged.
  if (auto it = answers_.find(statement); it != answers_.end()) return it->second;
  for (const auto& [needle, desc] : failures_)
    if (statement.find(needle) != std::string::npos) return {{"code", 0x2600}, {"desc", desc}};
  std::string default_db;
  // "/rest/sql/" has 10 characters, so the remainder is the database name, percent-decoded with
  // plus signs kept. The bare path leaves the default empty.
  if (path.size() > std::string("/rest/sql/").size()) default_db = httplib::detail::decode_url(path.substr(10), false);
  auto copy = dbs_;  // a failed statement changes nothing
  try {
    Json out = Run(copy, default_db, statement);
    // Reached only when Run() returned normally, so a throw midway discards the copy.
    dbs_ = std::move(copy);
    return out;
  } catch (const TaosError& e) {
    return {{"code", e.code}, {"desc", e.desc}};
  }
}

std::vector<Request> FakeTaos::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeTaos::Statements() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.Statement);
  return out;
}

void FakeTaos::ClearRequests() {
  std::lock_guard lock(mu_);
  // Clears the log but not the peak count.
  requests_.clear();
}

std::map<std::string, Database> FakeTaos::State() const {
  std::lock_guard lock(mu_);
  return dbs_;
}

void FakeTaos::SetState(std::map<std::string, Database> s) {
  // Replaces the whole state, dropping databases absent from `s`.
  std::lock_guard lock(mu_);
  dbs_ = std::move(s);
}

void FakeTaos::Delay(std::string needle, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  // Entries accumulate, and each applies to every later statement containing the needle.
  delays_.emplace_back(std::move(needle), delay);
}

void FakeTaos::Fail(std::string needle, std::string desc) {
  std::lock_guard lock(mu_);
  // When several needles match, the one registered first supplies the text.
  failures_.emplace_back(std::move(needle), std::move(desc));
}

void FakeTaos::Answer(std::string statement, Json body) {
  std::lock_guard lock(mu_);
  // A second answer for the same statement replaces the first.
  answers_[std::move(statement)] = std::move(body);
}

int FakeTaos::PeakInFlight() const {
  std::lock_guard lock(mu_);
  // The highest overlap since construction, counting requests from their arrival to the end of
  // their delay.
  return peak_;
}

}  // namespace testing_taos
