// A desktop notification server for tests, on the session bus given by
// DBUS_SESSION_BUS_ADDRESS: it owns org.freedesktop.Notifications, the name GLib's
// notifications use outside a sandbox and without GNOME's own server, prints "ready" once
// it does, and runs until it is killed. It answers as a notification daemon does (ids from
// 1 upwards, the capabilities and server information GLib asks for) and writes each
// notification it is sent as one JSON line to the file named by --log:
// {"app_name", "replaces_id", "summary", "body", "actions", "hints": {name: text or number}}.
#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using json = nlohmann::json;

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/><arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/><arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/><arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/><arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg name="capabilities" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/><arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/><arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg name="id" type="u"/><arg name="reason" type="u"/></signal>
    <signal name="ActionInvoked"><arg name="id" type="u"/><arg name="action_key" type="s"/></signal>
  </interface>
</node>)XML";

std::string log_path;
guint32 next_id = 1;

json hint_value(GVariant* value) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return g_variant_get_string(value, nullptr);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(value) != FALSE;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
    g_autofree char* printed = g_variant_print(value, TRUE);
    return std::string(printed);
}

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "Notify") == 0) {
        const char *app_name, *icon, *summary, *body;
        guint32 replaces = 0;
        gint32 timeout = 0;
        g_autoptr(GVariantIter) actions = nullptr;
        g_autoptr(GVariantIter) hints = nullptr;
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions,
                      &hints, &timeout);
        json entry = {{"app_name", app_name}, {"replaces_id", replaces}, {"summary", summary}, {"body", body},
                      {"actions", json::array()}, {"hints", json::object()}};
        const char* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) entry["actions"].push_back(action);
        const char* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
            entry["hints"][key] = hint_value(value);
            g_variant_unref(value);
        }
        if (!log_path.empty()) std::ofstream(log_path, std::ios::app) << entry.dump() << '\n';
        const guint32 id = replaces != 0 ? replaces : next_id++;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (std::strcmp(method, "CloseNotification") == 0) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (std::strcmp(method, "GetCapabilities") == 0) {
        const char* capabilities[] = {"body", "actions", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (std::strcmp(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "quenvik-notifications", "tests", "1", "1.2"));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--log") == 0) log_path = argv[i + 1];
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "notifications: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node == nullptr ||
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &kVTable,
                                          nullptr, nullptr, &error) == 0) {
        std::fprintf(stderr, "notifications: %s\n", error->message);
        return 1;
    }
    for (int attempt = 0;; ++attempt) {
        g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (owned == nullptr) {
            std::fprintf(stderr, "notifications: %s\n", error->message);
            return 1;
        }
        guint32 reply = 0;
        g_variant_get(owned, "(u)", &reply);
        if (reply == 1 /* PRIMARY_OWNER */) break;
        if (attempt == 50) {
            std::fprintf(stderr, "notifications: the name is taken\n");
            return 1;
        }
        g_usleep(100 * 1000);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
