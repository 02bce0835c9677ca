/*
 * Puts notification icons on the Linux desktop by exporting two D-Bus objects for each, a
 * StatusNotifierItem and a com.canonical.dbusmenu menu, and announcing them to the
 * StatusNotifierWatcher. shell_notify_icon chooses between add, modify and remove, which share a
 * map keyed by window and icon id. The address of each heap-allocated Item is the user data of the
 * bus callbacks, so they answer from its current state, and it must leave the bus before it is
 * deleted. Clicks and chosen menu entries travel the other way, as messages posted to the window.
 * The loaders at the end supply an icon either as pixels or as a theme name.
 */
#include "platform/notify_icon.h"

#include <unistd.h>

#include <map>
#include <string>
#include <utility>

#include "platform/desktop_linux.h"
#include "platform/program_icon.h"
#include "platform/window_linux.h"

namespace velnor::platform {

namespace {

// The watcher is given only a bus name, so the item has to sit at this conventional path for the
// desktop to find it.
constexpr const char* kItemPath = "/StatusNotifierItem";
// The menu's path is not fixed by convention; the desktop learns it from the item's Menu property,
// so both uses of this constant have to agree.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Bounds each blocking bus call. An add that succeeds makes two of them, RequestName and the
// registration with the watcher, so it can hold its caller for up to about ten seconds.
constexpr int kCallTimeoutMs = 5000;

// The order of the two interfaces matters: add takes interfaces[0] for the item and interfaces[1]
// for the menu. GDBus checks property values against the types declared here, so a type changed
// here must change in the getters too.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Parsed once, on the first call, and kept for the life of the process, because the interface
// descriptions inside it are used by each later registration.
GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = glib().g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// One added icon.
struct Item {
  // A copy of the caller's data, brought up to date by modify; the property getters read it at the
  // moment the desktop asks.
  NotifyIconData data;
  // Stays empty until the bus has made this process the primary owner, which is how withdraw knows
  // whether there is a name to release.
  std::string bus_name;
  // Comes from window_connection; withdraw flushes it but neither closes it nor drops a reference.
  GDBusConnection* connection = nullptr;
  // Zero in any of these three ids means not registered, so withdraw can take down an item that
  // add only half set up.
  guint item_registration = 0;
  guint menu_registration = 0;
  guint watcher_subscription = 0;  // NameOwnerChanged of the watcher's name
};

// Holds an item only after add has fully succeeded. The pointers own their items: whoever erases
// an entry must also pass the item to withdraw, as remove does.
std::map<std::pair<Window*, std::uint32_t>, Item*>& items() {
  static std::map<std::pair<Window*, std::uint32_t>, Item*> all;
  return all;
}

// Builds the icon list of type a(iiay): one entry of width, height and pixel bytes, or an empty
// array when there is no icon or it has only a name. The result is a floating reference, which the
// receiving GLib call takes over.
GVariant* pixmaps(const Icon* icon) {
  GVariantBuilder builder;
  glib().g_variant_builder_init(&builder, variant_type(glib(), "a(iiay)"));
  if (icon != nullptr && !icon->argb.empty()) {
    // The bytes go out exactly as stored. The protocol wants alpha, red, green, blue in that byte
    // order, which is the layout load_program_icon asks libpng for.
    GVariant* bytes = glib().g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon->argb.data(),
                                                       icon->argb.size(), 1);
    // The @ marks a value that is already a GVariant, so the byte array is put in as it is instead
    // of being collected from a builder.
    glib().g_variant_builder_add(&builder, "(ii@ay)", icon->width, icon->height, bytes);
  }
  return glib().g_variant_builder_end(&builder);
}

// An icon without a theme name gives an empty text, and the desktop then has the pixels of
// IconPixmap to draw from.
std::string icon_name(const Item& item) { return item.data.icon ? item.data.icon->name : ""; }

// Answers for the item interface and also for those menu properties that on_get_menu_property does
// not handle itself. Each branch must return the type that the introspection XML declares for the
// name.
GVariant* item_property(const Item& item, std::string_view name) {
  const std::string& tip = item.data.tip;
  if (name == "Category") return glib().g_variant_new_string("ApplicationStatus");
  if (name == "Id") return glib().g_variant_new_string(window_class_name(item.data.window).c_str());
  if (name == "Title") return glib().g_variant_new_string(item.data.title.c_str());
  if (name == "Status") return glib().g_variant_new_string("Active");
  if (name == "WindowId") return glib().g_variant_new_int32(0);
  if (name == "IconName") return glib().g_variant_new_string(icon_name(item).c_str());
  if (name == "IconPixmap") return pixmaps(item.data.icon.get());
  // These need a branch of their own although they are empty: the fallback at the end returns a
  // text, while they are declared as arrays.
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps(nullptr);
  if (name == "ToolTip") {
    // The four parts are icon name, icon pixels, title and body. The tip travels as the title,
    // with the body left empty.
    return glib().g_variant_new("(s@a(iiay)ss)", icon_name(item).c_str(), pixmaps(nullptr),
                                tip.c_str(), "");
  }
  // FALSE tells the desktop that the item handles activation itself, so a primary click should
  // arrive as Activate and not just open the menu.
  if (name == "ItemIsMenu") return glib().g_variant_new_boolean(FALSE);
  if (name == "Menu") return glib().g_variant_new_object_path(kMenuPath);
  if (name == "Version") return glib().g_variant_new_uint32(3);
  if (name == "TextDirection") return glib().g_variant_new_string("ltr");
  if (name == "IconThemePath") return glib().g_variant_new_string("");
  return glib().g_variant_new_string("");  // the other names of either interface are empty texts
}

// A linear search that returns the first entry with this id, or null. The pointer refers into
// item.data.menu and is good only while that list is unchanged.
const MenuItem* menu_item(const Item& item, gint32 id) {
  for (const MenuItem& m : item.data.menu) {
    if (static_cast<gint32>(m.id) == id) return &m;
  }
  return nullptr;
}

// Id 0 is the root of the tree in dbusmenu, not an entry, so it is answered before the entries are
// searched. An id that matches nothing gives an empty dictionary, not an error.
GVariant* menu_properties(const Item& item, gint32 id) {
  GVariantBuilder builder;
  glib().g_variant_builder_init(&builder, variant_type(glib(), "a{sv}"));
  if (id == 0) {
    // Marks the root as having children, without which a desktop may not ask for or show the
    // entries.
    glib().g_variant_builder_add(&builder, "{sv}", "children-display",
                                 glib().g_variant_new_string("submenu"));
  } else if (const MenuItem* m = menu_item(item, id)) {
    glib().g_variant_builder_add(&builder, "{sv}", "type", glib().g_variant_new_string("standard"));
    glib().g_variant_builder_add(&builder, "{sv}", "label",
                                 glib().g_variant_new_string(m->text.c_str()));
    glib().g_variant_builder_add(&builder, "{sv}", "enabled", glib().g_variant_new_boolean(TRUE));
    glib().g_variant_builder_add(&builder, "{sv}", "visible", glib().g_variant_new_boolean(TRUE));
  }
  return glib().g_variant_builder_end(&builder);
}

// Builds a node of type (ia{sv}av): id, properties and children. The menu is one level deep, so
// only the root has children. With entries 5 and 7, id 0 gives node 0 holding nodes 5 and 7, each
// with an empty child list, while id 5 gives that node alone.
GVariant* menu_layout(const Item& item, gint32 id) {
  GVariantBuilder children;
  glib().g_variant_builder_init(&children, variant_type(glib(), "av"));
  if (id == 0) {
    for (const MenuItem& m : item.data.menu) {
      const auto child = static_cast<gint32>(m.id);
      // A fresh builder is needed for each child, because g_variant_new consumes the one it is
      // given.
      GVariantBuilder none;
      glib().g_variant_builder_init(&none, variant_type(glib(), "av"));
      glib().g_variant_builder_add(
          &children, "v",
          glib().g_variant_new("(i@a{sv}av)", child, menu_properties(item, child), &none));
    }
  }
  return glib().g_variant_new("(i@a{sv}av)", id, menu_properties(item, id), &children);
}

// A chosen menu entry, as the window's command message.
void menu_event(const Item& item, gint32 id, const char* event) {
  // Other events, such as an entry being hovered over or the menu being opened, are dropped, and
  // so is a click on an id the menu does not have.
  if (std::string_view(event) == "clicked" && menu_item(item, id) != nullptr)
    post_message(item.data.window, WM_COMMAND, static_cast<WPARAM>(id), 0);
}

// Turns calls on the item into the window's callback message, with the icon id as WPARAM and a
// mouse message as LPARAM. ContextMenu and Scroll are accepted and answered but post nothing.
void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                  const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                  gpointer user_data) {
  const auto& item = *static_cast<const Item*>(user_data);
  const std::string_view name = method;
  // Without NIF_MESSAGE in the data the icon was added with, there is no callback message to post,
  // so the call is only answered.
  if ((item.data.flags & NIF_MESSAGE) != 0) {
    const auto icon_id = static_cast<WPARAM>(item.data.id);
    if (name == "Activate") {
      // One Activate call is passed on as a double click, so a window that opens on
      // WM_LBUTTONDBLCLK reacts to a single activation from the desktop.
      post_message(item.data.window, item.data.callback_message, icon_id, WM_LBUTTONDBLCLK);
    } else if (name == "SecondaryActivate") {
      post_message(item.data.window, item.data.callback_message, icon_id, WM_MBUTTONUP);
    }
  }
  // Runs on each path, since the caller waits for a reply; a null value stands for the empty
  // result these methods declare.
  glib().g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Serves the dbusmenu methods from the item's menu. Every branch has to complete the invocation
// exactly once, as that call also gives up the invocation object.
void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                  const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                  gpointer user_data) {
  const auto& item = *static_cast<const Item*>(user_data);
  const std::string_view name = method;
  if (name == "GetLayout") {
    gint32 parent = 0;
    glib().g_variant_get_child(parameters, 0, "i", &parent);
    // The revision is a constant 1, which fits because modify does not touch the menu and no
    // LayoutUpdated signal is sent. A menu that could change would need a growing number here.
    glib().g_dbus_method_invocation_return_value(
        invocation, glib().g_variant_new("(u@(ia{sv}av))", 1u, menu_layout(item, parent)));
  } else if (name == "GetGroupProperties") {
    // The "ai" format hands over an allocated iterator, which is freed once the loop is done.
    GVariantIter* ids = nullptr;
    glib().g_variant_get_child(parameters, 0, "ai", &ids);
    GVariantBuilder out;
    glib().g_variant_builder_init(&out, variant_type(glib(), "a(ia{sv})"));
    gint32 id = 0;
    while (glib().g_variant_iter_next(ids, "i", &id))
      glib().g_variant_builder_add(&out, "(i@a{sv})", id, menu_properties(item, id));
    glib().g_variant_iter_free(ids);
    glib().g_dbus_method_invocation_return_value(
        invocation, glib().g_variant_new("(@a(ia{sv}))", glib().g_variant_builder_end(&out)));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* key = nullptr;
    // With &s the key points into parameters instead of being copied, so it must not be freed or
    // kept beyond this call.
    glib().g_variant_get(parameters, "(i&s)", &id, &key);
    GVariant* props = menu_properties(item, id);
    GVariant* value = glib().g_variant_lookup_value(props, key, nullptr);
    // The dictionary is still floating, so it is sunk first and then released. The value found in
    // it has a reference of its own and outlives it.
    glib().g_variant_unref(glib().g_variant_ref_sink(props));
    if (value == nullptr) {
      glib().g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
      return;
    }
    glib().g_dbus_method_invocation_return_value(invocation, glib().g_variant_new("(v)", value));
    // g_variant_new took its own reference for the reply, so the one from the lookup is released
    // here.
    glib().g_variant_unref(value);
  } else if (name == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    glib().g_variant_get_child(parameters, 0, "i", &id);
    glib().g_variant_get_child(parameters, 1, "&s", &event);
    menu_event(item, id, event);
    glib().g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    glib().g_variant_get_child(parameters, 0, "a(isvu)", &events);
    GVariantBuilder errors;
    glib().g_variant_builder_init(&errors, variant_type(glib(), "ai"));
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    while (glib().g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &timestamp)) {
      // Unknown ids are collected for the reply while the rest of the batch is still processed.
      // With a menu of 5 and 7, clicks on 5 and 9 post one command for 5 and return [9].
      if (menu_item(item, id) == nullptr) glib().g_variant_builder_add(&errors, "i", id);
      menu_event(item, id, event);
      // The v in the format gives a new reference in each round, unlike the borrowed event text,
      // so it is dropped before the next round overwrites the pointer.
      glib().g_variant_unref(data);
    }
    glib().g_variant_iter_free(events);
    glib().g_dbus_method_invocation_return_value(
        invocation, glib().g_variant_new("(@ai)", glib().g_variant_builder_end(&errors)));
  } else if (name == "AboutToShow") {
    // FALSE says that the layout already fetched is still current, so the desktop need not ask for
    // it again.
    glib().g_dbus_method_invocation_return_value(invocation, glib().g_variant_new("(b)", FALSE));
  } else {  // AboutToShowGroup
    // A null builder for an array of known element type makes an empty array, so the reply lists
    // no updates and no errors.
    glib().g_dbus_method_invocation_return_value(invocation,
                                                 glib().g_variant_new("(aiai)", nullptr, nullptr));
  }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer user_data) {
  return item_property(*static_cast<const Item*>(user_data), property);
}

