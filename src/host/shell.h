// The desktop shell: application context, main window, web views, the asset scheme and the
// script bridge. This header is free of GTK and WebKit so start-up code stays portable; the
// Linux implementation lives beside it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/call_timings.h"
#include "bridge/command_table.h"

namespace qv::host {

// Everything the shell needs before it opens a window: settings, the asset table's check,
// the scripts injected into every page and the content security policy.
struct AppContext {
    std::string product_name;
    std::string version;
    std::string start_url;
    std::string content_security_policy;
    bool allow_dev_server = false;
    bool automation = false;     // --automation: let WebDriver drive the program
    bool exit_on_load = false;   // QUENVIK_EXIT_ON_LOAD=1: quit at the first DOMContentLoaded
    bool announce_load = false;  // QUENVIK_ANNOUNCE_LOAD=1: print "page-loaded" at the first one
    // The command line after the program's name, without the program's own switches: what
    // a person or the desktop handed to this start (a `lightning:` link, for example).
    std::vector<std::string> arguments;
};

// Builds the context on a thread with an 8 MiB stack, which the caller joins at once.
// Stops the program with the start-up failure texts if that cannot be done.
AppContext build_context(int argc, char** argv);

class Shell {
public:
    explicit Shell(AppContext context);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Opening addresses and files: the desktop's default handler, or the program named by
    // QUENVIK_OPENER, which gets the address as its only argument and never via a shell.
    void install_plugins();

    // Makes this process the user's one running instance in this session: it registers
    // the application id on the session bus. Call it once, after the constructor and before
    // anything that touches the user's data (the data folder's lock, the keyring, the node,
    // a window); it opens no window itself.
    //
    // Answers nothing when this process goes on as the running instance. Otherwise an
    // instance was already running in this session: this start's arguments have been handed
    // to it, it has brought its main window to the front, and the answer is the exit status
    // to end with at once (0, or 1 when the running instance could not be told).
    //
    // Under automation nothing is registered, so automated programs run side by side, each
    // on folders of its own. Without a session bus the program goes on alone, and the data
    // folder's lock keeps a second one out.
    //
    // It is a step of its own so that start-up can wait before it: a program that an update
    // restarts must let the program it replaces end first, or it would find that one still
    // registered and hand over to it.
    // Waits, at most `limit`, until no program holds the application's name on the session
    // bus: a version started by an update calls it before claim_instance, so that it takes
    // the name instead of handing over to the program it replaces, which is ending.
    void wait_until_instance_gone(std::chrono::milliseconds limit);

    std::optional<int> claim_instance();

    // Hears the arguments of a start, on the main thread: this start's own (when it has
    // any) once the application is set up, and those of every later start in this session
    // that handed over to this one. A start without arguments is not passed on. The hook
    // must return at once.
    void on_arguments(std::function<void(std::vector<std::string>)> hook);

    // Runs once the application is set up, on the main thread; it must return at once.
    void on_setup(std::function<void()> hook);

    // The event channel to every page, for commands that push events.
    EventEmitter& events();

    bool automation() const;

    // The program's own time per page call, recorded only in automation runs.
    CallTimings& call_timings();

    // Ends the event loop from any thread, as closing the last window does.
    void quit();

    // Opens the main window and runs the event loop until the last window closes.
    // Returns the process exit code; a failure prints "error while running Quenvik: ...".
    int run(const CommandTable& commands);

    // The platform's implementation; only the shell's own source knows it.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::host
