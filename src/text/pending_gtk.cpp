// SPDX-License-Identifier: MIT
// Pending messages over the GLib default main context, which GTK's windows dispatch through.
// The quit request is kept here, process-wide, as the thread's WM_QUIT would be: it stays pending
// until the main loop takes it, and nothing is dispatched around it meanwhile.
//
// A call that finds nothing waiting is the common case (the web request makes one per block it
// reads), and asking the context itself is dear with GTK up: GDK's event source asks Xlib, which
// reads the display socket, in both its prepare and its check. So after a full look at the
// context that found nothing, the next calls take a quick look first, which sees everything that
// can have become ready since, without a system call:
//   - a descriptor of the context ready (the display connection and the context's wake-up among
//     them: g_main_context_wakeup, and a ready time set from any thread, signal it): the
//     descriptors of that full look are watched by poll requests of an io_uring, whose firing
//     the kernel marks in the ring's shared memory at once, in the thread that makes the
//     descriptor ready (IORING_SETUP_TASKRUN_FLAG); a quick look reads that memory. Where no
//     ring can be had (an older kernel, a sandbox that forbids io_uring), one poll() of those
//     descriptors takes its place;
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
#include <liburing.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "text/pending.h"
#include "text/pending_gtk.h"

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

// Whether a descriptor of a set has become ready since the set was handed over (see the top).
class DescriptorWatch {
public:
    DescriptorWatch()
    {
        io_uring_params params{};
        params.flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
        ringUp_ = io_uring_queue_init_params(kRingEntries, &ring_, &params) == 0;
        look_ = ringUp_ ? ReadinessLook::Ring : ReadinessLook::Poll;
    }
    ~DescriptorWatch()
    {
        if (ringUp_) io_uring_queue_exit(&ring_);
    }
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

    ReadinessLook Look() const { return look_; }
    bool Use(ReadinessLook look)
    {
        if (look == ReadinessLook::Ring && !ringUp_) return false;
        look_ = look;
        Forget();
        return true;
    }

    // Watches fds from now on; the caller has just found none of them ready.
    void Arm(const std::vector<GPollFD>& fds)
    {
        fds_ = fds;
        armed_ = true;
        if (look_ == ReadinessLook::Ring && !ArmRing()) {
            // The ring failed us: a poll() for each look from now on.
            Forget();
            look_ = ReadinessLook::Poll;
            fds_ = fds;
            armed_ = true;
        }
    }

    // Takes every watch away: a poll request holds its descriptor's file open, so that a
    // descriptor closed meanwhile would stay open underneath until the request goes. Quiet is
    // false until the next Arm.
    void Forget()
    {
        armed_ = false;
        fds_.clear();
        if (!ringUp_ || watches_.empty()) return;
        for (const Watch& w : watches_) {
            if (io_uring_sqe* sqe = NextSqe()) {
                io_uring_prep_poll_remove(sqe, w.tag);
                io_uring_sqe_set_data64(sqe, kRemovalTag);
            }
        }
        watches_.clear();
        io_uring_submit_and_wait(&ring_, 0);
        Reap();
    }

    // True when none of the descriptors given to Arm has become ready since.
    bool Quiet()
    {
        if (!armed_) return false;
        if (look_ == ReadinessLook::Poll) {
            if (fds_.empty()) return true;
            for (GPollFD& fd : fds_) fd.revents = 0;
            return g_poll(fds_.data(), static_cast<guint>(fds_.size()), 0) == 0;
        }
        // A poll request that fired has its completion waiting as work of this thread's (its
        // flag set at once), or already in the completion queue.
        if (IO_URING_READ_ONCE(*ring_.sq.kflags) & (IORING_SQ_TASKRUN | IORING_SQ_CQ_OVERFLOW)) return false;
        if (io_uring_cq_ready(&ring_) == 0) return true;
        // Completions of the requests that took watches away, and of the watches they took, are
        // old news; any other completion is a descriptor that became ready.
        unsigned head = 0;
        unsigned oldNews = 0;
        bool fired = false;
        io_uring_cqe* cqe = nullptr;
        io_uring_for_each_cqe(&ring_, head, cqe)
        {
            if (cqe->user_data != kRemovalTag && cqe->res != -ECANCELED) {
                fired = true;
                break;
            }
            ++oldNews;
        }
        io_uring_cq_advance(&ring_, oldNews);
        return !fired;
    }

private:
    static constexpr unsigned kRingEntries = 64;
    static constexpr uint64_t kRemovalTag = 0;

    struct Watch {
        int fd;
        gushort events;
        uint64_t tag;  // the poll request's user data
        bool pending;  // not fired, not taken away
    };

