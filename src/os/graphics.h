// Whether this computer has a graphics device the web view can draw with. Without one (a
// virtual machine, a remote or headless display), the web view's accelerated compositing
// runs on a software renderer and draws a busy page at a fraction of the screen's rate,
// while its plain drawing path keeps up; so the window draws without acceleration there.
#pragma once

#include <filesystem>

namespace qv::os {

// True when `dri` (the kernel's folder of direct-rendering devices) holds a render node
// ("renderD…"); a folder that is missing or unreadable holds none.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace qv::os
