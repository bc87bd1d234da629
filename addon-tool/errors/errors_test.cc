#include "addon-tool/errors/errors.h"

#include <gtest/gtest.h>

namespace yub::addon::errors {
namespace {

// Kept out of line so that it has a frame of its own in the captured stack.
[[gnu::noinline]] Result<int> FailInRepository(int code) {
  return std::unexpected(Newf("lookup failed with {}", code));
}

std::string Stripped(const Error& e) {
  // The detailed form without its stack lines: message lines and line breaks only.
  std::string d = e.Detailed();
  std::string out;
  std::size_t pos = 0;
  while (pos <= d.size()) {
    auto nl = d.find('\n', pos);
    std::string line = d.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // A frame: resolved (a function) or raw (an address).
    bool frame = line.starts_with("\t") || line.find("::") != std::string::npos ||
                 line == "main" || line == "unknown" || line.starts_with("0x");
    if (!frame) out += line + (nl == std::string::npos ? "" : "|");
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

TEST(ErrorsTest, NoErrorInGivesNoErrorOut) {
  EXPECT_FALSE(Wrap(Error()));
  EXPECT_FALSE(Wrap(Error(), "context", "more"));
  EXPECT_FALSE(Wrapf(Error(), "step {}", 1));
  EXPECT_FALSE(Wrap(std::exception_ptr()));
  EXPECT_FALSE(Combine({}));
  EXPECT_EQ(Error().Plain(), "<nil>");
}

TEST(ErrorsTest, PlainForms) {
  Error inner = Newf("value {}", "A");
  struct Case {
    std::string name;
    Error err;
    std::string plain;
  };
  std::vector<Case> cases = {
      {"new", New("plain message"), "plain message"},
      {"percent kept", New("100% of %d"), "100% of %d"},
      {"newf", inner, "value A"},
      {"wrap own", Wrap(inner, "B", "C"), "B: C: value A"},
      {"wrapf own", Wrapf(inner, "step {}", 2), "step 2: value A"},
      {"wrap foreign", Wrap(Foreign("T"), "S"), "S: T"},
      {"wrap foreign no text", Wrap(Foreign("T")), "T"},
      {"wrap fault", Wrap(std::make_exception_ptr(Fault("boom")), "run"), "run: boom"},
      {"combine", Combine({New("A"), New("B")}), "[A B]"},
      {"combine with none", Combine({New("A"), Error()}), "[A <nil>]"},
      {"caused by", Wrap(Foreign("finish failed"), "closing").CausedBy(New("step failed")),
       "closing: finish failed: step failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Plain(), c.plain) << c.name;
    EXPECT_EQ(fmt::format("{}", c.err), c.plain) << c.name;
    ASSERT_NE(c.err.Own(), nullptr) << c.name;
    EXPECT_EQ(c.err.Own()->Error(), c.plain) << c.name;
  }
}

TEST(ErrorsTest, WrapWithoutTextReturnsTheSameObject) {
  Error e = New("first");
  Error same = Wrap(e);
  EXPECT_TRUE(same == e);
  EXPECT_TRUE(Wrapf(e, "{}", "") == e);
  EXPECT_TRUE(Wrap(e, "") == e);
  // A cause attached to the result shows on the original: it is one object.
  EXPECT_TRUE(same.CausedBy(New("second")) == e);
  EXPECT_EQ(e.Plain(), "first: second");
  // A wrap with a text carries no stack of its own; a new error and a foreign wrap do.
  EXPECT_EQ(Wrap(e, "outer").Stack(), nullptr);
  EXPECT_NE(e.Stack(), nullptr);
  EXPECT_NE(Wrap(Foreign("x"), "outer").Stack(), nullptr);
  EXPECT_FALSE(New("x").Cause());
  EXPECT_TRUE(Error().CausedBy(New("x")) == Error());
}

TEST(ErrorsTest, ACauseThatLeadsBackIsNotAttached) {
  // A cancelled run whose error handlers are cancelled too: the same error as its own cause.
  Error cancelled = New("cancelled");
  EXPECT_TRUE(Wrap(cancelled).CausedBy(cancelled) == cancelled);
  Error outer = Wrap(cancelled, "handlers");
  EXPECT_TRUE(cancelled.CausedBy(outer) == cancelled);
  Error first = New("first");
  Error second = New("second").CausedBy(first);
  first.CausedBy(second);
  EXPECT_EQ(cancelled.Plain(), "cancelled");
  EXPECT_EQ(first.Plain(), "first");
  EXPECT_EQ(second.Plain(), "second: first");
  EXPECT_FALSE(cancelled.Detailed().empty());
  EXPECT_FALSE(second.Detailed().empty());
}

TEST(ErrorsTest, DetailedForms) {
  Error inner = Newf("{}", "A");
  Error wrapped = Wrap(inner, "B", "C");
  // Outer message, inner message, the inner stack, one final line break.
  EXPECT_EQ(Stripped(wrapped), "B: C|A||");
  EXPECT_TRUE(wrapped.Detailed().starts_with("B: C\nA\n"));
  EXPECT_EQ(wrapped.Detailed(), "B: C\n" + inner.Detailed());
  EXPECT_TRUE(wrapped.Detailed().ends_with("\n"));

  Error foreign = Wrap(Foreign("T"), "S");
  EXPECT_TRUE(foreign.Detailed().starts_with("S\nT\n"));
  EXPECT_EQ(foreign.Detailed(), "S\nT" + foreign.Stack()->Detailed() + "\n");

  // A foreign cause sits in a box with an empty stack: its text and two line breaks.
  Error with_cause = New("M").CausedBy(Foreign("F"));
  EXPECT_TRUE(with_cause.Detailed().starts_with("M\n"));
  EXPECT_TRUE(with_cause.Detailed().ends_with("\ncause: F\n\n"));
  EXPECT_EQ(with_cause.Cause().Plain(), "F");
  EXPECT_NE(with_cause.Cause().Own(), nullptr);
  EXPECT_TRUE(with_cause.Cause().Stack()->pcs().empty());

  // An own cause prints its own detailed form after "cause: ".
  Error cause = New("step");
  Error finish = Wrap(Foreign("finish"), "end").CausedBy(cause);
  EXPECT_TRUE(finish.Detailed().ends_with("cause: " + cause.Detailed() + "\n"));
  EXPECT_EQ(fmt::format("{:+}", finish), finish.Detailed());

  // An empty message adds no line of its own.
  Error no_msg = Wrap(Foreign("only"));
  EXPECT_TRUE(no_msg.Detailed().starts_with("only\n"));
}

TEST(ErrorsTest, QuotedFormIsTheWrappedText) {
  EXPECT_EQ(Wrap(Foreign("say \"hi\"\n\\"), "ctx").Quoted(), "\"say \\\"hi\\\"\\n\\\\\"");
  EXPECT_EQ(fmt::format("{:q}", Wrap(New("x"), "ctx")), "\"x\"");
  EXPECT_EQ(New("nothing wrapped").Quoted(), "");
}

TEST(ErrorsTest, StackNamesTheFunctionThatMadeTheError) {
  auto r = FailInRepository(7);
  ASSERT_FALSE(r);
  const Error& e = r.error();
  ASSERT_NE(e.Stack(), nullptr);
  auto trace = e.Own()->StackTrace();
  ASSERT_FALSE(trace.empty());
  ASSERT_LE(trace.size(), kMaxStackDepth);
  const Frame& top = trace.front();
  EXPECT_NE(top.Function().find("FailInRepository"), std::string::npos) << top.Function();
  EXPECT_EQ(top.ShortFunction(), "FailInRepository");
  EXPECT_EQ(top.BaseName(), "errors_test.cc");
  // The path as the compiler recorded it, whole (on Windows too, where names hold no separator).
  EXPECT_EQ(top.File(), __FILE__);
  EXPECT_GT(top.Line(), 0);
  EXPECT_EQ(top.Short(), fmt::format("errors_test.cc:{}", top.Line()));
  EXPECT_EQ(top.Detailed(), top.Function() + "\n\t" + top.File() + ":" + std::to_string(top.Line()));
  EXPECT_EQ(top.Text(), top.Function() + " " + top.File() + ":" + std::to_string(top.Line()));
  // The caller of the failing function is next.
  ASSERT_GE(trace.size(), 2u);
  EXPECT_NE(trace[1].Function().find("StackNamesTheFunctionThatMadeTheError"), std::string::npos)
      << trace[1].Function();

  // Shown to the user the frames are resolved; elsewhere (records, log files) they are the raw
  // addresses, which cost nothing to print.
  SetResolveTimeLimit(std::chrono::minutes(5));
  std::string raw = e.Detailed();
  EXPECT_TRUE(raw.starts_with(fmt::format("lookup failed with 7\n\n0x{:x}\n\tunknown:0\n", RawAddress(top.pc()))))
      << raw;
  EXPECT_EQ(raw.find("FailInRepository"), std::string::npos) << raw;
  std::string detailed = e.Shown();
  EXPECT_TRUE(detailed.starts_with("lookup failed with 7\n\n" + top.Function() + "\n\t"))
      << detailed;
  // The listing keeps main and stops before the C runtime's start-up routine.
  EXPECT_NE(detailed.find("\nmain\n\t"), std::string::npos) << detailed;
  EXPECT_EQ(detailed.find("__libc_start"), std::string::npos) << detailed;
  EXPECT_EQ(detailed.find("CRTStartup"), std::string::npos) << detailed;
}

}  // namespace
}  // namespace yub::addon::errors
