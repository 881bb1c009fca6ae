#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace caldrix {

// A map safe for use from any task. Callbacks of Range run on a snapshot, so
// they may call back into the map.
template <typename K, typename V>
class ConcurrentMap {
 public:
  std::optional<V> Load(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  bool Contains(const K& key) const {
    std::lock_guard lock(mu_);
    return map_.contains(key);
  }
  void Store(const K& key, V value) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }
  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    map_.erase(key);
  }
  std::optional<V> LoadAndDelete(const K& key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V value = std::move(it->second);
    map_.erase(it);
    return value;
  }
  // Deletes the entry only while it still holds `expected`.
  bool CompareAndDelete(const K& key, const V& expected) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || !(it->second == expected)) return false;
    map_.erase(it);
    return true;
  }
  std::vector<std::pair<K, V>> Snapshot() const {
    std::lock_guard lock(mu_);
    return {map_.begin(), map_.end()};
  }
  // Calls f(key, value) for each entry until it returns false.
  void Range(const std::function<bool(const K&, const V&)>& f) const {
    for (const auto& [k, v] : Snapshot()) {
      if (!f(k, v)) return;
    }
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<K, V> map_;
};

}  // namespace caldrix
