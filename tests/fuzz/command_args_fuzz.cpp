// Argument decoding runs on whatever a page sends, before any command body. For every
// input it must answer either an error that names the command, or an object holding
// exactly the schema's keys, in schema order, each of the declared type or null where
// null is allowed.
#include <cstddef>
#include <cstdint>

#include "bridge/command_table.h"
#include "fuzz_check.h"

namespace {

constexpr const char* kKeys[] = {"name", "value", "amountSat", "", "a.b", "invoice", "options", "list"};
constexpr std::size_t kMaxArgs = 6;
constexpr int kArgTypes = 6;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte gives the number of arguments and the next bytes one argument each
    // (key, type, nullable); the rest is the argument object as the page sent it.
    if (size < 1) return 0;
    const std::size_t count = data[0] % (kMaxArgs + 1);
    if (size < 1 + count) return 0;
    qv::Command command{.name = "fuzz_command", .mode = qv::Mode::Sync, .args = {}, .body = {}};
    unsigned used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t spec = data[1 + i];
        const unsigned key = spec & 7u;
        if (used & (1u << key)) continue;
        used |= 1u << key;
        command.args.push_back({kKeys[key], static_cast<qv::ArgType>((spec >> 3) % kArgTypes),
                                (spec & 0x80u) != 0});
    }
    const char* text = reinterpret_cast<const char*>(data + 1 + count);
    const qv::json raw = qv::json::parse(text, text + (size - 1 - count), nullptr, false);
    if (raw.is_discarded()) return 0;

    const auto decoded = qv::decode_arguments(command, raw);
    if (!decoded) {
        FUZZ_CHECK(decoded.error().find("fuzz_command") != std::string::npos);
        return 0;
    }
    FUZZ_CHECK(raw.is_null() || raw.is_object());
    FUZZ_CHECK(decoded->is_object());
    FUZZ_CHECK(decoded->size() == command.args.size());
    std::size_t index = 0;
    for (auto it = decoded->begin(); it != decoded->end(); ++it, ++index) {
        const qv::ArgSpec& spec = command.args[index];
        FUZZ_CHECK(it.key() == spec.key);
        const bool present = raw.is_object() && raw.contains(spec.key);
        if (it.value().is_null()) {
            FUZZ_CHECK(spec.nullable || (present && spec.type == qv::ArgType::Json));
            FUZZ_CHECK(!present || raw.at(spec.key).is_null());
            continue;
        }
        FUZZ_CHECK(present && raw.at(spec.key) == it.value());
        switch (spec.type) {
            case qv::ArgType::Text: FUZZ_CHECK(it.value().is_string()); break;
            case qv::ArgType::Boolean: FUZZ_CHECK(it.value().is_boolean()); break;
            case qv::ArgType::Number: FUZZ_CHECK(it.value().is_number()); break;
            case qv::ArgType::Array: FUZZ_CHECK(it.value().is_array()); break;
            case qv::ArgType::Object: FUZZ_CHECK(it.value().is_object()); break;
            case qv::ArgType::Json: break;
        }
    }
    return 0;
}
