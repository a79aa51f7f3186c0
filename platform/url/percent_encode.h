#pragma once
// Percent-encode sets: which bytes of a component are written as "%XX".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace karvo::url {

enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

namespace detail {

struct EncodeTable {
  std::array<std::uint8_t, 256> bits{};  // bit i set: the byte is in set i
};

constexpr EncodeTable make_encode_table() {
  EncodeTable t;
  const auto add = [&t](EncodeSet set, std::string_view bytes) {
    for (const char c : bytes) t.bits[static_cast<unsigned char>(c)] |= 1u << static_cast<int>(set);
  };
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b > 0x7E) {
      for (int s = 0; s <= static_cast<int>(EncodeSet::Userinfo); ++s) t.bits[b] |= 1u << s;
    }
  }
  add(EncodeSet::Fragment, " \"<>`");
  add(EncodeSet::Query, " \"#<>");
  add(EncodeSet::SpecialQuery, " \"#<>'");
  add(EncodeSet::Path, " \"#<>?^`{}");
  add(EncodeSet::Userinfo, " \"#<>?^`{}/:;=@[\\]|");
  return t;
}

inline constexpr EncodeTable encode_table = make_encode_table();

}  // namespace detail

constexpr bool in_encode_set(unsigned char byte, EncodeSet set) {
  return (detail::encode_table.bits[byte] >> static_cast<int>(set)) & 1u;
}

inline void append_percent_encoded_byte(std::string& out, unsigned char byte) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const char encoded[3] = {'%', hex[byte >> 4], hex[byte & 15]};
  out.append(encoded, 3);
}

// Appends `bytes` (UTF-8) with every byte of `set` percent-encoded.
inline void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (in_encode_set(byte, set)) {
      out.append(bytes.data() + run, i - run);
      append_percent_encoded_byte(out, byte);
      run = i + 1;
    }
  }
  out.append(bytes.data() + run, bytes.size() - run);
}

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `bytes`: "%XX" with two hex digits becomes the byte, anything else stays.
std::string percent_decode(std::string_view bytes);

}  // namespace karvo::url
