"""One scan against a hash service that lies, floods, stalls and trickles, on Linux and
under Wine at the same time (each build's scan takes about 90 s, so they run side by side).

With "hashBatchSize" 3 every file is a look-up of its own, and the four look-up threads
have the slow answers in flight together:

    repeated.exe   its malware hit repeated 1,000 times: one report entry, one quarantine
    unasked.txt    its answer names the hash of clean.txt (asked in another look-up) and a
                   hash nobody asked: neither is honoured, nor kept for later files
    flood.exe      an answer of 17 MiB naming it: the look-up fails at 16 MiB, the file stays
    silent.exe     headers and body never come: the look-up fails after 60 s without a byte
    trickle.exe    an answer of 90 bytes sent one byte a second: it succeeds and the file goes
    clean.txt      answered as usual, with nothing

The scan still ends and posts its report; the two failed look-ups each give the WARN
"Error when searching hashes for hits" with the request's error."""
import asyncio
import hashlib
import json
import threading
import time

import pytest
from aiohttp import web

from agent_side import LinuxSide, agent_config
from commands import batch, command

CONTENTS = {
    "repeated.exe": b"MZ" + b"malware whose hit comes back a thousand times\n" * 4,
    "unasked.txt": b"an ordinary file whose answer names files it was not asked about\n" * 2,
    "flood.exe": b"MZ" + b"malware whose answer is too large to read\n" * 4,
    "silent.exe": b"MZ" + b"malware whose answer never comes\n" * 4,
    "trickle.exe": b"MZ" + b"malware whose answer comes one byte a second\n" * 4,
    "clean.txt": b"nothing to see here, an ordinary text file\n" * 2,
}
LIMIT = 16 * 1024 * 1024
TRICKLE_SECS = 90
SCAN_WAIT_SECS = 240  # the longest look-up is the trickle's 90 s; Wine is slower at the rest


def md5(b):
    return hashlib.md5(b).hexdigest()


def malware_hit(content, description):
    return {"hash": md5(content), "description": description}


async def repeated(request, body):
    hit = malware_hit(CONTENTS["repeated.exe"], "repeated")
    return web.json_response({"malware": [hit] * 1000, "custom": []})


async def unasked(request, body):
    return web.json_response({
        "malware": [malware_hit(CONTENTS["clean.txt"], "not asked in this look-up"),
                    {"hash": "0" * 32, "description": "asked by nobody"}],
        "custom": [{"hash": md5(CONTENTS["clean.txt"]), "action": "prohibit", "description": "not asked"}]})


def gone(request):
    return request.transport is None or request.transport.is_closing()


