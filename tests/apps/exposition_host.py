"""One host of a fleet, as the native-histogram tests run three of them.

    python exposition_host.py SEED CALLS [ENDPOINT]

Serves the default registry on a free loopback port (``ENDPOINT``: ``http``
for ``zel_sdk.prometheus.start_http_server``, the default; ``wsgi`` for
``make_wsgi_app`` in wsgiref's server), after:

- ``CALLS`` real calls of the monitored ``t.host.work`` (a tenth of them
  ending with a ``KeyError``);
- 3,000 calls of known durations (``known_durations("lognormal", SEED)``),
  handed to the collector as a record of ``t.host.known``.

Prints the port on its first line, then waits until its stdin closes. The
tests' folder must be on ``PYTHONPATH`` (for ``export_helpers``).
"""

import sys
import threading
from wsgiref.simple_server import WSGIRequestHandler, make_server

from export_helpers import known_durations, record_of  # the tests' folder is on PYTHONPATH

import zel_sdk
from zel_sdk import prometheus


@zel_sdk.monitored("t.host.work")
def work(fail):
    if fail:
        raise KeyError(fail)


class _Quiet(WSGIRequestHandler):
    def log_message(self, *args):
        pass


def main():
    seed, calls = int(sys.argv[1]), int(sys.argv[2])
    endpoint = sys.argv[3] if len(sys.argv) > 3 else "http"
    for number in range(calls):
        try:
            work(number % 10 == 0)
        except KeyError:
            pass
    collector = prometheus.register()
    collector.ingest([record_of("t.host.known", known_durations("lognormal", seed, calls=3000), caller="t.host.main")])
    if endpoint == "http":
        server, _ = prometheus.start_http_server(0, addr="127.0.0.1")
    else:
        server = make_server("127.0.0.1", 0, prometheus.make_wsgi_app(), handler_class=_Quiet)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_port, flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
