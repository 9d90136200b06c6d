// Exceptions for broken contracts of the support code: a violated
// precondition, postcondition or invariant, or a run-time error. Each carries
// one preformatted text: "<kind>: <message>\n" or
// "<kind>: <message> (<file>:<line>)\n", cut to 1023 characters.
#ifndef PEAKLET_UTLS_ERROR_H
#define PEAKLET_UTLS_ERROR_H

namespace utls {

class ConditionViolation {
 public:
  ConditionViolation(const char* kind, const char* message);
  ConditionViolation(const char* kind, const char* message, const char* file, int line);
  virtual const char* what() const;
  virtual ~ConditionViolation();

 private:
  char text_[1024];
};

class PreconditionViolation : public ConditionViolation {
 public:
  explicit PreconditionViolation(const char* message);
  PreconditionViolation(const char* message, const char* file, int line);
  virtual ~PreconditionViolation();
};

class PostconditionViolation : public ConditionViolation {
 public:
  explicit PostconditionViolation(const char* message);
  PostconditionViolation(const char* message, const char* file, int line);
  virtual ~PostconditionViolation();
};

class InvariantViolation : public ConditionViolation {
 public:
  explicit InvariantViolation(const char* message);
  InvariantViolation(const char* message, const char* file, int line);
  virtual ~InvariantViolation();
};

class RuntimeError : public ConditionViolation {
 public:
  explicit RuntimeError(const char* message);
  RuntimeError(const char* message, const char* file, int line);
  virtual ~RuntimeError();
};

}  // namespace utls

#endif