// Handles the names that both interfaces share but with another type or meaning, here a list of
// texts and "normal", and leaves Version and TextDirection to item_property.
GVariant* on_get_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer user_data) {
  const std::string_view name = property;
  if (name == "IconThemePath") return glib().g_variant_new_strv(nullptr, 0);
  if (name == "Status") return glib().g_variant_new_string("normal");
  return item_property(*static_cast<const Item*>(user_data), property);
}

// The null entry is the property setter; the XML declares each property as read-only.
constexpr GDBusInterfaceVTable kItemVTable = {on_item_call, on_get_property, nullptr, {}};
constexpr GDBusInterfaceVTable kMenuVTable = {on_menu_call, on_get_menu_property, nullptr, {}};

// Synchronous call of `method` on the bus; false when it failed.
bool call(GDBusConnection* connection, const char* name, const char* path, const char* iface,
          const char* method, GVariant* parameters, GVariant** reply = nullptr) {
  GError* error = nullptr;
  // Takes over the floating parameters, so callers build them in place and do not free them. The
  // flag keeps the bus from starting a service that is not running.
  GVariant* result = glib().g_dbus_connection_call_sync(
      connection, name, path, iface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kCallTimeoutMs, nullptr, &error);
  if (result == nullptr) {
    glib().g_clear_error(&error);
    return false;
  }
  // A caller that passes `reply` receives the reference and must unref it, as add does; otherwise
  // it is dropped here.
  if (reply != nullptr) {
    *reply = result;
  } else {
    glib().g_variant_unref(result);
  }
  return true;
}

