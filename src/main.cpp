// Start-up order of the desktop program.
#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>

#include "bridge/command_table.h"
#include "commands/automation.h"
#include "commands/backup.h"
#include "host/shell.h"

int main(int argc, char** argv) {
    // 1. The application context, built on a thread with an 8 MiB stack.
    qv::host::AppContext context = qv::host::build_context(argc, argv);
    qv::host::Shell shell(std::move(context), argc, argv);

    // 2. Shell plug-ins.
    shell.install_plugins();

    // 4. The setup hook starts one background thread once the application is set up.
    shell.on_setup([] {
        std::thread([] {}).detach();
    });

    // 5. The native commands.
    qv::CommandTable commands;
    qv::register_backup_commands(commands);
    if (shell.automation()) qv::register_automation_commands(commands);

    // 6, 7. Run until the last window closes.
    const int code = shell.run(commands);
    std::fflush(stdout);
    std::fflush(stderr);
    // Worker threads may still be waiting on the network; they must not run into
    // destructors of the command table, so the process ends here.
    _exit(code);
}
