// The system's save dialog, for exports the user keeps in a file. Free of GTK so start-up
// code can hand it to the commands.
#pragma once

#include "commands/save_file.h"

namespace qv::host {

// Asks the user where to save, in the system's save dialog over the program's active
// window: it suggests the request's name in the Downloads folder, filters by its kind and
// asks before replacing a file. Called from a worker thread, which waits; the dialog runs
// on the main loop. One dialog at a time: a second request while one is open is refused.
//
// A test build may answer without a dialog: QUENVIK_TEST_SAVE_CHOICE names a file holding
// the path to save to; a missing or empty file answers as if the user cancelled.
SavePathChoice choose_save_path(const SaveRequest& request);

}  // namespace qv::host
