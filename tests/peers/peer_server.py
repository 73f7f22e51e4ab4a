"""An aiohttp HTTPS server on 127.0.0.1 that runs on its own asyncio loop in a background
thread, with the waiting and locking that the peers' thread-safe APIs are built on.

The request handlers run on the server's loop; tests call from their own thread. Every
record a handler keeps is appended under self._cond and announced with notify_all, so
that wait_until() wakes as soon as it arrives.
"""
import asyncio
import json
import socket
import threading
import time

from aiohttp import web

HOST = "127.0.0.1"


class PeerTimeout(AssertionError):
    """A wait of a test on a peer ran out of time."""


def parse_json(raw):
    """(value, None) for a JSON document, (None, error text) otherwise."""
    try:
        if isinstance(raw, (bytes, bytearray)):
            raw = raw.decode("utf-8")
        return json.loads(raw), None
    except (ValueError, UnicodeDecodeError) as e:
        return None, str(e)


class PeerServer:
    name = "peer"

    def __init__(self, cert_set, port=0):
        self.cert_set = cert_set
        self._requested_port = port
        self._cond = threading.Condition()
        self._listeners = []
        self._thread = None
        self._loop = None
        self._runner = None
        self._sock = None
        self.port = None

    # Subclasses add their routes here.
    def _routes(self, app):
        raise NotImplementedError

    async def _on_stop(self):
        """Runs on the loop before the server shuts down."""

    @property
    def host(self):
        """"127.0.0.1:<port>", as the agent's configuration names a service."""
        return f"{HOST}:{self.port}"

    @property
    def url(self):
        return f"https://{self.host}"

    def add_listener(self, fn):
        """fn(event, record) is called on the server's loop for every event; it must not
        block or call back into the peer's waiting API."""
        self._listeners.append(fn)

    def _emit(self, event, record):
        for fn in list(self._listeners):
            try:
                fn(event, record)
            except Exception as e:  # a broken listener must not break the peer
                print(f"[{self.name}] listener failed on {event}: {e!r}", flush=True)

    def _record(self, target, record, event):
        with self._cond:
            target.append(record)
            self._cond.notify_all()
        self._emit(event, record)

    def wait_until(self, predicate, timeout, what):
        """Waits until predicate() (called under the lock) returns a true value; returns it.
        timeout None waits for ever; what (a text, or a callable giving one) names the wait
        in the timeout's message."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate()
                if value:
                    return value
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    what = what() if callable(what) else what
                    raise PeerTimeout(f"{self.name}: timed out after {timeout} s waiting for {what}")
                self._cond.wait(remaining)

    def _call(self, coro, timeout=10.0):
        """Runs a coroutine on the server's loop and returns its result."""
        if self._loop is None:
            coro.close()
            raise RuntimeError(f"{self.name} is not running")
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def start(self):
        if self._thread is not None:
            raise RuntimeError(f"{self.name} already started")
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((HOST, self._requested_port))
        except OSError:
            sock.close()
            raise
        self._sock = sock
        self.port = sock.getsockname()[1]
        ready = threading.Event()
        failure = []

        def run():
            loop = asyncio.new_event_loop()
            asyncio.set_event_loop(loop)
            try:
                loop.run_until_complete(self._serve())
            except BaseException as e:
                failure.append(e)
                ready.set()
                loop.close()
                return
            self._loop = loop
            ready.set()
            try:
                loop.run_forever()
            finally:
                loop.close()

        self._thread = threading.Thread(target=run, name=f"{self.name}-loop", daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            self._thread.join()
            self._thread = None
            sock.close()
            raise failure[0]
        return self

    async def _serve(self):
        app = web.Application(client_max_size=1 << 30)
        self._routes(app)
        self._runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self._runner.setup()
        site = web.SockSite(self._runner, self._sock, ssl_context=self.cert_set.server_context(),
                            shutdown_timeout=1.0)
        await site.start()

    async def _shutdown(self):
        await self._on_stop()
        await self._runner.cleanup()

    def stop(self):
        if self._thread is None:
            return
        loop = self._loop
        try:
            asyncio.run_coroutine_threadsafe(self._shutdown(), loop).result(15)
        finally:
            loop.call_soon_threadsafe(loop.stop)
            self._thread.join(15)
            self._thread = None
            self._loop = None
            if self._sock is not None:
                self._sock.close()
                self._sock = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
