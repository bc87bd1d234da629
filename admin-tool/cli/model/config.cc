/*
 * Moves configuration between files and the keeper and formats what the keeper reports. Import
 * reads the whole file and uploads it, Export writes the reply to the open descriptor, and Show
 * and Validate turn their replies into text through FormatConfiguration and FormatValidation.
 * Validation ends in RenderGrid, which measures the columns first and draws afterwards. Chunks
 * cuts the cells for both steps, so the measured widths fit the drawn pieces.
 */
#include "admin-tool/cli/model/config.h"

#include <google/protobuf/empty.pb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "admin-tool/cli/model/endpoint.h"
#include "admin-tool/cli/model/platforms.h"
#include "admin-tool/cli/model/server.h"
#include "common/sysfile/sysfile.h"

namespace yub::admin::model {
namespace {

constexpr size_t kCellLimit = 50;

using common::sysfile::ErrnoText;

// Cuts by bytes: a cell of 120 gives pieces of 50, 50 and 20. An empty cell gives one empty piece,
// so there is at least one line to draw.
std::vector<std::string> Chunks(const std::string& cell) {
  std::vector<std::string> out;
  for (size_t at = 0; at < cell.size(); at += kCellLimit) out.push_back(cell.substr(at, kCellLimit));
  if (out.empty()) out.emplace_back();
  return out;
}

// text must not be longer than width, or the unsigned subtraction wraps. An odd blank goes to the
// right: "Y" in 8 gets 3 before and 4 after.
std::string Centred(const std::string& text, size_t width) {
  size_t left = (width - text.size()) / 2;
  return std::string(left, ' ') + text + std::string(width - text.size() - left, ' ');
}

}  // namespace

Config NewConfig(const std::vector<ConfigOption>& options) {
  Config c;
  for (const auto& o : options) o(c);
  return c;
}

// Import reads from this descriptor and Export writes to it, so the caller must open it for the
// matching direction.
ConfigOption WithConfigIEMode(int file, std::string path, std::string password) {
  return [=](Config& c) {
    c.rw = file;
    c.rw_path = path;
    c.password = password;
  };
}

ConfigOption WithConfigShowMode(bool show_secret) {
  return [=](Config& c) { c.showSecret = show_secret; };
}

std::expected<std::string, Error> Import(const Config& c, Server& s) {
  auto body = common::sysfile::ReadAll(c.rw);
  if (!body) return std::unexpected(Error{Kind::kReadFile, common::sysfile::OpError("read", c.rw_path, body.error())});
  messages::UploadRequest req;
  req.set_body(std::move(*body));
  req.set_password(c.password);
  auto rep = Call(s, &messages::Keeper::Stub::Import, req);
  if (!rep) return std::unexpected(rep.error());
  if (rep->code() != 200) return std::unexpected(Error{Kind::kServer, rep->message()});
  return rep->message() + "\n";
}

std::expected<std::string, Error> Export(const Config& c, Server& s) {
  messages::ExportRequest req;
  req.set_password(c.password);
  auto rep = Call(s, &messages::Keeper::Stub::Export, req);
  if (!rep) return std::unexpected(rep.error());
  // Tested before the first write, so a refused export leaves the file as it was opened.
  if (rep->code() != 200)
    return std::unexpected(Error{Kind::kServer, "the keeper answered code " + std::to_string(rep->code())});
  // A view into rep, which must stay alive until the loop ends.
  std::string_view data = rep->body();
  // write may take fewer bytes than asked; each round drops the written part and goes on. A call
  // interrupted with EINTR wrote nothing and is repeated.
  while (!data.empty()) {
    ssize_t n = ::write(c.rw, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error{Kind::kWriteFile, "write " + c.rw_path + ": " + ErrnoText(errno)});
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Errors of delayed writing may show up only here, so success is reported after the sync.
  if (::fsync(c.rw) != 0)
    return std::unexpected(Error{Kind::kWriteFile, "sync " + c.rw_path + ": " + ErrnoText(errno)});
  return std::string("Successfully export to config file\n");
}

std::expected<std::string, Error> FormatConfiguration(const messages::ConfigurationResponse& rep,
                                                      bool show_secret) {
  std::vector<const messages::EndpointConfig*> endpoints;
  for (const auto& e : rep.endpoints()) endpoints.push_back(&e);
  // Groups endpoints by type; the sort is stable, so those of one type keep the order of the
  // reply. The pointers refer into rep and spare copies.
  std::stable_sort(endpoints.begin(), endpoints.end(),
                   [](const auto* a, const auto* b) { return a->type() < b->type(); });
  std::string text;
  for (const auto* e : endpoints) {
    auto block = FormatEndpoint(*e, show_secret);
    if (!block) return std::unexpected(Error{Kind::kInput, block.error().Text()});
    text += *block;
  }
  text += FormatAmazon(rep.amazon(), show_secret);
  for (const auto& r : rep.ruvo()) text += FormatRuvo(r, show_secret);
  text += FormatPlatforms(std::vector<messages::Platform>(rep.platforms().begin(), rep.platforms().end()));
  return text;
}

std::expected<std::string, Error> Show(const Config& c, Server& s) {
  auto rep = Call(s, &messages::Keeper::Stub::Show, google::protobuf::Empty());
  if (!rep) return std::unexpected(rep.error());
  return FormatConfiguration(*rep, c.showSecret);
}

const std::vector<std::string>& iHeader() {
  static const std::vector<std::string> h = {"Name", "Required", "Validation", "Detail"};
  return h;
}

std::string FormatValidation(const messages::ValidateResponse& rep) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& item : rep.items()) {
    std::string validation = item.code() == 200   ? "Valid"
                             : item.code() == 207 ? "Warning"
                             : item.code() == 503 ? "Invalid"
                                                  : "Unknow Code";
    std::string detail = item.detail();
    // A line break inside a cell would break the drawn row.
    std::replace(detail.begin(), detail.end(), '\n', ' ');
    rows.push_back({item.name(), item.required() ? "Y" : "N", validation, detail});
  }
  return RenderGrid(iHeader(), rows);
}

