#pragma once
// The Unicode data that domain to ASCII needs: the IDNA mapping, NFC,
// combining classes, marks, bidi classes and joining types.
#include <cstdint>
#include <string>
#include <string_view>

namespace karvo::url::unicode {

enum class IdnaStatus : std::uint8_t { Valid, Deviation, Mapped, Ignored, Disallowed };

struct IdnaMapping {
  IdnaStatus status;
  std::u32string_view mapping;  // for Mapped only
};

IdnaMapping idna_mapping(char32_t cp);
std::uint8_t combining_class(char32_t cp);
bool is_mark(char32_t cp);

enum class Bidi : std::uint8_t { L, R, AL, AN, EN, ES, CS, ET, ON, BN, NSM, Other };
Bidi bidi_class(char32_t cp);

// 'D', 'L', 'R', 'T', or 0 for a code point that does not join.
char joining_type(char32_t cp);

// Normalisation Form C, in place.
void to_nfc(std::u32string& text);

}  // namespace karvo::url::unicode
