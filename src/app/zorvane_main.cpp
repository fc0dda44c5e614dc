// Zorvane's entry routine: start-up, the one message loop, and the end.
#include <functional>

#include "app/gui.h"
#include "app/handlers.h"
#include "app/program_directory.h"
#include "app/window_definition.h"
#include "text/pending.h"
#include "winlist/winlist.h"

namespace {

// The exit routine's slot: at most one routine, run at most once.
std::function<void()> exitRoutine;

void RunExitRoutine()
{
    std::function<void()> routine = std::move(exitRoutine);
    exitRoutine = nullptr;
    if (routine) routine();
}

// The start-up hook: work that must happen before the main window exists. None so far.
int StartupHook() { return 0; }

// A fatal error of start-up: the user is told, the exit routine is dropped without running, the
// GUI layer shuts down, and the program ends with -1.
int FailStartup(std::string_view message, bool guiStarted)
{
    zv::gui::ShowFatalError(message);
    exitRoutine = nullptr;
    if (guiStarted) zv::gui::ShutdownGuiLayer();
    return -1;
}

}  // namespace

int main()
{
    if (!zv::gui::InitGuiLayer())
        return FailStartup("Zorvane: the window system cannot be started (no display?)", false);
    if (!zv::TakeProgramDirectory()) return FailStartup("Zorvane: the program's own directory cannot be found", true);

    zv::gWindowList.Clear();
    exitRoutine = [] { zv::gWindowList.Clear(); };
    StartupHook();

    if (!zv::gui::LoadMainWindow(zv::MainWindowDefinition(), zv::MainWindowEvents())) {
        return FailStartup("Zorvane: the main window cannot be created", true);
    }
    zv::RunMessageLoop();

    RunExitRoutine();
    zv::gui::ShutdownGuiLayer();
    return 0;
}
