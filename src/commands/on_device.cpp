/*
 * Runs the helper program as a child process, feeds it the conversation as one prompt on standard
 * input and turns its output into a command result. A call with a stream id goes through
 * generate_streamed, where ReplyListener passes output to a LocalReplyStream and its text leaves
 * as events; a call without one waits for the whole output and picks the answer out with
 * extract_answer. The registry made at registration is shared by the generate and cancel commands,
 * which is how a cancel finds a run started by another call. A run must be registered before its
 * helper is spawned, so that a cancel arriving during the start is remembered.
 */
#include "commands/on_device.h"

#include <signal.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "commands/chat_messages.h"
#include "commands/local_reply.h"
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

constexpr const char* kStartFailureLabel = "Failed to start the on-device helper: ";

// Text that arrives within this time of the last event goes with the next one.
constexpr std::chrono::milliseconds kGatherTime{8};

// A streamed reply that the page named, so that pcc_cancel can end its helper.
struct LocalRun {
    // Guards both fields below, because cancel() can be called while generate_streamed is still
    // storing the killer or already dropping it.
    std::mutex mutex;
    // Empty until the helper has been spawned and again once its output has been collected; a
    // cancel in either period only sets the flag.
    std::optional<os::ChildKiller> killer;
    // Never goes back to false. generate_streamed reads it twice, right after the spawn and after
    // the output has ended.
    bool cancelled = false;

    void cancel() {
        std::lock_guard lock(mutex);
        cancelled = true;
        if (killer) killer->kill();
    }
};

