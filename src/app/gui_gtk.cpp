// Placeholder until the GTK layer lands.
#include "app/gui.h"
namespace zv::gui {
bool InitGuiLayer() { return false; }
void ShutdownGuiLayer() {}
void ShowFatalError(std::string_view) {}
bool LoadMainWindow(const WindowDefinition&, WindowEvents) { return false; }
WindowHandle MainWindowHandle() { return 0; }
Text ControlText(std::string_view) { return Text(); }
void SetControlText(std::string_view, const Text&) {}
void SetBrowserAddress(std::string_view, const Text&) {}
bool SetExtendedStyle(WindowHandle, uint32_t) { return false; }
bool SetLayeredAttributes(WindowHandle, uint32_t, uint8_t, uint32_t) { return false; }
bool OpenClipboardNoOwner() { return false; }
void EmptyClipboard() {}
bool SetClipboardText(const Text&) { return false; }
void CloseClipboard() {}
}  // namespace zv::gui
