// The location service's agent on the system bus: exported at
// /org/freedesktop/Wayfix2/Agent, registered with the service's Manager each
// time the service appears, and answering AuthorizeApp by asking the desktop
// user in a notification.
#pragma once

#include <gio/gio.h>

#include "wayfix-agent-interface.h"

G_BEGIN_DECLS

#define WFX_TYPE_SERVICE_AGENT (wfx_service_agent_get_type())
G_DECLARE_FINAL_TYPE(WfxServiceAgent, wfx_service_agent, WFX, SERVICE_AGENT, WfxAgentSkeleton)

// Returns a new agent (transfer full) that holds its own reference to
// connection. Construction exports it, publishes MaxAccuracyLevel and starts
// watching the location service; a failed export is logged and leaves the
// agent idle.
WfxServiceAgent *wfx_service_agent_new(GDBusConnection *connection);

G_END_DECLS
