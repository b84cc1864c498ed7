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

// How long a question waits for the user, in seconds, before the agent
// answers it No itself: long enough to read it and decide, short enough that
// a question the notification server dropped does not hold the application.
#define WFX_QUESTION_TIMEOUT_DEFAULT 60u
#define WFX_QUESTION_TIMEOUT_MAX 3600u

// Returns a new agent (transfer full) that holds its own reference to
// connection. Construction exports it, publishes MaxAccuracyLevel and starts
// watching the location service; a failed export is logged and leaves the
// agent idle. question_timeout is in seconds, 1 to WFX_QUESTION_TIMEOUT_MAX.
WfxServiceAgent *wfx_service_agent_new(GDBusConnection *connection, guint question_timeout);

G_END_DECLS
