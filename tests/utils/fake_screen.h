// A tiny terminal for tests: applies the cursor and clearing sequences the
// progress display writes and returns what a person would see.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk::testing {

// Turns a stream of terminal output into a grid of text rows that a test can compare. Feed splits
// its input into escape sequences, carriage returns, newlines and UTF-8 glyphs; put stores a glyph
// at the cursor, and apply moves the cursor up or clears. The grid and the cursor carry over from
// one Feed to the next, so a test can feed several frames and then read the result with Rows.
class FakeScreen {
 public:
  void Feed(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      char c = s[i];
      if (c == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
        size_t j = i + 2;
        while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
        // A sequence cut off at the end of the input is dropped, not kept for the next Feed, so
        // callers must pass a sequence whole.
        if (j >= s.size()) return;
        std::string params(s.substr(i + 2, j - i - 2));
        // std::stoi stops at the first ';', so "1;32" gives 1; a missing parameter counts as 1,
        // which makes a bare ESC[A move up one row.
        apply(s[j], params.empty() ? 1 : std::stoi(params));
        i = j + 1;
        continue;
      }
      if (c == '\r') {
        col_ = 0;
      } else if (c == '\n') {
        ++row_;
        col_ = 0;
      } else {
        size_t len = 1;
        unsigned char u = static_cast<unsigned char>(c);
        // The lead byte gives the length of the UTF-8 sequence, so a three-byte spinner glyph
        // fills one cell and moves the cursor by one column.
        if (u >= 0xf0) len = 4;
        else if (u >= 0xe0) len = 3;
        else if (u >= 0xc0) len = 2;
        put(std::string(s.substr(i, len)));
        i += len;
        continue;
      }
      ++i;
    }
  }

  // Every row, trailing blanks removed; the empty row under the cursor is
  // left out.
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (const auto& r : cells_) {
      std::string line;
      for (const auto& g : r) line += g;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  int cursorRow() const { return row_; }
  int cursorCol() const { return col_; }

 private:
  // Rows are created on demand: a newline only moves row_, which can therefore point past the end
  // of cells_.
  void row(int r) {
    while (static_cast<int>(cells_.size()) <= r) cells_.emplace_back();
  }
  void put(std::string glyph) {
    row(row_);
    auto& r = cells_[static_cast<size_t>(row_)];
    while (static_cast<int>(r.size()) <= col_) r.emplace_back(" ");
    r[static_cast<size_t>(col_)] = std::move(glyph);
    ++col_;
  }
  void apply(char cmd, int n) {
    switch (cmd) {
      case 'A':
        row_ = row_ - n < 0 ? 0 : row_ - n;
        break;
      case 'K':
        row(row_);
        if (static_cast<int>(cells_[static_cast<size_t>(row_)].size()) > col_) {
          cells_[static_cast<size_t>(row_)].resize(static_cast<size_t>(col_));
        }
        break;
      case 'J':
        row(row_);
        if (static_cast<int>(cells_[static_cast<size_t>(row_)].size()) > col_) {
          cells_[static_cast<size_t>(row_)].resize(static_cast<size_t>(col_));
        }
        cells_.resize(static_cast<size_t>(row_) + 1);
        break;
      default:  // colours
        break;
    }
  }

  std::vector<std::vector<std::string>> cells_;
  int row_ = 0;
  int col_ = 0;
};

}  // namespace velk::testing
