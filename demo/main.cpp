// wayfix-demo-agent: the location service's agent in the user's desktop.
#include <clocale>
#include <cstdlib>

#include <gio/gio.h>
#include <glib/gi18n.h>
#include <libnotify/notify.h>

#include "wfx-service-agent.h"

namespace {

gboolean show_version = FALSE;
guint question_timeout = WFX_QUESTION_TIMEOUT_DEFAULT;

// Lives until the process is terminated: the service may call it at any time.
WfxServiceAgent *agent = nullptr;

gboolean parse_question_timeout(const char *option, const char *value, gpointer, GError **error)
{
    guint64 seconds = 0;
    if (!g_ascii_string_to_unsigned(value, 10, 1, WFX_QUESTION_TIMEOUT_MAX, &seconds, nullptr)) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                    _("%s takes a number of seconds from 1 to %u: %s"), option, WFX_QUESTION_TIMEOUT_MAX, value);
        return FALSE;
    }
    question_timeout = static_cast<guint>(seconds);
    return TRUE;
}

const GOptionEntry entries[] = {
    {"version", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &show_version, N_("Display version number"), nullptr},
    {"question-timeout", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_CALLBACK,
     reinterpret_cast<gpointer>(parse_question_timeout),
     N_("Seconds a question waits for the user before it is answered No"), N_("SECONDS")},
    // G_OPTION_ENTRY_NULL does not convert to GOptionArg in C++.
    {nullptr, 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

// The catalogue installed beside the program, so that an install moved to
// another prefix still finds its own; the folder of the configured prefix
// when the program runs from somewhere else.
char *locale_folder()
{
    g_autofree char *program = g_file_read_link("/proc/self/exe", nullptr);
    if (program != nullptr) {
        g_autofree char *bindir = g_path_get_dirname(program);
        g_autofree char *beside = g_build_filename(bindir, WAYFIX_LOCALEDIR_FROM_BINDIR, nullptr);
        char *folder = g_canonicalize_filename(beside, nullptr);
        if (g_file_test(folder, G_FILE_TEST_IS_DIR))
            return folder;
        g_free(folder);
    }
    return g_strdup(WAYFIX_LOCALEDIR);
}

void on_system_bus_ready(GObject *, GAsyncResult *result, gpointer)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) connection = g_bus_get_finish(result, &error);
    if (connection == nullptr) {
        g_critical("Failed to get connection to system bus: %s", error->message);
        g_clear_error(&error);
        std::exit(-2);
    }
    agent = wfx_service_agent_new(connection, question_timeout);
}

} // namespace

int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
    textdomain("wayfix");
    g_autofree char *locale = locale_folder();
    bindtextdomain("wayfix", locale);
    bind_textdomain_codeset("wayfix", "UTF-8");
    g_set_application_name("Wayfix Agent");
    notify_init(_("Wayfix"));

    g_autoptr(GOptionContext) context = g_option_context_new("- Wayfix Agent service");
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
