#pragma once
// The download of an install: the body of the request's link, streamed into
// the partial file and hashed as it is written, with the job's progress.
#include <atomic>
#include <filesystem>
#include <string>

#include "platform/base/result.h"
#include "src/install_request.h"

namespace karvo {

class App;
struct Shared;

// Creates or truncates `partial` once the response is accepted (2xx) and
// answers the SHA-256 of the body as 64 lower-case hex digits. Publishes the
// total at the response, the count at most every 150 ms and the final count.
// The cancel flag is read at every piece of the body and at least once a
// second while the transfer waits: "cancelled". Leaves the partial file for
// the caller to remove.
Result<std::string> download_to_partial(App& app, Shared& shared, const InstallRequest& request,
                                        const std::atomic<bool>& cancel,
                                        const std::filesystem::path& partial);

}  // namespace karvo
