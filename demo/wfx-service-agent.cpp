#include "wfx-service-agent.h"

#include <gio/gdesktopappinfo.h>
#include <glib/gi18n.h>
#include <libnotify/notify.h>

namespace {

constexpr const char *agent_path = "/org/freedesktop/Wayfix2/Agent";
constexpr const char *service_name = "org.freedesktop.Wayfix2";
constexpr const char *manager_path = "/org/freedesktop/Wayfix2/Manager";
constexpr const char *manager_interface = "org.freedesktop.Wayfix2.Manager";
constexpr const char *agent_id = "wayfix-demo-agent";
constexpr guint max_accuracy_level = 8;

enum { PROP_0, PROP_CONNECTION };

// One AuthorizeApp call between showing its notification and answering it.
struct AuthorizationRequest {
    GDBusMethodInvocation *invocation; // answered exactly once, which frees it
    NotifyNotification *notification;
    GAppInfo *application;
    gboolean authorized;
    guint accuracy_level;
    WfxAgent *agent; // the answer goes out through the agent's interface
};

void on_notification_closed(NotifyNotification *notification, gpointer user_data);

// Every release comes after the one answer. Disconnecting here as well keeps a
// late "closed" from reaching a freed request whatever path answered.
void authorization_request_free(AuthorizationRequest *request)
{
    g_signal_handlers_disconnect_by_func(request->notification, reinterpret_cast<gpointer>(on_notification_closed),
                                         request);
    g_clear_object(&request->application);
    g_clear_object(&request->notification);
    g_clear_object(&request->agent);
    g_free(request);
}

void on_notification_closed(NotifyNotification *, gpointer user_data)
{
    auto *request = static_cast<AuthorizationRequest *>(user_data);
    const char *name = g_app_info_get_display_name(request->application);
    if (request->authorized)
        g_debug("Authorized '%s'", name);
    else
        g_debug("'%s' not authorized", name);
    wfx_agent_complete_authorize_app(request->agent, g_steal_pointer(&request->invocation), request->authorized,
                                     request->accuracy_level);
    authorization_request_free(request);
}

void on_notification_action(NotifyNotification *notification, char *action, gpointer user_data)
{
    auto *request = static_cast<AuthorizationRequest *>(user_data);
    request->authorized = g_strcmp0(action, "yes") == 0;
    // The answer waits for "closed", so that the user's choice and the
    // notification going away are one event for the caller.
    g_autoptr(GError) error = nullptr;
    if (!notify_notification_close(notification, &error)) {
        g_dbus_method_invocation_take_error(g_steal_pointer(&request->invocation), g_steal_pointer(&error));
        authorization_request_free(request);
    }
}

} // namespace

struct _WfxServiceAgent {
    WfxAgentSkeleton parent_instance;

    GDBusConnection *connection;
    GDBusProxy *manager;
    char *service_owner;       // unique name of the service's owner; only it may call us
    GCancellable *cancellable; // renewed on every vanish, so no reply of an old appearance lands
    guint watch_id;
    gulong manager_changed_id;
};

static void wfx_service_agent_iface_init(WfxAgentIface *iface);

G_DEFINE_TYPE_WITH_CODE(WfxServiceAgent, wfx_service_agent, WFX_TYPE_AGENT_SKELETON,
                        G_IMPLEMENT_INTERFACE(WFX_TYPE_AGENT, wfx_service_agent_iface_init))

