#include "kpzerr/kpzerr.h"

#include "base/context.h"

namespace kpz::kpzerr {

int ExitCode(std::string_view c) {
  if (c == kUsage) return 2;
  if (c == kConfig) return 3;
  if (c == kAuth) return 4;
  if (c == kTarget) return 5;
  if (c == kProvision) return 6;
  if (c == kTimeout) return 7;
  return 8;
}

std::string Error::Text() const {
  std::string s = Code + ": " + Message;
  if (Cause) {
    s += ": ";
    s += Cause.Text();
  }
  if (!Remediation.empty()) {
    s += " \xE2\x80\x94 ";
    s += Remediation;
  }
  return s;
}

std::vector<base::Error> Error::Causes() const {
  if (!Cause) return {};
  return {Cause};
}

base::Error New(std::string code, std::string_view category, std::string message,
                std::string remediation) {
  return base::Error(std::make_shared<Error>(std::move(code), std::string(category),
                                             std::move(message), std::move(remediation),
                                             nullptr));
}

base::Error Wrap(std::string code, std::string_view category, std::string message,
                 std::string remediation, base::Error cause) {
  if (!cause) return nullptr;
  return base::Error(std::make_shared<Error>(std::move(code), std::string(category),
                                             std::move(message), std::move(remediation),
                                             std::move(cause)));
}

Record Of(const base::Error& err) { return err.As<Error>(); }

Record Classify(const base::Error& err) {
  if (!err) return nullptr;
  if (Record r = Of(err)) return r;
  auto make = [&](const char* code, std::string_view cat, const char* msg, const char* rem) {
    return std::make_shared<const Error>(code, std::string(cat), msg, rem, err);
  };
  if (base::IsDeadlineExceeded(err)) {
    return make("KPZ-TMO-0001", kTimeout, "kpz ran out of time before finishing",
                "raise KPZ_TIMEOUT, or check whether the target is responding");
  }
  if (base::IsCanceled(err)) {
    return make("KPZ-TMO-0002", kTimeout, "the operation was cancelled",
                "this usually means the broker is shutting down; retry the checkout");
  }
  return make("KPZ-INT-0001", kInternal, "an unclassified failure occurred",
              "this is a gap in kpz's error model; please report it with the message above");
}

int ExitCodeFor(const base::Error& err) {
  if (!err) return 0;
  return Classify(err)->ExitCode();
}

}  // namespace kpz::kpzerr
