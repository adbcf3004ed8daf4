// Text helpers: UTF-8 checks for text that crosses into JSON, which only carries valid
// UTF-8, and white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace qv::net {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, the way a lossy decoder reads
// bytes that claim to be UTF-8.
std::string lossy_utf8(std::string_view text);

// `text` without ASCII white space (space, tab, line feed, carriage return, form feed,
// vertical tab) at either end.
std::string_view trim(std::string_view text);

}  // namespace qv::net