// Broadcasts a signal without arguments. It says only that something changed and the desktop reads
// the property again, so the new value must be in the item before this is called.
void emit(const Item& item, const char* signal) {
  glib().g_dbus_connection_emit_signal(item.connection, nullptr, kItemPath,
                                       "org.kde.StatusNotifierItem", signal, nullptr, nullptr);
}

bool register_with_watcher(const Item& item) {
  // The bus name alone identifies the item, so it must already be owned when the watcher is told.
  return call(item.connection, kWatcherName, kWatcherPath, kWatcherName,
              "RegisterStatusNotifierItem", glib().g_variant_new("(s)", item.bus_name.c_str()));
}

// A watcher forgets its items when it ends; each new one is told of the item again.
void on_watcher_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant* parameters, gpointer user_data) {
  const gchar* new_owner = nullptr;
  // The signal carries the name, its old owner and its new owner. An empty third text means that
  // the watcher has gone, and then there is nobody to tell.
  glib().g_variant_get_child(parameters, 2, "&s", &new_owner);
  if (new_owner != nullptr && *new_owner != '\0')
    register_with_watcher(*static_cast<const Item*>(user_data));
}

// Unexports the item and gives its bus name back.
void withdraw(Item* item) {
  // The subscription and both objects go first, because their callbacks were given this item as
  // user data; the item is deleted last.
  if (item->watcher_subscription != 0)
    glib().g_dbus_connection_signal_unsubscribe(item->connection, item->watcher_subscription);
  if (item->item_registration != 0)
    glib().g_dbus_connection_unregister_object(item->connection, item->item_registration);
  if (item->menu_registration != 0)
    glib().g_dbus_connection_unregister_object(item->connection, item->menu_registration);
  if (!item->bus_name.empty()) {
    call(item->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
         "ReleaseName", glib().g_variant_new("(s)", item->bus_name.c_str()));
  }
  // Writes out what is still queued on the connection before the item is dropped.
  glib().g_dbus_connection_flush_sync(item->connection, nullptr, nullptr);
  // The pointer is dead from here on, so remove erases its map entry right after this call.
  delete item;
}

