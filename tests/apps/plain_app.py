"""A WSGI app that knows nothing of zel_sdk: measured only through ``run --include``."""

import os


def handle(path):
    return ("pid %d %s\n" % (os.getpid(), path)).encode()


def app(environ, start_response):
    body = handle(environ["PATH_INFO"])
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [body]
