// The configuration reference (docs/configuration.md) and the sample file
// (configs/config.toml) name every key of the configuration record, and no
// key the record does not have.
//
// The keys come from the record's own field lists (VisitFields), the ones the
// loader decodes with, so a field added to any section without its line in
// the reference and the sample fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/config/config.h"

namespace app::config {
namespace {

// Collects the full path of every key ("RunMode", "Log.Level",
// "TSDB.Influx.Timeout"), descending into sections as the loader does.
class KeyCollector {
 public:
  explicit KeyCollector(std::string prefix = "") : prefix_(std::move(prefix)) {}

  template <class T>
  void operator()(std::string_view name, T& field, service::config::Show = service::config::Show::kPlain) {
    std::string path = prefix_.empty() ? std::string(name) : prefix_ + "." + std::string(name);
    if constexpr (service::config::Record<T>) {
      KeyCollector inner(path);
      VisitFields(inner, field);
      keys.insert(keys.end(), inner.keys.begin(), inner.keys.end());
    } else {
      keys.push_back(std::move(path));
    }
  }

  std::vector<std::string> keys;

 private:
  std::string prefix_;
};

std::vector<std::string> RecordKeys() {
  Config c;
  KeyCollector k;
  VisitFields(k, c);
  return k.keys;
}

std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::string(STATUS_SOURCE_DIR) + "/" + rel);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The rows of the reference's key tables: "| `Log.Level` | type | if unset |
// `LOG.LEVEL` | read | meaning |", by key, with their environment cell.
std::map<std::string, std::string> DocumentedKeys(const std::string& markdown, std::vector<std::string>& duplicates) {
  static const std::regex row(R"(^\|\s*`([A-Za-z0-9_.]+)`\s*\|[^|]*\|[^|]*\|\s*([^|]*?)\s*\|)");
  std::map<std::string, std::string> out;
  std::istringstream lines(markdown);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    if (!out.emplace(m[1].str(), m[2].str()).second) duplicates.push_back(m[1].str());
  }
  return out;
}

// Every key the sample names, set ("Level = 4") or shown in a comment
// ("# Timeout = 20"), with its section path, letter case as written.
std::set<std::string> SampleKeys(const std::string& toml) {
  static const std::regex table(R"(^\s*\[([A-Za-z0-9_.]+)\]\s*$)");
  static const std::regex key(R"(^\s*#?\s*([A-Za-z][A-Za-z0-9_]*)\s*=)");
  std::set<std::string> out;
  std::string section;
  std::istringstream lines(toml);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, table)) {
      section = m[1].str();
    } else if (std::regex_search(line, m, key)) {
      out.insert(section.empty() ? m[1].str() : section + "." + m[1].str());
    }
  }
  return out;
}

TEST(ConfigurationDocs, TheRecordHasTheSectionsTheLoaderReads) {
  // Guards the walk itself: nested sections are descended into, leaves are
  // the keys a file sets.
  const auto keys = RecordKeys();
  for (const char* k : {"RunMode", "Log.Level", "TSDB.Influx.Timeout", "TSDB.Influx2.TLSHandshakeTimeout",
                        "TSDB.Taos.MaxConn", "API.Host", "Metrics.Addr", "Cluster.Group"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "TSDB.Influx"), keys.end()) << "a section is not a key";
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << "a key listed twice";
}

TEST(ConfigurationDocs, ReferenceNamesEveryKeyOnceWithItsVariable) {
  const std::string markdown = ReadSource("docs/configuration.md");
  ASSERT_FALSE(markdown.empty()) << "docs/configuration.md not found under " << STATUS_SOURCE_DIR;
  std::vector<std::string> duplicates;
  const auto documented = DocumentedKeys(markdown, duplicates);
  EXPECT_TRUE(duplicates.empty()) << "keys with more than one row: " << Join(duplicates);

  std::vector<std::string> missing, wrong_variable;
  const auto keys = RecordKeys();
  for (const auto& k : keys) {
    auto it = documented.find(k);
    if (it == documented.end()) {
      missing.push_back(k);
    } else if (it->second != "`" + Upper(k) + "`") {
      wrong_variable.push_back(k + " (" + it->second + ")");
    }
  }
  EXPECT_TRUE(missing.empty()) << "keys of the configuration record without a row in docs/configuration.md: "
                               << Join(missing);
  EXPECT_TRUE(wrong_variable.empty()) << "rows whose environment variable is not the key's path in upper case: "
                                      << Join(wrong_variable);

  std::vector<std::string> unknown;
  for (const auto& [k, env] : documented)
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) unknown.push_back(k);
  EXPECT_TRUE(unknown.empty()) << "rows in docs/configuration.md for keys the record does not have: " << Join(unknown);
}

TEST(ConfigurationDocs, SampleNamesEveryKey) {
  const std::string toml = ReadSource("configs/config.toml");
  ASSERT_FALSE(toml.empty()) << "configs/config.toml not found under " << STATUS_SOURCE_DIR;
  // Keys are matched without regard to case, as the loader matches them.
  std::set<std::string> named;
  for (const auto& k : SampleKeys(toml)) named.insert(Upper(k));

  std::vector<std::string> missing;
  std::set<std::string> known;
  for (const auto& k : RecordKeys()) {
    known.insert(Upper(k));
    if (!named.contains(Upper(k))) missing.push_back(k);
  }
  EXPECT_TRUE(missing.empty()) << "keys neither set nor shown in a comment in configs/config.toml: " << Join(missing);

  // A misspelt key is ignored by the loader without a word: catch it here.
  std::vector<std::string> unknown;
  for (const auto& k : named)
    if (!known.contains(k)) unknown.push_back(k);
  EXPECT_TRUE(unknown.empty()) << "keys in configs/config.toml that the record does not have: " << Join(unknown);
}

}  // namespace
}  // namespace app::config
