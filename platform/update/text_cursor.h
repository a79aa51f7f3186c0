#pragma once
// A read position in a short text, for the hand-written parsers of this layer.
#include <cstddef>
#include <string_view>

namespace karvo::update {

class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }

 protected:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace karvo::update
