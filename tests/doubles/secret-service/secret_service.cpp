// A Secret Service for tests, on the session bus given by DBUS_SESSION_BUS_ADDRESS. It owns
// org.freedesktop.secrets, prints "ready" once it does, and runs until it is killed.
//
// It speaks the parts of the Secret Service API that libsecret uses, the way the desktop
// keyring daemon answers them: plain transfer sessions (other algorithms are refused with
// NotSupported, after which libsecret asks for "plain"), one collection "login" that is
// also the "default" alias, SearchItems that finds locked items too and reports them apart,
// CreateItem with and without replace (refused with IsLocked while the collection is
// locked), GetSecrets and GetSecret (locked items are left out), Delete, Unlock through a
// Prompt object whose Completed signal goes to the caller, and the collection and item
// properties. Modes:
//
//   --silent             swallow every call without an answer (an unlock prompt nobody sees)
//   --state FILE         load the items from FILE and write them back after every change:
//                        {"locked": bool, "items": [{"label", "attributes", "secret"}]}
//   --locked             start locked, whatever the state file says
//   --read-prompts=accept|dismiss   prompts to unlock items (what a lookup asks for)
//   --store-prompts=accept|dismiss  prompts to unlock the collection (what a store asks for)
//   --delay-ms N         answer every method call N milliseconds late
//
// A dismissed prompt completes as the daemon's does: Completed(true, an empty list of
// object paths). An accepted one unlocks the collection.
#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using json = nlohmann::json;

// Clients use these paths as fixed addresses. Session and prompt paths are built from kRoot and
// item paths from kCollection, while kAlias is accepted as a second spelling of the collection
// and, through find_item, of its items.
constexpr const char* kRoot = "/org/freedesktop/secrets";
constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kAlias = "/org/freedesktop/secrets/aliases/default";

// GDBus checks the arguments of an incoming call against these signatures before on_method_call
// runs, so the handlers unpack parameters without checking types again. The format strings in the
// handlers have to agree with the types here: a signature changed in one place must be changed in
// the other.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
    </method>
    <method name="CreateCollection">
      <arg name="properties" type="a{sv}" direction="in"/><arg name="alias" type="s" direction="in"/>
      <arg name="collection" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="Lock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="locked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/><arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="out"/>
    </method>
    <method name="SetAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="in"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="Delete"><arg name="prompt" type="o" direction="out"/></method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/><arg name="results" type="ao" direction="out"/>
    </method>
    <method name="CreateItem">
      <arg name="properties" type="a{sv}" direction="in"/><arg name="secret" type="(oayays)" direction="in"/>
      <arg name="replace" type="b" direction="in"/>
      <arg name="item" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="readwrite"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete"><arg name="prompt" type="o" direction="out"/></method>
    <method name="GetSecret">
      <arg name="session" type="o" direction="in"/><arg name="secret" type="(oayays)" direction="out"/>
    </method>
    <method name="SetSecret"><arg name="secret" type="(oayays)" direction="in"/></method>
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="readwrite"/>
    <property name="Label" type="s" access="readwrite"/>
    <property name="Type" type="s" access="readwrite"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg name="window-id" type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg name="dismissed" type="b"/><arg name="result" type="v"/></signal>
  </interface>
</node>)XML";

// One stored item. It has no lock flag of its own, because all items follow the single flag in
// Service.
struct Item {
    std::string label;
    // These pairs are what searches look at, and the whole map is what CreateItem compares when it
    // replaces. The key xdg:schema also supplies the item's Type property.
    std::map<std::string, std::string> attributes;
    // Raw bytes with an explicit length, so a secret may contain NUL. Read it with data() and
    // size(), never as a C string.
    std::string secret;
    // save_state does not write this field, so an item loaded from the state file has this default
    // whatever type it was created with.
    std::string content_type = "text/plain";
};

// What an Unlock call leaves behind until its prompt is used. The outcome is fixed when the prompt
// is made, and handle_prompt only carries it out.
struct PendingPrompt {
    bool accept = false;
    // The objects the Unlock call named, which an accepted prompt reports unlocked.
    std::vector<std::string> objects;
};

