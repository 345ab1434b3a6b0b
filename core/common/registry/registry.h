// A registry of named entries (creators, builders, dialers, security layers): filled by the
// registration functions that the program calls once at start-up, read on every connection.
//
// Readers take the published snapshot, an immutable table, without a lock. A registration copies
// the table, changes the copy and publishes it whole; registrations are rare and serialised.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kh {

template <typename T>
class Registry {
 public:
  using Table = std::map<std::string, T, std::less<>>;

  Registry() : snapshot_(std::make_shared<const Table>()) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds `name`; false (and no change) when it is present already.
  bool Add(std::string_view name, T value) {
    std::lock_guard lock(write_mu_);
    auto current = snapshot_.load();
    if (current->find(name) != current->end()) return false;
    auto next = std::make_shared<Table>(*current);
    next->emplace(std::string(name), std::move(value));
    snapshot_.store(std::move(next));
    return true;
  }

  // Removes `name` when present (tests undo their registrations with it).
  void Remove(std::string_view name) {
    std::lock_guard lock(write_mu_);
    auto current = snapshot_.load();
    auto it = current->find(name);
    if (it == current->end()) return;
    auto next = std::make_shared<Table>(*current);
    next->erase(it->first);
    snapshot_.store(std::move(next));
  }

  // The entry of `name`, or a value-initialised T (an empty function) when there is none.
  T Find(std::string_view name) const {
    auto table = snapshot_.load();
    auto it = table->find(name);
    return it == table->end() ? T() : it->second;
  }

  bool Contains(std::string_view name) const {
    auto table = snapshot_.load();
    return table->find(name) != table->end();
  }

  // Every entry as published now.
  std::shared_ptr<const Table> Snapshot() const { return snapshot_.load(); }

 private:
  std::mutex write_mu_;
  std::atomic<std::shared_ptr<const Table>> snapshot_;
};

}  // namespace kh
