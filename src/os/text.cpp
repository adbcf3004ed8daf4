#include "os/text.h"

#include <glib.h>

namespace qv::os {

std::expected<std::string, std::string> normalize_nfkc(std::string_view text) {
    // GLib's normaliser follows the Unicode tables it was built with, as the other
    // normalisers in use do; it answers null for text that is not valid UTF-8.
    g_autofree gchar* normalized =
        g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFKC);
    if (normalized == nullptr) return std::unexpected("The passphrase is not valid UTF-8 text");
    std::string out(normalized);
    // The copy GLib made held the passphrase: it is overwritten before it is freed.
    for (gchar* at = normalized; *at != '\0'; ++at) *at = '\0';
    return out;
}

}  // namespace qv::os
