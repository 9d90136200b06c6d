/*
 * Builds the text of each exception once, in the base class constructor; the derived classes add
 * only their kind, so that handlers can catch them apart or together as ConditionViolation. That
 * base does not derive from std::exception, so a handler for std::exception does not catch them.
 */
#include "error.h"

#include <cstdio>

namespace utls {

ConditionViolation::ConditionViolation(const char* kind, const char* message) {
  // Formatting into the object's own buffer needs no allocation and keeps no pointer to message.
  // snprintf cuts a long text and still terminates it, in which case the final newline is lost.
  snprintf(text_, sizeof text_, "%s: %s\n", kind, message);
}

ConditionViolation::ConditionViolation(const char* kind, const char* message, const char* file,
                                       int line) {
  snprintf(text_, sizeof text_, "%s: %s (%s:%d)\n", kind, message, file, line);
}

// The pointer leads into the exception object and is valid only while that object lives.
const char* ConditionViolation::what() const {
  return text_;
}

ConditionViolation::~ConditionViolation() {}

PreconditionViolation::PreconditionViolation(const char* message)
    : ConditionViolation("Precondition violation", message) {}
PreconditionViolation::PreconditionViolation(const char* message, const char* file, int line)
    : ConditionViolation("Precondition violation", message, file, line) {}
PreconditionViolation::~PreconditionViolation() {}

PostconditionViolation::PostconditionViolation(const char* message)
    : ConditionViolation("Postcondition violation", message) {}
PostconditionViolation::PostconditionViolation(const char* message, const char* file, int line)
    : ConditionViolation("Postcondition violation", message, file, line) {}
PostconditionViolation::~PostconditionViolation() {}

InvariantViolation::InvariantViolation(const char* message)
    : ConditionViolation("Invariant violation", message) {}
InvariantViolation::InvariantViolation(const char* message, const char* file, int line)
    : ConditionViolation("Invariant violation", message, file, line) {}
InvariantViolation::~InvariantViolation() {}

RuntimeError::RuntimeError(const char* message) : ConditionViolation("RuntimeError", message) {}
RuntimeError::RuntimeError(const char* message, const char* file, int line)
    : ConditionViolation("RuntimeError", message, file, line) {}
RuntimeError::~RuntimeError() {}

}  // namespace utls
