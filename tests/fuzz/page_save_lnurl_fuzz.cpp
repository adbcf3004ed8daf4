// What the page asks of the save and LNURL commands comes from page code that reads outside
// input (a reply, a pasted link). A suggested file name that passes names no folder and no
// other file; an LNURL address that is refused is named without its query, which may hold
// a one-time secret; a service's answer is a JSON object or a reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/lnurl.h"
#include "commands/save_file.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    const std::string_view name = std::string_view(input).substr(0, cut);
    const std::string_view rest = std::string_view(input).substr(cut);

    for (const char* kind : {"csv", "json", "text", "exe"}) {
        auto request = qv::check_save_request(name, kind, rest.size());
        if (!request) {
            FUZZ_CHECK(!request.error().empty());
            continue;
        }
        const std::string& accepted = request->suggested_name;
        FUZZ_CHECK(std::string_view(kind) != "exe");
        FUZZ_CHECK(!accepted.empty() && accepted != "." && accepted != "..");
        for (const char c : accepted) {
            FUZZ_CHECK(c != '/' && c != '\\' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
        }
    }

    auto allowed = qv::check_lnurl_address(input);
    if (!allowed) FUZZ_CHECK(allowed.error().find('?') == std::string::npos);

    auto answer = qv::lnurl_answer(200, input);
    FUZZ_CHECK(answer ? answer->is_object() : !answer.error().empty());
    return 0;
}
