#pragma once
// The built-in pages are shown only as the window's own page, never inside a
// frame: their buttons start games, and a page of another origin that may be
// shown inside the store could frame them and lay its own bait over them.
#include "platform/shell/internal.h"

namespace karvo::shell {

// Whether the response that `decision` is about brings a built-in page (in
// its custom-scheme or its http form) into a frame other than the main one.
bool is_framed_built_in_page(WebKitResponsePolicyDecision* decision);

}  // namespace karvo::shell
