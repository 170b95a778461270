#include "core/record_loss.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace vorn {
namespace {

struct Losses {
  std::mutex mutex;
  struct Entry {
    std::string key;
    std::string text;
    bool held = true;
  };
  std::vector<Entry> entries;  // oldest first
  std::function<void(const std::string&)> hook;
};

Losses& losses() {
  static Losses l;
  return l;
}

// The hook runs outside the lock: it writes a log, which may take time.
void tell(const std::function<void(const std::string&)>& hook, const std::string& text) {
  if (hook) hook(text);
}

}  // namespace

void report_record_loss(const std::string& key, std::string text, bool held) {
  Losses& l = losses();
  std::function<void(const std::string&)> hook;
  std::string told;
  {
    std::lock_guard lock(l.mutex);
    auto it = std::find_if(l.entries.begin(), l.entries.end(),
                           [&](const auto& e) { return e.key == key; });
    if (it != l.entries.end()) {
      it->text = std::move(text);
      it->held = held;
      return;
    }
    l.entries.push_back({key, text, held});
    hook = l.hook;
    told = std::move(text);
  }
  tell(hook, told);
}

void clear_record_loss(std::string_view key, std::string_view note) {
  Losses& l = losses();
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(l.mutex);
    auto it = std::find_if(l.entries.begin(), l.entries.end(),
                           [&](const auto& e) { return e.key == key; });
    if (it == l.entries.end()) return;
    l.entries.erase(it);
    hook = l.hook;
  }
  tell(hook, std::string(note));
}

bool record_loss_reported(std::string_view key) {
  Losses& l = losses();
  std::lock_guard lock(l.mutex);
  return std::any_of(l.entries.begin(), l.entries.end(),
                     [&](const auto& e) { return e.key == key; });
}

std::vector<std::string> record_losses(bool held_only) {
  Losses& l = losses();
  std::lock_guard lock(l.mutex);
  std::vector<std::string> out;
  for (const auto& e : l.entries) {
    if (e.held || !held_only) out.push_back(e.text);
  }
  return out;
}

void on_record_loss(std::function<void(const std::string&)> hook) {
  Losses& l = losses();
  std::lock_guard lock(l.mutex);
  l.hook = std::move(hook);
}

}  // namespace vorn