struct Options {
    bool silent = false;
    // Only the state at startup. The flag that changes while the program runs is Service::locked.
    bool locked = false;
    bool accept_read_prompts = true;
    bool accept_store_prompts = true;
    unsigned delay_ms = 0;
    std::string state_file;
};

// All state of the running program. The handlers, the property getter and the subtree callbacks
// read and change it from the main loop's thread, so it has no mutex. A callback that runs
// elsewhere, such as swallow_calls on GDBus's worker thread, must not touch it.
struct Service {
    Options options;
    // Borrowed: main holds the reference for as long as the loop runs.
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    // One flag for the collection and every item in it. Lock sets it whatever objects are named,
    // and an accepted prompt clears it.
    bool locked = false;
    std::map<unsigned, Item> items;  // by the number in the item's path
    // The counters only go up, so within one run the path of a deleted item is not given to a new
    // one. Starting at 1 also keeps 0 free, which CreateItem uses for "no item replaced". Numbers
    // are not saved: with items 1 and 3 left in the file, the next run calls them 1 and 2.
    unsigned next_item = 1;
    unsigned next_session = 1;
    unsigned next_prompt = 1;
    // Being in the map is what makes a session open; the bool is not read. OpenSession adds a path
    // and Close erases it.
    std::map<std::string, bool> sessions;  // open session paths
    // Keyed by object path. Unlock adds an entry and handle_prompt removes it at the first call,
    // so a prompt works once.
    std::map<std::string, PendingPrompt> prompts;
};

Service service;

// Always spelled with the collection's own path, even when the caller came in through the alias.
std::string item_path(unsigned id) {
    return std::string(kCollection) + "/" + std::to_string(id);
}

// The item a path names, under the collection's own path or its alias.
Item* find_item(std::string_view path, unsigned* id_out = nullptr) {
    for (std::string_view base : {std::string_view(kCollection), std::string_view(kAlias)}) {
        // The slash check keeps a longer sibling name, such as "login2", from passing as the
        // collection, and the size check asks for at least one character after the slash. For item
        // 7 the collection path is 41 characters long, so path[41] is the slash and the text from
        // 42 on is "7".
        if (path.size() > base.size() + 1 && path.starts_with(base) && path[base.size()] == '/') {
            const std::string number(path.substr(base.size() + 1));
            char* end = nullptr;
            const unsigned long id = std::strtoul(number.c_str(), &end, 10);
            // The whole rest of the path has to be a number: "7x" or "7/a" stops strtoul early and
            // names no item.
            if (end == nullptr || *end != '\0') return nullptr;
            auto it = service.items.find(static_cast<unsigned>(id));
            if (it == service.items.end()) return nullptr;
            // Callers that erase need the map key, since the returned pointer alone does not tell
            // it.
            if (id_out != nullptr) *id_out = it->first;
            return &it->second;
        }
    }
    return nullptr;
}

// Exact match only, so an item path below the collection is not the collection. Unlock relies on
// this to tell a store from a lookup.
bool is_collection(std::string_view path) {
    return path == kCollection || path == kAlias;
}

// Runs once, before the bus is opened. JSON that cannot be parsed or has a wrong type throws, and
// main turns that into exit code 2.
void load_state() {
    service.locked = service.options.locked;
    if (service.options.state_file.empty()) return;
    std::ifstream in(service.options.state_file);
    // A state file that cannot be opened counts as an empty keyring, so a test can name a file
    // that does not exist yet and have the first change create it.
    if (!in) return;
    const json state = json::parse(in);
    // The option wins over the file: with --locked and "locked": false in the file, the collection
    // starts locked. Without the option the file decides, and a missing key means unlocked.
    if (!service.options.locked) service.locked = state.value("locked", false);
    if (!state.contains("items")) return;
    for (const auto& entry : state.at("items")) {
        Item item;
        item.label = entry.value("label", "");
        item.secret = entry.value("secret", "");
        if (entry.contains("attributes")) {
            for (const auto& [key, value] : entry.at("attributes").items()) item.attributes[key] = value.get<std::string>();
        }
        // Items are numbered in file order from 1, so after three of them next_item is 4, ready
        // for CreateItem.
        service.items[service.next_item++] = std::move(item);
    }
}

