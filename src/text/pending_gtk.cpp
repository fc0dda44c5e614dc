// Pending messages over the GLib default main context, which GTK's windows dispatch through.
// The quit request is kept here, process-wide, as the thread's WM_QUIT would be: it stays pending
// until the main loop takes it, and nothing is dispatched around it meanwhile.
//
// A call that finds nothing waiting is the common case (the web request makes one per block it
// reads), and asking the context itself is dear with GTK up: GDK's event source asks Xlib, which
// reads the display socket, in both its prepare and its check. So after a full look at the
// context that found nothing, the next calls take a quick look first, which sees everything that
// can have become ready since:
//   - a descriptor of the context ready: one poll() of the descriptors of that full look, the
//     display connection and the context's wake-up among them (g_main_context_wakeup, and a
//     ready time set from any thread, signal it);
//   - a timeout or ready time due: the time left that the full look reported has run out;
//   - a source attached since, from any thread: a probe source attached now does not get the id
//     that follows the one of the probe of the full look;
//   - X events that Xlib or GDK hold already, or that a request or reply may have brought in:
//     Xlib's queue is not empty, GDK's queue is not empty, or the display connection sent or
//     received anything since (its request counters moved);
//   - a full look made in another place: the dispatch depth, the source being dispatched or the
//     main loop's iteration differ.
// Only when one of these holds does the call look at the context fully and dispatch. A source
// whose readiness comes from its own prepare function alone, with neither descriptor, time nor
// wake-up behind it, is seen by the next full look, which comes at the latest kRecheckUs later.
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <glib.h>

#include <cstdint>
#include <vector>

#include "text/pending.h"

