# SPDX-License-Identifier: MIT
"""The browser pane of the real program: it shows the local page with its local files, loads
nothing from the network (no subresource, request, navigation or new window reaches a loopback
HTTP server), and shows no dialog or window of its own for the page's alert, confirm, prompt,
print or window.open. usage: browser_pane_test.py <zorvane>"""
import http.server
import sys
import threading
import time

import zvwindow as zw

MARKER = 0x2A7AE2  # set by the local style sheet: the page's local files load
DONE = 0xE2A72A    # shown by the page's script after its last attempt

PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="style.css">
<link rel="stylesheet" href="{net}/style.css">
<link rel="prefetch" href="{net}/prefetch">
<script src="{net}/script.js"></script>
<meta http-equiv="refresh" content="1;url={net}/refresh">
</head><body style="margin:0">
<img src="{net}/image.png" width="10" height="10">
<iframe src="{net}/frame.html" width="10" height="10"></iframe>
<form id="f" action="{net}/form" method="get"><input name="q" value="1"></form>
<script>
function attempt(f) {{ try {{ f(); }} catch (e) {{}} }}
attempt(() => fetch("{net}/fetch"));
attempt(() => {{ const x = new XMLHttpRequest(); x.open("GET", "{net}/xhr"); x.send(); }});
attempt(() => new WebSocket("{ws}/socket"));
attempt(() => navigator.sendBeacon("{net}/beacon", "x"));
attempt(() => new EventSource("{net}/events"));
attempt(() => alert("alert"));
attempt(() => confirm("confirm"));
attempt(() => prompt("prompt"));
attempt(() => window.print());
attempt(() => window.open("{net}/popup"));
attempt(() => window.open("about:blank"));
setTimeout(() => attempt(() => document.getElementById("f").submit()), 300);
setTimeout(() => attempt(() => {{ location.href = "{net}/location"; }}), 600);
setTimeout(() => {{ document.getElementById("done").style.background = "#e2a72a"; }}, 1500);
</script>
<div id="done" style="position:absolute;left:0;top:100px;width:60px;height:60px"></div>
</body></html>"""

STYLE = "body { background: #2a7ae2 !important; }"


class CountingHandler(http.server.BaseHTTPRequestHandler):
    paths = []

    def do_GET(self):
        CountingHandler.paths.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(b"<html><body>network</body></html>")

    do_POST = do_GET

    def log_message(self, *args):
        pass


def main():
    zw.need_display()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), CountingHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    page = PAGE.format(net="http://127.0.0.1:%d" % port, ws="ws://127.0.0.1:%d" % port)
    program = zw.Program(sys.argv[1], page, {"style.css": STYLE})
    try:
        program.start()
        program.wait_for_pixel(zw.page_xy(300, 150), MARKER)
        # The page's script has tried everything once this shows; the refresh is due by then too.
        program.wait_for_pixel(zw.page_xy(30, 130), DONE)
        time.sleep(1)
        zw.check(CountingHandler.paths == [], "the pane reached the network: %s" % CountingHandler.paths)
        zw.check(program.pixel(zw.page_xy(300, 150)) == MARKER, "the pane left the local page")
        windows = program.visible_windows()
        zw.check(windows == [program.window], "visible windows of the program: %s" % windows)
        print("local page shown; no network request; no dialog or window of the page's own")
    finally:
        program.stop()
        server.shutdown()


if __name__ == "__main__":
    main()
