// Unicode text forms the commands need but the standard library lacks.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qv::os {

// The NFKC form of UTF-8 text (compatibility decomposition, then canonical composition), so
// that a passphrase typed on another system or keyboard gives the same bytes. Fails for text
// that is not valid UTF-8.
std::expected<std::string, std::string> normalize_nfkc(std::string_view text);

}  // namespace qv::os
