// SPDX-License-Identifier: MIT
// The message box as a GTK message dialog with the buttons, icons and results of MessageBoxA.
//
// The owner is an X11 window: one of this program's own GTK windows becomes the dialog's
// transient parent directly, any other is attached as a foreign window. An owner that is no window
// makes the box fail, as it does MessageBoxA. GTK is initialised here when the program has not
// done so, without touching the process locale; without a display the box cannot be shown.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "text/codepage.h"
#include "winlist/message_box.h"

namespace zv::desktop {
namespace {

constexpr int32_t kButtonTypeMask = 0xF;
constexpr int32_t kIconMask = 0xF0;
constexpr int32_t kDefaultButtonMask = 0xF00;
constexpr int32_t kTopMost = 0x40000;

struct Button {
    const char* label;
    int32_t id;
};

// The buttons of a button type, left to right; empty for a type MessageBoxA refuses.
std::vector<Button> ButtonsOf(int32_t style)
{
    switch (style & kButtonTypeMask) {
    case kMbOk: return {{"_OK", kIdOk}};
    case kMbOkCancel: return {{"_OK", kIdOk}, {"_Cancel", kIdCancel}};
    case kMbAbortRetryIgnore: return {{"_Abort", kIdAbort}, {"_Retry", kIdRetry}, {"_Ignore", kIdIgnore}};
    case kMbYesNoCancel: return {{"_Yes", kIdYes}, {"_No", kIdNo}, {"_Cancel", kIdCancel}};
    case kMbYesNo: return {{"_Yes", kIdYes}, {"_No", kIdNo}};
    case kMbRetryCancel: return {{"_Retry", kIdRetry}, {"_Cancel", kIdCancel}};
    case kMbCancelTryContinue: return {{"_Cancel", kIdCancel}, {"_Try Again", kIdTryAgain}, {"_Continue", kIdContinue}};
    default: return {};
    }
}

GtkMessageType MessageTypeOf(int32_t style)
{
    switch (style & kIconMask) {
    case kMbIconError: return GTK_MESSAGE_ERROR;
    case kMbIconQuestion: return GTK_MESSAGE_QUESTION;
    case kMbIconWarning: return GTK_MESSAGE_WARNING;
    case kMbIconInformation: return GTK_MESSAGE_INFO;
    default: return GTK_MESSAGE_OTHER;  // no icon
    }
}

// What closing the box (close button, Esc) gives: OK for a lone OK button, Cancel where there is
// one; 0 where MessageBoxA offers no way to close the box but a button.
int32_t CloseResultOf(const std::vector<Button>& buttons)
{
    if (buttons.size() == 1 && buttons[0].id == kIdOk) return kIdOk;
    for (const Button& b : buttons) {
        if (b.id == kIdCancel) return kIdCancel;
    }
    return 0;
}

// GTK's message dialogs no longer draw the icon of their type: it goes left of the text.
void AddIcon(GtkWidget* dialog, GtkMessageType type)
{
    const char* name = type == GTK_MESSAGE_ERROR ? "dialog-error"
        : type == GTK_MESSAGE_QUESTION           ? "dialog-question"
        : type == GTK_MESSAGE_WARNING            ? "dialog-warning"
        : type == GTK_MESSAGE_INFO               ? "dialog-information"
                                                 : nullptr;
    GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GtkWidget* row = text ? gtk_widget_get_parent(text) : nullptr;
    if (!name || !row || !GTK_IS_BOX(row)) return;
    GtkWidget* icon = gtk_image_new_from_icon_name(name, GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(row), icon, 0);
    gtk_widget_show(icon);
}

std::string Utf8FromAnsi(const Text& text)
{
    return nls::FromWide(nls::kUtf8, nls::ToWide(nls::kAnsiCodePage, text.View()));
}

// GTK ready on a display; initialised here, keeping the process locale, when nobody has yet.
bool GtkReady()
{
    if (gdk_display_get_default()) return true;
    // Tried again on every box: a display that refused one connection may take the next.
    gtk_disable_setlocale();
    return gtk_init_check(nullptr, nullptr) && gdk_display_get_default();
}

// The owner as GTK sees it: one of our own windows, or a foreign one.
struct Owner {
    GtkWindow* own = nullptr;
    GdkWindow* foreign = nullptr;  // a reference of ours
};

bool ResolveOwner(WindowHandle handle, Owner& owner)
{
    if (handle == 0) return true;
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return true;  // no X11 windows to attach to
    const Window xid = static_cast<Window>(handle);
    if (GdkWindow* mine = gdk_x11_window_lookup_for_display(GDK_X11_DISPLAY(display), xid)) {
        gpointer widget = nullptr;
        gdk_window_get_user_data(gdk_window_get_toplevel(mine), &widget);
        if (widget && GTK_IS_WINDOW(widget)) {
            owner.own = GTK_WINDOW(widget);
            return true;
        }
    }
    owner.foreign = gdk_x11_window_foreign_new_for_display(display, xid);
    return owner.foreign != nullptr;
}

}  // namespace

int32_t ShowMessageBox(WindowHandle owner, const Text& message, const Text& title, int32_t style)
{
    const std::vector<Button> buttons = ButtonsOf(style);
    if (buttons.empty()) return 0;
    if (!GtkReady()) return 0;
    Owner parent;
    if (!ResolveOwner(owner, parent)) return 0;

    const GtkMessageType type = MessageTypeOf(style);
    GtkWidget* dialog = gtk_message_dialog_new(parent.own, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, nullptr);
    AddIcon(dialog, type);
    const std::string text = Utf8FromAnsi(message);
    g_object_set(dialog, "text", text.c_str(), "use-markup", FALSE, nullptr);
    gtk_window_set_title(GTK_WINDOW(dialog), Utf8FromAnsi(title).c_str());
    for (const Button& b : buttons) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), g_dgettext("gtk30", b.label), b.id);
    }
    const std::size_t defaultIndex = static_cast<std::size_t>((style & kDefaultButtonMask) >> 8);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), buttons[defaultIndex < buttons.size() ? defaultIndex : 0].id);
    const int32_t closeResult = CloseResultOf(buttons);
    gtk_window_set_deletable(GTK_WINDOW(dialog), closeResult != 0);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), (style & kTopMost) != 0);
    gtk_window_set_position(GTK_WINDOW(dialog), parent.own ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    gtk_widget_realize(dialog);
    if (parent.foreign) gdk_window_set_transient_for(gtk_widget_get_window(dialog), parent.foreign);

    // Someone else may destroy the dialog while it runs; then it counts as closed.
    GtkWidget* alive = dialog;
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&alive));
    int32_t result = 0;
    for (;;) {
        const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
        if (response > 0) {
            result = response;
            break;
        }
        if (!alive) {
            result = closeResult;
            break;
        }
        if (response == GTK_RESPONSE_DELETE_EVENT && closeResult == 0) continue;  // no closing
        result = closeResult;
        break;
    }
    if (alive) {
        g_object_remove_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&alive));
        gtk_widget_destroy(dialog);
    }
    // The box is gone from the display, as it is when MessageBoxA returns: an enumeration right
    // after this must not find it.
    gdk_display_sync(gdk_display_get_default());
    if (parent.foreign) g_object_unref(parent.foreign);
    return result;
}

}  // namespace zv::desktop
