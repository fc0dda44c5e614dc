// Pending messages over the GLib default main context, which GTK's windows dispatch through.
// The quit request is kept here, process-wide, as the thread's WM_QUIT would be: it stays pending
// until the main loop takes it, and nothing is dispatched around it meanwhile.
#include <glib.h>

#include "text/pending.h"

namespace zv {
namespace {

std::optional<int32_t> quitCode;

// A source that is always ready (an idle handler that keeps itself) would never let the context
// run empty; past this many dispatches the rest waits for the next call.
constexpr int kMaxDispatches = 256;

}  // namespace

void ProcessPendingMessages()
{
    GMainContext* context = g_main_context_default();
    for (int i = 0; i < kMaxDispatches && !quitCode && g_main_context_pending(context); ++i) {
        g_main_context_iteration(context, FALSE);
    }
}

void PostQuitRequest(int32_t code)
{
    quitCode = code;
    g_main_context_wakeup(g_main_context_default());  // a main loop waiting for events sees it
}

bool QuitRequested()
{
    return quitCode.has_value();
}

std::optional<int32_t> TakeQuitRequest()
{
    std::optional<int32_t> code = quitCode;
    quitCode.reset();
    return code;
}

int32_t RunMessageLoop()
{
    GMainContext* context = g_main_context_default();
    while (!quitCode) g_main_context_iteration(context, TRUE);
    return *TakeQuitRequest();
}

}  // namespace zv
