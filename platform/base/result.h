#pragma once
// Every step answers with its value or one human-readable sentence.
#include <expected>
#include <string>
#include <utility>

namespace karvo {

template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected(std::move(sentence));
}

}  // namespace karvo
