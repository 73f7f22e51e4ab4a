"""The stand-in hash-intelligence service: GET /v1/hashes/hits with a JSON array of hashes,
basic authorization (user = the endpoint host's name without port, password = the product
key in lower case), answered from a table the test fills:

    peer = VorpanePeer(pki.trusted, user="127.0.0.1", product_key=...).start()
    peer.add_malware(md5, "EICAR test file")
    peer.add_custom(sha256, "prohibit", "not allowed here")

The answer lists, in the order of the request, the requested hashes found in the table:
{"malware": [{"hash", "description"}], "custom": [{"hash", "action", "description"}]}.
Every request is recorded; a wrong or missing authorization gets 401, a body that is not
an array of texts 400, another path 404, another method 405.

A service that misbehaves: peer.misbehave(hash, answer) has every authorized request that
asks about that hash answered by `await answer(request, body)` (body: the table's answer,
bytes), which returns an aiohttp response of its own making (a flood, a trickle, silence).
"""
import asyncio
import base64
import binascii
import json
from dataclasses import dataclass, field
from time import time as _now
from typing import Optional

from aiohttp import web
from multidict import CIMultiDict

from endpoint_peer import Answer, canonical_uuid
from peer_server import PeerServer, parse_json

HITS_PATH = "/v1/hashes/hits"


@dataclass
class VorpaneRequest:
    method: str
    path: str
    headers: CIMultiDict
    body: bytes
    hashes: Optional[list]  # the body's array of texts, None when it is not one
    credentials: Optional[tuple]  # (user, password) decoded from the authorization, or None
    status: int
    answer: bytes
    time: float = field(default_factory=_now)

    @property
    def answer_json(self):
        return parse_json(self.answer)[0]


def basic_credentials(header):
    """(user, password) from a "Basic ..." authorization value, None if it is not one."""
    if not header:
        return None
    scheme, _, token = header.partition(" ")
    if scheme.lower() != "basic":
        return None
    try:
        text = base64.b64decode(token.strip(), validate=True).decode("utf-8")
    except (binascii.Error, UnicodeDecodeError):
        return None
    user, sep, password = text.partition(":")
    return (user, password) if sep else None


class VorpanePeer(PeerServer):
    name = "vorpane"

    def __init__(self, cert_set, user, product_key, port=0):
        super().__init__(cert_set, port)
        # Settings, read by every request as it arrives.
        self.user = user
        self.password = canonical_uuid(product_key)
        self.delay_secs = 0.0  # how long each answer is held back (recorded at once)
        self._malware = {}
        self._custom = {}
        self._fixed = None
        self._misbehaviours = {}
        self._requests = []

    # ---- the table

    def add_malware(self, hash_text, description="malware"):
        with self._cond:
            self._malware[hash_text.lower()] = description

    def add_custom(self, hash_text, action, description="custom"):
        with self._cond:
            self._custom[hash_text.lower()] = (action, description)

    def clear_hits(self):
        with self._cond:
            self._malware.clear()
            self._custom.clear()

    def set_response(self, status=200, body=b"", content_type=None):
        """Answers every authorized request with status and body instead of the table
        (a dict or list body is sent as JSON)."""
        if isinstance(body, str):
            body = body.encode("utf-8")
        elif not isinstance(body, (bytes, bytearray)):
            body, content_type = json.dumps(body).encode(), content_type or "application/json"
        with self._cond:
            self._fixed = Answer(status, bytes(body), content_type)

    def misbehave(self, hash_text, answer):
        """Answers the requests that ask about hash_text with `await answer(request, body)`."""
        with self._cond:
            self._misbehaviours[hash_text.lower()] = answer

    def clear_response(self):
        with self._cond:
            self._fixed = None

    # ---- records

    @property
    def requests(self):
        with self._cond:
            return list(self._requests)

    def wait_requests(self, n=1, timeout=20.0):
        return self.wait_until(
            lambda: list(self._requests) if len(self._requests) >= n else None,
            timeout, lambda: f"{n} request(s) (have {len(self._requests)})")

    # ---- server side

    def _routes(self, app):
        app.router.add_route("*", "/{tail:.*}", self._handle)

    def _answer(self, request, hashes, credentials):
        if request.path != HITS_PATH:
            return Answer(404, b"404 page not found\n", "text/plain")
        if request.method != "GET":
            return Answer(405, b"method not allowed\n", "text/plain")
        if credentials != (self.user, self.password):
            return Answer(401, b"unauthorized\n", "text/plain")
        with self._cond:
            if self._fixed is not None:
                return self._fixed
            if hashes is None:
                return Answer(400, b"request body must be a JSON array of hashes\n", "text/plain")
            wanted = list(dict.fromkeys(hashes))
            malware = [{"hash": h, "description": self._malware[h]}
                       for h in wanted if h in self._malware]
            custom = [{"hash": h, "action": self._custom[h][0], "description": self._custom[h][1]}
                      for h in wanted if h in self._custom]
        body = json.dumps({"malware": malware, "custom": custom}).encode()
        return Answer(200, body, "application/json")

    async def _handle(self, request):
        body = await request.read()
        value, _ = parse_json(body)
        hashes = value if isinstance(value, list) and all(isinstance(h, str) for h in value) else None
        credentials = basic_credentials(request.headers.get("Authorization"))
        answer = self._answer(request, hashes, credentials)
        self._record(self._requests,
                     VorpaneRequest(request.method, request.path, CIMultiDict(request.headers),
                                    body, hashes, credentials, answer.status, answer.body),
                     "request")
        with self._cond:
            misbehaviour = next((self._misbehaviours[h] for h in hashes or () if h in self._misbehaviours), None)
        if misbehaviour is not None and answer.status == 200:
            return await misbehaviour(request, answer.body)
        if self.delay_secs:
            await asyncio.sleep(self.delay_secs)
        headers = {"WWW-Authenticate": 'Basic realm="vorpane"'} if answer.status == 401 else None
        return web.Response(status=answer.status, body=answer.body,
                            content_type=answer.content_type, headers=headers)
