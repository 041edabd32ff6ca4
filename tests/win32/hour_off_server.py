#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A time page service an hour ahead of Universal Time, on 127.0.0.1, for the window's
test: SET against it must fail, since the clock may not be moved that far. Prints the port
on its first line, then serves until killed."""
import datetime
import http.server
import sys


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        ahead = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)
        body = ("<html><body>%s UTC</body></html>" % ahead.strftime("%H:%M:%S")).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Page)
print(server.server_address[1], flush=True)
sys.stdout.close()
server.serve_forever()
