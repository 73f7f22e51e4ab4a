"""The stand-in endpoint service: one HTTPS host and port that serves

  - the command channel, a secure web socket at /endpoint/<endpoint id>/command/batch whose
    handshake must carry the endpoint's "Product-Key"; batches are pushed down it and every
    message the agent sends back is kept;
  - the data interface, POST /endpoint/<endpoint id>/sys/info, /sys/stats and
    /filescan/report, each recorded and answered 200 unless a test sets another answer.

Every other request is recorded too and answered 404.

    peer = EndpointPeer(pki.trusted, endpoint_id=..., product_key=...).start()
    peer.push({"id": ..., "commands": [...]})
    reply = peer.wait_reply(batch_id)
    peer.stop()
"""
import asyncio
import json
import uuid
from dataclasses import dataclass, field
from time import time as _now
from typing import Any, Optional

from aiohttp import WSMsgType, web
from multidict import CIMultiDict

from peer_server import PeerServer, parse_json

DATA_PATHS = ("/sys/info", "/sys/stats", "/filescan/report")


def canonical_uuid(text):
    """The lower-case 36-character form of a UUID given in any form uuid.UUID reads."""
    return str(uuid.UUID(str(text)))


@dataclass
class Handshake:
    """One attempt to open the command channel, refused or not."""

    path: str
    endpoint_id: str
    headers: CIMultiDict
    status: int  # 101 when the socket was opened
    reason: str
    time: float = field(default_factory=_now)

    @property
    def product_key(self):
        return self.headers.get("Product-Key")


@dataclass
class Connection:
    """One opened command channel. index counts from 1."""

    index: int
    handshake: Handshake
    ws: Any = field(repr=False)
    request: Any = field(repr=False)
    opened: float = field(default_factory=_now)
    closed: Optional[float] = None
    close_code: Optional[int] = None
    closing: Any = field(default=None, repr=False)  # the peer's own close, once begun

    @property
    def is_open(self):
        return self.closed is None and not self.ws.closed


@dataclass
class Reply:
    """One message the agent sent on the command channel."""

    connection: int
    kind: str  # "text" or "binary"
    raw: Any  # str for text messages, bytes for binary ones, exactly as received
    json: Any  # the parsed JSON, or None when it does not parse
    error: Optional[str]
    time: float = field(default_factory=_now)

    @property
    def batch_id(self):
        return self.json.get("id") if isinstance(self.json, dict) else None


@dataclass
class Post:
    """One HTTP request to the data interface (or to any other path but the socket's)."""

    method: str
    path: str
    headers: CIMultiDict
    body: bytes
    json: Any
    error: Optional[str]
    status: int  # the status the peer answered with
    time: float = field(default_factory=_now)

    @property
    def data_path(self):
        """The part after /endpoint/<id> ("/sys/info", ...), or the whole path."""
        parts = self.path.split("/", 3)
        if len(parts) == 4 and parts[1] == "endpoint":
            return "/" + parts[3]
        return self.path


@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    content_type: Optional[str] = None


def encode_message(batch, binary=None):
    """(is_binary, payload) for a push: JSON for a dict or list, text or bytes as given."""
    if isinstance(batch, (bytes, bytearray)):
        payload = bytes(batch)
        return (True if binary is None else binary), payload
    if not isinstance(batch, str):
        batch = json.dumps(batch)
    if binary:
        return True, batch.encode("utf-8")
    return False, batch


