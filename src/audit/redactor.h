// The invocation's list of secret values that must never reach a log line.
#pragma once

#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kpz::audit {

class Redactor {
 public:
  // Adds values: each trimmed, ignored under 6 bytes or when already known;
  // a value with line breaks is also added line by line.
  void Register(const std::vector<std::string>& values);
  void Register(std::initializer_list<std::string_view> values);
  void Register(std::string_view value) { Register({value}); }
  // The text with every registered value replaced by "[REDACTED]".
  std::string Redact(std::string_view text) const;

 private:
  void AddLocked(std::string_view value);
  mutable std::shared_mutex mu_;
  std::vector<std::string> literals_;
};

std::shared_ptr<Redactor> NewRedactor();

// The ten words that mark an attribute key or parameter name as a secret.
extern const char* const kSensitiveKeyWords[10];
// True when key, lower-cased, contains one of the sensitive words.
bool IsSensitiveKey(std::string_view key);

}  // namespace kpz::audit
