/*
 * Converts a URL domain to its ASCII form. domain_to_ascii only lowercases a pure-ASCII domain.
 * Any other input must be valid UTF-8 and goes through process. process maps each code point with
 * the unicode tables, normalises to NFC and splits at dots. It then decodes and checks "xn--"
 * labels, applies the bidi rule when any label holds right-to-left text, and writes non-ASCII
 * labels back as Punycode. Either path then refuses an empty result or a forbidden domain code
 * point.
 */
#include "platform/url/idna.h"

#include <algorithm>
#include <vector>

#include "platform/base/text.h"
#include "platform/url/punycode.h"
#include "platform/url/unicode.h"

namespace karvo::url {
namespace {

using unicode::Bidi;

bool starts_with_ace_prefix(std::u32string_view label) {
  return label.size() >= 4 && label[0] == U'x' && label[1] == U'n' && label[2] == U'-' && label[3] == U'-';
}

bool is_ascii(std::u32string_view label) {
  return std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
}

// An ASCII domain is only folded to lower case, "xn--" labels included: they
// stay as written even when they are not valid Punycode.
bool is_ascii(std::string_view domain) {
  return std::all_of(domain.begin(), domain.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Zero-width joiners are allowed only where they change how a script joins.
bool joiners_allowed(std::u32string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != 0x200C && label[i] != 0x200D) continue;
    // Either joiner is allowed right after a character of combining class 9.
    if (i > 0 && unicode::combining_class(label[i - 1]) == 9) continue;  // after a virama
    if (label[i] == 0x200D) return false;
    // U+200C needs a left- or dual-joining letter before it and a right- or dual-joining one after
    // it, transparent characters skipped; reaching the label's edge refuses it.
    std::size_t before = i;
    while (before > 0 && unicode::joining_type(label[before - 1]) == 'T') --before;
    if (before == 0) return false;
    const char left = unicode::joining_type(label[before - 1]);
    if (left != 'L' && left != 'D') return false;
    std::size_t after = i + 1;
    while (after < label.size() && unicode::joining_type(label[after]) == 'T') ++after;
    if (after == label.size()) return false;
    const char right = unicode::joining_type(label[after]);
    if (right != 'R' && right != 'D') return false;
  }
  return true;
}

bool valid_label(std::u32string_view label, bool from_punycode) {
  // An empty label is valid, so "a." and "a..b" pass here.
  if (label.empty()) return true;
  if (from_punycode) {
    // A decoded Punycode label must already be in NFC; one that normalisation would change is
    // refused.
    std::u32string normalized(label);
    unicode::to_nfc(normalized);
    if (normalized != label) return false;
  }
  if (starts_with_ace_prefix(label)) return false;
  if (unicode::is_mark(label[0])) return false;
  for (const char32_t c : label) {
    if (c == U'.') return false;
    const auto status = unicode::idna_mapping(c).status;
    if (status != unicode::IdnaStatus::Valid && status != unicode::IdnaStatus::Deviation) return false;
  }
  return joiners_allowed(label);
}

bool has_right_to_left(std::u32string_view label) {
  return std::any_of(label.begin(), label.end(), [](char32_t c) {
    const Bidi b = unicode::bidi_class(c);
    return b == Bidi::R || b == Bidi::AL || b == Bidi::AN;
  });
}

// The six conditions that keep a label readable in right-to-left text.
bool bidi_rule_holds(std::u32string_view label) {
  if (label.empty()) return true;
  const Bidi first = unicode::bidi_class(label[0]);
  const bool rtl = first == Bidi::R || first == Bidi::AL;
  // The first character sets the direction: R or AL make the label right-to-left, L left-to-right;
  // any other class refuses it.
  if (!rtl && first != Bidi::L) return false;
  bool has_en = false, has_an = false;
  for (const char32_t c : label) {
    const Bidi b = unicode::bidi_class(c);
    has_en |= b == Bidi::EN;
    has_an |= b == Bidi::AN;
    switch (b) {
      case Bidi::EN:
      case Bidi::ES:
      case Bidi::CS:
      case Bidi::ET:
      case Bidi::ON:
      case Bidi::BN:
      case Bidi::NSM:
        break;
      case Bidi::R:
      case Bidi::AL:
      case Bidi::AN:
        if (!rtl) return false;
        break;
      case Bidi::L:
        if (rtl) return false;
        break;
      default:
        return false;
    }
  }
  std::size_t end = label.size();
  while (end > 0 && unicode::bidi_class(label[end - 1]) == Bidi::NSM) --end;
  if (end == 0) return false;
  const Bidi last = unicode::bidi_class(label[end - 1]);
  // A right-to-left label must end, trailing marks aside, in R, AL, EN or AN and may not mix EN
  // and AN digits; a left-to-right one must end in L or EN.
  if (rtl)
    return (last == Bidi::R || last == Bidi::AL || last == Bidi::EN || last == Bidi::AN) &&
           !(has_en && has_an);
  return last == Bidi::L || last == Bidi::EN;
}

// UTS 46 processing, non-transitional, with CheckBidi and CheckJoiners,
// without hyphen, STD3 or DNS length checks, then ToASCII.
bool process(std::string_view domain, std::string& out) {
  std::u32string mapped;
  mapped.reserve(domain.size());
  for (std::size_t pos = 0; pos < domain.size();) {
    // Deviation code points are kept as written; Ignored ones are dropped; one Disallowed code
    // point refuses the whole domain.
    const char32_t cp = next_code_point(domain, pos);
    const auto [status, mapping] = unicode::idna_mapping(cp);
    switch (status) {
      case unicode::IdnaStatus::Valid:
      case unicode::IdnaStatus::Deviation:
        mapped += cp;
        break;
      case unicode::IdnaStatus::Mapped:
        mapped += mapping;
        break;
      case unicode::IdnaStatus::Ignored:
        break;
      case unicode::IdnaStatus::Disallowed:
        return false;
    }
  }
  unicode::to_nfc(mapped);

  std::vector<std::u32string> labels;
  bool bidi_domain = false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = mapped.find(U'.', start);
    std::u32string label =
        mapped.substr(start, dot == std::u32string::npos ? std::u32string::npos : dot - start);
    if (starts_with_ace_prefix(label)) {
      if (!is_ascii(label)) return false;
      const std::string ascii(label.begin() + 4, label.end());
      auto decoded = punycode_decode(ascii);
      // An "xn--" label must be ASCII and decode to a non-empty, non-ASCII label that is itself
      // valid.
      if (!decoded || decoded->empty() || is_ascii(*decoded) || !valid_label(*decoded, true)) return false;
      label = std::move(*decoded);
    } else if (!valid_label(label, false)) {
      return false;
    }
    bidi_domain |= has_right_to_left(label);
    labels.push_back(std::move(label));
    if (dot == std::u32string::npos) break;
    start = dot + 1;
  }
  // The rule is checked on every label, left-to-right ones included, but only once some label
  // holds right-to-left text.
  if (bidi_domain && !std::all_of(labels.begin(), labels.end(), bidi_rule_holds)) return false;

  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += '.';
    if (is_ascii(labels[i])) {
      for (const char32_t c : labels[i]) out += static_cast<char>(c);
    } else {
      out += "xn--";
      if (!punycode_encode(labels[i], out)) return false;
    }
  }
  return true;
}

}  // namespace

bool domain_to_ascii(std::string_view domain, std::string& out) {
  const std::size_t start = out.size();
  if (is_ascii(domain)) {
    out.resize(start + domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) out[start + i] = ascii_lower(domain[i]);
  } else if (!is_valid_utf8(domain) || !process(domain, out)) {
    out.resize(start);
    return false;
  }
  // An empty result is refused: "" or a domain made only of Ignored code points gives no host.
  bool refused = out.size() == start;
  for (std::size_t i = start; i < out.size() && !refused; ++i)
    refused = is_forbidden_domain_code_point(static_cast<unsigned char>(out[i]));
  if (refused) out.resize(start);
  return !refused;
}

}  // namespace karvo::url
