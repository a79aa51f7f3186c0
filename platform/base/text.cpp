/*
 * Checks, repairs and decodes UTF-8 through one classifier, sequence_at, which measures the
 * sequence at a position and says whether it is well formed. Validation, lossy repair and lossy
 * decoding all step by its lengths, so they agree on where each U+FFFD goes and how many bytes it
 * covers. next_code_point decodes without checking and relies on already valid input. append_utf8
 * encodes a scalar value back into bytes.
 */
#include "platform/base/text.h"

namespace karvo {
namespace {

// The UTF-8 sequence at `pos`. An invalid one's length is that of its maximal
// prefix, which a decoder replaces by one U+FFFD.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence sequence_at(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return {1, true};
  std::size_t expected;
  // Bounds of the second byte; later ones are 0x80..0xBF.
  unsigned char low = 0x80, high = 0xBF;
  // Continuation bytes as leads, 0xC0 and 0xC1 (overlong only) and 0xF5 and above (past U+10FFFF)
  // all fall to the invalid branch with length 1.
  if (lead >= 0xC2 && lead <= 0xDF) {
    expected = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    expected = 3;
    // After 0xE0 a second byte below 0xA0 would be overlong, and after 0xED one above 0x9F would
    // encode a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    expected = 4;
    // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F would
    // go past U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t n = 1;
  // The loop also stops at the end of the text, so a cut-off sequence covers only the bytes
  // present. E2 82 at the very end gives length 2, invalid.
  for (; n < expected && pos + n < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[pos + n]);
    if (c < low || c > high) break;
    // Only the second byte has narrowed bounds; every later one must lie in 0x80..0xBF.
    low = 0x80;
    high = 0xBF;
  }
  return {n, n == expected};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Sequence sequence = sequence_at(bytes, pos);
    if (!sequence.valid) return false;
    pos += sequence.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Sequence sequence = sequence_at(bytes, pos);
    if (sequence.valid)
      out.append(bytes.substr(pos, sequence.length));
    else
      out.append("\xEF\xBF\xBD");
    // Every sequence advances by at least one byte, so the loop always ends.
    pos += sequence.length;
  }
  return out;
}

// Indexes without bounds checks and ignores continuation-byte checks, so it needs valid UTF-8
// whose sequence at pos is complete.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  const char32_t lead = byte(pos);
  if (lead < 0x80) {
    pos += 1;
    return lead;
  }
  if (lead < 0xE0) {
    const char32_t c = ((lead & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
    pos += 2;
    return c;
  }
  if (lead < 0xF0) {
    const char32_t c = ((lead & 0x0F) << 12) | ((byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
    pos += 3;
    return c;
  }
  const char32_t c = ((lead & 0x07) << 18) | ((byte(pos + 1) & 0x3F) << 12) | ((byte(pos + 2) & 0x3F) << 6) |
                     (byte(pos + 3) & 0x3F);
  pos += 4;
  return c;
}

char32_t next_code_point_lossy(std::string_view bytes, std::size_t& pos) {
  const Sequence sequence = sequence_at(bytes, pos);
  if (sequence.valid) return next_code_point(bytes, pos);
  pos += sequence.length;
  return 0xFFFD;
}

// Expects a scalar value below 0x110000. For example, U+00E9 gives 0xC0|3 = C3, then 0x80|0x29 =
// A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace karvo
