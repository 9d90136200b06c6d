/*
 * Checks the text that the exception classes build: the kind, a colon, the message, an optional
 * location in brackets and a newline, cut at 1023 characters. A table of throwing functions runs
 * the derived kinds through one helper that catches them by their common base, while the remaining
 * tests construct exceptions directly and look at what().
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "utls/error.h"

using namespace utls;

namespace {

// Each function throws its own concrete type, so the table can hold unrelated constructors behind
// one signature.
struct KindCase {
  const char* kind;
  std::function<void(const char*)> throw_short;
  std::function<void(const char*, const char*, int)> throw_located;
};

const KindCase kKinds[] = {
    {"Precondition violation", [](const char* m) { throw PreconditionViolation(m); },
     [](const char* m, const char* f, int l) { throw PreconditionViolation(m, f, l); }},
    {"Postcondition violation", [](const char* m) { throw PostconditionViolation(m); },
     [](const char* m, const char* f, int l) { throw PostconditionViolation(m, f, l); }},
    {"Invariant violation", [](const char* m) { throw InvariantViolation(m); },
     [](const char* m, const char* f, int l) { throw InvariantViolation(m, f, l); }},
    {"RuntimeError", [](const char* m) { throw RuntimeError(m); },
     [](const char* m, const char* f, int l) { throw RuntimeError(m, f, l); }},
};

std::string CaughtText(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (const ConditionViolation& e) {
    // Copies the text into the returned string, because the pointer from what() dies with the
    // exception.
    return e.what();
  }
  return "nothing thrown";
}

}  // namespace

TEST(ErrorTest, OneLetterPrecondition) {
  EXPECT_STREQ(PreconditionViolation("x").what(), "Precondition violation: x\n");
}

TEST(ErrorTest, RuntimeErrorWithLocation) {
  EXPECT_STREQ(RuntimeError("m", "f", 12).what(), "RuntimeError: m (f:12)\n");
}

TEST(ErrorTest, BaseFormatsAnyKind) {
  EXPECT_STREQ(ConditionViolation("Kind", "msg").what(), "Kind: msg\n");
  EXPECT_STREQ(ConditionViolation("Kind", "msg", "a.cpp", -3).what(), "Kind: msg (a.cpp:-3)\n");
}

TEST(ErrorTest, EveryKindIsCaughtAsConditionViolation) {
  for (const KindCase& k : kKinds) {
    EXPECT_EQ(CaughtText([&] { k.throw_short("bad input"); }),
              std::string(k.kind) + ": bad input\n");
    EXPECT_EQ(CaughtText([&] { k.throw_located("bad input", "matrix.cpp", 7); }),
              std::string(k.kind) + ": bad input (matrix.cpp:7)\n");
  }
}

TEST(ErrorTest, TextOfExactlyTheBufferSizeKeepsItsNewline) {
  const std::string prefix = "RuntimeError: ";
  // The prefix has 14 characters, so 1008 are left for the message: 14 + 1008 + 1 for the newline
  // = 1023.
  const std::string message(1023 - prefix.size() - 1, 'm');
  RuntimeError e(message.c_str());
  EXPECT_EQ(strlen(e.what()), 1023u);
  EXPECT_EQ(std::string(e.what()), prefix + message + "\n");
}

TEST(ErrorTest, LongerTextIsCutTo1023Characters) {
  const std::string prefix = "Precondition violation: ";
  // The prefix has 24 characters, so 999 message characters already fill the limit and the newline
  // is the first thing lost.
  for (size_t length : {1023 - prefix.size(), size_t{5000}}) {
    const std::string message(length, 'm');
    PreconditionViolation e(message.c_str());
    const std::string text = e.what();
    EXPECT_EQ(text.size(), 1023u) << length;
    EXPECT_EQ(text, prefix + message.substr(0, 1023 - prefix.size())) << length;
  }
  const std::string file(3000, 'f');
  // The limit covers the location too, not just the message.
  EXPECT_EQ(strlen(InvariantViolation("m", file.c_str(), 1).what()), 1023u);
}
