// Names an attacker controls (a server name on the wire, a process name, a path) through every
// writer a person opens: the terminal table, JSON, CSV and Markdown. None may carry a control
// byte or a bidirectional override to the reader, break a CSV record or a Markdown table, start
// a spreadsheet formula, or render as markup.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "report/export.h"
#include "report/export_csv.h"
#include "report/export_json.h"
#include "report/export_markdown.h"
#include "report/report_testing.h"
#include "report/table.h"

namespace vantrel::report {
namespace {

struct HostileName {
  const char* what;
  std::string name;
};

const std::vector<HostileName>& HostileNames() {
  static const std::vector<HostileName> kNames = {
      {"plain", "api.sample.org"},
      {"markup", "<img src=x onerror=alert(1)>![x](http://evil/x.png)[a](http://evil)*b*_i_`c`"},
      {"screen clear", "\x1b[2Jcleared"},
      {"OSC 8 link", "\x1b]8;;http://evil/\x1b\\click\x1b]8;;\x1b\\"},
      {"OSC 52 clipboard", "\x1b]52;c;ZXZpbA==\x07"},
      {"bell", "bell\x07"},
      {"NUL", std::string("nul\0after", 9)},
      {"DEL and C1 CSI",
       "del\x7f\xc2\x9b"
       "31m"},
      {"right-to-left override",
       "\xe2\x80\xae"
       "gnp.exe"},
      {"300 bytes", std::string(300, 'a')},
      {"formula", "=cmd|' /C calc'!A0"},
      {"plus", "+1+1"},
      {"minus", "-2+3"},
      {"at", "@SUM(1,2)"},
      {"tab first", "\t=1"},
      {"carriage return first", "\r=1"},
      {"pipe", "a|b"},
      {"newline", "line1\nline2"},
      {"HTML entity", "&#x202E;&lt;b&gt;"},
  };
  return kNames;
}

// An inventory where every piece of outside text is `name`.
std::vector<store::AppRow> RowsOf(const std::string& name) {
  store::AppRow row = testing::Row(
      name, "org.sample.app", "linux", {name, "helper"},
      {testing::StoredDest(name, "192.0.2.1", 443, "tcp", "direct_sni", "2024-05-01T09:00:00.000Z",
                           "2024-05-01T10:00:00.000Z", 2, 10, 20)});
  row.executables = {"/usr/bin/" + name};
  return {row};
}

// A text that reaches the reader's terminal or program: no C0 control but the line feed, no
// DEL, no C1 control and no bidirectional control, in any encoding of it.
void ExpectInert(const std::string& text, const std::string& where) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 && b != '\n') {
      ADD_FAILURE() << where << ": control byte " << int{b} << " at " << i;
      return;
    }
    EXPECT_NE(b, 0x7f) << where << " at " << i;
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      EXPECT_FALSE(next >= 0x80 && next <= 0x9f) << where << ": C1 control at " << i;
    }
  }
  EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << where << ": U+202E";
}

std::string Table(const std::vector<store::AppRow>& rows) {
  std::ostringstream out;
  WriteTable(out, rows);
  return out.str();
}

template <class Writer>
std::string Written(Writer write, const std::vector<ExportApp>& apps) {
  std::ostringstream out;
  EXPECT_TRUE(write(out, apps).has_value());
  return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The Markdown characters of `line` that are not backslash-escaped.
std::string BareMarkdown(std::string_view line) {
  std::string bare;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (std::string_view("<>[]!|`~&$#").find(line[i]) != std::string_view::npos) {
      bare.push_back(line[i]);
    }
  }
  return bare;
}

