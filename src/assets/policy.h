#pragma once

#include <string>

namespace qv::assets {

// The content security policy sent with every page the program serves.
std::string content_security_policy();

}  // namespace qv::assets