namespace zv {
namespace {

std::optional<int32_t> quitCode;

// A source that is always ready (an idle handler that keeps itself) would never let the context
// run empty; past this many dispatches the rest waits for the next call.
constexpr int kMaxDispatches = 256;

// The longest that a quick look may rely on a full one.
constexpr gint64 kRecheckUs = 10000;

// Iterations of the main loop, each of which may change what the context waits for.
uint64_t loopIterations = 0;

// What a full look that found nothing waiting saw.
struct Quiet {
    bool valid = false;
    std::vector<GPollFD> fds;
    gint64 due = 0;  // monotonic time (µs) from which a timeout may be due
    gint64 expires = 0;  // monotonic time (µs) after which a full look is made anyway
    guint probeId = 0;  // the id of the probe source attached just before it
    int depth = 0;
    GSource* current = nullptr;
    uint64_t loopIteration = 0;
    GdkDisplay* display = nullptr;  // the default display when it is an X11 one
    Display* xdisplay = nullptr;
    unsigned long nextRequest = 0;
    unsigned long lastRequestRead = 0;
};

Quiet quiet;
std::vector<GPollFD> pollBuffer;

GSourceFuncs probeFuncs = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Attaches a source that is never dispatched and takes it away again: its id tells whether any
// source was attached since the last probe (ids are handed out in increasing order).
guint ProbeSourceId(GMainContext* context)
{
    GSource* probe = g_source_new(&probeFuncs, sizeof(GSource));
    const guint id = g_source_attach(probe, context);
    g_source_destroy(probe);
    g_source_unref(probe);
    return id;
}

// The default display when it is the only one and an X11 one; null otherwise.
GdkDisplay* SoleX11Display()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    GSList* all = gdk_display_manager_list_displays(gdk_display_manager_get());
    const bool sole = all && !all->next;
    g_slist_free(all);
    return sole ? display : nullptr;
}

bool GdkHoldsEvents(GdkDisplay* display)
{
    GdkEvent* event = gdk_display_peek_event(display);
    if (!event) return false;
    gdk_event_free(event);
    return true;
}

// Whether nothing can be waiting, judged from the last full look without asking the sources.
bool QuietStill(GMainContext* context)
{
    if (!quiet.valid || quiet.depth != g_main_depth() || quiet.current != g_main_current_source() ||
        quiet.loopIteration != loopIterations) {
        return false;
    }
    const gint64 now = g_get_monotonic_time();
    if (now >= quiet.due || now >= quiet.expires) return false;
    if (quiet.display) {
        if (gdk_display_get_default() != quiet.display) return false;
        Display* x = quiet.xdisplay;
        if (NextRequest(x) != quiet.nextRequest || LastKnownRequestProcessed(x) != quiet.lastRequestRead ||
            QLength(x) > 0 || GdkHoldsEvents(quiet.display)) {
            return false;
        }
    } else if (gdk_display_get_default()) {
        return false;  // a display came up since, or it is one this look cannot see into
    }
    const guint probe = ProbeSourceId(context);
    const bool attached = probe != quiet.probeId + 1;
    quiet.probeId = probe;
    if (attached) return false;
    for (GPollFD& fd : quiet.fds) fd.revents = 0;
    if (!quiet.fds.empty() && g_poll(quiet.fds.data(), static_cast<guint>(quiet.fds.size()), 0) != 0) return false;
    return true;
}

// One full look at the context, as g_main_context_iteration makes it without waiting: true when
// it dispatched something. When it finds nothing, it records what it saw for the quick looks.
bool IterateOnce(GMainContext* context)
{
    const guint probe = ProbeSourceId(context);
    const gint64 start = g_get_monotonic_time();
    gint priority = 0;
    g_main_context_prepare(context, &priority);
    gint timeout = -1;
    gint count = 0;
    for (;;) {
        count =
            g_main_context_query(context, priority, &timeout, pollBuffer.data(), static_cast<gint>(pollBuffer.size()));
        if (count <= static_cast<gint>(pollBuffer.size())) break;
        pollBuffer.resize(static_cast<std::size_t>(count));
    }
    if (count > 0) g_poll(pollBuffer.data(), static_cast<guint>(count), 0);
    if (g_main_context_check(context, priority, pollBuffer.data(), count)) {
        g_main_context_dispatch(context);
        return true;
    }

    quiet.fds.assign(pollBuffer.begin(), pollBuffer.begin() + count);
    quiet.due = timeout < 0 ? G_MAXINT64 : start + static_cast<gint64>(timeout > 0 ? timeout - 1 : 0) * 1000;
    quiet.expires = start + kRecheckUs;
    quiet.probeId = probe;
    quiet.depth = g_main_depth();
    quiet.current = g_main_current_source();
    quiet.loopIteration = loopIterations;
    quiet.display = SoleX11Display();
    quiet.xdisplay = quiet.display ? gdk_x11_display_get_xdisplay(quiet.display) : nullptr;
    if (quiet.xdisplay) {
        quiet.nextRequest = NextRequest(quiet.xdisplay);
        quiet.lastRequestRead = LastKnownRequestProcessed(quiet.xdisplay);
    }
    quiet.valid = timeout != 0;
    return false;
}

}  // namespace

void ProcessPendingMessages()
{
    if (quitCode) return;
    GMainContext* context = g_main_context_default();
    if (QuietStill(context)) return;
    quiet.valid = false;
    if (!g_main_context_acquire(context)) return;  // another thread runs it
    for (int i = 0; i < kMaxDispatches && !quitCode && IterateOnce(context); ++i) {
        quiet.valid = false;
    }
    g_main_context_release(context);
}

void PostQuitRequest(int32_t code)
{
    quitCode = code;
    g_main_context_wakeup(g_main_context_default());  // a main loop waiting for events sees it
}

bool QuitRequested() { return quitCode.has_value(); }

std::optional<int32_t> TakeQuitRequest()
{
    std::optional<int32_t> code = quitCode;
    quitCode.reset();
    return code;
}

int32_t RunMessageLoop()
{
    GMainContext* context = g_main_context_default();
    while (!quitCode) {
        ++loopIterations;
        g_main_context_iteration(context, TRUE);
    }
    return *TakeQuitRequest();
}

}  // namespace zv
