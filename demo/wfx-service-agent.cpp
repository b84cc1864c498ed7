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

enum { PROP_0, PROP_CONNECTION, PROP_QUESTION_TIMEOUT };

constexpr const char *notify_name = "org.freedesktop.Notifications";
constexpr const char *notify_path = "/org/freedesktop/Notifications";

// The application's name and reason are its own texts, of any length. Cut
// to these, counted as sent (after escaping), the question with its buttons
// fits on every server's bubble on a small screen, so it can be answered.
constexpr gsize name_limit = 64;
constexpr gsize reason_limit = 300;
constexpr guint name_lines = 1;
constexpr guint reason_lines = 8;

// The notification server that holds some of our questions, known by its
// unique bus name: a server that restarts hands out the same ids again, so an
// id alone does not name a question.
struct NotificationServer {
    char *name;
    GHashTable *requests; // notification id -> AuthorizationRequest, owned
    guint vanished_id;    // NameOwnerChanged of this unique name
    GDBusConnection *session;
    GHashTable *servers; // the agent's table that holds this entry
};

// One AuthorizeApp call between showing its notification and answering it.
struct AuthorizationRequest {
    GDBusMethodInvocation *invocation; // answered exactly once, which frees it
    NotifyNotification *notification;
    GAppInfo *application;
    gboolean authorized;
    gboolean action_taken;
    guint accuracy_level;
    guint32 id;
    GError *close_error;        // the close after the action failed; answers only if no close follows
    guint close_check_id;       // idle that decides it
    guint timeout;              // seconds the question waits for the user
    guint timeout_id;           // answers it No when nobody did
    WfxAgent *agent;            // the answer goes out through the agent's interface
    NotificationServer *server; // holds the notification and this request
};

void authorization_request_free(AuthorizationRequest *request)
{
    g_clear_handle_id(&request->close_check_id, g_source_remove);
    g_clear_handle_id(&request->timeout_id, g_source_remove);
    g_clear_error(&request->close_error);
    // Only when the agent goes away with the question still open.
    g_clear_object(&request->invocation);
    g_clear_object(&request->application);
    g_clear_object(&request->notification);
    g_clear_object(&request->agent);
    g_free(request);
}

const char *display_name(AuthorizationRequest *request)
{
    return g_app_info_get_display_name(request->application);
}

void complete(AuthorizationRequest *request)
{
    wfx_agent_complete_authorize_app(request->agent, g_steal_pointer(&request->invocation), request->authorized,
                                     request->accuracy_level);
}

void answer(AuthorizationRequest *request)
{
    if (request->authorized)
        g_debug("Authorized '%s'", display_name(request));
    else
        g_debug("'%s' not authorized", display_name(request));
    complete(request);
}

// Answers with error (taken). A server's own error name reaches the caller
// as it was sent, not as GDBus's encoding of an error it has no name for.
void return_error(GDBusMethodInvocation *invocation, GError *error)
{
    if (g_dbus_error_is_remote_error(error)) {
        g_autofree char *name = g_dbus_error_get_remote_error(error);
        g_dbus_error_strip_remote_error(error);
        g_dbus_method_invocation_return_dbus_error(invocation, name, error->message);
        g_error_free(error);
    } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        // What the bus itself says of a call whose reply did not come.
        g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY,
                                                      error->message);
        g_error_free(error);
    } else {
        g_dbus_method_invocation_take_error(invocation, error);
    }
}

