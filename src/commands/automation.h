#pragma once

#include "bridge/call_timings.h"
#include "bridge/command_table.h"

namespace qv {

// Commands that exist only when the program runs under WebDriver (--automation), so the
// end-to-end tests and benchmarks can exercise the bridge itself: an answer that echoes or
// fails on request, a worker that emits a numbered burst of events, and in a build with the
// test hooks the address of the Ark double the wallet should use.
// `timings` holds when each page call arrived and the program's own time on it
// (automation_call_timings takes them).
void register_automation_commands(CommandTable& table, CallTimings& timings);

}  // namespace qv
