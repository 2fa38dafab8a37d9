// The README's command reference for device integrators ("Hub commands") against the hub's
// registration table: every command has exactly one row, and each row's set, id, name and
// request byte count are the table's. The reply columns are kept by hand and not checked.
//
// A row of the command table: | set | id | name | request bytes | reply bytes | what it does | pushes |
// where the request bytes begin with "any" (the length is not examined), "N" or "N or M"
// (the accepted lengths), optionally followed by ":" or " (" and a description.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Device/AIStatus.h"

namespace {

using Key = std::pair<int, int>;  // set, id

struct Row {
  int line = 0;
  std::string name;
  std::set<int> lengths;  // kAnyLength for "any"
};

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  const size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The cells of a table line; "\|" inside a cell is text, not a border.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (line[i] == '|') {
      out.push_back(trim(cell));
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  return out;
}

// The command table's rows by (set, id); a malformed or repeated row is a failure.
std::map<Key, Row> readmeRows() {
  std::ifstream in(std::string(TRK_SOURCE_DIR) + "/README.md");
  EXPECT_TRUE(in.good()) << "cannot read README.md";
  const std::vector<std::string> header = {"set",         "id",           "name",  "request bytes",
                                           "reply bytes", "what it does", "pushes"};
  const std::regex count("^(any|([0-9]+)(?: or ([0-9]+))?)(:| \\(|$)");
  std::map<Key, Row> rows;
  bool inSection = false, inTable = false;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Hub commands";
    if (!inSection) continue;
    if (line.empty() || line[0] != '|') {
      inTable = false;
      continue;
    }
    const std::vector<std::string> c = cells(line);
    if (c == header) {
      inTable = true;
      continue;
    }
    if (!inTable || c[0].rfind("---", 0) == 0) continue;
    if (c.size() != header.size()) {
      ADD_FAILURE() << "README.md:" << n << ": " << c.size() << " cells: " << line;
      continue;
    }
    std::smatch m;
    if (!std::regex_search(c[3], m, count)) {
      ADD_FAILURE() << "README.md:" << n << ": request bytes not \"any\", \"N\" or \"N or M\": " << c[3];
      continue;
    }
    Row row;
    row.line = n;
    row.name = c[2];
    if (m[1] == "any") {
      row.lengths.insert(kAnyLength);
    } else {
      row.lengths.insert(std::stoi(m[2]));
      if (m[3].matched) row.lengths.insert(std::stoi(m[3]));
    }
    const Key key{std::stoi(c[0]), int(std::stoul(c[1], nullptr, 16))};
    if (!rows.emplace(key, row).second) ADD_FAILURE() << "README.md:" << n << ": a second row for " << c[1];
  }
  return rows;
}

std::string hex(int id) {
  std::ostringstream s;
  s << "0x" << std::hex << std::uppercase << id;
  return s.str();
}

TEST(HubReadme, EveryCommandHasItsRowWithTheTablesNameAndLength) {
  const std::map<Key, Row> rows = readmeRows();
  ASSERT_FALSE(rows.empty()) << "no command table under \"## Hub commands\" in README.md";
  for (const HubCommand& c : hubCommandTable()) {
    const auto it = rows.find({c.set, c.id});
    if (it == rows.end()) {
      ADD_FAILURE() << "no README row for set " << int(c.set) << ", id " << hex(c.id) << " (" << c.name << ")";
      continue;
    }
    std::set<int> lengths{c.length};
    if (c.altLength >= 0) lengths.insert(c.altLength);
    EXPECT_EQ(it->second.name, c.name) << "README.md:" << it->second.line;
    EXPECT_EQ(it->second.lengths, lengths) << "README.md:" << it->second.line << ": request bytes of " << c.name
                                           << " (-1: any)";
  }
}

TEST(HubReadme, EveryRowIsARegisteredCommand) {
  std::set<Key> registered;
  for (const HubCommand& c : hubCommandTable()) registered.insert({c.set, c.id});
  for (const auto& [key, row] : readmeRows())
    EXPECT_TRUE(registered.count(key)) << "README.md:" << row.line << ": " << row.name << " (set " << key.first
                                       << ", id " << hex(key.second) << ") is not in hubCommandTable()";
}

}  // namespace