// Written to a new file and renamed over the old one, so a reader never sees half a file.
void save_state() {
    if (service.options.state_file.empty()) return;
    json state = {{"locked", service.locked}, {"items", json::array()}};
    for (const auto& [id, item] : service.items) {
        state["items"].push_back({{"label", item.label}, {"attributes", item.attributes}, {"secret", item.secret}});
    }
    // Next to the target, so that the rename stays within one file system.
    const std::string temporary = service.options.state_file + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        // A secret may hold bytes that are not UTF-8, on which dump would throw by default. The
        // replace handler writes U+FFFD in their place, so the file then carries the substitute
        // and not the original bytes.
        out << state.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
    }
    std::filesystem::rename(temporary, service.options.state_file);
}

// Returns a floating reference, which the "@ao" in a caller's g_variant_new takes over. The
// element type is given outright, so an empty list still makes a valid "ao".
GVariant* path_array(const std::vector<std::string>& paths) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
    for (const auto& path : paths) g_variant_builder_add(&builder, "o", path.c_str());
    return g_variant_builder_end(&builder);
}

std::vector<std::string> all_item_paths() {
    std::vector<std::string> paths;
    for (const auto& [id, item] : service.items) paths.push_back(item_path(id));
    return paths;
}

// Takes an "a{ss}" value. The "&s" pointers lead into the dictionary, and the map stores copies,
// so the result outlives it. If a key comes twice, the later value stays.
std::map<std::string, std::string> read_attributes(GVariant* dictionary) {
    std::map<std::string, std::string> attributes;
    GVariantIter iter;
    const char* key = nullptr;
    const char* value = nullptr;
    g_variant_iter_init(&iter, dictionary);
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) attributes[key] = value;
    return attributes;
}

// A subset test: each wanted pair must be present with the same value, and further attributes of
// the item do not matter. An item with {a: 1, b: 2} matches {a: 1} but not {a: 1, c: 3}. An empty
// request matches every item.
bool matches(const Item& item, const std::map<std::string, std::string>& wanted) {
    for (const auto& [key, value] : wanted) {
        auto it = item.attributes.find(key);
        if (it == item.attributes.end() || it->second != value) return false;
    }
    return true;
}

// Builds the "(oayays)" value in the order session, parameters, secret, content type. The
// parameters stay empty because a plain session does not encrypt. The bytes are copied, so the
// item may change or go away afterwards.
GVariant* secret_struct(const std::string& session, const Item& item) {
    return g_variant_new("(o@ay@ays)", session.c_str(),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item.secret.data(), item.secret.size(), 1),
                         item.content_type.c_str());
}

// Like a normal reply, this uses up the invocation. It must be answered exactly once and not
// touched afterwards, which is why the handlers return or fall to their end right after calling
// this.
void return_error(GDBusMethodInvocation* invocation, const char* name, const char* message) {
    g_dbus_method_invocation_return_dbus_error(invocation, name, message);
}

void fail_locked(GDBusMethodInvocation* invocation, const char* message) {
    return_error(invocation, "org.freedesktop.Secret.Error.IsLocked", message);
}

void fail_no_object(GDBusMethodInvocation* invocation) {
    return_error(invocation, "org.freedesktop.Secret.Error.NoSuchObject", "The object does not exist");
}

bool session_ok(const std::string& path) {
    return service.sessions.contains(path);
}