// Exports the objects, then claims the name, then tells the watcher, so that a desktop that looks
// up the name finds both objects in place. False means that nothing stays registered and the map
// is unchanged.
bool add(const NotifyIconData& data) {
  auto key = std::make_pair(data.window, data.id);
  if (items().contains(key)) return false;
  auto* item = new Item{data, {}, window_connection(data.window), 0, 0, 0};
  GDBusNodeInfo* info = introspection();
  item->item_registration = glib().g_dbus_connection_register_object(
      item->connection, kItemPath, info->interfaces[0], &kItemVTable, item, nullptr, nullptr);
  item->menu_registration = glib().g_dbus_connection_register_object(
      item->connection, kMenuPath, info->interfaces[1], &kMenuVTable, item, nullptr, nullptr);
  // For process 4321 and icon id 1 this gives org.kde.StatusNotifierItem-4321-1.
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                           std::to_string(data.id);
  GVariant* reply = nullptr;
  guint32 owned = 0;
  if (call(item->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
           "org.freedesktop.DBus", "RequestName",
           glib().g_variant_new("(su)", name.c_str(), 4u /*no queue*/), &reply)) {
    glib().g_variant_get(reply, "(u)", &owned);
    glib().g_variant_unref(reply);
  }
  if (owned == 1) item->bus_name = name;  // the primary owner
  // Covers each way the setup can fail, including a RequestName that got no answer, which leaves
  // `owned` at 0. withdraw undoes just the steps that worked.
  if (item->item_registration == 0 || item->menu_registration == 0 || owned != 1) {
    withdraw(item);
    return false;
  }
  // Subscribed before the first registration, so that a watcher that comes between the two is
  // not missed.
  item->watcher_subscription = glib().g_dbus_connection_signal_subscribe(
      item->connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_owner_changed,
      item, nullptr);
  register_with_watcher(*item);  // without a watcher now, the subscription waits for one
  items()[key] = item;
  return true;
}

