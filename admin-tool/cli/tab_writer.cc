#include "admin-tool/cli/tab_writer.h"

#include <vector>

namespace yub::admin::cli {
namespace {

constexpr int kTabWidth = 8;
constexpr int kPadding = 1;

// Width in characters: UTF-8 continuation bytes do not count.
int Width(const std::string& s) {
  int n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

struct Aligner {
  // Each line: its cells; the last element is the text after the last tab (not a cell).
  std::vector<std::vector<std::string>> lines;
  std::vector<int> widths;
  std::string out;

  void WriteLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const auto& line = lines[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out += line[j];
        if (j + 1 < line.size() && j < widths.size()) {
          int cellw = (widths[j] + kTabWidth - 1) / kTabWidth * kTabWidth;
          int pad = cellw - Width(line[j]);
          out.append((pad + kTabWidth - 1) / kTabWidth, '\t');
        }
      }
      if (i + 1 < lines.size()) out += '\n';
    }
  }

  void Format(size_t line0, size_t line1) {
    size_t column = widths.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      if (column + 1 >= lines[cur].size()) continue;
      WriteLines(line0, cur);
      line0 = cur;
      int width = 0;
      for (; cur < line1 && column + 1 < lines[cur].size(); ++cur) {
        width = std::max(width, Width(lines[cur][column]) + kPadding);
      }
      widths.push_back(width);
      Format(line0, cur);
      widths.pop_back();
      line0 = cur;  // the line that ended the block has no cell here: ++ skips it
    }
    WriteLines(line0, line1);
  }
};

}  // namespace

std::string AlignTabs(const std::string& text) {
  Aligner a;
  std::vector<std::string> line(1);
  for (char c : text) {
    if (c == '\n') {
      a.lines.push_back(std::move(line));
      line.assign(1, "");
    } else if (c == '\t') {
      line.emplace_back();
    } else {
      line.back() += c;
    }
  }
  a.lines.push_back(std::move(line));
  a.Format(0, a.lines.size());
  return a.out;
}

}  // namespace yub::admin::cli
