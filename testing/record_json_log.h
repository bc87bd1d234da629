// A log of how record types are written as JSON and read back, for comparing a package's JSON
// mapping with a checked-in copy of that log: for each type the written form of a fully set
// sample and of an empty record, what reading adds or drops (an unknown key), and what reading
// does with a value of each JSON kind under each key and with documents that are no object.
// Reading back what was written must give the same JSON (and an equal record where the type
// compares). Header-only; the caller includes <nlohmann/json.hpp> and gtest.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace yub::testing {

class RecordJsonLog {
 public:
  using json = nlohmann::json;

  // encode: record -> JSON; decode: JSON -> record, throwing on a failure.
  template <class T, class Enc, class Dec>
  void Add(std::string_view name, const T& full, Enc encode, Dec decode) {
    text_ += "== " + std::string(name) + "\n";
    const json written = encode(full);
    const json empty = encode(T{});
    text_ += "full " + written.dump() + "\n";
    text_ += "empty " + empty.dump() + "\n";
    for (const json* form : {&written, &empty}) {
      try {
        T back = decode(*form);
        EXPECT_EQ(encode(back).dump(), form->dump()) << name;
        // The empty form compares by its JSON only: an unset date reads back as a set one.
        if constexpr (requires { back == full; }) {
          if (form == &written) {
            EXPECT_TRUE(back == full) << name << ": " << form->dump();
          }
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << name << ": reading back " << form->dump() << ": " << e.what();
      }
    }
    auto outcome = [&](const json& doc, const std::function<std::string(const json&)>& shown) {
      try {
        return "ok " + shown(encode(decode(doc)));
      } catch (const std::exception& e) {
        return std::string("error ") + e.what();
      }
    };
    auto whole = [](const json& j) { return j.dump(); };
    for (const char* doc : {"null", "7", "\"s\"", "[7]", "true", "{}"}) {
      text_ += "read " + std::string(doc) + ": " + outcome(json::parse(doc), whole) + "\n";
    }
    if (!written.is_object()) return;
    json unknown = written;
    unknown["zzUnknown"] = {{"a", 1}};
    text_ += "unknown key: " + outcome(unknown, whole) + "\n";
    for (const auto& [key, value] : written.items()) {
      for (const char* sub : {"null", "7", "-1", "1.5", "\"s\"", "\"\"", "[7]", "[]", "true", "{}"}) {
        json doc = written;
        doc[key] = json::parse(sub);
        const std::string k = key;
        text_ += key + "=" + sub + ": " + outcome(doc, [&k](const json& j) {
                   return j.contains(k) ? j[k].dump() : std::string("<absent>");
                 }) + "\n";
      }
    }
  }

  // ADL to_json/from_json.
  template <class T>
  void Add(std::string_view name, const T& full) {
    Add(name, full, [](const T& v) { return json(v); }, [](const json& j) { return j.get<T>(); });
  }

  void Note(std::string_view line) { text_ += std::string(line) + "\n"; }

  // Compares the log with the checked-in copy; with YUB_RECORD_JSON_OUT set, writes the log
  // there (how the copy is made).
  void Compare(std::string_view golden) const {
    if (const char* out = std::getenv("YUB_RECORD_JSON_OUT")) std::ofstream(out) << text_;
    // The first line that differs, not the whole text.
    std::size_t at = 0, line = 1;
    while (at < text_.size() && at < golden.size() && text_[at] == golden[at]) {
      if (text_[at] == '\n') ++line;
      ++at;
    }
    if (at == text_.size() && at == golden.size()) return;
    auto line_at = [at](std::string_view t) {
      std::size_t from = t.rfind('\n', at == 0 ? 0 : at - 1);
      from = from == std::string_view::npos || at == 0 ? 0 : from + 1;
      return std::string(t.substr(from, t.find('\n', from) - from));
    };
    ADD_FAILURE() << "line " << line << " differs\n now:  " << line_at(text_)
                  << "\n kept: " << line_at(golden);
  }

 private:
  std::string text_;
};

}  // namespace yub::testing
