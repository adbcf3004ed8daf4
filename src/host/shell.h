// The desktop shell: application context, main window, web views, the asset scheme and the
// script bridge. This header is free of GTK and WebKit so start-up code stays portable; the
// Linux implementation lives beside it.
#pragma once

#include <functional>
#include <memory>
#include <string>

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
