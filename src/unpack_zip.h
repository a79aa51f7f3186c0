#pragma once
// Unpacking a ZIP download into the staging folder.
#include <atomic>
#include <filesystem>

#include "platform/base/result.h"
#include "src/archive.h"

namespace karvo {

// Fills the open staging folder with the archive's entries, links last. The
// caller removes the folder on failure.
Result<> unpack_zip(int staging, const std::filesystem::path& archive_file, const std::atomic<bool>& cancel,
                    const PhaseReporter& report_phase);

// A link target that stays inside the archive's tree, judged from the folder
// that holds the link (`link_path` is relative to the top of the tree).
bool link_target_is_safe(const std::filesystem::path& link_path, std::string_view target);

}  // namespace karvo
