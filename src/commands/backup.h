#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "bridge/command_table.h"

namespace qv {

// The name of one identity backup in the Downloads folder, from the local time it was made:
// "quenvik-backup-YYYY-MM-DD-HHMMSS.txt". `counter` 0 is the plain name; a later try for
// the same second (the name was taken) gets "-2", "-3"... before the extension.
std::string backup_file_name(const std::tm& local_time, int counter);

// Where the backup command reads the time from; tests pass a fixed clock.
using BackupClock = std::function<std::time_t()>;

// save_backup_text: writes the backup text to a new file of its own in the Downloads
// folder, owner-only, and never replaces an earlier backup or any other file.
void register_backup_commands(CommandTable& table, BackupClock clock = {});

}  // namespace qv
