// The scripted answers of the recording fakes: keyed by an exact text or by
// a prefix ending in "*" (the longest matching prefix wins); the answers of
// one key are used in order and the last one repeats.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kpz::transport {

template <class Handler>
class ScriptBook {
 public:
  void Add(const std::string& key, Handler h) { scripts_[key].replies.push_back(std::move(h)); }

  // The next answer for text, or null when nothing is scripted for it.
  Handler* Find(const std::string& text) {
    if (auto it = scripts_.find(text); it != scripts_.end()) return Pick(it->second);
    Script* best = nullptr;
    size_t best_len = 0;
    for (auto& [key, script] : scripts_) {
      if (key.empty() || key.back() != '*') continue;
      std::string_view prefix(key.data(), key.size() - 1);
      if (std::string_view(text).starts_with(prefix) && (!best || prefix.size() > best_len)) {
        best = &script;
        best_len = prefix.size();
      }
    }
    return best ? Pick(*best) : nullptr;
  }

 private:
  struct Script {
    std::vector<Handler> replies;
    size_t next = 0;
  };
  static Handler* Pick(Script& s) {
    if (s.replies.empty()) return nullptr;
    size_t i = s.next < s.replies.size() ? s.next : s.replies.size() - 1;
    if (s.next < s.replies.size()) ++s.next;
    return &s.replies[i];
  }

  std::map<std::string, Script> scripts_;
};

}  // namespace kpz::transport