// Text of the application's that goes into the body: escaped when the server
// reads markup, cut at a character boundary to limit characters and
// max_lines lines, a cut marked with an ellipsis. An escape is never split.
char *bounded_text(const char *text, gsize limit, guint max_lines, gboolean markup)
{
    g_autofree char *valid = g_utf8_make_valid(text, -1);
    GString *out = g_string_new(nullptr);
    GArray *ends = g_array_new(FALSE, FALSE, sizeof(gsize)); // byte length of out after each character
    gsize used = 0;
    guint lines = 1;
    gboolean cut = FALSE;
    for (const char *p = valid; *p != '\0'; p = g_utf8_next_char(p)) {
        gsize bytes = static_cast<gsize>(g_utf8_next_char(p) - p);
        if (*p == '\n' && ++lines > max_lines) {
            cut = TRUE;
            break;
        }
        g_autofree char *piece = markup ? g_markup_escape_text(p, static_cast<gssize>(bytes)) : g_strndup(p, bytes);
        gsize length = static_cast<gsize>(g_utf8_strlen(piece, -1));
        if (used + length > limit) {
            cut = TRUE;
            break;
        }
        g_string_append(out, piece);
        g_array_append_val(ends, out->len);
        used += length;
    }
    if (cut) {
        // Room for the ellipsis, which follows a word, not a space or a break.
        while (ends->len > 0) {
            const char *last = g_utf8_find_prev_char(out->str, out->str + out->len);
            if (used + 1 <= limit && !g_unichar_isspace(g_utf8_get_char(last)))
                break;
            g_array_set_size(ends, ends->len - 1);
            gsize end = ends->len > 0 ? g_array_index(ends, gsize, ends->len - 1) : 0;
            used -= static_cast<gsize>(g_utf8_strlen(out->str + end, -1));
            g_string_truncate(out, end);
        }
        g_string_append(out, "\u2026");
    }
    g_array_unref(ends);
    return g_string_free(out, FALSE);
}

// libnotify sends the actions only with a callback; the choice itself is
// taken from the signals of the server that holds the notification.
void on_libnotify_action(NotifyNotification *, char *, gpointer) {}

// The Notify call goes to whoever owns the server's name at that instant;
// only the reply says who that was. GDBus runs filters in its worker thread.
struct NotifyReplyWatch {
    GMutex lock;
    guint32 call_serial;
    guint32 reply_id;
    char *reply_sender;
    // Notify calls that timed out: a server that was only slow shows them
    // later, with nobody left to answer for their buttons.
    GArray *late_serials;
};
NotifyReplyWatch notify_reply_watch;

// A notification shown after its Notify call had given up: closed before
// anyone takes its buttons for a question.
struct LateNotification {
    char *server;
    guint32 id;
};

gboolean close_late_notification(gpointer user_data)
{
    auto *late = static_cast<LateNotification *>(user_data);
    g_autoptr(GDBusConnection) session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session != nullptr) {
        g_debug("Closed notification %u that %s showed after its time-out", late->id, late->server);
        // No reply expected: a server that hangs again holds up nothing.
        g_dbus_connection_call(session, late->server, notify_path, notify_name, "CloseNotification",
                               g_variant_new("(u)", late->id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                               nullptr);
    }
    g_free(late->server);
    g_free(late);
    return G_SOURCE_REMOVE;
}

// With the watch's lock held.
void schedule_late_close(const char *server, guint32 id)
{
    auto *late = g_new0(LateNotification, 1);
    late->server = g_strdup(server);
    late->id = id;
    g_idle_add(close_late_notification, late);
}

// With the watch's lock held: whether serial was a timed-out call, which it
// no longer is afterwards.
gboolean take_late_serial(guint32 serial)
{
    GArray *serials = notify_reply_watch.late_serials;
    for (guint i = 0; serials != nullptr && i < serials->len; i++) {
        if (g_array_index(serials, guint32, i) == serial) {
            g_array_remove_index_fast(serials, i);
            return TRUE;
        }
    }
    return FALSE;
}

GDBusMessage *watch_notify_reply(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer)
{
    GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (!incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_interface(message), notify_name) == 0 &&
        g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0) {
        g_mutex_lock(&notify_reply_watch.lock);
        notify_reply_watch.call_serial = g_dbus_message_get_serial(message);
        g_mutex_unlock(&notify_reply_watch.lock);
    } else if (incoming && (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR)) {
        g_mutex_lock(&notify_reply_watch.lock);
        guint32 serial = g_dbus_message_get_reply_serial(message);
        GVariant *body = g_dbus_message_get_body(message);
        gboolean shown = type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN && body != nullptr &&
                         g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"));
        guint32 id = 0;
        if (shown)
            g_variant_get(body, "(u)", &id);
        if (notify_reply_watch.call_serial != 0 && serial == notify_reply_watch.call_serial) {
            notify_reply_watch.call_serial = 0;
            if (shown) {
                notify_reply_watch.reply_id = id;
                g_free(notify_reply_watch.reply_sender);
                notify_reply_watch.reply_sender = g_strdup(g_dbus_message_get_sender(message));
            }
        } else if (take_late_serial(serial) && shown && id != 0) {
            schedule_late_close(g_dbus_message_get_sender(message), id);
        }
        g_mutex_unlock(&notify_reply_watch.lock);
    }
    return message;
}

