# SPDX-License-Identifier: MIT
"""The Copy button through the real window: what 编辑框2 holds goes to the CLIPBOARD selection as
UTF-8 after its round trip through GBK, the empty box gives the empty text, and Enter on the
focused button does not click it. usage: clipboard_test.py <zorvane>"""
import sys
import time

import zvwindow as zw

PAGE = '<!DOCTYPE html><html><body style="margin:0;background:#2a7ae2"></body></html>'

# Pasted into 编辑框2 with ctrl+v, then copied: what the clipboard holds afterwards.
CASES = [
    ("中文链接 http://127.0.0.1/abc?.mp3", "中文链接 http://127.0.0.1/abc?.mp3"),
    ("plain ASCII", "plain ASCII"),
    # Characters GBK cannot hold: "?" for each UTF-16 unit, as GetWindowTextA gives them.
    ("a😀b한c", "a??b?c"),
    ("first line\nsecond line", "first line"),  # a single-line box keeps the first line
]


def empty_edit2(program):
    program.click(zw.EDIT2)
    program.key("ctrl+a", "BackSpace")


def copy_and_read(program, previous):
    program.click(zw.COPY)
    return zw.wait_for(lambda: (lambda t: (t,) if t != previous else None)(zw.clipboard_text()), 10,
                       "the clipboard to change from %r" % previous)[0]


def main():
    zw.need_display()
    program = zw.Program(sys.argv[1], PAGE)
    try:
        program.start()
        program.wait_for_pixel(zw.page_xy(300, 100), 0x2A7AE2)

        # The empty box: the clipboard holds the empty text (not "no text").
        zw.set_clipboard("previous")
        got = copy_and_read(program, "previous")
        zw.check(got == "", "Copy of the empty box gave %r" % got)

        for pasted, expected in CASES:
            zw.set_clipboard(pasted)
            empty_edit2(program)
            program.key("ctrl+v")
            zw.set_clipboard("marker")
            got = copy_and_read(program, "marker")
            zw.check(got == expected, "pasted %r, copied %r, expected %r" % (pasted, got, expected))
            print("copied %r" % got)

        # Enter on the focused Copy button does nothing; space clicks it.
        empty_edit2(program)
        program.type("typed")
        program.key("Tab")  # 编辑框2 -> 按钮2
        zw.set_clipboard("marker")
        program.key("Return")
        program.key("KP_Enter")
        time.sleep(1)
        zw.check(zw.clipboard_text() == "marker", "Enter clicked the focused button")
        program.key("space")
        zw.wait_for(lambda: zw.clipboard_text() == "typed", 10, "space to click the focused Copy button")
        print("Enter does not click the focused button; space does")
    finally:
        program.stop()


if __name__ == "__main__":
    main()
