// The reader of "library.json". It is strict on purpose: anything that is not
// exactly a library file is an error, and the launcher then starts empty.
// nlohmann's SAX events let it see duplicate keys and tell integers from
// fractions, which a parsed DOM would hide.
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "src/library.h"

namespace karvo {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 9> field_names = {
    "gameId", "slug", "title", "version", "installDir", "launch", "sizeOnDisk", "installedAt", "lastPlayed"};
constexpr std::size_t first_number_field = 6;
constexpr std::size_t last_played_field = 8;
constexpr unsigned required_fields = 0xff;  // all but lastPlayed

class LibraryReader final : public nlohmann::json_sax<json> {
 public:
  Result<LibraryState> take_result() {
    if (!error_.empty()) return fail(std::move(error_));
    return std::move(library_);
  }

  bool null() override {
    const Slot slot = take_slot();
    if (slot == Slot::Field && field_ == last_played_field) {
      set_field_seen();  // null: never launched
      return true;
    }
    return slot == Slot::Skip || refuse_type("null", slot);
  }
  bool boolean(bool) override {
    const Slot slot = take_slot();
    return slot == Slot::Skip || refuse_type("boolean", slot);
  }
  bool number_integer(number_integer_t value) override {
    // Only numbers written with a minus sign arrive here, "-0" included: every
    // one of them is a negative number, which no field of the file holds.
    const Slot slot = take_slot();
    if (slot == Slot::Skip) return true;
    return refuse("invalid value: integer `" + (value == 0 ? std::string("-0") : std::to_string(value)) +
                  "`, expected u64");
  }
  bool number_unsigned(number_unsigned_t value) override {
    const Slot slot = take_slot();
    if (slot == Slot::Skip) return true;
    if (slot != Slot::Field || field_ < first_number_field) return refuse_type("integer", slot);
    set_field_seen();
    if (field_ == 6) record_.sizeOnDisk = value;
    if (field_ == 7) record_.installedAt = value;
    if (field_ == 8) record_.lastPlayed = value;
    return true;
  }
  bool number_float(number_float_t, const string_t& text) override {
    const Slot slot = take_slot();
    if (slot == Slot::Skip) return true;
    if (slot == Slot::Field && field_ >= first_number_field)
      return refuse("invalid type: floating point `" + text + "`, expected u64");
    return refuse_type("floating point", slot);
  }
  bool string(string_t& value) override {
    const Slot slot = take_slot();
    if (slot == Slot::Skip) return true;
    if (slot != Slot::Field || field_ >= first_number_field) return refuse_type("string", slot);
    set_field_seen();
    std::string* texts[] = {&record_.gameId,  &record_.slug,       &record_.title,
                            &record_.version, &record_.installDir, &record_.launch};
    *texts[field_] = std::move(value);
    return true;
  }
  bool binary(binary_t&) override { return refuse("unexpected binary value"); }

  bool start_object(std::size_t) override {
    switch (const Slot slot = take_slot()) {
      case Slot::Top:
        return open(Frame::TopObject);
      case Slot::Games:
        return open(Frame::Games);
      case Slot::Record:
        return start_record(Frame::RecordObject);
      case Slot::Skip:
        return open(Frame::Skipped);
      default:
        return refuse_type("map", slot);
    }
  }
  bool start_array(std::size_t) override {
    switch (const Slot slot = take_slot()) {
      case Slot::Top:
        return open(Frame::TopArray);
      case Slot::Record:
        return start_record(Frame::RecordArray);
      case Slot::Skip:
        return open(Frame::Skipped);
      default:
        return refuse_type("sequence", slot);
    }
  }
  bool key(string_t& name) override {
    switch (stack_.back().frame) {
      case Frame::TopObject:
        if (name == "games") {
          if (games_seen_) return refuse("duplicate field `games`");
          games_seen_ = true;
          pending_ = Slot::Games;
        } else {
          pending_ = Slot::Skip;
        }
        return true;
      case Frame::Games:
        game_id_ = name;
        pending_ = Slot::Record;
        return true;
      case Frame::RecordObject: {
        const auto found = std::find(field_names.begin(), field_names.end(), name);
        if (found == field_names.end()) {
          pending_ = Slot::Skip;
          return true;
        }
        field_ = static_cast<std::size_t>(found - field_names.begin());
        if (seen_ & (1u << field_)) return refuse("duplicate field `" + name + "`");
        pending_ = Slot::Field;
        return true;
      }
      default:
        return true;
    }
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    if (error_.empty()) error_ = error.what();
    return false;
  }

