#pragma once

#include "bridge/command_table.h"

namespace qv {

// The file name of the identity backup in the Downloads folder.
inline constexpr const char* kBackupFileName = "quenvik-backup.txt";

// save_backup_text: writes the backup text to the Downloads folder, owner-only.
void register_backup_commands(CommandTable& table);

}  // namespace qv
