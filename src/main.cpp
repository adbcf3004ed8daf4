// Start-up order of the desktop program.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/command_table.h"
#include "commands/automation.h"
#include "commands/backup.h"
#include "commands/cloud_chat.h"
#include "commands/identity.h"
#include "commands/keychain.h"
#include "commands/lightning_link.h"
#include "commands/lnurl.h"
#include "commands/on_device.h"
#include "commands/save_file.h"
#include "commands/updates.h"
#include "config.h"
#include "host/payment_notice.h"
#include "host/save_dialog.h"
#include "host/shell.h"
#include "node/node_commands.h"
#include "node/node_seed.h"
#include "node/nwc_service.h"
#include "node/proxy.h"
#include "node/payment_events.h"
#include "os/credential_store.h"
#include "os/files.h"
#include "os/instance_lock.h"
#include "os/process.h"
#include "os/test_hooks.h"
#include "os/update_install.h"

namespace {

// The keyring's answer limit. Only a test build started for automated tests takes a
// shorter one from the environment, so a stray variable never changes what a user gets.
std::chrono::milliseconds keyring_limit(bool automation) {
    if (automation) {
        if (const auto limit = qv::os::test_hook_ms("QUENVIK_TEST_KEYRING_LIMIT_MS")) return *limit;
    }
    return std::chrono::milliseconds(qv::config::kKeyringAnswerLimitMs);
}

// A start's arguments are lightning: links to pay (this start's own, or a later start's
// handed over by the desktop): each goes to the page as an event, a malformed one as a
// refusal that changes nothing. A test build also writes each list it is handed as one
// JSON line to the file QUENVIK_TEST_ARGUMENTS_LOG names, so a test can see what the running
// program received from a later start.
void wire_arguments(qv::host::Shell& shell) {
    std::string log;
#ifdef QUENVIK_TEST_HOOKS
    if (const char* named = std::getenv("QUENVIK_TEST_ARGUMENTS_LOG")) log = named;
#endif
    shell.on_arguments([&shell, log](std::vector<std::string> arguments) {
        if (!log.empty()) {
            // An argument that is not UTF-8 is written with replacement characters, not refused.
            std::ofstream(log, std::ios::app)
                << nlohmann::json(arguments).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        }
        qv::announce_lightning_links(arguments, shell.events());
    });
}

}  // namespace

int main(int argc, char** argv) {
    // --version answers before anything else starts: the updater runs a new version this way
    // to see that it runs on this computer before it is put in place.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", qv::config::kProgramName, qv::updates::running_version().c_str());
            return 0;
        }
    }

    // 1. The application context, built on a thread with an 8 MiB stack.
    qv::host::AppContext context = qv::host::build_context(argc, argv);

    // A version started by the updater says it has started, then waits for the old one to
    // end before it takes the program's place.
    const bool after_update = qv::os::complete_hand_over(std::chrono::seconds(30));

    qv::host::Shell shell(std::move(context));

    // The program it replaces has ended, but the bus may not have let its name go yet.
    if (after_update) shell.wait_until_instance_gone(std::chrono::seconds(10));

    // One running program per user. In this session the first start registers on the bus;
    // a later one hands it its arguments and ends here. The step stands alone so that a
    // program an update restarts can first wait, just above it, for the one it replaces.
    if (const std::optional<int> handed_over = shell.claim_instance()) return *handed_over;
    // Across sessions (two logins on one home folder), the data folder's lock: a second
    // program is refused before it opens a window, calls the keyring or starts the node.
    auto instance_lock = qv::os::InstanceLock::take(qv::os::program_data_dir());
    // The program an update replaces lets go of its lock as it exits, a moment after the
    // hand-over socket closes.
    for (int tries = 0; after_update && !instance_lock && instance_lock.error().held_elsewhere && tries < 100; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        instance_lock = qv::os::InstanceLock::take(qv::os::program_data_dir());
    }
    if (!instance_lock) {
        std::fprintf(stderr, "%s\n", instance_lock.error().message.c_str());
        return 1;
    }
    wire_arguments(shell);

    // 2. Shell plug-ins.
    shell.install_plugins();

    // 3. The managed state: the node process this program started.
    auto phoenix = std::make_shared<qv::node::PhoenixState>();

    // 4. Once the application is set up, one background thread adopts or starts the node.
    shell.on_setup([phoenix, after_update] {
        qv::node::start_node_in_background(phoenix);
        // The new version runs, so the one it replaced is no longer needed.
        if (after_update) {
            if (auto executable = qv::os::current_executable()) {
                qv::os::remove_previous_version(executable->parent_path());
            }
        }
    });

    // 5. The native commands.
    auto credentials = qv::os::make_secret_service_store();
    qv::CommandTable commands;
    qv::register_keychain_commands(commands, *credentials, keyring_limit(shell.automation()));
    qv::register_identity_commands(commands);
    qv::register_backup_commands(commands);
    qv::register_save_file_commands(commands, qv::host::choose_save_path);
    qv::node::SupervisedNodeSeed node_seed(phoenix);
    qv::register_restore_commands(commands, {.store = credentials.get(), .node = &node_seed});
    auto update_settings = qv::updates::settings_from_build();
    update_settings.quit = [&shell] { shell.quit(); };
    qv::updates::register_update_commands(commands, std::move(update_settings));
    qv::register_cloud_chat_commands(commands, qv::cloud_chat_settings());
    qv::register_on_device_commands(commands);
    qv::node::register_node_commands(commands, phoenix);
    qv::register_lnurl_commands(commands);
    if (shell.automation()) qv::register_automation_commands(commands, shell.call_timings());

    // 5a. Payments arriving at the node reach the page at once, and the desktop while the
    // user is in another window.
    qv::node::PaymentEvents payment_events(qv::node::Supervisor(), phoenix, shell.events(),
                                           qv::host::notify_payment_received);
    payment_events.start();

    // 5b. Apps that were given a Wallet Connect connection pay through the node, within the
    // limits of their connection, while the program runs.
    qv::node::nwc::Service wallet_connect(
        {.file = qv::node::nwc::default_file(),
         .default_relay = qv::node::nwc::default_relay(),
         .keyring = credentials.get(),
         .node = [phoenix](const std::string& method, const std::string& path, const qv::json& form) {
             return qv::node::phoenixd_request(qv::node::Supervisor(), *phoenix, method, path, form,
                                               qv::node::proxy_limits_from_build());
         },
         .now_ms = {},
         .backoff = qv::node::nwc::relay_backoff(),
         .approval_limit = qv::node::nwc::approval_limit(),
         .keyring_limit = keyring_limit(shell.automation())},
        shell.events());
    qv::node::nwc::register_nwc_commands(commands, wallet_connect);
    wallet_connect.start();

    // 6, 7. Run until the last window closes.
    const int code = shell.run(commands);
    std::fflush(stdout);
    std::fflush(stderr);
    // Worker threads may still be waiting on the network; they must not run into
    // destructors of the command table, so the process ends here.
    _exit(code);
}
