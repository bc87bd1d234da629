/*
 * Turns errors of the Pellory client into short texts for the user while the full texts stay
 * available for the log. The functions that make errors put both texts into one AnswerError, and
 * NewStatusError adds the status code. The functions that examine errors start at the outermost
 * one and go inward, using dynamic_cast to find the kind they need. RefusedStatus and AnswerLost
 * follow Wrapped() alone, while ReadableError also takes in the text of Cause().
 */
#include "addon-tool/plr/readable.h"

#include <fmt/format.h>

#include "addon-tool/plr/pipeline.h"
#include <nlohmann/json.hpp>
#include "common/boundedjson/bounded_json.h"
#include "common/encoding/utf8.h"

namespace yub::addon::plr {
namespace {

// A text value whose short form is written for the user.
class AnswerError final : public errors::ErrorValue {
 public:
  AnswerError(std::string text, std::string readable, int status = 0)
      : text_(std::move(text)), readable_(std::move(readable)), status_(status) {}
  // The detail's stack is resolved only when the detailed form is printed.
  AnswerError(std::string readable, errors::Error detail)
      : text_(detail.Plain()), detail_(std::move(detail)), readable_(std::move(readable)) {}
  std::string Text() const override { return text_; }
  std::string DetailedText() const override {
    // With no detail, or one whose detailed form is empty, the plain text stands in.
    std::string detailed = detail_ ? detail_.Detailed() : "";
    return detailed.empty() ? text_ : detailed;
  }
  const std::string& Readable() const { return readable_; }
  int Status() const { return status_; }

 private:
  std::string text_;
  errors::Error detail_;
  std::string readable_;
  int status_ = 0;  // of the answer that was not accepted; 0: no such answer
};

// Each byte outside a valid UTF-8 sequence as U+FFFD, so that a message with such bytes is read
// (and written) still.
std::string ReplaceInvalidUtf8(const std::string& text) {
  if (common::encoding::IsValidUtf8(text)) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = common::encoding::Utf8SequenceLength(text, i);
    // A length of 0 marks a byte that starts no valid sequence. Skipping just that byte lets
    // reading resume at the next one: 'a', 0xFF, 'b' becomes 'a', U+FFFD, 'b'.
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    out.append(text, i, n);
    i += n;
  }
  return out;
}

// Pellory's "message", or empty when the body is no error document.
std::string MessageOf(const std::string& body) {
  // A body that is not JSON comes back as a value that is no object, so it ends in the same empty
  // result as JSON of another shape.
  auto doc = common::boundedjson::ParseOrDiscarded(ReplaceInvalidUtf8(body));
  if (!doc.is_object()) return "";
  auto it = doc.find("message");
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// The decoder's text without its library's "[json.exception.name.n] " lead.
std::string Cause(const std::string& text) {
  if (text.starts_with("[json.exception.")) {
    // The 2 skips the bracket and the blank. A text with the lead but no closing bracket is
    // returned whole.
    if (auto end = text.find("] "); end != std::string::npos) return text.substr(end + 2);
  }
  return text;
}

}  // namespace

errors::Error NewStatusError(const std::string& method, const std::string& url, const Response& answer) {
  const std::string empty = fmt::format("{} request to '{}' returned unexpected status: {}", method, url, answer.Status);
  if (answer.Body.empty()) return errors::Error(std::make_shared<AnswerError>(empty, empty, answer.StatusCode));
  std::string message = MessageOf(answer.Body);
  // A body without a usable message, such as a proxy's HTML page, gives the user the status line,
  // while the plain text still holds that body.
  std::string readable = message.empty() ? empty
                                         : fmt::format("{} request to '{}' returned {}: {}", method, url,
                                                       answer.Status, OneLine(message));
  return errors::Error(std::make_shared<AnswerError>(answer.Body, std::move(readable), answer.StatusCode));
}

errors::Error NewDecodeError(const std::string& method, const std::string& url, const Response& answer,
                             errors::Error decoding) {
  std::string readable = fmt::format("cannot read the answer ({}) to the {} request to '{}': {}", answer.Status,
                                     method, url, OneLine(Cause(decoding.Plain())));
  // No status is passed on, so RefusedStatus gives 0 here: the status was accepted and only the
  // body failed.
  return errors::Error(std::make_shared<AnswerError>(decoding.Plain(), std::move(readable)));
}

errors::Error NewDocumentError(std::string doing, const errors::Error& parse) {
  std::string cause = Cause(parse.Plain());
  // "parse error at line 1, column 2: syntax error while parsing ..." of the JSON reader.
  if (cause.starts_with("parse error at line ")) {
    cause = "not valid JSON at " + cause.substr(15, cause.find(':') == std::string::npos ? std::string::npos
                                                                                            : cause.find(':') - 15);
  } else if (cause.starts_with("parse error")) {
    cause = "not valid JSON";
  }
  return NewReadable(fmt::format("{}: {}", doing, OneLine(cause)), errors::Wrap(parse, doing));
}

errors::Error NewReadable(std::string readable, const errors::Error& detail) {
  // Passing the error as second argument picks the constructor that takes its plain text from
  // detail; the status stays 0. The readable text is kept as given, so the caller supplies it on
  // one line.
  return errors::Error(std::make_shared<AnswerError>(std::move(readable), detail));
}

std::string ReadableError(const errors::Error& err) {
  if (!err) return err.Plain();
  // The first AnswerError met supplies the whole text from there on; nothing beneath it is added.
  if (auto* answer = dynamic_cast<const AnswerError*>(err.value().get())) return answer->Readable();
  const errors::PlrExtError* own = err.Own();
  if (own == nullptr) return OneLine(err.Plain());
  std::string out;
  // Joins the parts with ": " and drops empty ones: "cannot read org: " followed by "not found"
  // gives "cannot read org: not found".
  auto add = [&out](std::string part) {
    // A message written to lead its cause ("...: ") is not followed by a second separator.
    while (!part.empty() && (part.back() == ' ' || part.back() == ':')) part.pop_back();
    if (part.empty()) return;
    if (!out.empty()) out += ": ";
    out += part;
  };
  add(own->Message());
  if (auto wrapped = own->Wrapped()) add(ReadableError(wrapped));
  if (auto cause = own->Cause()) add(ReadableError(cause));
  return out;
}

int RefusedStatus(const errors::Error& err) {
  for (errors::Error at = err; at;) {
    // The outermost AnswerError decides, even when its status is 0, and the walk does not look
    // further in.
    if (auto* answer = dynamic_cast<const AnswerError*>(at.value().get())) return answer->Status();
    const errors::PlrExtError* own = at.Own();
    if (own == nullptr) return 0;
    at = own->Wrapped();
  }
  return 0;
}

bool PassingFaultStatus(int status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return true;
    // This also covers the 0 that RefusedStatus gives when no answer was refused, so such an error
    // is not taken for a passing fault.
    default: return false;
  }
}

bool MayHaveTakenEffect(const errors::Error& err) { return AnswerLost(err) || PassingFaultStatus(RefusedStatus(err)); }

bool AnswerLost(const errors::Error& err) {
  for (errors::Error at = err; at;) {
    // A transport error alone is not enough: if nothing of the request had gone out, sent() is
    // false and no effect is possible.
    if (auto* transport = dynamic_cast<const detail::TransportError*>(at.value().get())) return transport->sent();
    const errors::PlrExtError* own = at.Own();
    if (own == nullptr) return false;
    at = own->Wrapped();
  }
  return false;
}

}  // namespace yub::addon::plr
