// Finding records by name among tens of thousands without an allocation per name: a flat table of
// hashes and positions; the names stay where the caller keeps them, and every call is told how to
// read the name at a position (so the table holds no pointer into its owner and moves with it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace core {

class NameTable {
 public:
  // Room for `count` names before it must be rebuilt.
  explicit NameTable(std::size_t count = 0) {
    std::size_t slots = 16;
    while (slots < 2 * count) slots *= 2;
    slots_.assign(slots, Slot{});
  }

  // How many names it takes before it must be rebuilt (larger) to stay quick.
  std::size_t capacity() const { return slots_.size() / 2; }

  // The hash the table files `name` under.
  static std::size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

  // The position `name` was inserted at, if it was; `name_at(position)` reads the name stored there.
  template <class NameAt>
  std::optional<std::size_t> find(std::string_view name, const NameAt& name_at) const {
    const std::size_t hash = hash_of(name);
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.position_plus_one == 0) return std::nullopt;
      if (slot.hash == static_cast<std::uint32_t>(hash) && name_at(slot.position_plus_one - 1) == name) {
        return slot.position_plus_one - 1;
      }
    }
  }

  // Records `name` as stored at `position`; false (and nothing recorded) when an equal name was
  // inserted before. Beyond capacity() the table slows down and, full, cannot take more: rebuild.
  template <class NameAt>
  bool insert(std::string_view name, std::size_t position, const NameAt& name_at) {
    return insert_hashed(hash_of(name), name, position, name_at);
  }
  // The same with the name's hash_of() worked out beforehand (on other threads, say).
  template <class NameAt>
  bool insert_hashed(std::size_t hash, std::string_view name, std::size_t position, const NameAt& name_at) {
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      Slot& slot = slots_[at];
      if (slot.position_plus_one == 0) {
        slot = {static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(position + 1)};
        return true;
      }
      if (slot.hash == static_cast<std::uint32_t>(hash) && name_at(slot.position_plus_one - 1) == name) return false;
    }
  }

 private:
  struct Slot {
    std::uint32_t hash = 0;               // the low bits of the name's hash
    std::uint32_t position_plus_one = 0;  // 0: free
  };
  std::size_t mask() const { return slots_.size() - 1; }

  std::vector<Slot> slots_;
};

}  // namespace core
