/*
 * Answers Unicode property lookups by binary search in the tables of unicode_tables.inc, and
 * normalises text to NFC. Range tables hold only range starts, so a lookup takes the last range
 * starting at or before the code point. to_nfc decomposes each code point, sorts marks into
 * canonical order, then recomposes each mark with its starter, by arithmetic for Hangul and
 * through the sorted compositions table otherwise.
 */
#include "platform/url/unicode.h"

#include <algorithm>
#include <iterator>

namespace karvo::url::unicode {
namespace {

// Covers code points from start up to the next entry's start; offset and length slice
// idna_mapping_pool.
struct IdnaRange {
  char32_t start;
  std::uint16_t offset;
  std::uint8_t length;
  std::uint8_t status;
};
// Inclusive range start..end carrying one value; tables are sorted by start for the binary search.
struct ValueRange {
  char32_t start;
  char32_t end;
  std::uint8_t value;
};
// A slice of decomposition_pool; entries are sorted by code_point for lower_bound.
struct Decomposition {
  char32_t code_point;
  std::uint16_t offset;
  std::uint8_t length;
};
struct Composition {
  char32_t first;
  char32_t second;
  char32_t composite;
};

#include "platform/url/unicode_tables.inc"

// upper_bound finds the first range starting after cp, so the one before it is the only candidate;
// a cp before the first range or past that range's end reads as 0.
template <std::size_t N>
std::uint8_t range_value(const ValueRange (&table)[N], char32_t cp) {
  const auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                                   [](char32_t c, const ValueRange& r) { return c < r.start; });
  if (it == std::begin(table)) return 0;
  const ValueRange& range = *std::prev(it);
  return cp <= range.end ? range.value : 0;
}

// Hangul syllables compose and decompose by arithmetic.
constexpr char32_t s_base = 0xAC00, l_base = 0x1100, v_base = 0x1161, t_base = 0x11A7;
constexpr char32_t l_count = 19, v_count = 21, t_count = 28, n_count = v_count * t_count,
                   s_count = l_count * n_count;

void append_decomposed(std::u32string& out, char32_t cp) {
  if (cp >= s_base && cp < s_base + s_count) {
    const char32_t index = cp - s_base;
    // Example: U+AC01 has index 1, giving U+1100, U+1161 and, since 1 % 28 is 1, the trailing
    // U+11A8.
    out += l_base + index / n_count;
    out += v_base + (index % n_count) / t_count;
    if (index % t_count) out += t_base + index % t_count;
    return;
  }
  const auto it = std::lower_bound(std::begin(decompositions), std::end(decompositions), cp,
                                   [](const Decomposition& d, char32_t c) { return d.code_point < c; });
  if (it != std::end(decompositions) && it->code_point == cp)
    out.append(decomposition_pool + it->offset, it->length);
  else
    out += cp;
}

char32_t compose(char32_t first, char32_t second) {
  // Leading consonant plus vowel: U+1100 and U+1161 give s_base + (0 * 21 + 0) * 28, which is
  // U+AC00.
  if (first >= l_base && first < l_base + l_count && second >= v_base && second < v_base + v_count)
    return s_base + ((first - l_base) * v_count + (second - v_base)) * t_count;
  // A trailing consonant joins only a syllable that has none, and t_base itself is excluded
  // because index 0 means no trailing consonant.
  if (first >= s_base && first < s_base + s_count && (first - s_base) % t_count == 0 && second > t_base &&
      second < t_base + t_count)
    return first + (second - t_base);
  const auto it = std::lower_bound(std::begin(compositions), std::end(compositions), std::pair{first, second},
                                   [](const Composition& c, const std::pair<char32_t, char32_t>& key) {
                                     return std::pair{c.first, c.second} < key;
                                   });
  if (it != std::end(compositions) && it->first == first && it->second == second) return it->composite;
  // 0 means no composite; to_nfc tests the result for truth.
  return 0;
}

}  // namespace

IdnaMapping idna_mapping(char32_t cp) {
  const auto it = std::upper_bound(std::begin(idna_ranges), std::end(idna_ranges), cp,
                                   [](char32_t c, const IdnaRange& r) { return c < r.start; });
  const IdnaRange& range = *std::prev(it);  // the table starts at U+0000
  return {static_cast<IdnaStatus>(range.status),
          std::u32string_view(idna_mapping_pool + range.offset, range.length)};
}

std::uint8_t combining_class(char32_t cp) { return range_value(combining_classes, cp); }
bool is_mark(char32_t cp) { return range_value(marks, cp) != 0; }
Bidi bidi_class(char32_t cp) { return static_cast<Bidi>(range_value(bidi_classes, cp)); }
char joining_type(char32_t cp) { return static_cast<char>(range_value(joining_types, cp)); }

void to_nfc(std::u32string& text) {
  std::u32string decomposed;
  decomposed.reserve(text.size());
  for (const char32_t cp : text) append_decomposed(decomposed, cp);
  // Canonical order: marks between two starters sorted by class, stably.
  for (std::size_t i = 1; i < decomposed.size(); ++i) {
    const std::uint8_t cc = combining_class(decomposed[i]);
    if (cc == 0) continue;
    // Moves the mark back past marks of higher class, stopping at a starter or at a mark of equal
    // or lower class, which keeps equal classes in input order.
    for (std::size_t j = i; j > 0; --j) {
      const std::uint8_t previous = combining_class(decomposed[j - 1]);
      if (previous == 0 || previous <= cc) break;
      std::swap(decomposed[j - 1], decomposed[j]);
    }
  }
  text.clear();
  if (decomposed.empty()) return;
  std::size_t starter = 0;
  // 256 exceeds every combining class, so marks that follow a leading non-starter never compose.
  int last_class = combining_class(decomposed[0]) == 0 ? 0 : 256;
  text += decomposed[0];
  for (std::size_t i = 1; i < decomposed.size(); ++i) {
    const char32_t cp = decomposed[i];
    const int cc = combining_class(cp);
    // The code point composes with the starter only when nothing blocks it: the last code point
    // appended is the starter itself, or it has a lower class.
    if (last_class < cc || last_class == 0) {
      if (const char32_t composite = compose(text[starter], cp)) {
        text[starter] = composite;
        continue;
      }
    }
    // A starter that did not compose becomes the target for the marks that follow it.
    if (cc == 0) starter = text.size();
    last_class = cc;
    text += cp;
  }
}

}  // namespace karvo::url::unicode
