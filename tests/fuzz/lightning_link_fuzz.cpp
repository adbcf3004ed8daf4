// A lightning: link comes from any web page. Reading one never fails other than with a
// reason; what it accepts is a non-empty request of a known kind, in lower case, with no
// query or fragment part, and the request read back as a link gives the same request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/lightning_link.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (const std::string& argument : {input, "lightning:" + input}) {
        auto link = qv::parse_lightning_link(argument);
        if (!link) {
            FUZZ_CHECK(!link.error().empty());
            continue;
        }
        FUZZ_CHECK(qv::is_lightning_link(argument));
        FUZZ_CHECK(link->kind == "invoice" || link->kind == "offer" || link->kind == "address" ||
                   link->kind == "lnurl");
        FUZZ_CHECK(!link->request.empty());
        FUZZ_CHECK(link->request.find_first_of("?#") == std::string::npos);
        for (char c : link->request) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        auto again = qv::parse_lightning_link("lightning:" + link->request);
        FUZZ_CHECK(again && again->kind == link->kind && again->request == link->request);
    }
    return 0;
}
