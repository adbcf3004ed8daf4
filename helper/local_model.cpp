#include "local_model.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "net/sse_lines.h"
#include "net/stream_request.h"
#include "net/utf8.h"

namespace qv::helper {
namespace {

using nlohmann::ordered_json;

std::int64_t parse_max_tokens(std::string_view text) {
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    std::int64_t value = 0;
    // One sign at most: "+-5" and "++5" are not numbers.
    if (text.empty() || text.starts_with('+') || (plus && text.starts_with('-'))) return 2048;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 2048;
    return value;
}

bool is_loopback_ipv4(std::string_view host) {
    int parts = 0;
    std::size_t start = 0;
    int first = -1;
    while (true) {
        const auto dot = host.find('.', start);
        const auto part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        unsigned value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || error != std::errc() || end != part.data() + part.size() || value > 255) {
            return false;
        }
        if (parts == 0) first = static_cast<int>(value);
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4 && first == 127;
}

std::string without_trailing_slash(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// The message inside an OpenAI-style error ({"error": {"message"}}), an Ollama-style one
// ({"error": "text"}) or a flat one ({"message"}); the raw text otherwise.
std::string error_message(const std::string& body) {
    const auto parsed = ordered_json::parse(body, nullptr, false);
    if (parsed.is_object()) {
        if (auto error = parsed.find("error"); error != parsed.end()) {
            if (error->is_string()) return error->get<std::string>();
            if (error->is_object() && error->contains("message") && (*error)["message"].is_string()) {
                return (*error)["message"].get<std::string>();
            }
        }
        if (auto message = parsed.find("message"); message != parsed.end() && message->is_string()) {
            return message->get<std::string>();
        }
    }
    return net::lossy_utf8(body);
}

struct Answer {
    long status = 0;
    std::string body;
};

}  // namespace

Args parse_args(const std::vector<std::string>& arguments) {
    Args args;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--check") {
            args.check = true;
            continue;
        }
        if (option == "--list-models") {
            args.listModels = true;
            continue;
        }
        if (option == "--framed") {
            args.framed = true;
            continue;
        }
        const bool takes_value = option == "--mode" || option == "--prompt" || option == "--prompt-file" ||
                                 option == "--system" || option == "--max-tokens" || option == "--model";
        if (!takes_value || i + 1 >= arguments.size()) continue;
        const std::string& value = arguments[++i];
        if (option == "--mode") {
            args.mode = value;
        } else if (option == "--prompt") {
            args.prompt = value;
            args.promptFile.reset();
        } else if (option == "--prompt-file") {
            args.promptFile = value;
            args.prompt.clear();
        } else if (option == "--system") {
            args.system = value;
        } else if (option == "--model") {
            if (value.empty()) args.model.reset();
            else args.model = value;
        } else {
            args.maxTokens = parse_max_tokens(value);
        }
    }
    return args;
}

std::expected<std::string, std::string> read_prompt_file(const std::string& path) {
    const bool standard_input = path == "-";
    const int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string name = standard_input ? "standard input" : path;
    if (fd < 0) return std::unexpected("cannot open " + name + ": " + std::strerror(errno));
    std::string text;
    char buffer[65536];
    int failure = 0;
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            failure = errno;
            break;
        }
    }
    if (!standard_input) ::close(fd);
    if (failure != 0) return std::unexpected("cannot read " + name + ": " + std::strerror(failure));
    return text;
}

std::optional<std::string> loopback_refusal(std::string_view url) {
    std::string_view rest = url;
    if (rest.starts_with("http://")) rest.remove_prefix(7);
    else if (rest.starts_with("https://")) rest.remove_prefix(8);
    else return "the local model address must start with http:// or https://";
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) {
        return "the local model address may not carry a user name or password";
    }
    std::string_view host;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return "the local model address is malformed";
        host = authority.substr(0, close + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host == "localhost" || host == "[::1]" || is_loopback_ipv4(host)) return std::nullopt;
    return "the local model address must be on this computer (127.0.0.1, [::1] or localhost), "
           "not " + std::string(host);
}

std::vector<std::string> server_candidates() {
    if (const char* url = std::getenv("QUENVIK_LOCAL_MODEL_URL"); url && *url) return {url};
    return {"http://127.0.0.1:11434/v1", "http://127.0.0.1:8080/v1"};
}

std::string os_version() {
    utsname name{};
    if (::uname(&name) != 0) return "0.0.0";
    std::string_view release = name.release;
    int numbers[3] = {0, 0, 0};
    const char* at = release.data();
    const char* end = release.data() + release.size();
    for (int i = 0; i < 3 && at < end; ++i) {
        auto [next, error] = std::from_chars(at, end, numbers[i]);
        if (error != std::errc()) break;
        at = next;
        if (at < end && *at == '.') ++at;
        else break;
    }
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
}