// Changes only the parts whose flag is set, and signals only real changes, so repeating the same
// data causes no traffic on the bus.
bool modify(const NotifyIconData& data) {
  const auto found = items().find({data.window, data.id});
  if (found == items().end()) return false;
  Item& item = *found->second;
  if ((data.flags & NIF_TIP) != 0 && data.tip != item.data.tip) {
    item.data.tip = data.tip;
    emit(item, "NewToolTip");
  }
  // This compares pointers, not pictures: an icon loaded again counts as new even if its pixels
  // are the same.
  if ((data.flags & NIF_ICON) != 0 && data.icon != item.data.icon) {
    item.data.icon = data.icon;
    emit(item, "NewIcon");
  }
  if ((data.flags & NIF_MESSAGE) != 0) item.data.callback_message = data.callback_message;
  return true;
}

bool remove(const NotifyIconData& data) {
  const auto found = items().find({data.window, data.id});
  if (found == items().end()) return false;
  withdraw(found->second);
  items().erase(found);
  return true;
}

}  // namespace

// Decodes the built-in PNG with libpng's simplified API and leaves the name empty, so the icon
// travels through IconPixmap. Null means that libpng is not available or the data could not be
// decoded.
std::shared_ptr<const Icon> load_program_icon() {
  const Png* libpng = png();
  if (libpng == nullptr) return nullptr;
  // The API requires a zeroed structure with its version set before the first call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!libpng->png_image_begin_read_from_memory(&image, kProgramIconPng.data(),
                                                kProgramIconPng.size()))
    return nullptr;
  // The output format has to be chosen between the begin and finish calls. PNG_IMAGE_SIZE depends
  // on it as well: a 32 by 32 image takes 32 * 32 * 4 = 4096 bytes.
  image.format = PNG_FORMAT_ARGB;
  auto icon = std::make_shared<Icon>();
  icon->width = static_cast<int>(image.width);
  icon->height = static_cast<int>(image.height);
  icon->argb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which matches the size the buffer was given.
  if (!libpng->png_image_finish_read(&image, nullptr, icon->argb.data(), 0, nullptr)) {
    libpng->png_image_free(&image);
    return nullptr;
  }
  return icon;
}

// Gives only a theme name and no pixels, so the desktop draws its own picture. Any id other than
// IDI_INFORMATION gets the warning icon.
std::shared_ptr<const Icon> load_stock_icon(std::uint32_t id) {
  auto icon = std::make_shared<Icon>();
  icon->name = id == IDI_INFORMATION ? "dialog-information" : "dialog-warning";
  return icon;
}

// False covers a null window, an unknown operation, adding an icon that exists, and changing or
// deleting one that does not.
bool shell_notify_icon(std::uint32_t operation, const NotifyIconData& data) {
  if (data.window == nullptr) return false;
  switch (operation) {
    case NIM_ADD:
      return add(data);
    case NIM_MODIFY:
      return modify(data);
    case NIM_DELETE:
      return remove(data);
    default:
      return false;
  }
}

}  // namespace velnor::platform
