// wayfix-demo-agent: the location service's agent in the user's desktop.
#include <clocale>
#include <cstdlib>

#include <gio/gio.h>
#include <glib/gi18n.h>
#include <libnotify/notify.h>

#include "wfx-service-agent.h"

namespace {

// Parses the command line, then either prints the version or runs a main loop around one agent on
// the system bus. The connection is requested asynchronously, so main enters the loop with agent
// still null and on_system_bus_ready creates it from inside the loop. A failed connection ends the
// process in that callback.
gboolean show_version = FALSE;

// Lives until the process is terminated: the service may call it at any time.
WfxServiceAgent *agent = nullptr;

const GOptionEntry entries[] = {
    {"version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &show_version, N_("Display version number"), nullptr},
    // G_OPTION_ENTRY_NULL does not convert to GOptionArg in C++.
    {nullptr, 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

void on_system_bus_ready(GObject *, GAsyncResult *result, gpointer)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) connection = g_bus_get_finish(result, &error);
    if (connection == nullptr) {
        g_critical("Failed to get connection to system bus: %s", error->message);
        // std::exit does not unwind this frame, so g_autoptr would not free the error. A POSIX
        // parent sees -2 as status 254.
        g_clear_error(&error);
        std::exit(-2);
    }
    agent = wfx_service_agent_new(connection);
}

} // namespace

int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
    textdomain("wayfix");
    bindtextdomain("wayfix", WAYFIX_LOCALEDIR);
    // GLib and libnotify expect UTF-8 text, whatever charset the user's locale has.
    bind_textdomain_codeset("wayfix", "UTF-8");
    g_set_application_name("Wayfix Agent");
    notify_init(_("Wayfix"));

    g_autoptr(GOptionContext) context = g_option_context_new("- Wayfix Agent service");
    // The domain lets --help translate the descriptions that N_ only marks.
    g_option_context_add_main_entries(context, entries, "wayfix");
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        g_critical("option parsing failed: %s\n", error->message);
        return -1;
    }
    if (show_version) {
        g_print("%s\n", WAYFIX_AGENT_VERSION);
        return 0;
    }

    g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, on_system_bus_ready, nullptr);
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    g_clear_object(&agent);
    return 0;
}
