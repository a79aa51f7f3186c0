#include "platform/shell/departures.h"

#include <functional>

namespace karvo::shell {
namespace {

std::size_t key_of(std::string_view address) { return std::hash<std::string_view>{}(address); }

}  // namespace

void Departures::asked(std::string_view address) {
  const std::uint64_t number = ++last_;
  Slot& slot = slot_of(number);
  if (slot.number != 0) {
    // The oldest departure gives its place up; a decision that comes for it
    // later is taken as any other frame's.
    const auto found = undecided_.find(slot.key);
    if (found != undecided_.end() && found->second == slot.number) undecided_.erase(found);
    if (stands_ == slot.number) stands_ = 0;
  }
  slot = {number, key_of(address), false};
  undecided_[slot.key] = number;
}

Departures::Decision Departures::decided(std::string_view address) {
  const auto found = undecided_.find(key_of(address));
  if (found == undecided_.end()) return Decision::unknown;
  const std::uint64_t number = found->second;
  undecided_.erase(found);
  if (number == stands_) {
    stands_ = 0;
    return Decision::stands;
  }
  // A departure of an ended task that did not stand never gets this far: its
  // decision came before the task ended. This one is some frame's own.
  if (number <= settled_) return Decision::unknown;
  slot_of(number).decided = true;
  return Decision::asked;
}

bool Departures::settled(std::optional<std::string_view> address, std::size_t back) {
  const std::uint64_t first_of_task = settled_ + 1;
  settled_ = last_;
  if (!address || back >= capacity || back >= last_) return false;
  const std::uint64_t number = last_ - back;
  const Slot& slot = slot_of(number);
  if (number < first_of_task || slot.number != number || slot.key != key_of(*address)) return false;
  if (slot.decided) return true;
  stands_ = number;
  return false;
}

}  // namespace karvo::shell
