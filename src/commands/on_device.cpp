#include "commands/on_device.h"

#include <system_error>

#include "commands/chat_messages.h"
#include "net/utf8.h"
#include "os/on_device.h"
#include "os/files.h"
#include "os/process.h"

namespace qv {
namespace {

// Nothing falls back on its own here and, on Linux, the helper is not built on the system
// model, so the text says only what is true on each platform.
#ifdef __APPLE__
constexpr const char* kHelperMissingText = "FoundationModels helper not compiled. Falling back to Cerebras.";
#else
constexpr const char* kHelperMissingText = "On-device helper not compiled: quenvik-ai was not found beside the program.";
#endif

Result generate(const json& args, const ExecutableLocator& executable) {
    auto messages = chat_messages(args.at("messages"), "pcc_generate");
    if (!messages) return std::unexpected(messages.error());
    const std::string prompt = build_prompt(*messages);
    const auto helper = locate_helper(executable());
    if (!helper) return std::unexpected(kHelperMissingText);
    const bool use_cloud = args.at("useCloud").get<bool>();
    // "-" makes the helper read the prompt, whole, from its standard input. An empty
    // prompt gives an empty input, which the helper refuses as a missing prompt.
    auto finished = os::run_and_collect(
        *helper, {"--mode", use_cloud ? "pcc" : "ondevice", "--prompt-file", "-"}, std::nullopt, prompt);
    if (!finished) return std::unexpected("Failed to start the on-device helper: " + finished.error());
    if (finished->exit_code != 0) {
        return std::unexpected("PCC error: " + net::lossy_utf8(finished->error));
    }
    return extract_answer(net::lossy_utf8(finished->output));
}

Result availability(const ExecutableLocator& executable) {
    auto report = os::check_on_device_availability(locate_helper(executable()));
    if (!report) return std::unexpected(report.error());
    json out = json::object();
    out["available"] = report->available;
    out["version"] = net::lossy_utf8(report->version);
    out["reason"] = report->reason ? json(net::lossy_utf8(*report->reason)) : json(nullptr);
    return out;
}

}  // namespace

std::string build_prompt(const json& messages) {
    std::string prompt;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) prompt += '\n';
        prompt += messages[i].at("role").get<std::string>();
        prompt += ": ";
        prompt += messages[i].at("content").get<std::string>();
    }
    return prompt;
}

std::string extract_answer(std::string_view output) {
    constexpr std::string_view marker = "\nRESULT:";
    const auto last = output.rfind(marker);
    if (last == std::string_view::npos) return std::string(net::trim(output));
    return std::string(net::trim(output.substr(last + marker.size())));
}

std::optional<std::filesystem::path> locate_helper(const std::optional<std::filesystem::path>& executable) {
    if (!executable || !executable->is_absolute()) return std::nullopt;
    auto beside = executable->parent_path() / "quenvik-ai";
    if (!os::path_exists(beside)) return std::nullopt;
    return beside;
}

void register_on_device_commands(CommandTable& table, ExecutableLocator executable) {
    table.add({
        .name = "pcc_generate",
        .mode = Mode::Async,
        .args = {{"messages", ArgType::Array}, {"useCloud", ArgType::Boolean}},
        .body = [executable](const json& args, CallContext&) -> Result { return generate(args, executable); },
    });
    table.add({
        .name = "check_pcc_availability",
        .mode = Mode::Async,
        .args = {},
        .body = [executable](const json&, CallContext&) -> Result { return availability(executable); },
    });
}

void register_on_device_commands(CommandTable& table) {
    register_on_device_commands(table, os::current_executable);
}

}  // namespace qv
