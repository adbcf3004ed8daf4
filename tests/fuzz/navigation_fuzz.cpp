// Asks the navigation decision about arbitrary addresses in every combination of kind,
// gesture and build. Besides not crashing, it checks the rules that keep foreign content
// out of the program's windows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/navigation.h"
#include "bridge/page_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view uri(reinterpret_cast<const char*>(data), size);
    for (int flags = 0; flags < 8; ++flags) {
        const qv::NavigationRequest request{
            .uri = uri,
            .kind = (flags & 1) ? qv::NavigationKind::NewWindow : qv::NavigationKind::Navigate,
            .user_gesture = (flags & 2) != 0,
            .allow_dev_server = (flags & 4) != 0,
        };
        const auto decision = qv::decide_navigation(request);
        // Only http, https and mailto addresses ever reach the system browser.
        if (decision == qv::NavigationDecision::OpenExternally && !qv::may_open_externally(uri)) std::abort();
        // A new window in the program is always one of its own pages.
        if (decision == qv::NavigationDecision::Allow && request.kind == qv::NavigationKind::NewWindow &&
            !qv::is_trusted_page(uri, request.allow_dev_server)) {
            std::abort();
        }
        // A new window for an outside address needs a user gesture.
        if (decision == qv::NavigationDecision::OpenExternally &&
            request.kind == qv::NavigationKind::NewWindow && !request.user_gesture) {
            std::abort();
        }
    }
    return 0;
}