// Answers the calls on the root object. Pointers unpacked with "&" belong to parameters, which
// answer keeps alive until the handler is back.
void handle_service(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "OpenSession") {
        const char* algorithm = nullptr;
        g_autoptr(GVariant) input = nullptr;
        g_variant_get(parameters, "(&sv)", &algorithm, &input);
        if (std::string_view(algorithm) != "plain") {
            return_error(invocation, "org.freedesktop.DBus.Error.NotSupported", "Only plain sessions are offered");
            return;
        }
        // Session paths must stay directly under the "session" entry of kSubtrees, or no later
        // call to them, including Close, would be delivered. The same holds for prompts and their
        // entry.
        const std::string path = std::string(kRoot) + "/session/s" + std::to_string(service.next_session++);
        service.sessions[path] = true;
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(vo)", g_variant_new_string(""), path.c_str()));
    } else if (method == "SearchItems") {
        g_autoptr(GVariant) wanted = g_variant_get_child_value(parameters, 0);
        const auto attributes = read_attributes(wanted);
        std::vector<std::string> unlocked, locked;
        for (const auto& [id, item] : service.items) {
            if (!matches(item, attributes)) continue;
            (service.locked ? locked : unlocked).push_back(item_path(id));
        }
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ao@ao)", path_array(unlocked), path_array(locked)));
    } else if (method == "Unlock") {
        // "^a&o" allocates only the array and borrows the strings, so freeing the array is enough.
        g_autofree const char** objects = nullptr;
        g_variant_get(parameters, "(^a&o)", &objects);
        std::vector<std::string> paths;
        bool store = false;
        for (const char** at = objects; at != nullptr && *at != nullptr; ++at) {
            paths.emplace_back(*at);
            // One collection path among the objects makes the whole request a store. Unlocking
            // ".../login/3" alone follows --read-prompts, while ".../login/3" together with
            // ".../login" follows --store-prompts.
            store = store || is_collection(*at);
        }
        // With nothing to unlock, all named objects are reported unlocked at once, and "/" is the
        // API's way of saying that no prompt is needed.
        if (!service.locked) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@aoo)", path_array(paths), "/"));
            return;
        }
        // The collection stays locked here. The client gets an empty list and a prompt path, and
        // only calling Prompt on that path can change the flag.
        const std::string prompt = std::string(kRoot) + "/prompt/p" + std::to_string(service.next_prompt++);
        service.prompts[prompt] = {store ? service.options.accept_store_prompts : service.options.accept_read_prompts, paths};
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@aoo)", path_array({}), prompt.c_str()));
    } else if (method == "Lock") {
        // The objects named do not narrow this down: naming a single item locks the whole
        // collection. They are sent back as given.
        service.locked = true;
        save_state();
        g_autoptr(GVariant) objects = g_variant_get_child_value(parameters, 0);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@aoo)", g_variant_ref(objects), "/"));
    } else if (method == "GetSecrets") {
        g_autofree const char** objects = nullptr;
        const char* session = nullptr;
        g_variant_get(parameters, "(^a&o&o)", &objects, &session);
        if (!session_ok(session)) {
            return_error(invocation, "org.freedesktop.Secret.Error.NoSession", "The session does not exist");
            return;
        }
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{o(oayays)}"));
        for (const char** at = objects; at != nullptr && *at != nullptr; ++at) {
            // A path that names nothing is skipped and does not fail the call: asking for items 1
            // and 9 when only 1 exists gives a dictionary with one entry.
            const Item* item = find_item(*at);
            // Locked items are left out of the answer, as the daemon does.
            if (item == nullptr || service.locked) continue;
            // The key is the path as the caller wrote it, so an item asked for through the alias
            // comes back under its alias path and the client can match it to its request.
            g_variant_builder_add(&builder, "{o@(oayays)}", *at, secret_struct(session, *item));
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&builder)));
    } else if (method == "ReadAlias") {
        const char* name = nullptr;
        g_variant_get(parameters, "(&s)", &name);
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(o)", std::string_view(name) == "default" ? kCollection : "/"));
    } else if (method == "SetAlias" || method == "CreateCollection") {
        return_error(invocation, "org.freedesktop.DBus.Error.NotSupported", "This keyring has one collection");
    } else {
        return_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
    }
}

