#include "platform/url/idna.h"

#include <idn2.h>

#include "platform/base/text.h"

namespace karvo::url {
namespace {

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// Pure ASCII without any "xn--" label: UTS 46 only folds the letters, so the
// library is not needed.
bool needs_uts46(std::string_view domain) {
  std::size_t label_start = 0;
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i == domain.size() || domain[i] == '.') {
      if (starts_with_ace_prefix(domain.substr(label_start, i - label_start))) return true;
      label_start = i + 1;
    } else if (static_cast<unsigned char>(domain[i]) >= 0x80) {
      return true;
    }
  }
  return false;
}

bool uts46_to_ascii(std::string_view domain, std::string& out) {
  const std::string terminated(domain);
  char* ascii = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(terminated.c_str()),
                                reinterpret_cast<std::uint8_t**>(&ascii), IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return false;
  out += ascii;
  idn2_free(ascii);
  return true;
}

}  // namespace

bool domain_to_ascii(std::string_view domain, std::string& out) {
  const std::size_t start = out.size();
  if (!needs_uts46(domain)) {
    out.resize(start + domain.size());
    for (std::size_t i = 0; i < domain.size(); ++i) out[start + i] = ascii_lower(domain[i]);
  } else if (!is_valid_utf8(domain) || !uts46_to_ascii(domain, out)) {
    return false;
  }
  bool refused = out.size() == start;
  for (std::size_t i = start; i < out.size() && !refused; ++i)
    refused = is_forbidden_domain_code_point(static_cast<unsigned char>(out[i]));
  if (refused) out.resize(start);
  return !refused;
}

}  // namespace karvo::url
