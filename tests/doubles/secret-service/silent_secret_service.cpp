// A Secret Service that never answers: it owns org.freedesktop.secrets on the session bus
// given by DBUS_SESSION_BUS_ADDRESS and swallows every call made to it, the way a keyring
// behaves while an unlock prompt nobody can see waits for a person. Prints "ready" once it
// owns the name, then runs until it is killed.
#include <gio/gio.h>

#include <cstdio>

namespace {

// Drops incoming method calls before GDBus could answer them (even with an error).
GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

}  // namespace

int main() {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "silent-secret-service: %s\n", error->message);
        return 1;
    }
    g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (owned == nullptr) {
        std::fprintf(stderr, "silent-secret-service: %s\n", error->message);
        return 1;
    }
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    if (reply != 1 /* PRIMARY_OWNER */) {
        std::fprintf(stderr, "silent-secret-service: the name is taken\n");
        return 1;
    }
    g_dbus_connection_add_filter(bus, swallow_calls, nullptr, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