// Answers calls on the collection, reached by its own path or by the alias. The handler does not
// need to know which, as there is only one collection.
void handle_collection(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "CreateItem") {
        g_autoptr(GVariant) properties = g_variant_get_child_value(parameters, 0);
        g_autoptr(GVariant) secret = g_variant_get_child_value(parameters, 1);
        // A gboolean and not a bool, because "b" writes a value the size of an int.
        gboolean replace = FALSE;
        g_variant_get_child(parameters, 2, "b", &replace);
        const char* session = nullptr;
        g_variant_get_child(secret, 0, "&o", &session);
        // The session is checked before the lock, so a call that fails both tests gets NoSession.
        // GetSecret keeps the same order.
        if (!session_ok(session)) {
            return_error(invocation, "org.freedesktop.Secret.Error.NoSession", "The session does not exist");
            return;
        }
        if (service.locked) {
            fail_locked(invocation, "Cannot create an item in a locked collection");
            return;
        }
        Item item;
        // The lookup gives null when the property is absent or has another type. The label, and
        // likewise the attributes below, then stay empty and the item is still created.
        g_autoptr(GVariant) label = g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Label", G_VARIANT_TYPE_STRING);
        if (label != nullptr) item.label = g_variant_get_string(label, nullptr);
        g_autoptr(GVariant) attributes =
            g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"));
        if (attributes != nullptr) item.attributes = read_attributes(attributes);
        g_autoptr(GVariant) value = g_variant_get_child_value(secret, 2);
        gsize length = 0;
        const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
        // An empty array may come back as a null pointer with length 0, which must not be passed
        // to assign. The length is given explicitly so that bytes after a NUL are kept.
        item.secret.assign(bytes == nullptr ? "" : bytes, length);
        const char* content_type = nullptr;
        g_variant_get_child(secret, 3, "&s", &content_type);
        item.content_type = content_type;

        unsigned id = 0;
        if (replace) {
            for (auto& [existing_id, existing] : service.items) {
                // Replacing needs equal attribute maps, not the subset test of matches. With {a:
                // 1, b: 2} stored, creating {a: 1} adds a second item, while {a: 1, b: 2}
                // overwrites the first. If several are equal, the lowest number is taken, and the
                // item keeps its path.
                if (existing.attributes == item.attributes) {
                    existing = item;
                    id = existing_id;
                    break;
                }
            }
        }
        // Still 0 when replace was not asked for or found no equal item. No stored item has the
        // number 0.
        if (id == 0) {
            id = service.next_item++;
            service.items[id] = std::move(item);
        }
        save_state();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", item_path(id).c_str(), "/"));
    } else if (method == "SearchItems") {
        g_autoptr(GVariant) wanted = g_variant_get_child_value(parameters, 0);
        const auto attributes = read_attributes(wanted);
        std::vector<std::string> found;
        // The reply has a single list, so matches are returned whether or not the collection is
        // locked, unlike the service's own SearchItems, which sorts them.
        for (const auto& [id, item] : service.items) {
            if (matches(item, attributes)) found.push_back(item_path(id));
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao)", path_array(found)));
    } else if (method == "Delete") {
        return_error(invocation, "org.freedesktop.DBus.Error.NotSupported", "This keyring keeps its collection");
    } else {
        return_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
    }
}