std::expected<std::string, Error> Validate(Server& s) {
  auto rep = Call(s, &messages::Keeper::Stub::Validate, google::protobuf::Empty());
  if (!rep) return std::unexpected(rep.error());
  return FormatValidation(*rep);
}

std::string RenderGrid(const std::vector<std::string>& header,
                       const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width(header.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    // Cells beyond the header's columns are neither measured nor drawn; a short row is filled up
    // with empty cells.
    for (size_t i = 0; i < width.size() && i < row.size(); ++i)
      for (const auto& part : Chunks(row[i])) width[i] = std::max(width[i], part.size());
  };
  measure(header);
  for (const auto& r : rows) measure(r);

  auto rule = [&](char c) {
    std::string line = "+";
    // The 2 covers the blank on each side: width 4 gives six dashes.
    for (size_t w : width) line += std::string(w + 2, c) + "+";
    return line + "\n";
  };
  auto row_lines = [&](const std::vector<std::string>& row) {
    std::vector<std::vector<std::string>> cells;
    // A row is as tall as its cell with the most pieces: a detail of 70 bytes makes two lines, and
    // the shorter cells are blank in the second.
    size_t height = 1;
    for (size_t i = 0; i < width.size(); ++i) {
      cells.push_back(Chunks(i < row.size() ? row[i] : ""));
      height = std::max(height, cells.back().size());
    }
    std::string out;
    for (size_t line = 0; line < height; ++line) {
      out += "|";
      for (size_t i = 0; i < width.size(); ++i) {
        const std::string text = line < cells[i].size() ? cells[i][line] : "";
        out += " " + Centred(text, width[i]) + " |";
      }
      out += "\n";
    }
    return out;
  };

  // With no rows the grid is just the header and its double rule.
  std::string out = rule('-') + row_lines(header) + rule('=');
  for (size_t i = 0; i < rows.size(); ++i) {
    out += row_lines(rows[i]);
    out += rule('-');
  }
  return out;
}

}  // namespace yub::admin::model