// Maps the stream ids of running replies to their runs. The map's own mutex is held only for the
// lookup or change, not while a helper is being killed.
class LocalRunRegistry {
public:
    // Answers false and leaves the map as it was when the id is already taken, so a second call
    // cannot displace a run that is still going.
    bool add(const std::string& id, std::shared_ptr<LocalRun> run) {
        std::lock_guard lock(mutex_);
        return runs_.emplace(id, std::move(run)).second;
    }
    // Erases the entry only if it still holds this very run, so a late removal cannot drop another
    // run registered under the same id.
    void remove(const std::string& id, const std::shared_ptr<LocalRun>& run) {
        std::lock_guard lock(mutex_);
        if (auto found = runs_.find(id); found != runs_.end() && found->second == run) runs_.erase(found);
    }
    void cancel(const std::string& id) {
        // The copied pointer keeps the run alive after the registry lock is released, even if
        // generate_streamed returns and unregisters it in the meantime. An unknown id is ignored.
        std::shared_ptr<LocalRun> run;
        {
            std::lock_guard lock(mutex_);
            if (auto found = runs_.find(id); found != runs_.end()) run = found->second;
        }
        if (run) run->cancel();
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<LocalRun>> runs_;
};

// Hands the helper's output to the reply stream as it is read.
class ReplyListener : public os::OutputListener {
public:
    explicit ReplyListener(LocalReplyStream& stream) : stream_(stream) {}
    void on_output(std::string_view piece) override { stream_.feed(piece, Clock::now()); }
    // Tells the collecting loop when text held back by the stream is due, so that on_wake can send
    // it even if the helper prints nothing more.
    std::optional<Clock::time_point> wake_at() const override { return stream_.due(); }
    void on_wake() override { stream_.tick(Clock::now()); }

private:
    LocalReplyStream& stream_;
};

std::vector<std::string> helper_arguments(const json& args, bool framed) {
    // "-" makes the helper read the prompt, whole, from its standard input. An empty
    // prompt gives an empty input, which the helper refuses as a missing prompt.
    std::vector<std::string> out = {"--mode", args.at("useCloud").get<bool>() ? "pcc" : "ondevice",
                                    "--prompt-file", "-"};
    // A null model and an empty one are treated alike: the flag is left out and the choice stays
    // with the helper.
    if (args.at("model").is_string() && !args.at("model").get_ref<const std::string&>().empty()) {
        out.push_back("--model");
        out.push_back(args.at("model").get<std::string>());
    }
    if (framed) out.push_back("--framed");
    return out;
}

Result generate_streamed(const std::filesystem::path& helper, const json& args, const std::string& prompt,
                         CallContext& context, LocalRunRegistry& registry) {
    const std::string stream_id = args.at("streamId").get<std::string>();
    auto run = std::make_shared<LocalRun>();
    if (!registry.add(stream_id, run)) {
        return std::unexpected("A local reply with the id " + stream_id + " is already running");
    }
    // Unregisters the run on every way out of the function, including the error returns. It holds
    // references, so it has to be declared after stream_id and run, which are then destroyed later
    // than it.
    struct Unregister {
        LocalRunRegistry& registry;
        const std::string& id;
        const std::shared_ptr<LocalRun>& run;
        ~Unregister() { registry.remove(id, run); }
    } unregister{registry, stream_id, run};

    // An empty prompt needs no pipe, so the helper's input is discarded instead. Standard error is
    // piped because its text becomes the message when the helper exits with a failure.
    auto child = os::spawn(helper, helper_arguments(args, /*framed=*/true),
                           {.input = prompt.empty() ? os::Stdio::Discard : os::Stdio::Pipe,
                            .output = os::Stdio::Pipe,
                            .error = os::Stdio::Pipe});
    if (!child) return std::unexpected(kStartFailureLabel + child.error());
    {
        auto killer = child->killer();
        std::lock_guard lock(run->mutex);
        // The killer is stored and the flag tested under one lock. A cancel therefore either comes
        // first and is seen by the test below, or comes afterwards and finds the killer in place;
        // without the shared lock it could fall between the two and be lost.
        if (killer) run->killer.emplace(std::move(*killer));
        // A cancel that came while the helper was starting ends it now.
        if (run->cancelled) {
            if (run->killer) run->killer->kill();
            else child->signal(SIGKILL);
        }
    }

    LocalReplyStream stream(
        [&](std::string text) {
            json event = json::object();
            event["streamId"] = stream_id;
            // A piece may hold bytes that are not valid UTF-8, and dump() throws on those, so the
            // text is repaired before it goes into the event.
            event["text"] = net::lossy_utf8(text);
            context.events.emit("pcc-chunk", event.dump());
        },
        kGatherTime);
    ReplyListener listener(stream);
    // Blocks until the helper's output has been collected, calling the listener along the way.
    // There is no time limit here, so a long reply is ended early only by a cancel.
    auto finished = child->collect(std::nullopt, prompt, &listener);
    {
        std::lock_guard lock(run->mutex);
        run->killer.reset();
        // Tested before the exit code, because a killed helper also ends abnormally and would
        // otherwise be reported as a PCC error. The pieces already sent as events are not taken
        // back.
        if (run->cancelled) return std::unexpected("Cancelled");
    }
    auto answer = stream.finish();
    if (!finished) return std::unexpected(kStartFailureLabel + finished.error());
    // The exit code is looked at before the stream's own verdict, so a helper that failed is
    // reported with its error output rather than with a complaint about an incomplete reply.
    if (finished->exit_code != 0) return std::unexpected("PCC error: " + net::lossy_utf8(finished->error));
    if (!answer) return std::unexpected("PCC error: " + answer.error());
    return std::string(net::trim(net::lossy_utf8(*answer)));
}

Result generate(const json& args, CallContext& context, const ExecutableLocator& executable,
                LocalRunRegistry& registry) {
    auto messages = chat_messages(args.at("messages"), "pcc_generate");
    if (!messages) return std::unexpected(messages.error());
    const std::string prompt = build_prompt(*messages);
    // Looked up on each call, so a helper that is added or removed while the program runs is
    // noticed without a restart.
    const auto helper = locate_helper(executable());
    if (!helper) return std::unexpected(kHelperMissingText);
    if (args.at("streamId").is_string()) return generate_streamed(*helper, args, prompt, context, registry);
    auto finished = os::run_and_collect(*helper, helper_arguments(args, /*framed=*/false), std::nullopt, prompt);
    if (!finished) return std::unexpected(kStartFailureLabel + finished.error());
    if (finished->exit_code != 0) {
        return std::unexpected("PCC error: " + net::lossy_utf8(finished->error));
    }
    return extract_answer(net::lossy_utf8(finished->output));
}

// The helper's one error line, without its "Error: " label and starting with a capital.
std::string helper_error_text(std::string_view error) {
    std::string text(net::trim(error));
    // The label is 7 characters long with its space: "Error: no server" becomes "no server" and
    // then "No server". Only an ASCII small letter is raised, so the first byte of a longer UTF-8
    // character is left alone.
    if (text.starts_with("Error: ")) text.erase(0, 7);
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

Result local_models(const ExecutableLocator& executable) {
    const auto helper = locate_helper(executable());
    if (!helper) return std::unexpected(kHelperMissingText);
    // Each of the helper's two usual addresses may take two seconds to give up on.
    auto finished = os::run_and_collect(*helper, {"--list-models"}, std::chrono::seconds(15));
    if (!finished) return std::unexpected(kStartFailureLabel + finished.error());
    if (finished->exit_code != 0) return std::unexpected(net::lossy_utf8(helper_error_text(finished->error)));
    // Output that is not JSON gives a discarded value instead of an exception. That value is not
    // an object, so the test below rejects it as well.
    const auto report = json::parse(finished->output, nullptr, /*allow_exceptions=*/false);
    if (!report.is_object() || !report.contains("base") || !report["base"].is_string() ||
        !report.contains("models") || !report["models"].is_array()) {
        return std::unexpected(std::string("The on-device helper gave no readable model list"));
    }
    json models = json::array();
    for (const auto& model : report["models"]) {
        // Entries that are not text are skipped rather than failing the whole list, so the result
        // may be shorter than the helper's list, or empty.
        if (model.is_string()) models.push_back(net::lossy_utf8(model.get<std::string>()));
    }
    json out = json::object();
    out["base"] = net::lossy_utf8(report["base"].get<std::string>());
    out["models"] = std::move(models);
    return out;
}

Result availability(const ExecutableLocator& executable) {
    auto report = os::check_on_device_availability(locate_helper(executable()));
    if (!report) return std::unexpected(report.error());
    json out = json::object();
    out["available"] = report->available;
    out["version"] = net::lossy_utf8(report->version);
    // The key is present either way: the page gets null, not a missing field, when there is no
    // reason to report.
    out["reason"] = report->reason ? json(net::lossy_utf8(*report->reason)) : json(nullptr);
    return out;
}

}  // namespace

// Contents are not escaped, so a line feed inside a message looks the same as the one between
// messages. A user's "Hi" and an assistant's "Hello" give "user: Hi\nassistant: Hello"; an empty
// array gives an empty prompt.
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
    // Searching from the end skips earlier records. In "a\nRESULT: hi\n" the marker is found at 1
    // and is 8 long, so the answer starts at 9 and trims to "hi".
    const auto last = output.rfind(marker);
    if (last == std::string_view::npos) return std::string(net::trim(output));
    return std::string(net::trim(output.substr(last + marker.size())));
}

