/*
 * Converts code page 437 names, used for ZIP entries without the UTF-8 flag, into UTF-8 by passing
 * bytes below 0x80 through and mapping each other byte through a fixed table.
 */
#include <string>
#include <string_view>

#include "platform/base/text.h"
#include "platform/zip/central_directory.h"

namespace karvo::zip {
namespace {

// The upper half of code page 437; the lower half is ASCII.
constexpr char16_t upper_half[] =
    u"ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
    u"└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";
// One character for each byte from 0x80 to 0xFF, plus the terminating null.
static_assert(sizeof upper_half / sizeof upper_half[0] == 129);

}  // namespace

std::string decode_cp437(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
      out.push_back(c);
    else
      append_utf8(out, upper_half[byte - 0x80]);
  }
  return out;
}

}  // namespace karvo::zip
