/*
 * Searches a device folder for an entry whose name marks a render node, stopping at the first
 * match.
 */
#include "os/graphics.h"

#include <system_error>

namespace qv::os {

bool has_render_node(const std::filesystem::path& dri) {
    std::error_code error;
    std::filesystem::directory_iterator entries(dri, error);
    if (error) return false;
    for (const auto& entry : entries) {
        if (entry.path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

}  // namespace qv::os
