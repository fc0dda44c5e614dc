// SPDX-License-Identifier: MIT
// The notice closer over GTK: a timeout on the default main context, run by the dialog's modal
// loop, inspects and answers the message dialogs of this process.
//
// The closer brings GTK up on its display when the test has not, as the program's GUI layer is
// from its start. Otherwise the notice box's search for the program's window would open and close
// the process's only connection to the X server just before the box opens GTK's: a server that
// resets when its last client leaves (Xvfb does by default) then drops that new connection, and
// the first box of the process could not be shown.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <map>
#include <mutex>
#include <string>

#include "support/notice_closer.h"
#include "text/codepage.h"

namespace zv::test {
namespace {

constexpr guint kPollMs = 20;
constexpr gint64 kFallbackUs = 500 * 1000;

Text AnsiFromUtf8(const char* utf8)
{
    if (!utf8) return Text();
    return Text(nls::FromWide(nls::kAnsiCodePage, nls::ToWide(nls::kUtf8, utf8)));
}

int32_t IconOf(GtkMessageType type)
{
    switch (type) {
    case GTK_MESSAGE_ERROR: return kMbIconError;
    case GTK_MESSAGE_QUESTION: return kMbIconQuestion;
    case GTK_MESSAGE_WARNING: return kMbIconWarning;
    case GTK_MESSAGE_INFO: return kMbIconInformation;
    case GTK_MESSAGE_OTHER: return 0;
    default: return -1;
    }
}

std::vector<int32_t> ButtonsOf(GtkDialog* dialog)
{
    // Any button's container holds them all, in their order.
    GtkWidget* any = nullptr;
    for (int32_t id = 1; id <= 11 && !any; ++id) any = gtk_dialog_get_widget_for_response(dialog, id);
    std::vector<int32_t> ids;
    if (!any) return ids;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(any)));
    for (GList* c = children; c; c = c->next) {
        GtkWidget* w = GTK_WIDGET(c->data);
        if (!gtk_widget_get_visible(w)) continue;
        const gint id = gtk_dialog_get_response_for_widget(dialog, w);
        if (id != GTK_RESPONSE_NONE) ids.push_back(id);
    }
    g_list_free(children);
    return ids;
}

WindowHandle OwnerOf(GtkWidget* dialog)
{
    GdkWindow* window = gtk_widget_get_window(dialog);
    if (!window || !GDK_IS_X11_WINDOW(window)) return 0;
    Display* x = gdk_x11_display_get_xdisplay(gdk_window_get_display(window));
    Window owner = 0;
    if (!XGetTransientForHint(x, gdk_x11_window_get_xid(window), &owner)) return 0;
    return static_cast<WindowHandle>(owner);
}

// GTK on the display, initialised as the notice box does it (keeping the process locale).
void InitGtk()
{
    if (gdk_display_get_default()) return;
    static bool tried = false;
    if (tried) return;
    tried = true;
    gtk_disable_setlocale();
    gtk_init_check(nullptr, nullptr);  // without a display the box fails on its own, as it must
}

void PressDefault(GtkWidget* dialog)
{
    GtkWidget* button = gtk_window_get_default_widget(GTK_WINDOW(dialog));
    if (button && GTK_IS_BUTTON(button)) {
        gtk_button_clicked(GTK_BUTTON(button));
    } else {
        gtk_window_activate_default(GTK_WINDOW(dialog));
    }
}

}  // namespace

struct NoticeCloser::Impl {
    int32_t action = kDefaultButton;
    guint source = 0;
    mutable std::mutex mutex;
    std::vector<SeenNotice> seen;
    std::map<GtkWidget*, gint64> handled;  // dialog -> when its action was taken

    static void Forget(gpointer self, GObject* gone)
    {
        static_cast<Impl*>(self)->handled.erase(reinterpret_cast<GtkWidget*>(gone));
    }

    void Act(GtkWidget* dialog)
    {
        if (action == kCloseBox) {
            gtk_window_close(GTK_WINDOW(dialog));
            return;
        }
        if (action != kDefaultButton) {
            GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), action);
            if (button && GTK_IS_BUTTON(button)) {
                gtk_button_clicked(GTK_BUTTON(button));
                return;
            }
        }
        PressDefault(dialog);
    }

    void Poll()
    {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* t = toplevels; t; t = t->next) {
            GtkWidget* w = GTK_WIDGET(t->data);
            if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_mapped(w)) continue;
            const auto it = handled.find(w);
            if (it != handled.end()) {
                if (g_get_monotonic_time() - it->second >= kFallbackUs) {
                    it->second = g_get_monotonic_time();
                    PressDefault(w);
                }
                continue;
            }
            SeenNotice notice;
            notice.title = AnsiFromUtf8(gtk_window_get_title(GTK_WINDOW(w)));
            gchar* text = nullptr;
            GtkMessageType type = GTK_MESSAGE_OTHER;
            g_object_get(w, "text", &text, "message-type", &type, nullptr);
            notice.message = AnsiFromUtf8(text);
            g_free(text);
            notice.icon = IconOf(type);
            notice.buttons = ButtonsOf(GTK_DIALOG(w));
            notice.owner = OwnerOf(w);
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(notice);
            }
            handled[w] = g_get_monotonic_time();
            // A destroyed dialog's address may come back for a new one.
            g_object_weak_ref(G_OBJECT(w), Forget, this);
            Act(w);
        }
        g_list_free(toplevels);
    }
};

NoticeCloser::NoticeCloser(int32_t action) : impl_(std::make_unique<Impl>())
{
    InitGtk();
    impl_->action = action;
    impl_->source = g_timeout_add(
        kPollMs,
        [](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->Poll();
            return G_SOURCE_CONTINUE;
        },
        impl_.get());
}

NoticeCloser::~NoticeCloser()
{
    g_source_remove(impl_->source);
    // Dialogs still alive must not call back into a closer that is gone.
    for (const auto& [dialog, when] : impl_->handled) {
        g_object_weak_unref(G_OBJECT(dialog), Impl::Forget, impl_.get());
    }
}

std::vector<SeenNotice> NoticeCloser::Seen() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->seen;
}

}  // namespace zv::test