// After a Notify call that timed out: whatever the server shows for it later
// is closed as soon as its reply says which notification it is.
void watch_for_late_notification()
{
    g_mutex_lock(&notify_reply_watch.lock);
    if (notify_reply_watch.call_serial != 0) {
        if (notify_reply_watch.late_serials == nullptr)
            notify_reply_watch.late_serials = g_array_new(FALSE, FALSE, sizeof(guint32));
        g_array_append_val(notify_reply_watch.late_serials, notify_reply_watch.call_serial);
        notify_reply_watch.call_serial = 0;
    } else if (notify_reply_watch.reply_sender != nullptr && notify_reply_watch.reply_id != 0) {
        // The reply came between the time-out and now.
        schedule_late_close(notify_reply_watch.reply_sender, notify_reply_watch.reply_id);
    }
    g_clear_pointer(&notify_reply_watch.reply_sender, g_free);
    g_mutex_unlock(&notify_reply_watch.lock);
}

// The unique name that answered the last Notify with this id, or nullptr.
char *notify_reply_sender(guint32 id)
{
    g_mutex_lock(&notify_reply_watch.lock);
    char *sender = notify_reply_watch.reply_id == id ? g_steal_pointer(&notify_reply_watch.reply_sender) : nullptr;
    g_clear_pointer(&notify_reply_watch.reply_sender, g_free);
    g_mutex_unlock(&notify_reply_watch.lock);
    return sender;
}