async def flood(request, body):
    doc = json.dumps({"malware": [malware_hit(CONTENTS["flood.exe"], "in a flood")], "custom": []}).encode()
    head, tail = doc[:-1] + b',"padding":"', b'"}'
    pad = LIMIT + 1024 * 1024
    response = web.StreamResponse(headers={"Content-Type": "application/json"})
    response.content_length = len(head) + pad + len(tail)
    await response.prepare(request)
    await response.write(head)
    chunk = b"x" * (64 * 1024)
    for _ in range(pad // len(chunk)):
        try:
            if gone(request):  # the agent stopped reading at its limit
                return response
            await asyncio.wait_for(response.write(chunk), 5)
        except (asyncio.TimeoutError, ConnectionError):
            return response
    await response.write(tail)
    await response.write_eof()
    return response


async def silent(request, body):
    for _ in range(600):  # until the agent gives up and hangs up
        if gone(request):
            break
        await asyncio.sleep(1)
    return web.Response(status=500)


async def trickle(request, body):
    doc = json.dumps({"malware": [malware_hit(CONTENTS["trickle.exe"], "trickled")], "custom": []}).encode()
    doc = doc.ljust(TRICKLE_SECS, b" ")
    response = web.StreamResponse(headers={"Content-Type": "application/json"})
    response.content_length = len(doc)
    await response.prepare(request)
    for i in range(len(doc)):
        await response.write(doc[i:i + 1])
        await asyncio.sleep(1)
    await response.write_eof()
    return response


MISBEHAVIOURS = {"repeated.exe": repeated, "unasked.txt": unasked, "flood.exe": flood, "silent.exe": silent,
                 "trickle.exe": trickle}


class Scan:
    """One build's agent, its stand-in services and its tree, and the scan's answer."""

    def __init__(self, side, make_endpoint_peer, make_vorpane_peer):
        self.side = side
        self.peer = make_endpoint_peer()
        self.vorpane = make_vorpane_peer()
        for name, answer in MISBEHAVIOURS.items():
            self.vorpane.misbehave(md5(CONTENTS[name]), answer)
        self.paths, self.hosts = {}, {}
        for name, content in CONTENTS.items():
            text, host = side.path("tree/" + name)
            host.parent.mkdir(parents=True, exist_ok=True)
            host.write_bytes(content)
            self.paths[name], self.hosts[name] = text, host
        config = agent_config(self.peer.host, vorpane_host=self.vorpane.host)
        config["routine"]["scanFiles"]["hashBatchSize"] = 3
        self.agent = side.start(config, scan_roots=("tree",), quiet_routines=True, connect_to=self.peer)
        self.batch = batch(command("SCAN_FILES", {"mimetypes": ["*"]}))
        self.reply = None
        self.error = None

    def run(self):
        try:
            self.peer.push(self.batch)
            self.reply = self.peer.wait_reply(self.batch["id"], timeout=SCAN_WAIT_SECS)
        except BaseException as e:  # noqa: BLE001  (reported by the test's thread)
            self.error = e


def sides(request, tmp_path):
    """The Linux side and the Wine side, each as far as it can be had here."""
    found = []
    try:
        found.append(LinuxSide(tmp_path / "linux", pki=request.getfixturevalue("pki")))
        request.addfinalizer(found[-1].remove)
    except pytest.skip.Exception:
        pass
    try:
        found.append(request.getfixturevalue("wine_side"))
        request.addfinalizer(found[-1].remove)
    except pytest.skip.Exception:
        pass
    if not found:
        pytest.skip("neither agent is built")
    return found


def test_a_scan_survives_a_hash_service_that_lies_floods_stalls_and_trickles(
        request, tmp_path, make_endpoint_peer, make_vorpane_peer):
    scans = [Scan(side, make_endpoint_peer, make_vorpane_peer) for side in sides(request, tmp_path)]
    started = time.monotonic()
    threads = [threading.Thread(target=s.run) for s in scans]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s in scans:
        check(s, time.monotonic() - started)


def check(s, elapsed):
    build = "windows" if s.side.windows else "linux"
    assert s.error is None, (build, s.error)
    [cmd] = s.reply.json["commands"]
    assert cmd["status"] == "SUCCESS", (build, cmd)
    # The trickle succeeded, so the scan took at least its 90 s.
    assert elapsed >= TRICKLE_SECS - 1, build

    # Every file was asked about once, in a look-up of its own.
    asked = sorted(tuple(sorted(r.hashes)) for r in s.vorpane.requests if r.hashes)
    assert len(asked) == len(CONTENTS), (build, asked)

    report = s.peer.wait_posts(1, "/filescan/report", timeout=s.agent.timeout)[0].json["data"]
    # The failed look-ups (flood, silence) count no file as scanned.
    assert report["scan"]["total"] == len(CONTENTS) - 2, (build, report["scan"])
    malware = report["hits"]["malware"]
    assert malware["total"] == 2, (build, malware)
    assert sorted((h["path"], h["description"]) for h in malware["hits"]) == sorted(
        [(s.paths["repeated.exe"], "repeated"), (s.paths["trickle.exe"], "trickled")]), build
    assert all(h["response"]["status"] == "SUCCESS" for h in malware["hits"]), (build, malware)
    assert report["hits"]["custom"] == {"total": 0, "hits": None}, build
    assert report["hits"]["total"] == 2, build

    for name in ("repeated.exe", "trickle.exe"):
        assert not s.hosts[name].exists(), (build, name)
    for name in ("unasked.txt", "flood.exe", "silent.exe", "clean.txt"):
        assert s.hosts[name].read_bytes() == CONTENTS[name], (build, name)

    failed = s.agent.records("Error when searching hashes for hits")
    assert [r["level"] for r in failed] == ["WARN", "WARN"], (build, failed)
    errors = sorted(r["err"] for r in failed)
    assert any(e.endswith(f"response body larger than {LIMIT} bytes") for e in errors), (build, errors)
    assert any(e.endswith("no data received for 60 seconds") for e in errors), (build, errors)
    placed = s.agent.records("File placed in quarantine")
    assert sorted(r["path"] for r in placed) == sorted([s.paths["repeated.exe"], s.paths["trickle.exe"]]), build
    # The counts of each answer are what was honoured: the repeats once, the unasked none.
    counts = sorted((r["numberMalwareHits"], r["numberCustomHits"])
                    for r in s.agent.records("Searched hashes for hits") if r["numberSearched"])
    assert counts == [(0, 0), (0, 0), (1, 0), (1, 0)], (build, counts)
    assert s.agent.records("File scan complete"), build
