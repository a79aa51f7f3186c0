#pragma once
// The top document's departures: the addresses it asks to leave for, as its
// navigate events tell them, matched with the engine's decisions and with the
// end of the page task that asked. Only a departure that really happens goes
// to the desktop's program: the last one that the task asked and did not
// cancel, once the engine has decided on it. A page that asks ten thousand
// times in one task opens one address, and the bookkeeping stays the same
// size, with constant-time lookups by a key shorter than the address.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace karvo::shell {

class Departures {
 public:
  // How many departures of one task are told apart; a task that asks for
  // more keeps the latest.
  static constexpr std::size_t capacity = 256;

  enum class Decision {
    // Not a departure of the top document that waits for its decision: a
    // frame's navigation, a top navigation that another origin started, or a
    // second decision for an address already decided.
    unknown,
    // The top document's departure; whether it stands is not known yet, or it
    // does not.
    asked,
    // The top document's departure, and the one that its task settled on.
    stands,
  };

  // The top document's navigate event asked for `address`.
  void asked(std::string_view address);
  // The engine decides on a navigation to `address`. Each departure is
  // matched by one decision only, the latest one asked for that address.
  Decision decided(std::string_view address);
  // The task that asked ended. `address` is the departure it settled on, the
  // one `back` places before the last one asked (the later ones were
  // cancelled), or nothing when all were cancelled. True when that departure
  // was decided already, so that it goes to the desktop now; otherwise its
  // decision, when it comes, answers `stands`.
  bool settled(std::optional<std::string_view> address, std::size_t back);

 private:
  struct Slot {
    std::uint64_t number = 0;  // 0: empty
    std::size_t key = 0;
    bool decided = false;
  };
  Slot& slot_of(std::uint64_t number) { return slots_[number % capacity]; }

  std::array<Slot, capacity> slots_{};
  // Key of an address → number of its latest departure still waiting for a
  // decision. Holds only numbers whose slot still has them.
  std::unordered_map<std::size_t, std::uint64_t> undecided_;
  std::uint64_t last_ = 0;     // number of the latest departure asked
  std::uint64_t settled_ = 0;  // departures up to this number belong to ended tasks
  std::uint64_t stands_ = 0;   // the settled departure still waiting for its decision
};

}  // namespace karvo::shell