    io_uring_sqe* NextSqe()
    {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        if (!sqe && io_uring_submit(&ring_) >= 0) sqe = io_uring_get_sqe(&ring_);
        return sqe;
    }

    // The completions that came in: their watches are over.
    void Reap()
    {
        if (IO_URING_READ_ONCE(*ring_.sq.kflags) & (IORING_SQ_TASKRUN | IORING_SQ_CQ_OVERFLOW)) {
            io_uring_get_events(&ring_);
        }
        unsigned head = 0;
        unsigned count = 0;
        io_uring_cqe* cqe = nullptr;
        io_uring_for_each_cqe(&ring_, head, cqe)
        {
            ++count;
            for (Watch& w : watches_) {
                if (w.tag == cqe->user_data) w.pending = false;
            }
        }
        io_uring_cq_advance(&ring_, count);
        std::erase_if(watches_, [](const Watch& w) { return !w.pending; });
    }

    // A poll request for each descriptor of fds_ that has none pending, and the requests of
    // descriptors no longer in fds_ taken away. False when the ring cannot take them.
    bool ArmRing()
    {
        Reap();
        bool submit = false;
        for (Watch& w : watches_) {
            const bool wanted = std::any_of(fds_.begin(), fds_.end(),
                                            [&](const GPollFD& f) { return f.fd == w.fd && f.events == w.events; });
            if (wanted) continue;
            io_uring_sqe* sqe = NextSqe();
            if (!sqe) return false;
            io_uring_prep_poll_remove(sqe, w.tag);
            io_uring_sqe_set_data64(sqe, kRemovalTag);
            w.pending = false;
            submit = true;
        }
        std::erase_if(watches_, [](const Watch& w) { return !w.pending; });
        for (const GPollFD& f : fds_) {
            const bool watched = std::any_of(watches_.begin(), watches_.end(),
                                             [&](const Watch& w) { return w.fd == f.fd && w.events == f.events; });
            if (watched) continue;
            io_uring_sqe* sqe = NextSqe();
            if (!sqe) return false;
            const uint64_t tag = nextTag_++;
            io_uring_prep_poll_add(sqe, f.fd, f.events);
            io_uring_sqe_set_data64(sqe, tag);
            watches_.push_back({f.fd, f.events, tag, true});
            submit = true;
        }
        return !submit || io_uring_submit(&ring_) >= 0;
    }

    io_uring ring_{};
    bool ringUp_ = false;
    bool armed_ = false;
    ReadinessLook look_ = ReadinessLook::Poll;
    std::vector<GPollFD> fds_;
    std::vector<Watch> watches_;
    uint64_t nextTag_ = 1;
};

DescriptorWatch& Watch()
{
    static DescriptorWatch watch;
    return watch;
}

// True while our own full look prepares the context's sources.
bool preparingOwnLook = false;

// A source that is never ready, whose prepare takes the watches away at the first iteration of
// any main loop (not at our own looks): the calls that rely on them have stopped, and the next
// one looks fully anyway, the iteration having changed.
gboolean ForgetWatchesAtIteration(GSource*, gint* timeout)
{
    *timeout = -1;
    if (!preparingOwnLook) Watch().Forget();
    return FALSE;
}

GSourceFuncs forgetFuncs = {ForgetWatchesAtIteration, nullptr, nullptr, nullptr, nullptr, nullptr};

void AttachForgetSource(GMainContext* context)
{
    static GSource* source = nullptr;
    if (source && g_source_get_context(source) == context) return;
    source = g_source_new(&forgetFuncs, sizeof(GSource));
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_attach(source, context);
    g_source_unref(source);  // the context holds it
}

// What a full look that found nothing waiting saw.
struct Quiet {
    bool valid = false;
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
    return Watch().Quiet();
}

// One full look at the context, as g_main_context_iteration makes it without waiting: true when
// it dispatched something. When it finds nothing, it records what it saw for the quick looks.
bool IterateOnce(GMainContext* context)
{
    const guint probe = ProbeSourceId(context);
    const gint64 start = g_get_monotonic_time();
    gint priority = 0;
    preparingOwnLook = true;
    g_main_context_prepare(context, &priority);
    preparingOwnLook = false;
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
    if (quiet.valid) {
        AttachForgetSource(context);
        Watch().Arm(std::vector<GPollFD>(pollBuffer.begin(), pollBuffer.begin() + count));
    }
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

ReadinessLook CurrentReadinessLook() { return Watch().Look(); }

bool UseReadinessLook(ReadinessLook look)
{
    quiet.valid = false;
    return Watch().Use(look);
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
