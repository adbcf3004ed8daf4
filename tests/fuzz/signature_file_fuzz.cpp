// Signature files and public keys come with the update, from the network. Parsing either
// must never crash; a parsed signature keeps its trusted comment on one line; and no input
// may verify against a key nobody holds the secret of.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "commands/minisign.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qv::minisign;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto signature = parse_signature(text);
    if (signature) {
        FUZZ_CHECK(signature->trusted_comment.find('\n') == std::string::npos);
        // A key id taken from the signature itself, with a key of all zero bytes: the
        // check must still refuse, whatever the input claims.
        PublicKey key;
        key.key_id = signature->key_id;
        FUZZ_CHECK(!verify(key, *signature, std::span(data, size)).has_value());
    }
    (void)parse_signature_base64(text);

    auto key = parse_public_key(text);
    (void)key;
    (void)parse_public_key_base64(text);
    return 0;
}
