// A desktop notification server for the window tests: voskelin-test-notifications OUT owns
// org.freedesktop.Notifications on the session bus (DBUS_SESSION_BUS_ADDRESS) and appends a
// JSON line to OUT for each notification it is given, after the line {"ready":true} once it owns
// the name. SIGUSR1 clicks the last notification (its action "default"). It runs until it is
// killed or the bus ends.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// GDBus checks incoming calls against this description before they reach `call`, so the argument
// types here must agree with the format string used there to unpack Notify: the eight inputs
// joined together read "susssasa{sv}i".
constexpr const char* kInterface = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/> <arg type="u" direction="in"/> <arg type="s" direction="in"/>
      <arg type="s" direction="in"/> <arg type="s" direction="in"/> <arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/> <arg type="i" direction="in"/> <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/> <arg type="s" direction="out"/> <arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)XML";

// Opened in main before the object is registered, so it is set by the time a handler writes. The
// handlers and the SIGUSR1 callback are all run by the one main loop, which is why neither global
// needs a lock.
std::FILE* out = nullptr;
// The id most recently given out, and the one that SIGUSR1 clicks. It is 0 until the first
// notification arrives, so real ids start at 1.
guint32 last_id = 0;

void write_line(const nlohmann::json& line) {
  // dump() without an indent keeps the object on one line and escapes line breaks inside strings,
  // so one line is one record. The flush below lets a test that is watching the file see the
  // record at once.
  std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// Handles one method call. Each branch must answer exactly once: without a reply the caller waits
// until its timeout, and the reply call takes over the reference to `invocation`, which must not
// be used afterwards.
void call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
          GDBusMethodInvocation* invocation, gpointer) {
  std::string name = method;
  if (name == "Notify") {
    const char *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariant *actions = nullptr, *hints = nullptr;
    // "&s" lends pointers into `parameters`, which must not be freed, while "@" hands over new
    // references, which are released below. The last nullptr skips the timeout value.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &title, &body, &actions, &hints,
                  nullptr);
    nlohmann::json names = nlohmann::json::array();
    // The array alternates action keys and their labels, so a step of 2 keeps only the keys:
    // "default", "Open" is recorded as "default".
    for (gsize i = 0; i < g_variant_n_children(actions); i += 2) {
      const char* action = nullptr;
      g_variant_get_child(actions, i, "&s", &action);
      names.push_back(action);
    }
    g_variant_unref(actions);
    // A lookup leaves its variable alone when the hint is absent or is not a string, so the empty
    // text set here is what gets written then.
    const char *entry = "", *image = "";
    g_variant_lookup(hints, "desktop-entry", "&s", &entry);
    g_variant_lookup(hints, "image-path", "&s", &image);
    write_line({{"app", app}, {"icon", icon}, {"image", image}, {"title", title}, {"body", body}, {"entry", entry},
                {"replaces", replaces}, {"actions", names}});
    // `entry` and `image` point into `hints`, so it may be released only after the line has been
    // written.
    g_variant_unref(hints);
    // A replacement keeps its id. Two new notifications get 1 and 2; a third call that replaces 1
    // is answered with 1 and leaves `last_id` at 2.
    if (replaces == 0) ++last_id;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", replaces != 0 ? replaces : last_id));
  } else if (name == "GetCapabilities") {
    const char* capabilities[] = {"body", "actions", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "voskelin", "1", "1.2"));
  } else {
    // CloseNotification ends up here, the only other method declared in the interface, and gets an
    // empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: voskelin-test-notifications OUT\n", stderr);
    return 2;
  }
  out = std::fopen(argv[1], "a");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &error);
  // Each step runs only if the one before it worked, so `error` holds the first failure when the
  // message below is printed.
  GDBusConnection* bus = node != nullptr ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error) : nullptr;
  static const GDBusInterfaceVTable vtable = {call, nullptr, nullptr, {}};
  if (bus == nullptr || g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                          &vtable, nullptr, nullptr, &error) == 0) {
    std::fprintf(stderr, "voskelin-test-notifications: %s\n", error->message);
    return 1;
  }
  // The name is requested only after the object is registered, so a client that waits for the
  // ready line finds the methods in place. The second callback runs if the name cannot be had or
  // is lost later, and ends the program.
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer) { write_line({{"ready", true}}); },
      [](GDBusConnection*, const char*, gpointer) {
        std::fputs("voskelin-test-notifications: the name is taken\n", stderr);
        std::exit(1);
      },
      nullptr, nullptr);
  // GLib runs this callback from the main loop, not inside the signal handler, so it may use D-Bus
  // freely. Returning G_SOURCE_CONTINUE keeps it installed for further clicks.
  g_unix_signal_add(
      SIGUSR1,
      [](gpointer data) {
        g_dbus_connection_emit_signal(static_cast<GDBusConnection*>(data), nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", last_id, "default"), nullptr);
        return gboolean(G_SOURCE_CONTINUE);
      },
      bus);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
