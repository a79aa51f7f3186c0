#include <cstdlib>

#include "config/settings.h"
#include "platform/base/text.h"
#include "platform/url/url.h"
#include "src/store.h"

namespace karvo {

std::string store_url() {
  // The variable's own text, not the parser's form: pages see what was set.
  const char* value = std::getenv("KARVO_STORE_URL");
  if (value && is_valid_utf8(value) && url::Url::parse(value)) return value;
  return std::string(config::default_store_url);
}

}  // namespace karvo