 private:
  enum class Frame { TopObject, TopArray, Games, RecordObject, RecordArray, Skipped };
  // What the next value is to the reader.
  enum class Slot { Top, Games, Record, Field, Skip, Refused };
  struct Open {
    Frame frame;
    std::size_t count = 0;  // elements seen so far, in arrays
  };

  Slot take_slot() {
    if (stack_.empty()) return Slot::Top;
    Open& top = stack_.back();
    switch (top.frame) {
      case Frame::TopArray:
        if (top.count++ == 0) return Slot::Games;
        refuse("invalid length, expected struct LibraryState with 1 element");
        return Slot::Refused;
      case Frame::RecordArray:
        field_ = top.count++;
        if (field_ < field_names.size()) return Slot::Field;
        refuse("invalid length " + std::to_string(top.count) +
               ", expected struct InstalledGame with 9 elements");
        return Slot::Refused;
      case Frame::Skipped:
        return Slot::Skip;
      default:
        return pending_;
    }
  }

  bool open(Frame frame) {
    stack_.push_back({frame});
    return true;
  }

  bool start_record(Frame frame) {
    record_ = {};
    seen_ = 0;
    return open(frame);
  }

  bool close() {
    const Open closed = stack_.back();
    stack_.pop_back();
    if (closed.frame != Frame::RecordObject && closed.frame != Frame::RecordArray) return true;
    if (closed.frame == Frame::RecordArray && closed.count < 8)
      return refuse("invalid length " + std::to_string(closed.count) +
                    ", expected struct InstalledGame with 9 elements");
    for (std::size_t i = 0; i < field_names.size(); ++i)
      if ((required_fields & (1u << i)) && !(seen_ & (1u << i)))
        return refuse("missing field `" + std::string(field_names[i]) + "`");
    // A later record of the same game id replaces the earlier one.
    library_.games.insert_or_assign(game_id_, std::move(record_));
    return true;
  }

  void set_field_seen() { seen_ |= 1u << field_; }

  bool refuse_type(std::string_view found, Slot slot) {
    if (slot == Slot::Refused) return false;
    std::string expected = "struct InstalledGame";
    if (slot == Slot::Top) expected = "struct LibraryState";
    if (slot == Slot::Games) expected = "a map";
    if (slot == Slot::Field) expected = field_ < first_number_field ? "a string" : "u64";
    return refuse("invalid type: " + std::string(found) + ", expected " + expected);
  }

  bool refuse(std::string error) {
    if (error_.empty()) error_ = std::move(error);
    return false;
  }

  std::vector<Open> stack_;
  Slot pending_ = Slot::Skip;
  bool games_seen_ = false;
  std::string game_id_;
  InstalledGame record_;
  std::size_t field_ = 0;
  unsigned seen_ = 0;
  LibraryState library_;
  std::string error_;
};

}  // namespace

Result<LibraryState> parse_library(std::string_view content) {
  // The JSON library would skip a byte-order mark; the file format has none.
  if (content.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  // Its lexer also takes a NUL byte for the end of the input, so whatever
  // followed one would be ignored. JSON text never holds a NUL, not even in a
  // string, so any NUL makes the file no library.
  if (content.find('\0') != std::string_view::npos)
    return fail("invalid literal: a NUL byte is no JSON text");
  LibraryReader reader;
  try {
    if (!json::sax_parse(content.begin(), content.end(), &reader)) {
      auto result = reader.take_result();
      return result ? fail("invalid library file") : result;
    }
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  return reader.take_result();
}

}  // namespace karvo
