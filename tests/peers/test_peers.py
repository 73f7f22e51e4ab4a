"""Self-test of the test peers, driven by plain Python clients."""
import asyncio
import base64
import http.client
import json
import pathlib
import signal
import socket
import ssl
import subprocess
import sys
import time

import pytest
import websockets
from websockets.exceptions import InvalidStatusCode

from fixtures import *  # noqa: F401,F403 -- the fixtures, as a conftest.py takes them
from fixtures import DEFAULT_ENDPOINT_ID, DEFAULT_PRODUCT_KEY
from peer_server import PeerTimeout

BATCH_ID = "11111111-2222-3333-4444-555555555555"


def channel_uri(peer, endpoint_id=DEFAULT_ENDPOINT_ID, host=None):
    return f"wss://{host or peer.host}/endpoint/{endpoint_id}/command/batch"


def open_channel(uri, ctx, key=DEFAULT_PRODUCT_KEY):
    headers = {} if key is None else {"Product-Key": key}
    return websockets.connect(uri, ssl=ctx, extra_headers=headers, open_timeout=10)


def https(peer, ctx, method, path, body=b"", headers=None):
    conn = http.client.HTTPSConnection("127.0.0.1", peer.port, context=ctx, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


@pytest.mark.parametrize(
    "endpoint_id, key, refuse, status",
    [
        (DEFAULT_ENDPOINT_ID, None, None, 401),
        (DEFAULT_ENDPOINT_ID, "6F9619FF-8B86-D011-B42D-00C04FC964FF", None, 403),  # not lower case
        (DEFAULT_ENDPOINT_ID, "00000000-0000-0000-0000-000000000000", None, 403),
        ("0b7e5a34-4c1f-4d0e-9a51-000000000000", DEFAULT_PRODUCT_KEY, None, 403),
        (DEFAULT_ENDPOINT_ID, DEFAULT_PRODUCT_KEY, 503, 503),
    ],
)
def test_handshake_refused(endpoint_peer, pki, endpoint_id, key, refuse, status):
    endpoint_peer.refuse_status = refuse

    async def attempt():
        async with open_channel(channel_uri(endpoint_peer, endpoint_id), pki.trusted.client_context(), key):
            pass

    with pytest.raises(InvalidStatusCode) as refused:
        asyncio.run(attempt())
    assert refused.value.status_code == status
    (handshake,) = endpoint_peer.handshakes
    assert handshake.status == status and handshake.product_key == key
    assert endpoint_peer.connection_count == 0


def test_command_channel_push_replies_and_close(endpoint_peer, pki):
    peer = endpoint_peer
    received = []

    async def agent(reconnect):
        async with open_channel(channel_uri(peer), pki.trusted.client_context()) as ws:
            if reconnect:
                return
            for _ in range(3):
                received.append(await ws.recv())
            await ws.send(json.dumps({"id": BATCH_ID, "status": "SUCCESS"}) + "\n")
            await ws.send(b'{"id": "binary"}')
            await ws.send("not json")
            await ws.wait_closed()
            received.append(ws.close_code)

    async def scenario():
        task = asyncio.create_task(agent(False))
        # push() runs on this thread and blocks, so it goes to a worker thread.
        await asyncio.to_thread(peer.push, {"id": BATCH_ID, "commands": []})
        await asyncio.to_thread(peer.push, '{"id": 5')
        await asyncio.to_thread(peer.push, b"\x00raw")
        await asyncio.to_thread(peer.wait_replies, 3)
        await asyncio.to_thread(peer.close_socket, 4000)
        await task
        await agent(True)

    asyncio.run(scenario())
    assert received == ['{"id": "11111111-2222-3333-4444-555555555555", "commands": []}',
                        '{"id": 5', b"\x00raw", 4000]
    first, binary, broken = peer.replies
    assert first.raw.endswith("\n") and first.kind == "text" and first.batch_id == BATCH_ID
    assert peer.wait_reply(BATCH_ID) is first
    assert (binary.kind, binary.json) == ("binary", {"id": "binary"})
    assert broken.json is None and broken.error
    assert [c.index for c in peer.wait_connections(2)] == [1, 2]
    assert peer.connections[0].handshake.product_key == DEFAULT_PRODUCT_KEY
    with pytest.raises(PeerTimeout):
        peer.wait_replies(4, timeout=0.2)


def test_posts_recorded_and_answered(endpoint_peer, pki):
    ctx = pki.trusted.client_context()
    base = f"/endpoint/{DEFAULT_ENDPOINT_ID}"
    headers = {"Content-Type": "application/json", "Product-Key": DEFAULT_PRODUCT_KEY}
    body = b'{"data":{"a":1},"collectTime":"2024-01-02T03:04:05Z"}'
    endpoint_peer.set_response("/sys/stats", 404, "no such endpoint")

    assert https(endpoint_peer, ctx, "POST", base + "/sys/info", body, headers) == (200, b"")
    assert https(endpoint_peer, ctx, "POST", base + "/sys/stats", body, headers) == (404, b"no such endpoint")
    assert https(endpoint_peer, ctx, "POST", base + "/elsewhere", body, headers)[0] == 404
    assert https(endpoint_peer, ctx, "GET", base + "/sys/info")[0] == 404

    info, stats, other, get = endpoint_peer.wait_posts(4)
    assert (info.method, info.path, info.data_path, info.status) == ("POST", base + "/sys/info", "/sys/info", 200)
    assert info.json == {"data": {"a": 1}, "collectTime": "2024-01-02T03:04:05Z"} and info.body == body
    assert info.headers["product-key"] == DEFAULT_PRODUCT_KEY
    assert stats.status == 404 and other.status == 404 and get.method == "GET"
    assert endpoint_peer.posts_to("/sys/stats") == [stats]


def test_certificates(make_endpoint_peer, pki):
    trusted = make_endpoint_peer()
    untrusted = make_endpoint_peer(untrusted=True)
    ctx = pki.trusted.client_context()
    for host in ("127.0.0.1", "localhost"):
        with ctx.wrap_socket(socket.create_connection((host, trusted.port)),
                             server_hostname=host):
            pass
    with pytest.raises(ssl.SSLCertVerificationError):
        https(untrusted, ctx, "GET", "/")
    assert https(untrusted, pki.untrusted.client_context(), "GET", "/")[0] == 404


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


GOOD_AUTH = basic("127.0.0.1", DEFAULT_PRODUCT_KEY)


@pytest.mark.parametrize(
    "method, path, auth, body, status",
    [
        ("GET", "/v1/hashes/hits", None, b"[]", 401),
        ("GET", "/v1/hashes/hits", basic("127.0.0.1:8443", DEFAULT_PRODUCT_KEY), b"[]", 401),
        ("GET", "/v1/hashes/hits", basic("127.0.0.1", DEFAULT_PRODUCT_KEY.upper()), b"[]", 401),
        ("GET", "/v1/hashes/hits", "Bearer " + DEFAULT_PRODUCT_KEY, b"[]", 401),
        ("GET", "/v1/hashes/hits", GOOD_AUTH, b'{"hash": 1}', 400),
        ("POST", "/v1/hashes/hits", GOOD_AUTH, b"[]", 405),
        ("GET", "/v1/hashes", GOOD_AUTH, b"[]", 404),
        ("GET", "/v1/hashes/hits", GOOD_AUTH, b"[]", 200),
    ],
)
def test_vorpane_refusals(vorpane_peer, pki, method, path, auth, body, status):
    headers = {"Authorization": auth} if auth else {}
    got, _ = https(vorpane_peer, pki.trusted.client_context(), method, path, body, headers)
    assert got == status
    assert vorpane_peer.wait_requests(1)[0].status == status


def test_vorpane_answers_from_table(vorpane_peer, pki):
    ctx = pki.trusted.client_context()
    vorpane_peer.add_malware("AA11", "EICAR")
    vorpane_peer.add_custom("bb22", "prohibit", "banned")
    vorpane_peer.add_custom("aa11", "allow", "listed")
    headers = {"Authorization": GOOD_AUTH, "Content-Type": "application/json"}

    status, body = https(vorpane_peer, ctx, "GET", "/v1/hashes/hits", b'["cc33","bb22","aa11"]', headers)
    assert status == 200
    assert list(json.loads(body)) == ["malware", "custom"]
    assert json.loads(body) == {
        "malware": [{"hash": "aa11", "description": "EICAR"}],
        "custom": [{"hash": "bb22", "action": "prohibit", "description": "banned"},
                   {"hash": "aa11", "action": "allow", "description": "listed"}],
    }
    vorpane_peer.set_response(500, "boom")
    assert https(vorpane_peer, ctx, "GET", "/v1/hashes/hits", b"[]", headers) == (500, b"boom")

    first, second = vorpane_peer.requests
    assert first.hashes == ["cc33", "bb22", "aa11"] and first.credentials == ("127.0.0.1", DEFAULT_PRODUCT_KEY)
    assert first.answer_json["malware"][0]["hash"] == "aa11" and second.status == 500


def test_runner_serves_until_terminated(tmp_path):
    (tmp_path / "batches.json").write_text(json.dumps([{"id": BATCH_ID, "commands": []}]))
    (tmp_path / "hits.json").write_text(json.dumps({"malware": [{"hash": "aa11", "description": "EICAR"}]}))
    runner = subprocess.Popen(
        [sys.executable, str(pathlib.Path(__file__).with_name("run_peers.py")),
         "--state-dir", str(tmp_path / "state"), "--endpoint-id", DEFAULT_ENDPOINT_ID.upper(),
         "--product-key", "{" + DEFAULT_PRODUCT_KEY + "}", "--batches", str(tmp_path / "batches.json"),
         "--hits", str(tmp_path / "hits.json")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        state_file = tmp_path / "state" / "peers.json"
        deadline = time.monotonic() + 20
        while not state_file.exists() and runner.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        state = json.loads(state_file.read_text())
        ctx = ssl.create_default_context(cafile=state["env"]["SSL_CERT_FILE"])

        async def agent():
            uri = f"wss://{state['endpoint']['host']}/endpoint/{DEFAULT_ENDPOINT_ID}/command/batch"
            async with open_channel(uri, ctx) as ws:
                batch = json.loads(await ws.recv())
                await ws.send(json.dumps(dict(batch, status="SUCCESS")) + "\n")

        asyncio.run(agent())
        host, port = state["vorpane"]["host"].split(":")
        conn = http.client.HTTPSConnection(host, int(port), context=ctx, timeout=10)
        conn.request("GET", "/v1/hashes/hits", body=b'["aa11"]', headers={"Authorization": GOOD_AUTH})
        assert json.loads(conn.getresponse().read())["malware"] == [{"hash": "aa11", "description": "EICAR"}]
        conn.close()
    finally:
        runner.send_signal(signal.SIGTERM)
        out, _ = runner.communicate(timeout=20)
    assert runner.returncode == 0, out
    assert '"status": "SUCCESS"' in out and "/v1/hashes/hits -> 200" in out and "[peers] stopping" in out