// Answers calls on one item. The path is looked up again here although dispatch already checked
// it, because with a delay the item can go away in between: of two Delete calls waiting together,
// the second ends in NoSuchObject.
void handle_item(const std::string& path, const std::string& method, GVariant* parameters,
                 GDBusMethodInvocation* invocation) {
    unsigned id = 0;
    Item* item = find_item(path, &id);
    if (item == nullptr) {
        fail_no_object(invocation);
        return;
    }
    if (method == "Delete") {
        if (service.locked) {
            fail_locked(invocation, "Cannot delete a locked item");
            return;
        }
        // Erased by number, since the path may be the alias spelling. The item pointer is dead
        // from here on.
        service.items.erase(id);
        save_state();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/"));
    } else if (method == "GetSecret") {
        const char* session = nullptr;
        g_variant_get(parameters, "(&o)", &session);
        if (!session_ok(session)) {
            return_error(invocation, "org.freedesktop.Secret.Error.NoSession", "The session does not exist");
        } else if (service.locked) {
            fail_locked(invocation, "Cannot get secret of a locked object");
        } else {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@(oayays))", secret_struct(session, *item)));
        }
    } else if (method == "SetSecret") {
        if (service.locked) {
            fail_locked(invocation, "Cannot set secret of a locked item");
            return;
        }
        g_autoptr(GVariant) secret = g_variant_get_child_value(parameters, 0);
        g_autoptr(GVariant) value = g_variant_get_child_value(secret, 2);
        gsize length = 0;
        const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &length, 1));
        // Only the bytes change. Label, attributes and content type stay as they were.
        item->secret.assign(bytes == nullptr ? "" : bytes, length);
        save_state();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        return_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
    }
}

// Serves both Prompt and Dismiss. Either one uses up the prompt, and any method but Prompt counts
// as a dismissal whatever the options say.
void handle_prompt(const std::string& path, const std::string& method, GDBusMethodInvocation* invocation) {
    auto it = service.prompts.find(path);
    if (it == service.prompts.end()) {
        fail_no_object(invocation);
        return;
    }
    const bool accept = method == "Prompt" && it->second.accept;
    // Copied before the erase, which destroys the entry that holds them.
    const std::vector<std::string> objects = it->second.objects;
    service.prompts.erase(it);
    // Copied before the reply, because the sender string belongs to the invocation and the reply
    // gives that up.
    const std::string caller = g_dbus_method_invocation_get_sender(invocation);
    // The method returns at once, and the outcome follows as a signal. An accepted prompt
    // therefore sends the empty reply first and then Completed(false, the objects from Unlock).
    g_dbus_method_invocation_return_value(invocation, nullptr);
    GVariant* result = nullptr;
    if (accept) {
        service.locked = false;
        save_state();
        result = path_array(objects);
    } else {
        result = path_array({});
    }
    // Sent to the caller's unique name, so other clients on the bus do not receive it. The lock
    // flag is already changed by now, so a client that reacts to the signal finds the collection
    // open.
    g_dbus_connection_emit_signal(service.bus, caller.c_str(), path.c_str(), "org.freedesktop.Secret.Prompt",
                                  "Completed", g_variant_new("(b@v)", !accept, g_variant_new_variant(result)),
                                  nullptr);
}

// A method call kept until it is answered. The strings are copies and parameters is a reference of
// its own, because what GDBus passes to the callback need not outlive it, while a delayed answer
// comes later.
struct Call {
    std::string path;
    std::string interface;
    std::string method;
    GVariant* parameters;
    GDBusMethodInvocation* invocation;
};

// Takes over the call: after the handler has answered, it drops the reference to the parameters
// and deletes the call, so the pointer must not be used again.
void answer(Call* call) {
    const auto& interface = call->interface;
    if (interface == "org.freedesktop.Secret.Service") {
        handle_service(call->method, call->parameters, call->invocation);
    } else if (interface == "org.freedesktop.Secret.Collection") {
        handle_collection(call->method, call->parameters, call->invocation);
    } else if (interface == "org.freedesktop.Secret.Item") {
        handle_item(call->path, call->method, call->parameters, call->invocation);
    } else if (interface == "org.freedesktop.Secret.Session") {
        // Close is the only method the introspection data gives a session, so the method name is
        // not looked at.
        service.sessions.erase(call->path);
        g_dbus_method_invocation_return_value(call->invocation, nullptr);
    } else if (interface == "org.freedesktop.Secret.Prompt") {
        handle_prompt(call->path, call->method, call->invocation);
    } else {
        return_error(call->invocation, "org.freedesktop.DBus.Error.UnknownInterface", interface.c_str());
    }
    g_variant_unref(call->parameters);
    delete call;
}