TEST(HostileNamesTest, TerminalTable) {
  const std::size_t plain_lines = Lines(Table(RowsOf("x"))).size();
  for (const auto& c : HostileNames()) {
    const std::string text = Table(RowsOf(c.name));
    ExpectInert(text, c.what);
    const auto lines = Lines(text);
    EXPECT_EQ(lines.size(), plain_lines) << c.what;
    // The destination line holds the name in a column of at most 60 characters.
    ASSERT_GE(lines.size(), 2u);
    const std::string& row = lines.back();
    EXPECT_LE(RuneCount(row), 60u + 2 + 200) << c.what << "\n" << row;
    EXPECT_TRUE(row.starts_with("  " + EscapeForTerminal(c.name).substr(0, 59))) << c.what;
  }
  const std::string long_row = Lines(Table(RowsOf(std::string(300, 'a')))).back();
  EXPECT_TRUE(long_row.starts_with("  " + std::string(59, 'a') + "\u2026  192.0.2.1")) << long_row;
}

TEST(HostileNamesTest, JSONKeepsTheNameExactlyAndEscapesControls) {
  for (const auto& c : HostileNames()) {
    const std::string text = Written(WriteJSON, ToExport(RowsOf(c.name), false));
    for (const char b : text) {
      EXPECT_FALSE(static_cast<unsigned char>(b) < 0x20 && b != '\n') << c.what;
    }
    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc[0]["name"], c.name) << c.what;
    EXPECT_EQ(doc[0]["processes"][0], c.name) << c.what;
    EXPECT_EQ(doc[0]["executables"][0], "/usr/bin/" + c.name) << c.what;
    EXPECT_EQ(doc[0]["destinations"][0]["domain"], c.name) << c.what;
  }
}

TEST(HostileNamesTest, CSVHasNoFormulaAndNoBrokenRecord) {
  for (const auto& c : HostileNames()) {
    const std::string text = Written(WriteCSV, ToExport(RowsOf(c.name), false));
    ExpectInert(text, c.what);
    const auto rows = testing::ReadCsv(text);
    ASSERT_EQ(rows.size(), 2u) << c.what << "\n" << text;
    ASSERT_EQ(rows[1].size(), 18u) << c.what;
    for (const std::string& cell : rows[1]) {
      EXPECT_TRUE(cell.empty() || std::string_view("=+-@\t\r").find(cell[0]) == std::string::npos)
          << c.what << ": " << cell;
    }
    // Shown as the terminal shows it, behind an apostrophe where it would be a formula.
    const std::string shown = EscapeForTerminal(c.name);
    const bool formula = std::string_view("=+-@").find(shown[0]) != std::string::npos;
    EXPECT_EQ(rows[1][0], (formula ? "'" : "") + shown) << c.what;
    EXPECT_EQ(rows[1][4], (formula ? "'" : "") + shown) << c.what;
    EXPECT_EQ(rows[1][16], "/usr/bin/" + shown) << c.what;
  }
}

TEST(HostileNamesTest, MarkdownRendersTheNameAsText) {
  const std::size_t plain_lines =
      Lines(Written(WriteMarkdown, ToExport(RowsOf("x"), false))).size();
  for (const auto& c : HostileNames()) {
    const std::string text = Written(WriteMarkdown, ToExport(RowsOf(c.name), false));
    ExpectInert(text, c.what);
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), plain_lines) << c.what << "\n" << text;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      // Headings keep their own "#" and the bundle id's code span; table lines their bars.
      if (line.starts_with("## ")) {
        line.remove_prefix(3);
        line = line.substr(0, line.rfind(" (`org.sample.app`)"));
      }
      const std::string want = line.starts_with("|") ? std::string(9, '|') : "";
      EXPECT_EQ(BareMarkdown(line), want) << c.what << ": " << lines[i];
    }
  }
}

TEST(HostileNamesTest, MarkdownCodeSpansHoldAnyBundleID) {
  const struct {
    const char* bundle;
    const char* heading;
  } cases[] = {
      {"org.sample.app", "## app (`org.sample.app`)"},
      {"a`b", "## app (``a`b``)"},
      {"`x``", "## app (``` `x`` ```)"},
      {"a\nb|<i>", "## app (`a\\nb|<i>`)"},
  };
  for (const auto& c : cases) {
    const std::string text =
        Written(WriteMarkdown, {testing::App("app", c.bundle, "linux", {}, std::nullopt)});
    EXPECT_NE(text.find(std::string(c.heading) + "\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vantrel::report