std::optional<std::filesystem::path> locate_helper(const std::optional<std::filesystem::path>& executable) {
    if (!executable || !executable->is_absolute()) return std::nullopt;
    // For /opt/app/main this is /opt/app/quenvik-ai. Existence is the only thing tested; a file
    // that cannot be run shows up later as a start failure.
    auto beside = executable->parent_path() / "quenvik-ai";
    if (!os::path_exists(beside)) return std::nullopt;
    return beside;
}

void register_on_device_commands(CommandTable& table, ExecutableLocator executable) {
    // Captured by both the generate and the cancel body, so they work on the same map and it lives
    // as long as either of them.
    auto registry = std::make_shared<LocalRunRegistry>();
    table.add({
        .name = "pcc_generate",
        .mode = Mode::Async,
        .args = {{"messages", ArgType::Array},
                 {"useCloud", ArgType::Boolean},
                 {"streamId", ArgType::Text, /*nullable=*/true},
                 {"model", ArgType::Text, /*nullable=*/true}},
        .body = [executable, registry](const json& args, CallContext& context) -> Result {
            return generate(args, context, executable, *registry);
        },
    });
    table.add({
        .name = "pcc_cancel",
        .mode = Mode::Async,
        .args = {{"streamId", ArgType::Text}},
        .body = [registry](const json& args, CallContext&) -> Result {
            registry->cancel(args.at("streamId").get<std::string>());
            return nullptr;
        },
    });
    table.add({
        .name = "local_models",
        .mode = Mode::Async,
        .args = {},
        .body = [executable](const json&, CallContext&) -> Result { return local_models(executable); },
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