void on_method_call(GDBusConnection*, const char*, const char* path, const char* interface, const char* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    // Used with and without a delay, so that both ways go through answer and its clean-up.
    auto* call = new Call{path, interface, method, g_variant_ref(parameters), invocation};
    if (service.options.delay_ms == 0) {
        answer(call);
        return;
    }
    // The timer runs on the main loop, so other calls are still taken in while this one waits. The
    // state is read when the timer fires, not when the call came in. The lambda captures nothing,
    // as GLib needs a plain function pointer, and the call travels as its data.
    g_timeout_add(service.options.delay_ms, [](gpointer data) -> gboolean {
        answer(static_cast<Call*>(data));
        return G_SOURCE_REMOVE;
    }, call);
}

// Returns either a value or null with the error set, as GDBus requires. Names that no branch knows
// fall through to the error at the end. It answers directly, so --delay-ms does not slow down
// property reads.
GVariant* on_get_property(GDBusConnection*, const char*, const char* path, const char* interface,
                          const char* property, GError** error, gpointer) {
    const std::string_view name(property);
    if (std::string_view(interface) == "org.freedesktop.Secret.Service") {
        if (name == "Collections") return path_array({kCollection});
    } else if (std::string_view(interface) == "org.freedesktop.Secret.Collection") {
        if (name == "Items") return path_array(all_item_paths());
        if (name == "Label") return g_variant_new_string("Login");
        if (name == "Locked") return g_variant_new_boolean(service.locked);
        if (name == "Created" || name == "Modified") return g_variant_new_uint64(0);
    } else if (std::string_view(interface) == "org.freedesktop.Secret.Item") {
        const Item* item = find_item(path);
        if (item == nullptr) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "No such item");
            return nullptr;
        }
        if (name == "Locked") return g_variant_new_boolean(service.locked);
        if (name == "Label") return g_variant_new_string(item->label.c_str());
        if (name == "Type") {
            // There is no stored type. It is taken from the xdg:schema attribute, where libsecret
            // puts the schema name.
            auto it = item->attributes.find("xdg:schema");
            return g_variant_new_string(it == item->attributes.end() ? "" : it->second.c_str());
        }
        if (name == "Created" || name == "Modified") return g_variant_new_uint64(0);
        if (name == "Attributes") {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
            for (const auto& [key, value] : item->attributes) g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
            return g_variant_builder_end(&builder);
        }
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
}

const GDBusInterfaceVTable kVTable = {on_method_call, on_get_property, nullptr, {}};

// Which interface an object path carries, or nullptr for a path that names nothing.
const char* interface_at(const std::string& path) {
    if (path == kRoot) return "org.freedesktop.Secret.Service";
    if (is_collection(path)) return "org.freedesktop.Secret.Collection";
    if (find_item(path) != nullptr) return "org.freedesktop.Secret.Item";
    if (service.sessions.contains(path)) return "org.freedesktop.Secret.Session";
    if (service.prompts.contains(path)) return "org.freedesktop.Secret.Prompt";
    return nullptr;
}

// Gives the same path for both forms: base ".../session" with node "s1" becomes ".../session/s1",
// and a base that already ends in "/s1" is returned as it is. A null node means the base itself.
std::string full_path(const char* base, const char* node) {
    if (node == nullptr) return base;
    // GDBus hands some callbacks the registered path and others the requested one.
    const std::string tail = std::string("/") + node;
    if (std::string_view(base).ends_with(tail)) return base;
    return std::string(base) + tail;
}

// Lists no children. Items, sessions and prompts are still reachable because main registers the
// subtrees with the flag that dispatches to unenumerated nodes.
gchar** enumerate(GDBusConnection*, const char*, const char*, gpointer) {
    return nullptr;
}

