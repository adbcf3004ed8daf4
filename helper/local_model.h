// The helper's model on Linux: a model server on this computer that speaks the
// OpenAI-compatible streaming interface (GET /models, POST /chat/completions with
// stream true). Prompts never leave the computer: only loopback addresses are used.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::helper {

inline constexpr const char* kDefaultInstructions =
    "You are Quenvik, an intelligent financial assistant. Help users with payments, exchange "
    "rates, Bitcoin/Lightning, and financial questions. Be concise and accurate.";

struct Args {
    std::string mode = "ondevice";
    std::string prompt{};
    // Set by --prompt-file: where to read the prompt from ("-" is standard input). The
    // later of --prompt and --prompt-file wins, so at most one of the two is in effect.
    std::optional<std::string> promptFile{};
    bool check = false;
    // --list-models: print the server's address and model list as JSON and exit.
    bool listModels = false;
    // --framed: print the answer as length-prefixed frames of new text (net/frames.h)
    // instead of the "CHUNK:"/"RESULT:" records meant for a person at a terminal.
    bool framed = false;
    // --model: the model to ask; it wins over QUENVIK_LOCAL_MODEL.
    std::optional<std::string> model{};
    std::int64_t maxTokens = 2048;
    std::string system = kDefaultInstructions;
};

// Walks the arguments after the program name. An option that takes a value and comes
// last is ignored; unknown arguments are skipped; a later option replaces an earlier one,
// and --prompt and --prompt-file replace each other. The prompt file is not read here.
Args parse_args(const std::vector<std::string>& arguments);

// The whole content of the file at `path`, or of standard input for "-", as bytes; or the
// reason it could not be read.
std::expected<std::string, std::string> read_prompt_file(const std::string& path);

// Nothing when `url` is an http(s) address on this computer (127.0.0.0/8, ::1 or
// localhost, without user information); otherwise the reason it is refused.
std::optional<std::string> loopback_refusal(std::string_view url);

// The addresses to try, in order: QUENVIK_LOCAL_MODEL_URL when set, else the two usual
// ports of local model runners.
std::vector<std::string> server_candidates();

// The operating system's release as major.minor.patch (missing parts are 0).
std::string os_version();

struct Server {
    std::string base;
    std::vector<std::string> models;
};

// The first candidate that answers its model list within two seconds, or why none did.
std::expected<Server, std::string> find_server(const std::vector<std::string>& candidates);

// The six-line availability report, each line ending in a line feed.
std::string check_report(bool available, const std::string& version,
                         const std::optional<std::string>& reason);

// The model to ask: `chosen` (from --model or QUENVIK_LOCAL_MODEL) when the server offers
// it, else the server's first model; or why there is none. A server that lists no models
// at all is trusted with the chosen name, since some servers answer for models they do not
// list.
std::expected<std::string, std::string> pick_model(const Server& server, const std::optional<std::string>& chosen);

// The --list-models answer: {"base", "models"} on one line, ended by a line feed.
std::string models_report(const Server& server);

// Streams the answer; `on_piece` receives each piece of new text as it arrives.
// Answers the final text, or an error description.
std::expected<std::string, std::string> generate(
    const Server& server, const std::string& model, const std::string& system,
    const std::string& prompt, const std::function<void(const std::string&)>& on_piece);

}  // namespace qv::helper
