/*
 * Decodes strict Base64 through a 256-entry table built at compile time. The whole text is first
 * checked symbol by symbol, then for length and padding, and only then are its symbols packed six
 * bits at a time into bytes.
 */
#include "platform/update/base64.h"

#include <array>
#include <cstdint>

namespace karvo::update {
namespace {

constexpr std::uint8_t kNotASymbol = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  // Every byte outside the alphabet keeps kNotASymbol, so one lookup both validates a symbol and
  // gives its six-bit value.
  table.fill(kNotASymbol);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}
constexpr auto kTable = make_table();

std::string symbol_error(std::string_view what, unsigned char byte, std::size_t offset) {
  return std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  // The symbols end at the first "="; after it only padding may follow.
  const std::size_t symbols = std::min(text.find('='), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool valid = i < symbols ? kTable[byte] != kNotASymbol : byte == '=';
    if (!valid) return fail(symbol_error("Invalid symbol ", byte, i));
  }
  // Four symbols make three bytes. A remainder of 2 or 3 symbols makes 1 or 2 bytes, but one lone
  // symbol holds only six bits, less than a byte. For "QQ==", symbols is 2 and tail is 2, so
  // exactly (4 - 2) % 4 = 2 "=" must follow; "QQ" alone fails.
  const std::size_t tail = symbols % 4;
  if (tail == 1) return fail("Invalid input length: " + std::to_string(text.size()));
  const std::size_t padding = text.size() - symbols;
  if (padding != (4 - tail) % 4) return fail("Invalid padding");

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Older bits are never cleared: they shift out of the 32-bit value, and only the low bit_count
    // bits plus the byte being emitted are ever read.
    bits = (bits << 6) | kTable[static_cast<unsigned char>(text[i])];
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  // Bits left over in the last symbol must be zero: otherwise two texts would
  // decode to the same bytes.
  if (bit_count > 0 && (bits & ((1u << bit_count) - 1)) != 0) {
    const std::size_t last = symbols - 1;
    return fail(symbol_error("Invalid last symbol ", static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

}  // namespace karvo::update