GDBusInterfaceInfo** introspect(GDBusConnection*, const char*, const char* base, const char* node, gpointer) {
    const char* name = interface_at(full_path(base, node));
    // Two zeroed slots: one interface at most, then the null that ends the array. GDBus frees the
    // array and drops the references in it, so the entry needs a reference of its own.
    auto** infos = g_new0(GDBusInterfaceInfo*, 2);
    if (name != nullptr) infos[0] = g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(service.node, name));
    return infos;
}

const GDBusInterfaceVTable* dispatch(GDBusConnection*, const char*, const char* base, const char* interface,
                                     const char* node, gpointer* user_data, gpointer) {
    *user_data = nullptr;
    const char* name = interface_at(full_path(base, node));
    // An object answers only to its one interface, so asking an item path for the Collection
    // interface is refused here, before any handler sees it.
    if (name == nullptr || std::string_view(interface) != name) return nullptr;
    return &kVTable;
}

const GDBusSubtreeVTable kSubtree = {enumerate, introspect, dispatch, {}};

// A GDBus subtree serves its own path and the paths one level below it, so the objects
// are served by one subtree per parent.
constexpr const char* kSubtrees[] = {
    kRoot, kCollection, kAlias, "/org/freedesktop/secrets/session", "/org/freedesktop/secrets/prompt",
};

// Drops incoming method calls before GDBus could answer them (even with an error).
GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

// Repeated options are allowed and the last one wins. An option that needs a value but comes last
// on the line is reported as unknown, because the test for a following argument fails.
bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--silent") options.silent = true;
        else if (arg == "--locked") options.locked = true;
        else if (arg == "--read-prompts=accept") options.accept_read_prompts = true;
        else if (arg == "--read-prompts=dismiss") options.accept_read_prompts = false;
        else if (arg == "--store-prompts=accept") options.accept_store_prompts = true;
        else if (arg == "--store-prompts=dismiss") options.accept_store_prompts = false;
        else if (arg == "--state" && i + 1 < argc) options.state_file = argv[++i];
        else if (arg == "--delay-ms" && i + 1 < argc) options.delay_ms = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else {
            std::fprintf(stderr, "secret-service: unknown argument %s\n", argv[i]);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 stands for bad arguments or a bad state file, and 1 for trouble with the bus or
    // the name.
    if (!parse(argc, argv, service.options)) return 2;
    try {
        load_state();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "secret-service: the state file cannot be read: %s\n", e.what());
        return 2;
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "secret-service: %s\n", error->message);
        return 1;
    }
    service.bus = bus;
    service.node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (service.node == nullptr) {
        std::fprintf(stderr, "secret-service: %s\n", error->message);
        return 1;
    }
    // The filter or the objects are in place before the name is requested. A client that sees the
    // name owned can thus neither find it without objects nor, in silent mode, get an error back.
    if (service.options.silent) {
        g_dbus_connection_add_filter(bus, swallow_calls, nullptr, nullptr);
    } else {
        for (const char* base : kSubtrees) {
            if (g_dbus_connection_register_subtree(bus, base, &kSubtree, G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                                   nullptr, nullptr, &error) == 0) {
                std::fprintf(stderr, "secret-service: %s\n", error->message);
                return 1;
            }
        }
    }
    // A double that was just stopped may still hold the name for a moment, until the bus
    // has seen it go; a new one waits for it instead of failing.
    for (int attempt = 0;; ++attempt) {
        g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (owned == nullptr) {
            std::fprintf(stderr, "secret-service: %s\n", error->message);
            return 1;
        }
        guint32 reply = 0;
        g_variant_get(owned, "(u)", &reply);
        if (reply == 1 /* PRIMARY_OWNER */) break;
        if (attempt == 50) {
            std::fprintf(stderr, "secret-service: the name is taken\n");
            return 1;
        }
        g_usleep(100 * 1000);
    }
    std::printf("ready\n");
    // Output to a pipe is buffered, and the loop below does not end by itself, so without the
    // flush a waiting test would not see the line.
    std::fflush(stdout);
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    // Calls are handled only from here on. Those that arrive between getting the name and this
    // point wait in the main context.
    g_main_loop_run(loop);
    return 0;
}
