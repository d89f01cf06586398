/*
 * Keeps a history as a deque plus a count of messages per ID, so Contains is a map lookup while
 * Find and FindFrom still scan. Each mutating operation ends in Touch, which draws a fresh
 * process-wide version.
 */
#include <algorithm>
#include <atomic>

#include "chat/chat_state.h"

namespace vlm::chat {

namespace {
// Returns the value after the increment, so the first version is 1 and never equals a new
// History's 0. Relaxed ordering is enough because only uniqueness matters.
uint64_t NextVersion() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

void History::Touch() { version_ = NextVersion(); }

History::History(std::vector<Message> messages) {
  for (auto& msg : messages) Append(std::move(msg));
  Touch();
}

Message* History::Find(std::string_view id) {
  if (!Contains(id)) return nullptr;
  for (auto& msg : items_) {
    if (msg.id == id) return &msg;
  }
  return nullptr;
}

Message* History::FindFrom(std::string_view id, std::string_view senderID) {
  if (!Contains(id)) return nullptr;
  for (auto& msg : items_) {
    if (msg.id == id && msg.sender_id == senderID) return &msg;
  }
  return nullptr;
}

const Message* History::Find(std::string_view id) const { return const_cast<History*>(this)->Find(id); }

void History::Append(Message msg) {
  auto [it, inserted] = ids_.try_emplace(msg.id, 0);
  ++it->second;
  items_.push_back(std::move(msg));
  Touch();
}

// Example: two messages with ID "a" give a count of 2. Dropping one leaves 1, so Contains still
// finds "a".
void History::Unindex(const std::string& id) {
  auto it = ids_.find(id);
  if (it == ids_.end()) return;
  if (--it->second == 0) ids_.erase(it);
}

void History::DropOldest() {
  if (items_.empty()) return;
  Unindex(items_.front().id);
  items_.pop_front();
  Touch();
}

void History::TrimTo(size_t max) {
  while (items_.size() > max) DropOldest();
}

void History::SortByTimestamp() {
  std::stable_sort(items_.begin(), items_.end(),
                   [](const Message& a, const Message& b) { return a.timestamp.Before(b.timestamp); });
  Touch();
}

void History::Clear() {
  items_.clear();
  ids_.clear();
  Touch();
}

// Example with 10 messages: a limit of 3 returns the last three, while a limit of 0 or 20 returns
// all 10.
std::vector<Message> History::Last(int limit) const {
  if (limit < 1 || static_cast<size_t>(limit) > items_.size()) return ToVector();
  return {items_.end() - limit, items_.end()};
}

}  // namespace vlm::chat