static void print_in_use(WfxServiceAgent *self)
{
    g_autoptr(GVariant) in_use = g_dbus_proxy_get_cached_property(self->manager, "InUse");
    gboolean used =
        in_use != nullptr && g_variant_is_of_type(in_use, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(in_use);
    // g_print flushes, so a reader on a pipe sees each line as it happens.
    g_print("%s", used ? _("Geolocation service in use\n") : _("Geolocation service not in use\n"));
}

static void on_manager_properties_changed(GDBusProxy *, GVariant *changed, const char *const *, gpointer user_data)
{
    auto *self = WFX_SERVICE_AGENT(user_data);
    gsize n = g_variant_n_children(changed);
    for (gsize i = 0; i < n; i++) {
        const char *key = nullptr;
        g_variant_get_child(changed, i, "{&sv}", &key, nullptr);
        if (g_strcmp0(key, "InUse") == 0) {
            print_in_use(self);
            break;
        }
    }
}

static void on_add_agent_done(GObject *source, GAsyncResult *result, gpointer)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
    // Not retried: the service registers us anew when it comes back.
    if (reply == nullptr && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        g_debug("Failed to register agent with %s: %s", manager_path, error->message);
}

static void on_manager_proxy_ready(GObject *, GAsyncResult *result, gpointer user_data)
{
    g_autoptr(GError) error = nullptr;
    GDBusProxy *proxy = g_dbus_proxy_new_for_bus_finish(result, &error);
    // Cancelled means the service vanished meanwhile or the agent is gone:
    // user_data may no longer be valid.
    if (proxy == nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;

    auto *self = WFX_SERVICE_AGENT(user_data);
    self->manager = proxy;
    if (proxy == nullptr) {
        g_critical("Failed to create proxy to %s: %s", manager_path, error->message);
        return;
    }
    g_dbus_proxy_call(proxy, "AddAgent", g_variant_new("(s)", agent_id), G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable,
                      on_add_agent_done, nullptr);
    print_in_use(self);
    self->manager_changed_id =
        g_signal_connect(proxy, "g-properties-changed", G_CALLBACK(on_manager_properties_changed), self);
}

static void on_service_appeared(GDBusConnection *, const char *, const char *name_owner, gpointer user_data)
{
    auto *self = WFX_SERVICE_AGENT(user_data);
    g_free(self->service_owner);
    self->service_owner = g_strdup(name_owner);
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr, service_name, manager_path,
                             manager_interface, self->cancellable, on_manager_proxy_ready, self);
}

static void on_service_vanished(GDBusConnection *, const char *, gpointer user_data)
{
    auto *self = WFX_SERVICE_AGENT(user_data);
    // A proxy still being made belongs to the service that just left.
    g_cancellable_cancel(self->cancellable);
    g_object_unref(self->cancellable);
    self->cancellable = g_cancellable_new();
    g_clear_signal_handler(&self->manager_changed_id, self->manager);
    g_clear_object(&self->manager);
    g_clear_pointer(&self->service_owner, g_free);
}

static gboolean wfx_service_agent_handle_authorize_app(WfxAgent *agent, GDBusMethodInvocation *invocation,
                                                       const char *desktop_id, guint req_accuracy_level)
{
    auto *self = WFX_SERVICE_AGENT(agent);

    if (self->service_owner == nullptr ||
        g_strcmp0(g_dbus_method_invocation_get_sender(invocation), self->service_owner) != 0) {
        g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                                      "Only the location service may ask for authorization");
        return TRUE;
    }

    g_autofree char *desktop_file_id = g_strjoin(".", desktop_id, "desktop", nullptr);
    g_autoptr(GDesktopAppInfo) app = g_desktop_app_info_new(desktop_file_id);
    if (app == nullptr) {
        g_debug("Failed to find %s", desktop_file_id);
        wfx_agent_complete_authorize_app(agent, invocation, FALSE, req_accuracy_level);
        return TRUE;
    }

    g_autofree char *question = g_strdup_printf(_("Allow '%s' to access your location information?"),
                                                g_app_info_get_display_name(G_APP_INFO(app)));
    g_autofree char *reason = g_desktop_app_info_get_string(app, "X-Wayfix-Reason");
    g_autofree char *body =
        reason != nullptr ? g_strdup_printf("%s\n\n%s", question, reason) : g_steal_pointer(&question);

    auto *request = g_new0(AuthorizationRequest, 1);
    request->invocation = invocation;
    request->notification = notify_notification_new(_("Geolocation"), body, "dialog-question");
    request->application = G_APP_INFO(g_steal_pointer(&app));
    request->authorized = FALSE;
    request->accuracy_level = req_accuracy_level;
    request->agent = WFX_AGENT(g_object_ref(self));

    notify_notification_add_action(request->notification, "yes", _("Yes"), on_notification_action, request, nullptr);
    notify_notification_add_action(request->notification, "NO", _("No"), on_notification_action, request, nullptr);
    g_signal_connect(request->notification, "closed", G_CALLBACK(on_notification_closed), request);

    g_autoptr(GError) error = nullptr;
    if (!notify_notification_show(request->notification, &error)) {
        g_critical("Failed to show notification: %s\n", error->message);
        g_dbus_method_invocation_take_error(g_steal_pointer(&request->invocation), g_steal_pointer(&error));
        authorization_request_free(request);
    }
    return TRUE;
}

