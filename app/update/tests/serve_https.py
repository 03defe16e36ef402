#!/usr/bin/python3
"""Serves a folder over HTTPS on 127.0.0.1 for the update tests.

serve_https.py ROOT CERT KEY: prints the port on the first line, then serves
until killed. Besides the files: /redirect-http/<name> answers 302 to the
same name over plain http, and /oversize answers a Content-Length of 600 MiB
and sends a few bytes only.
"""
import http.server
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith('/redirect-http/'):
            self.send_response(302)
            self.send_header('Location', 'http://127.0.0.1:%d/%s' % (self.server.server_port,
                                                                     self.path[len('/redirect-http/'):]))
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if self.path == '/oversize':
            self.send_response(200)
            self.send_header('Content-Length', str(600 * 1024 * 1024))
            self.end_headers()
            self.wfile.write(b'\0' * 4096)
            return
        super().do_GET()


def main():
    root, cert, key = sys.argv[1:4]
    handler = lambda *a, **k: Handler(*a, directory=root, **k)
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
    # Clients that stop reading on purpose (the size limits) are no error.
    server.handle_error = lambda *args: None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_port, flush=True)
    server.serve_forever()


if __name__ == '__main__':
    main()