class EndpointPeer(PeerServer):
    name = "endpoint"

    def __init__(self, cert_set, endpoint_id, product_key, port=0):
        super().__init__(cert_set, port)
        # Settings: plain attributes, read by every request as it arrives.
        self.endpoint_id = canonical_uuid(endpoint_id)
        self.product_key = canonical_uuid(product_key)
        self.refuse_status = None  # an HTTP status to refuse every handshake with
        self._answers = {}
        self._handshakes = []
        self._connections = []
        self._replies = []
        self._posts = []

    # ---- records (copies; safe to read from any thread)

    @property
    def handshakes(self):
        with self._cond:
            return list(self._handshakes)

    @property
    def connections(self):
        with self._cond:
            return list(self._connections)

    @property
    def connection_count(self):
        with self._cond:
            return len(self._connections)

    @property
    def replies(self):
        with self._cond:
            return list(self._replies)

    @property
    def posts(self):
        with self._cond:
            return list(self._posts)

    def posts_to(self, data_path):
        """The recorded requests whose path ends the endpoint's path with data_path."""
        return [p for p in self.posts if p.data_path == data_path]

    # ---- settings

    def set_response(self, data_path, status=200, body=b"", content_type=None):
        """Answers later posts to data_path ("/sys/info", ...) with status and body."""
        if isinstance(body, str):
            body = body.encode("utf-8")
        elif not isinstance(body, (bytes, bytearray)):
            body, content_type = json.dumps(body).encode(), content_type or "application/json"
        with self._cond:
            self._answers[data_path] = Answer(status, bytes(body), content_type)

    def clear_responses(self):
        with self._cond:
            self._answers.clear()

    # ---- waiting

    def wait_connections(self, n=1, timeout=20.0):
        """Waits until n command channels have been opened; returns them all."""
        return self.wait_until(
            lambda: list(self._connections) if len(self._connections) >= n else None,
            timeout, lambda: f"{n} connection(s) (have {len(self._connections)})")

    def wait_handshakes(self, n=1, timeout=20.0):
        """Waits until n handshakes (opened or refused) have arrived; returns them all."""
        return self.wait_until(
            lambda: list(self._handshakes) if len(self._handshakes) >= n else None,
            timeout, f"{n} handshake(s)")

    def wait_replies(self, n=1, timeout=20.0):
        """Waits until n messages have come back from the agent; returns them all."""
        return self.wait_until(
            lambda: list(self._replies) if len(self._replies) >= n else None,
            timeout, lambda: f"{n} reply message(s) (have {len(self._replies)})")

    def wait_reply(self, batch_id, timeout=20.0):
        """Waits for the message that reports the batch batch_id; returns it."""
        batch_id = str(batch_id)

        def found():
            return next((r for r in self._replies if r.batch_id == batch_id), None)

        return self.wait_until(found, timeout, f"the reply to batch {batch_id}")

    def wait_posts(self, n=1, data_path=None, timeout=20.0):
        """Waits until n requests (to data_path, if given) have been recorded; returns them."""
        def enough():
            got = [p for p in self._posts if data_path is None or p.data_path == data_path]
            return got if len(got) >= n else None

        return self.wait_until(enough, timeout, f"{n} post(s) to {data_path or 'any path'}")

    # ---- acting on the agent's connection

    def _current(self, connection):
        with self._cond:
            if connection is not None:
                return self._connections[connection - 1]
            for c in reversed(self._connections):
                if c.is_open:
                    return c
        return None

    def push(self, batch, binary=None, timeout=20.0, connection=None):
        """Sends one message to the agent on the newest open command channel (or on the
        channel numbered connection), waiting up to timeout for one to be open. A dict or
        list goes as JSON text, a str as text, bytes as a binary message; binary=True sends
        text or JSON as a binary message. Returns the connection's number."""
        is_binary, payload = encode_message(batch, binary)
        if connection is None:
            self.wait_until(lambda: any(c.is_open for c in self._connections), timeout,
                            "an open command channel to push to")
        conn = self._current(connection)
        if conn is None or not conn.is_open:
            raise RuntimeError(f"{self.name}: command channel {connection} is not open")
        send = conn.ws.send_bytes(payload) if is_binary else conn.ws.send_str(payload)
        self._call(send, timeout)
        return conn.index

    def close_socket(self, code=1000, message=b"", abort=False, connection=None, timeout=10.0):
        """Ends the newest open command channel (or the one numbered connection): with a
        close frame, or with abort=True by dropping the TCP connection without one."""
        conn = self._current(connection)
        if conn is None:
            raise RuntimeError(f"{self.name}: no open command channel to close")

        async def close():
            if abort:
                transport = conn.request.transport
                if transport is not None:
                    transport.abort()
            else:
                await self._close(conn, code, message)

        self._call(close(), timeout)
        return conn.index

    async def _close(self, conn, code, message):
        # The handler waits for this close to finish before it returns; otherwise its own
        # end-of-response close could come first and send the default code instead.
        if conn.closing is None:
            conn.closing = asyncio.ensure_future(conn.ws.close(code=code, message=message))
        await conn.closing

    # ---- server side

    def _routes(self, app):
        app.router.add_get("/endpoint/{id}/command/batch", self._command_channel)
        app.router.add_route("*", "/{tail:.*}", self._data)

    def _refusal(self, request):
        if self.refuse_status is not None:
            return self.refuse_status, "refused by setting"
        key = request.headers.get("Product-Key")
        if key is None:
            return 401, "no Product-Key"
        if key != self.product_key:
            return 403, "wrong Product-Key"
        if request.match_info["id"] != self.endpoint_id:
            return 403, "unknown endpoint"
        return None, ""

    async def _command_channel(self, request):
        status, reason = self._refusal(request)
        ws = web.WebSocketResponse(timeout=2.0, autoclose=True, autoping=True,
                                   compress=False, max_msg_size=0)
        if status is None and not ws.can_prepare(request).ok:
            status, reason = 400, "not a web-socket upgrade"
        handshake = Handshake(request.path, request.match_info["id"],
                              CIMultiDict(request.headers), status or 101, reason or "opened")
        if status is not None:
            self._record(self._handshakes, handshake, "handshake")
            return web.Response(status=status, text=reason)

        await ws.prepare(request)
        with self._cond:
            self._handshakes.append(handshake)
            conn = Connection(len(self._connections) + 1, handshake, ws, request)
            self._connections.append(conn)
            self._cond.notify_all()
        self._emit("handshake", handshake)
        self._emit("connect", conn)
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    kind = "text"
                elif msg.type == WSMsgType.BINARY:
                    kind = "binary"
                else:
                    continue
                value, error = parse_json(msg.data)
                self._record(self._replies, Reply(conn.index, kind, msg.data, value, error), "reply")
            if conn.closing is not None:
                await conn.closing
        finally:
            with self._cond:
                conn.closed = _now()
                conn.close_code = ws.close_code
                self._cond.notify_all()
            self._emit("disconnect", conn)
        return ws

    async def _data(self, request):
        body = await request.read()
        prefix = f"/endpoint/{self.endpoint_id}"
        data_path = request.path[len(prefix):] if request.path.startswith(prefix + "/") else None
        if request.method == "POST" and data_path in DATA_PATHS:
            with self._cond:
                answer = self._answers.get(data_path, Answer())
        else:
            answer = Answer(404, b"404 page not found\n", "text/plain")
        value, error = parse_json(body) if body else (None, "empty body")
        post = Post(request.method, request.path, CIMultiDict(request.headers), body, value, error,
                    answer.status)
        self._record(self._posts, post, "post")
        return web.Response(status=answer.status, body=answer.body, content_type=answer.content_type)

    async def _on_stop(self):
        for conn in self.connections:
            if not conn.ws.closed:
                try:
                    await asyncio.wait_for(asyncio.shield(self._close(conn, 1001, b"peer stopping")), 3)
                except (asyncio.TimeoutError, ConnectionError):
                    pass