static void wfx_service_agent_iface_init(WfxAgentIface *iface)
{
    // The MaxAccuracyLevel getter stays the skeleton's.
    iface->handle_authorize_app = wfx_service_agent_handle_authorize_app;
}

static void wfx_service_agent_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
    auto *self = WFX_SERVICE_AGENT(object);
    switch (prop_id) {
    case PROP_CONNECTION: self->connection = G_DBUS_CONNECTION(g_value_dup_object(value)); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
}

static void wfx_service_agent_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
    auto *self = WFX_SERVICE_AGENT(object);
    switch (prop_id) {
    case PROP_CONNECTION: g_value_set_object(value, self->connection); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
}

static void wfx_service_agent_dispose(GObject *object)
{
    auto *self = WFX_SERVICE_AGENT(object);
    g_cancellable_cancel(self->cancellable);
    g_clear_object(&self->cancellable);
    g_clear_handle_id(&self->watch_id, g_bus_unwatch_name);
    g_clear_signal_handler(&self->manager_changed_id, self->manager);
    g_clear_object(&self->manager);
    g_clear_pointer(&self->service_owner, g_free);
    G_OBJECT_CLASS(wfx_service_agent_parent_class)->dispose(object);
}

static void wfx_service_agent_finalize(GObject *object)
{
    auto *self = WFX_SERVICE_AGENT(object);
    g_clear_object(&self->connection);
    G_OBJECT_CLASS(wfx_service_agent_parent_class)->finalize(object);
}

static void wfx_service_agent_constructed(GObject *object)
{
    auto *self = WFX_SERVICE_AGENT(object);
    G_OBJECT_CLASS(wfx_service_agent_parent_class)->constructed(object);

    g_autoptr(GError) error = nullptr;
    if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(self), self->connection, agent_path, &error)) {
        // Without the export the service could never reach us, so there is
        // nothing to register; say why, once.
        g_critical("Failed to export agent at %s: %s", agent_path, error->message);
        return;
    }
    // Set after the export so that the service hears of it in PropertiesChanged.
    wfx_agent_set_max_accuracy_level(WFX_AGENT(self), max_accuracy_level);
    self->watch_id = g_bus_watch_name(G_BUS_TYPE_SYSTEM, service_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                      on_service_appeared, on_service_vanished, self, nullptr);
}

static void wfx_service_agent_class_init(WfxServiceAgentClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = wfx_service_agent_set_property;
    object_class->get_property = wfx_service_agent_get_property;
    object_class->dispose = wfx_service_agent_dispose;
    object_class->finalize = wfx_service_agent_finalize;
    object_class->constructed = wfx_service_agent_constructed;

    g_object_class_install_property(
        object_class, PROP_CONNECTION,
        g_param_spec_object(
            "connection", "Connection", "DBus Connection", G_TYPE_DBUS_CONNECTION,
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));
}

static void wfx_service_agent_init(WfxServiceAgent *self) { self->cancellable = g_cancellable_new(); }

WfxServiceAgent *wfx_service_agent_new(GDBusConnection *connection)
{
    return WFX_SERVICE_AGENT(g_object_new(WFX_TYPE_SERVICE_AGENT, "connection", connection, nullptr));
}
