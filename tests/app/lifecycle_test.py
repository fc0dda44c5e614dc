# SPDX-License-Identifier: MIT
"""Start-up and end of the real program: the window centred on the screen with the client area of
its definition, the working directory moved to the program directory, each way of closing the
window ending the program with exit code 0, and a start without a display failing with -1 and a
message. usage: lifecycle_test.py <zorvane>"""
import os
import subprocess
import sys

import zvwindow as zw

PAGE = '<!DOCTYPE html><html><body style="margin:0;background:#2a7ae2"></body></html>'


def close_by_escape_in_edit_box(program):
    program.click(zw.EDIT1)
    program.type("abc")
    program.key("Escape")


def close_by_escape_on_button(program):
    program.click(zw.EDIT2)
    program.key("Tab")  # from 编辑框2 to 按钮2
    program.key("Escape")


def close_by_escape_in_page(program):
    program.click(zw.page_xy(300, 100))
    program.key("Escape")


def close_by_window_manager(program):
    zw.send_wm_delete(program.window)


def close_by_destroying_from_outside(program):
    # Another program destroys the X window (XDestroyWindow): an end, not an X error that kills.
    zw.run("xdotool", "windowclose", str(program.window))


CLOSERS = [close_by_escape_in_edit_box, close_by_escape_on_button, close_by_escape_in_page,
           close_by_window_manager, close_by_destroying_from_outside]


def check_start(program):
    x, y, width, height = program.geometry()
    screen_w, screen_h = zw.screen_size()
    expected = ((screen_w - zw.OUTER_SIZE[0]) // 2, (screen_h - zw.OUTER_SIZE[1]) // 2)
    zw.check((x, y) == expected, "window at %s, not centred at %s" % ((x, y), expected))
    zw.check((width, height) == zw.CLIENT_SIZE, "client area %dx%d" % (width, height))
    cwd = os.readlink("/proc/%d/cwd" % program.process.pid)
    zw.check(os.path.realpath(cwd) == os.path.realpath(program.program_dir),
             "working directory %s, not the program directory %s" % (cwd, program.program_dir))


def check_without_display(binary):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    result = subprocess.run([binary], env=env, capture_output=True, timeout=30)
    zw.check(result.returncode == 255, "without a display the exit code is %d, not 255" % result.returncode)
    message = result.stderr.decode(errors="replace")
    zw.check("display" in message, "without a display the message is %r" % message)


def main():
    zw.need_display()
    binary = sys.argv[1]
    check_without_display(binary)
    for closer in CLOSERS:
        program = zw.Program(binary, PAGE)
        try:
            program.start()
            if closer is CLOSERS[0]:
                check_start(program)
            program.wait_for_pixel(zw.page_xy(300, 100), 0x2A7AE2)
            closer(program)
            code = program.wait_exit()
            zw.check(code == 0, "%s: exit code %d; output:\n%s" % (closer.__name__, code, program.output()))
            print("%s: exit code 0" % closer.__name__)
        finally:
            program.stop()


if __name__ == "__main__":
    main()