void notification_server_free(NotificationServer *server)
{
    if (server->vanished_id != 0)
        g_dbus_connection_signal_unsubscribe(server->session, server->vanished_id);
    g_clear_pointer(&server->requests, g_hash_table_unref);
    g_clear_object(&server->session);
    g_free(server->name);
    g_free(server);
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

    GDBusConnection *session; // libnotify's connection, once the first question comes
    guint notify_filter_id;
    guint notify_signals_id;
    GHashTable *servers; // unique name -> NotificationServer, owned
    guint question_timeout; // seconds

    // What the server's current owner can show, read once per owner.
    char *caps_owner;
    gboolean caps_actions;
    gboolean caps_markup;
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

// Takes the request out of its server's table, which releases it; a server
// that holds no more questions is forgotten.
static void finish_request(AuthorizationRequest *request)
{
    NotificationServer *server = request->server;
    g_hash_table_remove(server->requests, GUINT_TO_POINTER(request->id));
    if (g_hash_table_size(server->requests) == 0)
        g_hash_table_remove(server->servers, server->name);
}

static gboolean answer_close_error(gpointer user_data)
{
    auto *request = static_cast<AuthorizationRequest *>(user_data);
    request->close_check_id = 0;
    return_error(g_steal_pointer(&request->invocation), g_steal_pointer(&request->close_error));
    finish_request(request);
    return G_SOURCE_REMOVE;
}

// Not waited for: the question is answered already, and a server that hangs
// must not hold the agent up for it.
static void close_notification(NotificationServer *server, guint32 id)
{
    g_dbus_connection_call(server->session, server->name, notify_path, notify_name, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// Some servers drop a question without a word (notification-daemon's later
// bubbles vanish unannounced): no question waits longer than the agent's
// limit for its answer.
static gboolean answer_unanswered(gpointer user_data)
{
    auto *request = static_cast<AuthorizationRequest *>(user_data);
    request->timeout_id = 0;
    if (request->action_taken) {
        // The user chose; only the server's word that the bubble closed is missing.
        answer(request);
    } else {
        g_debug("'%s' not authorized: no answer within %u seconds", display_name(request), request->timeout);
        request->authorized = FALSE;
        complete(request);
        close_notification(request->server, request->id);
    }
    finish_request(request);
    return G_SOURCE_REMOVE;
}

static void on_action_invoked(AuthorizationRequest *request, const char *action)
{
    // Only the first choice counts; the answer waits for the close either way.
    if (request->action_taken)
        return;
    request->action_taken = TRUE;
    request->authorized = g_strcmp0(action, "yes") == 0;
    g_autoptr(GError) error = nullptr;
    if (notify_notification_close(request->notification, &error))
        return;
    // Most servers close the notification themselves on an action, and then
    // refuse our close of an id they no longer know. Their NotificationClosed
    // was sent before that refusal, so it is already queued at default
    // priority: only if it is not there is the notification still open, and
    // the close error is the answer.
    request->close_error = g_steal_pointer(&error);
    request->close_check_id = g_idle_add_full(G_PRIORITY_LOW, answer_close_error, request, nullptr);
}

static void on_notification_signal(GDBusConnection *, const char *sender, const char *, const char *,
                                   const char *signal_name, GVariant *parameters, gpointer user_data)
{
    auto *self = WFX_SERVICE_AGENT(user_data);
    // Any peer may send these; only the server that holds the id speaks for it.
    auto *server = static_cast<NotificationServer *>(g_hash_table_lookup(self->servers, sender));
    if (server == nullptr)
        return;
    guint32 id = 0;
    const char *text = nullptr;
    if (g_strcmp0(signal_name, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        g_variant_get(parameters, "(u&s)", &id, &text);
        auto *request =
            static_cast<AuthorizationRequest *>(g_hash_table_lookup(server->requests, GUINT_TO_POINTER(id)));
        if (request != nullptr)
            on_action_invoked(request, text);
    } else if (g_strcmp0(signal_name, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        auto *request =
            static_cast<AuthorizationRequest *>(g_hash_table_lookup(server->requests, GUINT_TO_POINTER(id)));
        if (request != nullptr) {
            answer(request);
            finish_request(request);
        }
    }
}

static void on_server_vanished(GDBusConnection *, const char *, const char *, const char *, const char *,
                               GVariant *parameters, gpointer user_data)
{
    auto *server = static_cast<NotificationServer *>(user_data);
    const char *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    if (new_owner[0] != '\0')
        return;
    // Its questions can no longer be answered by the user.
    GHashTableIter iter;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, server->requests);
    while (g_hash_table_iter_next(&iter, nullptr, &value)) {
        auto *request = static_cast<AuthorizationRequest *>(value);
        request->authorized = FALSE;
        answer(request);
    }
    g_hash_table_remove(server->servers, server->name);
}

static gboolean ensure_session(WfxServiceAgent *self, GError **error)
{
    if (self->session != nullptr)
        return TRUE;
    // The shared connection is the one libnotify talks on, so the filter
    // sees its Notify calls and our signals arrive in its order.
    self->session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
    if (self->session == nullptr)
        return FALSE;
    self->notify_filter_id = g_dbus_connection_add_filter(self->session, watch_notify_reply, nullptr, nullptr);
    // No sender: the match has to reach servers that are not the name's
    // owner any more; on_notification_signal does the checking.
    self->notify_signals_id =
        g_dbus_connection_signal_subscribe(self->session, nullptr, notify_name, nullptr, notify_path, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_notification_signal, self, nullptr);
    return TRUE;
}

static char *name_owner(GDBusConnection *session, const char *name)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        session, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    char *owner = nullptr;
    if (reply != nullptr)
        g_variant_get(reply, "(s)", &owner);
    return owner;
}

// The entry of the server named unique_name, made on first use.
static NotificationServer *server_for(WfxServiceAgent *self, const char *unique_name)
{
    auto *server = static_cast<NotificationServer *>(g_hash_table_lookup(self->servers, unique_name));
    if (server != nullptr)
        return server;
    server = g_new0(NotificationServer, 1);
    server->name = g_strdup(unique_name);
    server->requests =
        g_hash_table_new_full(nullptr, nullptr, nullptr, reinterpret_cast<GDestroyNotify>(authorization_request_free));
    server->session = G_DBUS_CONNECTION(g_object_ref(self->session));
    server->servers = self->servers;
    server->vanished_id = g_dbus_connection_signal_subscribe(
        self->session, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        unique_name, G_DBUS_SIGNAL_FLAGS_NONE, on_server_vanished, server, nullptr);
    g_hash_table_insert(self->servers, server->name, server);
    return server;
}

// Whether unique_name is still on the bus. Asked after subscribing to its
// leaving: the bus handles our messages in order, so a server that leaves
// later is sure to be announced.
static gboolean still_on_bus(GDBusConnection *session, const char *unique_name)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        session, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", unique_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean present = FALSE;
    if (reply != nullptr)
        g_variant_get(reply, "(b)", &present);
    return present;
}

// Reads what the notification server can show, once for each owner of its
// name, so that a server that hangs costs a question one D-Bus time-out, not
// one for this and one for the show.
static gboolean read_capabilities(WfxServiceAgent *self, GError **error)
{
    g_autofree char *owner = name_owner(self->session, notify_name);
    if (owner != nullptr && g_strcmp0(owner, self->caps_owner) == 0)
        return TRUE;
    // With no owner yet, asking the name starts a server the bus can activate.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(self->session, owner != nullptr ? owner : notify_name,
                                                            notify_path, notify_name, "GetCapabilities", nullptr,
                                                            G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                                            nullptr, error);
    if (reply == nullptr)
        return FALSE;
    g_autofree const char **caps = nullptr;
    g_variant_get(reply, "(^a&s)", &caps);
    self->caps_actions = g_strv_contains(caps, "actions");
    self->caps_markup = g_strv_contains(caps, "body-markup");
    g_free(self->caps_owner);
    self->caps_owner = owner != nullptr ? g_steal_pointer(&owner) : name_owner(self->session, notify_name);
    return TRUE;
}

static void answer_show_failure(GDBusMethodInvocation *invocation, GError *error)
{
    g_critical("Failed to show notification: %s\n", error->message);
    return_error(invocation, error);
}

// Shows the question and holds it under the id the server gave it.
static gboolean show_question(gpointer user_data)
{
    auto *request = static_cast<AuthorizationRequest *>(user_data);
    auto *self = WFX_SERVICE_AGENT(request->agent);
    g_autoptr(GError) error = nullptr;
    if (!notify_notification_show(request->notification, &error)) {
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
            watch_for_late_notification();
        answer_show_failure(g_steal_pointer(&request->invocation), g_steal_pointer(&error));
        authorization_request_free(request);
        return G_SOURCE_REMOVE;
    }

    gint id = 0;
    g_object_get(request->notification, "id", &id, nullptr);
    request->id = static_cast<guint32>(id);
    g_autofree char *holder = notify_reply_sender(request->id);
    if (request->id == 0) {
        // 0 names no notification: every answer the server sends under it
        // would be taken for this question, whoever it was meant for.
        g_warning("'%s' not authorized: the notification server gave the question no id",
                  display_name(request));
        complete(request);
        authorization_request_free(request);
        return G_SOURCE_REMOVE;
    }
    if (holder == nullptr && self->session != nullptr)
        holder = name_owner(self->session, notify_name);
    if (holder == nullptr) {
        // Shown, but by nobody we could follow: no answer would ever come.
        g_critical("Failed to show notification: %s\n", "no notification server to follow");
        g_dbus_method_invocation_return_error_literal(g_steal_pointer(&request->invocation), G_DBUS_ERROR,
                                                      G_DBUS_ERROR_FAILED, "No notification server to follow");
        authorization_request_free(request);
        return G_SOURCE_REMOVE;
    }
    NotificationServer *server = server_for(self, holder);
    request->server = server;
    auto *earlier =
        static_cast<AuthorizationRequest *>(g_hash_table_lookup(server->requests, GUINT_TO_POINTER(request->id)));
    if (earlier != nullptr) {
        // The server gave out an id it still holds: the earlier question is lost to it.
        earlier->authorized = FALSE;
        answer(earlier);
        g_hash_table_remove(server->requests, GUINT_TO_POINTER(request->id));
    }
    g_hash_table_insert(server->requests, GUINT_TO_POINTER(request->id), request);
    if (!still_on_bus(self->session, holder)) {
        answer(request);
        finish_request(request);
        return G_SOURCE_REMOVE;
    }
    request->timeout_id = g_timeout_add_seconds(request->timeout, answer_unanswered, request);
    return G_SOURCE_REMOVE;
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

    g_autoptr(GError) error = nullptr;
    if (!ensure_session(self, &error) || !read_capabilities(self, &error)) {
        answer_show_failure(invocation, g_steal_pointer(&error));
        return TRUE;
    }
    const char *name = g_app_info_get_display_name(G_APP_INFO(app));
    if (!self->caps_actions) {
        // Such a server shows the question without buttons, or as a dialog
        // whose answer comes back under no id of its own, for no question
        // in particular.
        g_warning("'%s' not authorized: the notification server cannot show the buttons Yes and No", name);
        wfx_agent_complete_authorize_app(agent, invocation, FALSE, req_accuracy_level);
        return TRUE;
    }

    // A desktop entry is the application's own text: on a server that reads
    // markup it must show as written, not restyle the question.
    gboolean markup = self->caps_markup;
    g_autofree char *shown_name = bounded_text(name, name_limit, name_lines, markup);
    g_autofree char *question = g_strdup_printf(_("Allow '%s' to access your location information?"), shown_name);
    g_autofree char *reason = g_desktop_app_info_get_string(app, "X-Wayfix-Reason");
    if (reason != nullptr) {
        char *shown = bounded_text(reason, reason_limit, reason_lines, markup);
        g_free(reason);
        reason = shown;
    }
    g_autofree char *body =
        reason != nullptr ? g_strdup_printf("%s\n\n%s", question, reason) : g_steal_pointer(&question);

    auto *request = g_new0(AuthorizationRequest, 1);
    request->invocation = invocation;
    request->notification = notify_notification_new(_("Geolocation"), body, "dialog-question");
    request->application = G_APP_INFO(g_steal_pointer(&app));
    request->authorized = FALSE;
    request->accuracy_level = req_accuracy_level;
    request->timeout = self->question_timeout;
    request->agent = WFX_AGENT(g_object_ref(self));

    notify_notification_add_action(request->notification, "yes", _("Yes"), on_libnotify_action, nullptr, nullptr);
    notify_notification_add_action(request->notification, "NO", _("No"), on_libnotify_action, nullptr, nullptr);

    // Shown from the main loop, after what it holds already: libnotify's
    // proxy learns there that another server took the name over, and would
    // otherwise send the question to the one that left.
    g_idle_add_full(G_PRIORITY_LOW, show_question, request, nullptr);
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
    case PROP_QUESTION_TIMEOUT: self->question_timeout = g_value_get_uint(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
}

static void wfx_service_agent_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
    auto *self = WFX_SERVICE_AGENT(object);
    switch (prop_id) {
    case PROP_CONNECTION: g_value_set_object(value, self->connection); break;
    case PROP_QUESTION_TIMEOUT: g_value_set_uint(value, self->question_timeout); break;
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
    if (self->session != nullptr) {
        g_dbus_connection_signal_unsubscribe(self->session, self->notify_signals_id);
        g_dbus_connection_remove_filter(self->session, self->notify_filter_id);
    }
    g_clear_pointer(&self->servers, g_hash_table_unref);
    g_clear_object(&self->session);
    g_clear_pointer(&self->caps_owner, g_free);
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
    g_object_class_install_property(
        object_class, PROP_QUESTION_TIMEOUT,
        g_param_spec_uint(
            "question-timeout", "Question timeout", "Seconds a question waits for the user", 1,
            WFX_QUESTION_TIMEOUT_MAX, WFX_QUESTION_TIMEOUT_DEFAULT,
            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));
}

static void wfx_service_agent_init(WfxServiceAgent *self)
{
    self->cancellable = g_cancellable_new();
    self->servers = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                          reinterpret_cast<GDestroyNotify>(notification_server_free));
}

WfxServiceAgent *wfx_service_agent_new(GDBusConnection *connection, guint question_timeout)
{
    return WFX_SERVICE_AGENT(g_object_new(WFX_TYPE_SERVICE_AGENT, "connection", connection, "question-timeout",
                                          question_timeout, nullptr));
}
