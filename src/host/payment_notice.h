// Desktop notices for payments that arrive while the user is elsewhere. Free of GTK so
// start-up code can hand it on.
#pragma once

#include "bridge/command_table.h"

namespace qv::host {

// Shows a desktop notification for a received payment (see node/payment_events.h for its
// fields) when none of the program's windows is the active window; the page shows its own
// notice otherwise. May be called from any thread; the notice goes out from the main loop,
// in the program's name (its application id), through GLib's notifications.
void notify_payment_received(const json& payment);

}  // namespace qv::host
