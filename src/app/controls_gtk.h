// SPDX-License-Identifier: MIT
// The controls of ours that the main window uses on GTK, besides GTK's own buttons and entries:
// the transparent label (trans_label_cairo.cpp), the picture box with the banner
// (picture_box_pixbuf.cpp) and the browser pane (browser_pane_webkit.cpp). Each is a widget that
// keeps its state with it and releases that state with itself; gui_gtk.cpp places them in the
// window.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "app/window_definition.h"
#include "text/text.h"

namespace zv::gui::gtk {

// The system's button-face colour (COLOR_BTNFACE of Windows 10) as 0xRRGGBB; never pure white,
// which the colour key would cut out.
constexpr uint32_t kButtonFace = 0xF0F0F0;

// Control texts are GBK in the program and UTF-8 in GTK. To UTF-8, and back to GBK (a character
// GBK cannot hold becomes "?").
std::string Utf8Of(const Text& gbk);
Text AnsiOf(const char* utf8);

// Set while the window is drawn offscreen for its colour key, not on the screen.
void SetDrawingOffscreen(bool offscreen);
bool DrawingOffscreen();

// The transparent label: a drawing area without a window of its own that paints only its text,
// in the definition's font, colours, alignment and effect, over whatever lies behind it.
GtkWidget* NewTransLabel(const ControlDefinition& definition);
// The label's text, as the program reads it.
Text TransLabelText(GtkWidget* label);
// Replaces the label's text; the caller has the place of the label drawn again.
void SetTransLabelText(GtkWidget* label, const Text& text);

// The picture box: the banner JPEG stretched over the whole box. Decoding starts beside the main
// thread when the box is made, for the definition's size; the first paint takes the picture.
GtkWidget* NewPictureBox(const ControlDefinition& definition);

// The browser pane: a WebKitWebView that loads only local files, shows no dialog of its own and
// keeps nothing on disk, with the text at size 2 of the web-browser control's scale 0 to 4. The
// pane is first its place alone, white as a view before its first page; MakeBrowserView makes
// the view in it (once; the window calls it after its first frame is on the screen) and loads
// the address set so far.
GtkWidget* NewBrowserPane();
void MakeBrowserView(GtkWidget* pane);
// Stores the pane's address and navigates there (an absolute path, a relative one from the
// current directory, or a URL; the empty address shows a blank page).
void NavigateBrowserPane(GtkWidget* pane, const Text& address);
// The address stored last; empty before the first.
Text BrowserPaneAddress(GtkWidget* pane);

}  // namespace zv::gui::gtk
