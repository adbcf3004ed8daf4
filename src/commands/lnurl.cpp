#include "commands/lnurl.h"

#include "net/http_client.h"

namespace qv {

std::expected<void, std::string> check_lnurl_address(const std::string& url) {
    if (!net::may_carry_secret(url)) {
        // The query may hold the secret itself, so the text names the address without it.
        return std::unexpected("An LNURL service must be reached over https: " + url.substr(0, url.find('?')));
    }
    return {};
}

std::expected<json, std::string> lnurl_answer(long status, std::string_view body) {
    json answer = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (answer.is_discarded() || !answer.is_object()) {
        return std::unexpected("The LNURL service answered HTTP " + std::to_string(status) +
                               " without an LNURL answer.");
    }
    return answer;
}

void register_lnurl_commands(CommandTable& table) {
    table.add({
        .name = "lnurl_get",
        .mode = Mode::Async,
        .args = {{"url", ArgType::Text}},
        .body = [](const json& args, CallContext&) -> Result {
            const auto& url = args.at("url").get_ref<const std::string&>();
            if (auto allowed = check_lnurl_address(url); !allowed) return std::unexpected(allowed.error());
            std::string body;
            bool too_large = false;
            auto response = net::perform_streaming(
                {.method = "GET", .url = url, .headers = {{"Accept", "application/json"}}, .timeout_ms = kLnurlLimitMs},
                [&](std::string_view piece) {
                    if (body.size() + piece.size() > kMaxLnurlAnswerBytes) {
                        too_large = true;
                        return false;
                    }
                    body.append(piece);
                    return true;
                });
            if (!response) return std::unexpected("The LNURL service could not be reached: " + response.error());
            if (too_large) return std::unexpected("The LNURL service's answer is too large.");
            return lnurl_answer(response->status, body);
        },
    });
}

}  // namespace qv
