#pragma once
// The opener: folders and addresses opened with the desktop's default
// program, which is started without waiting for it.
#include <string>

#include "platform/base/result.h"

namespace karvo {
class App;
}

namespace karvo::opener {

// Opens a local folder or file with the program the desktop associates with it.
Result<> open_path(const std::string& path);
// Opens an address with the program the desktop associates with its scheme.
Result<> open_url(const std::string& url);

// Makes these two the application's opener hooks.
void install(App& app);

}  // namespace karvo::opener
