/*
 * Makes, chains and prints the tool's errors. Functions in detail pack a message, a wrapped error
 * and perhaps a stack into a Fundamental, while a bare text becomes a SimpleError; Error handles
 * share either by pointer. Error's methods use Own() to tell the two apart and give a neutral
 * answer where the tool's own error is needed but absent. Printing recurses through wrapped errors
 * and causes, so it relies on CausedBy refusing any link that would close a loop.
 */
#include "addon-tool/errors/errors.h"

#include <fmt/format.h>

#include "common/encoding/quote.h"

namespace yub::addon::errors {
namespace {

class SimpleError final : public ErrorValue {
 public:
  explicit SimpleError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// The only implementation of PlrExtError.
class Fundamental final : public PlrExtError {
 public:
  Fundamental(std::string msg, errors::Error err, StackPtr stack)
      : msg_(std::move(msg)), err_(std::move(err)), stack_(std::move(stack)) {}

  errors::Error Cause() const override { return cause_; }

  // A later call replaces the cause set before. The change is seen through every handle that
  // shares this object.
  errors::Error CausedBy(const errors::Error& self, const errors::Error& cause) override {
    // A cause that already leads back here would make the chain endless.
    if (!cause || Reaches(cause)) return self;
    if (cause.Own() != nullptr) {
      cause_ = cause;
    } else {
      // The box has no message, so it prints as the bare text: "F" attached to "M" gives "M: F".
      cause_ = errors::Error(
          std::make_shared<Fundamental>("", cause, std::make_shared<const errors::Stack>()));
    }
    return self;
  }

  // An empty message is skipped, but an empty text from a wrapped error still gets its separator:
  // "S" around "" gives "S: ".
  std::string Error() const override {
    std::string out;
    auto add = [&out](const std::string& part) {
      if (!out.empty()) out += ": ";
      out += part;
    };
    if (!msg_.empty()) add(msg_);
    if (err_) add(err_.Plain());
    if (cause_) add(cause_.Plain());
    return out;
  }

  std::string Text() const override { return Error(); }

  std::string DetailedText() const override {
    std::string out;
    if (!msg_.empty()) out += msg_ + "\n";
    if (err_) out += err_.Detailed();
    // Each frame starts with its own line break, so a foreign text before it needs none.
    if (stack_) out += stack_->Detailed() + "\n";
    if (cause_) out += "cause: " + cause_.Detailed() + "\n";
    return out;
  }

  StackPtr Stack() const override { return stack_; }
  const std::string& Message() const override { return msg_; }
  errors::Error Wrapped() const override { return err_; }
  errors::StackTrace StackTrace() const override {
    return stack_ ? stack_->Trace() : errors::StackTrace{};
  }

 private:
  // Compares by object identity, depth first. If B wraps A, attaching B as A's cause finds A
  // through Wrapped() and is refused. It ends because the links already made hold no loop.
  bool Reaches(const errors::Error& e) const {
    const PlrExtError* own = e.Own();
    if (own == nullptr) return false;
    if (own == this) return true;
    return Reaches(own->Wrapped()) || Reaches(own->Cause());
  }

  std::string msg_;
  errors::Error err_;
  errors::Error cause_;
  StackPtr stack_;
};

Error MakeOwn(std::string msg, Error err, StackPtr stack) {
  return Error(std::make_shared<Fundamental>(std::move(msg), std::move(err), std::move(stack)));
}

}  // namespace

std::string Error::Plain() const { return value_ ? value_->Text() : "<nil>"; }

std::string Error::Detailed() const { return value_ ? value_->DetailedText() : "<nil>"; }

std::string Error::Shown() const {
  // Must live until Detailed() returns: stacks print as raw addresses unless a scope is open on
  // this thread.
  ShownScope shown;
  return Detailed();
}

// A foreign error quotes its own text; the tool's own quotes only what it wraps, leaving out its
// message.
std::string Error::Quoted() const {
  auto* own = Own();
  if (own == nullptr) return value_ ? common::encoding::GoQuote(value_->Text()) : "";
  auto wrapped = own->Wrapped();
  return wrapped ? common::encoding::GoQuote(wrapped.Plain()) : "";
}

PlrExtError* Error::Own() const { return dynamic_cast<PlrExtError*>(value_.get()); }

Error Error::Cause() const {
  auto* own = Own();
  return own ? own->Cause() : Error();
}

StackPtr Error::Stack() const {
  auto* own = Own();
  return own ? own->Stack() : nullptr;
}

Error Error::CausedBy(const Error& cause) const {
  auto* own = Own();
  return own ? own->CausedBy(*this, cause) : *this;
}

Error Foreign(std::string text) { return Error(std::make_shared<SimpleError>(std::move(text))); }

Error FromErrorCode(std::error_code ec) { return Foreign(ec.message()); }

namespace detail {

// Each of these captures the stack of its caller: the inline wrapper has been merged into it.

[[gnu::noinline]] Error NewAt(std::string msg) {
  // The 1 skips this function's own frame, which noinline guarantees exists.
  return MakeOwn(std::move(msg), Error(), Stack::Capture(1));
}

[[gnu::noinline]] Error WrapAt(Error value, std::string text) {
  if (!value) return Error();
  if (value.Own() != nullptr) {
    if (text.empty()) return value;
    // No stack here, since the wrapped error's detailed form already prints one.
    return MakeOwn(std::move(text), std::move(value), nullptr);
  }
  return MakeOwn(std::move(text), std::move(value), Stack::Capture(1));
}

[[gnu::noinline]] Error WrapFaultAt(std::exception_ptr fault, std::string text) {
  if (!fault) return Error();
  std::string what;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (const std::string& s) {
    what = s;
  } catch (const char* s) {
    what = s;
  } catch (...) {
    what = "unknown fault";
  }
  return MakeOwn(std::move(text), Foreign(std::move(what)), Stack::Capture(1));
}

// Keeps only the entries' plain texts; their stacks and causes can't be reached from the result.
[[gnu::noinline]] Error CombineAt(const std::vector<Error>& list) {
  if (list.empty()) return Error();
  std::string msg = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) msg += " ";
    msg += list[i].Plain();
  }
  msg += "]";
  return MakeOwn(std::move(msg), Error(), Stack::Capture(1));
}

std::string JoinTexts(std::initializer_list<std::string_view> texts) {
  std::string out;
  // A flag rather than out.empty() keeps the separator after an empty first text: "" and "B" give
  // ": B".
  bool first = true;
  for (auto t : texts) {
    if (!first) out += ": ";
    out += t;
    first = false;
  }
  return out;
}

}  // namespace detail
}  // namespace yub::addon::errors
