#include "audit/redactor.h"

#include <mutex>

#include "base/text.h"

namespace kpz::audit {

const char* const kSensitiveKeyWords[10] = {"password",    "passwd",     "secret", "token",
                                            "credential",  "private_key", "privatekey",
                                            "apikey",      "api_key",    "passphrase"};

bool IsSensitiveKey(std::string_view key) {
  std::string lower = base::ToLower(key);
  for (const char* w : kSensitiveKeyWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

std::shared_ptr<Redactor> NewRedactor() { return std::make_shared<Redactor>(); }

void Redactor::AddLocked(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v.size() < 6) return;
  for (const std::string& l : literals_) {
    if (l == v) return;
  }
  literals_.emplace_back(v);
}

void Redactor::Register(std::initializer_list<std::string_view> values) {
  std::vector<std::string> v(values.begin(), values.end());
  Register(v);
}

void Redactor::Register(const std::vector<std::string>& values) {
  std::unique_lock lock(mu_);
  for (const std::string& value : values) {
    AddLocked(value);
    if (value.find_first_of("\r\n") == std::string::npos) continue;
    size_t i = 0;
    while (i < value.size()) {
      size_t end = value.find_first_of("\r\n", i);
      if (end == std::string::npos) end = value.size();
      if (end > i) AddLocked(std::string_view(value).substr(i, end - i));
      i = end + 1;
    }
  }
}

std::string Redactor::Redact(std::string_view text) const {
  std::string out(text);
  if (out.empty()) return out;
  std::shared_lock lock(mu_);
  for (const std::string& l : literals_) {
    if (out.find(l) != std::string::npos) out = base::ReplaceAll(out, l, "[REDACTED]");
  }
  return out;
}

}  // namespace kpz::audit