std::expected<Server, std::string> find_server(const std::vector<std::string>& candidates) {
    std::string tried;
    for (const auto& candidate : candidates) {
        if (auto refusal = loopback_refusal(candidate)) return std::unexpected(*refusal);
        const std::string base = without_trailing_slash(candidate);
        Answer answer;
        const net::StreamRequest request{
            .method = "GET",
            .url = base + "/models",
            .headers = {{"Accept", "application/json"}},
            .body = "",
            .limits = {.connect = std::chrono::seconds(2), .head = std::chrono::seconds(2),
                       .idle = std::chrono::seconds(2)},
        };
        auto result = net::stream_request(
            request, {.on_head = [&](long status) { answer.status = status; },
                      .on_body = [&](std::string_view piece) {
                          answer.body.append(piece);
                          return answer.body.size() < 16 * 1024 * 1024;
                      }});
        if (!result) {
            tried += (tried.empty() ? "" : ", ") + candidate;
            continue;
        }
        Server server{.base = base, .models = {}};
        if (answer.status >= 200 && answer.status <= 299) {
            const auto parsed = ordered_json::parse(answer.body, nullptr, false);
            // OpenAI-style servers list {"data": [{"id"}]}; Ollama's native list is
            // {"models": [{"name"}]}, which some runners also serve here.
            if (parsed.is_object()) {
                for (const char* list : {"data", "models"}) {
                    if (!parsed.contains(list) || !parsed[list].is_array()) continue;
                    for (const auto& entry : parsed[list]) {
                        for (const char* key : {"id", "name", "model"}) {
                            if (entry.is_object() && entry.contains(key) && entry[key].is_string()) {
                                server.models.push_back(entry[key].get<std::string>());
                                break;
                            }
                        }
                    }
                    if (!server.models.empty()) break;
                }
            }
        }
        return server;
    }
    return std::unexpected("no local model server answers at " + tried);
}

std::string check_report(bool available, const std::string& version,
                         const std::optional<std::string>& reason) {
    const std::string flag = available ? "true" : "false";
    std::string out = "{\n";
    out += "  \"available\": " + flag + ",\n";
    out += "  \"version\": " + ordered_json(version).dump() + ",\n";
    out += "  \"pcc_supported\": " + flag + ",\n";
    out += "  \"reason\": " + (available || !reason ? std::string("null") : ordered_json(*reason).dump()) + "\n";
    out += "}\n";
    return out;
}

std::expected<std::string, std::string> pick_model(const Server& server, const std::optional<std::string>& chosen) {
    if (chosen && !chosen->empty()) {
        if (server.models.empty()) return *chosen;
        for (const auto& offered : server.models) {
            if (offered == *chosen) return *chosen;
        }
        std::string list;
        for (const auto& offered : server.models) list += (list.empty() ? "" : ", ") + offered;
        return std::unexpected("the local model server at " + server.base + " does not offer the model " + *chosen +
                               " (it offers: " + list + ")");
    }
    if (server.models.empty()) {
        return std::unexpected("the local model server at " + server.base + " has no model loaded");
    }
    return server.models.front();
}

std::string models_report(const Server& server) {
    ordered_json models = ordered_json::array();
    for (const auto& model : server.models) models.push_back(model);
    const ordered_json report = {{"base", server.base}, {"models", std::move(models)}};
    return report.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::expected<std::string, std::string> generate(
    const Server& server, const std::string& model, const std::string& system,
    const std::string& prompt, const std::function<void(const std::string&)>& on_piece) {
    const ordered_json body = {
        {"model", model},
        {"messages", ordered_json::array({{{"role", "system"}, {"content", system}},
                                          {{"role", "user"}, {"content", prompt}}})},
        {"stream", true},
    };
    // A local model may take minutes to load before its first word, and pauses between
    // words on a slow computer; only a server that goes silent for long is given up on.
    const net::StreamRequest request{
        .method = "POST",
        .url = server.base + "/chat/completions",
        .headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}},
        .body = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
        .limits = {.connect = std::chrono::seconds(2), .head = std::chrono::minutes(10),
                   .idle = std::chrono::minutes(2)},
    };
    long status = 0;
    std::string error_body;
    std::string snapshot;
    std::string failure;
    net::EventDataReader reader;
    auto take = [&](const std::string& payload) {
        const auto chunk = ordered_json::parse(payload, nullptr, false);
        if (!chunk.is_object()) return true;
        if (chunk.contains("error")) {
            failure = error_message(payload);
            return false;
        }
        if (!chunk.contains("choices") || !chunk["choices"].is_array() || chunk["choices"].empty()) return true;
        const auto& choice = chunk["choices"][0];
        if (!choice.is_object() || !choice.contains("delta") || !choice["delta"].is_object()) return true;
        const auto& delta = choice["delta"];
        if (!delta.contains("content") || !delta["content"].is_string()) return true;
        const auto& text = delta["content"].get_ref<const std::string&>();
        if (text.empty()) return true;
        snapshot += text;
        on_piece(text);
        return true;
    };
    auto result = net::stream_request(
        request,
        {.on_head = [&](long code) { status = code; },
         .on_body = [&](std::string_view piece) {
             if (status < 200 || status > 299) {
                 if (error_body.size() < 1024 * 1024) error_body.append(piece);
                 return true;
             }
             auto payloads = reader.feed(piece);
             if (!payloads) {
                 failure = payloads.error();
                 return false;
             }
             for (const auto& payload : *payloads) {
                 if (!take(payload)) return false;
             }
             return true;
         }});
    if (!result) {
        if (result.error().stage == net::StreamStage::Stopped) return std::unexpected(failure);
        return std::unexpected("local model server at " + server.base + ": " + result.error().text);
    }
    if (status < 200 || status > 299) {
        return std::unexpected("local model server answered " + std::to_string(status) + ": " +
                               error_message(error_body));
    }
    if (auto last = reader.finish(); last && !take(*last)) return std::unexpected(failure);
    return snapshot;
}

}  // namespace qv::helper
