// The table of native commands the page may call, with each command's argument schema.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

// Key order matters in answers, so every JSON value crossing the bridge keeps it.
using json = nlohmann::ordered_json;

// A command answers a JSON value or the error text the page receives.
using Result = std::expected<json, std::string>;

enum class ArgType { Text, Boolean, Number, Array, Object, Json };

struct ArgSpec {
    std::string key;
    ArgType type;
    // "Or null": the key may be left out or sent as null.
    bool nullable = false;
};

// Sync: runs on the main thread and answers at once. Async: runs on a worker of its own,
// concurrently with other calls. Ordered: runs on one dedicated worker shared by every
// Ordered command, one call after another in the order the page made them, and fails with
// the command's `limit_text` when it has not answered within its `limit` (for stores that
// can wait on a person or hang, where a later call must see what an earlier one did).
enum class Mode { Sync, Async, Ordered };

// Lets a command push named events to every page of the program. Safe to call from any
// thread; events from one task reach the pages in the order they were emitted.
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    virtual void emit(std::string_view name, json payload) = 0;
    // Whether a window with this label is open now; may be asked from any thread. An
    // emitter that knows no windows (tests, tools) answers yes.
    virtual bool window_open(std::string_view /*label*/) const { return true; }
};

// What a running command may use besides its arguments.
struct CallContext {
    EventEmitter& events;
    // Ordered commands: asked to stop once the caller has stopped waiting for the answer.
    // A body with several steps checks it before each step that changes something, so
    // nothing is changed after the page has been told the call failed.
    std::stop_token stop = {};
};

// Arguments arrive decoded: an object holding exactly the schema's keys, in schema order,
// nullable keys that were left out set to null.
using CommandBody = std::function<Result(const json& args, CallContext& context)>;

struct Command {
    std::string name;
    Mode mode = Mode::Sync;
    std::vector<ArgSpec> args;
    CommandBody body;
    // Ordered commands only: the longest wait for the answer, and the failure text after it.
    std::chrono::milliseconds limit{0};
    std::string limit_text = {};
    // Ordered commands only: told the answer of a call that was still running when its
    // limit ran out (the page already had `limit_text`), so the page can learn what
    // really happened. Runs on the ordered worker; may emit events.
    std::function<void(const json& args, const Result& late, EventEmitter& events)> late_outcome = {};
};

class CommandTable {
public:
    // Registering the same name twice is a programming error and throws std::logic_error.
    void add(Command command);
    const Command* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::vector<std::unique_ptr<Command>> commands_;
};

// Checks the raw argument object against the command's schema. The error text names the
// command and the offending key.
std::expected<json, std::string> decode_arguments(const Command& command, const json& raw);

// The rejection text for a name that is not in the table.
std::string unknown_command_text(std::string_view name);

// Runs a body and turns anything it throws into an error text, so no bug in a command
// can take the program down or leave a call without an answer.
Result run_guarded(const Command& command, const json& args, CallContext& context);

}  // namespace qv
