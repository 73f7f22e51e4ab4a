"""The digest cache across scans of one agent, on Linux and under Wine.

A small tree is scanned four times by one agent: a second scan shows the same report and the
same look-ups as the first, and on Linux opens no file of the tree (the agent's own DEBUG
count, and inotify's open events from this test); a file rewritten with its modification
time put back is hashed again and its new digest looked up; a damaged cache is discarded
with one WARN and every file hashed. Under Wine the volume has no change journal: the cache
stays empty and every scan hashes everything, with the same report."""
import ctypes
import hashlib
import mmap
import os
import struct
import time

import pytest

from agent_side import agent_config
from commands import batch, command

WATCHED = b"a watched file the customer only reports\n" * 3
FILES = {
    "tree/a/watched.txt": WATCHED,
    "tree/a/copy-of-watched.txt": WATCHED,
    "tree/b/clean.txt": b"an ordinary clean text file of the digest cache test\n",
    "tree/b/picture.png": b"\x89PNG\r\n\x1a\n" + bytes.fromhex("0000000d49484452") + b"pixels" * 8,
    "tree/b/c/deeper.bin": bytes(range(256)) * 4,
    "tree/b/c/tiny": b"small",
}
HASHED = len(FILES) - 1  # the tiny file is too small to profile

IN_OPEN = 0x20
IN_ISDIR = 0x40000000


class OpenWatch:
    """The files opened below some folders while it watches (inotify)."""

    def __init__(self, folders):
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        for f in folders:
            assert self.libc.inotify_add_watch(self.fd, str(f).encode(), IN_OPEN) >= 0

    def opened_files(self):
        names = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return names
            off = 0
            while off < len(data):
                _, mask, _, size = struct.unpack_from("iIII", data, off)
                name = data[off + 16:off + 16 + size].rstrip(b"\0").decode(errors="replace")
                if not mask & IN_ISDIR:
                    names.append(name)
                off += 16 + size

    def close(self):
        os.close(self.fd)


@pytest.fixture(params=["linux", "windows"])
def side(request):
    return request.getfixturevalue("linux_side" if request.param == "linux" else "wine_side")


def md5(b):
    return hashlib.md5(b).hexdigest()


def scan(agent, peer, vorpane, params=None):
    """One SCAN_FILES; its report's hits, the hashes it looked up and its DEBUG summary."""
    asked = len(vorpane.requests)
    summaries = len(agent.records("Digest cache summary"))
    b = batch(command("SCAN_FILES", params or {"mimetypes": ["*"]}))
    peer.push(b)
    cmd = peer.wait_reply(b["id"], timeout=agent.timeout).json["commands"][0]
    assert cmd["status"] == "SUCCESS", cmd
    report = peer.posts_to("/filescan/report")[-1].json["data"]
    hashes = sorted(h for r in vorpane.requests[asked:] for h in r.hashes)
    summary = agent.wait_count("Digest cache summary", summaries + 1)[-1]
    assert summary["level"] == "DEBUG"
    return report["hits"], hashes, summary


def test_a_second_scan_reads_no_file_and_reports_the_same(side, make_endpoint_peer, make_vorpane_peer):
    peer = make_endpoint_peer()
    vorpane = make_vorpane_peer()
    vorpane.add_custom(md5(WATCHED), "watch", "on the customer's list")
    hosts = {}
    for rel, content in FILES.items():
        _, host = side.path(rel)
        host.parent.mkdir(parents=True, exist_ok=True)
        host.write_bytes(content)
        hosts[rel] = host
    if not side.windows:
        time.sleep(2.1)  # files changed less than 2 s before their hashing are not kept
    agent = side.start(agent_config(peer.host, vorpane_host=vorpane.host, scan_priority=32), scan_roots=("tree",),
                       quiet_routines=True, connect_to=peer)
    cache_file = agent.data_dir / "digest.cache"

    hits, hashes, summary = scan(agent, peer, vorpane)
    assert hits["custom"]["total"] == 2 and len(hashes) == 3 * (HASHED - 1)
    assert (summary["filesFromCache"], summary["filesHashed"]) == (0, HASHED)
    saved = agent.wait_log("Saved digest cache")["entries"]
    assert cache_file.exists()

    watch = None if side.windows else OpenWatch({h.parent for h in hosts.values()})
    try:
        again, again_hashes, summary = scan(agent, peer, vorpane)
        opened = watch.opened_files() if watch else []
    finally:
        if watch:
            watch.close()
    assert again == hits and again_hashes == hashes
    if side.windows:
        # No change journal under Wine: nothing kept, everything hashed again.
        assert saved == 0
        assert (summary["filesFromCache"], summary["filesHashed"]) == (0, HASHED)
    else:
        assert saved == HASHED
        assert (summary["filesFromCache"], summary["filesHashed"], summary["bytesHashed"]) == (HASHED, 0, 0)
        assert opened == [], opened

    # The same size and modification time, other content: hashed again, its new digest asked.
    clean = hosts["tree/b/clean.txt"]
    before = clean.stat()
    new_clean = FILES["tree/b/clean.txt"].upper()
    clean.write_bytes(new_clean)
    os.utime(clean, ns=(before.st_atime_ns, before.st_mtime_ns))
    _, third_hashes, summary = scan(agent, peer, vorpane)
    assert md5(new_clean) in third_hashes and md5(FILES["tree/b/clean.txt"]) not in third_hashes
    assert summary["filesHashed"] == (HASHED if side.windows else 1)

    # A damaged cache: one WARN, every file hashed, the report as ever.
    damaged = bytearray(cache_file.read_bytes())
    damaged[-1] ^= 1
    cache_file.write_bytes(bytes(damaged))
    fourth, _, summary = scan(agent, peer, vorpane)
    warned = agent.records("Error when loading digest cache")
    assert len(warned) == 1 and warned[0]["level"] == "WARN" and "fails its checksum" in warned[0]["err"], warned
    assert (summary["filesFromCache"], summary["filesHashed"]) == (0, HASHED)
    assert fourth == hits


def test_full_hash_and_the_setting_turn_the_cache_off(linux_side, make_endpoint_peer, make_vorpane_peer):
    """Linux: SCAN_FILES "fullHash" hashes everything once; "digestCache": false keeps no
    cache at all."""
    peer = make_endpoint_peer()
    vorpane = make_vorpane_peer()
    for rel, content in FILES.items():
        _, host = linux_side.path(rel)
        host.parent.mkdir(parents=True, exist_ok=True)
        host.write_bytes(content)
    time.sleep(2.1)
    config = agent_config(peer.host, vorpane_host=vorpane.host, scan_priority=32)
    agent = linux_side.start(config, scan_roots=("tree",), quiet_routines=True, connect_to=peer)
    scan(agent, peer, vorpane)
    _, _, summary = scan(agent, peer, vorpane, {"fullHash": True})
    assert (summary["filesFromCache"], summary["filesHashed"]) == (0, HASHED)
    _, _, summary = scan(agent, peer, vorpane)
    assert summary["filesFromCache"] == HASHED
    agent.stop()

    config["routine"]["scanFiles"]["digestCache"] = False
    agent = linux_side.start(config, data="data-off", scan_roots=("tree",), quiet_routines=True, connect_to=peer)
    for _ in range(2):
        _, _, summary = scan(agent, peer, vorpane)
        assert (summary["filesFromCache"], summary["filesHashed"]) == (0, HASHED)
    assert not (agent.data_dir / "digest.cache").exists()
    assert not agent.records("Saved digest cache")


def test_a_file_open_for_writing_is_hashed_every_scan(linux_side, make_endpoint_peer, make_vorpane_peer):
    """Linux: a store through a shared writable mapping moves no time of the file after the
    first; a file someone holds open for writing is never kept, so such a change is seen."""
    size = 4096
    benign, evil = b"B" * size, b"EVIL" + b"B" * (size - 4)
    peer = make_endpoint_peer()
    vorpane = make_vorpane_peer()
    vorpane.add_custom(md5(evil), "watch", "changed through a mapping")
    _, victim = linux_side.path("tree/victim.bin")
    _, other = linux_side.path("tree/other.bin")
    victim.parent.mkdir(parents=True, exist_ok=True)
    victim.write_bytes(b"A" * size)
    other.write_bytes(bytes(range(256)) * 16)
    fd = os.open(victim, os.O_RDWR)
    m = mmap.mmap(fd, size, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
    try:
        m[:] = benign  # the first store faults and moves the times; the page stays writable
        time.sleep(2.1)
        agent = linux_side.start(agent_config(peer.host, vorpane_host=vorpane.host, scan_priority=32),
                                 scan_roots=("tree",), quiet_routines=True, connect_to=peer)
        _, hashes, summary = scan(agent, peer, vorpane)
        assert md5(benign) in hashes and summary["filesHashed"] == 2
        assert agent.wait_log("Saved digest cache")["entries"] == 1

        ctime = os.stat(victim).st_ctime_ns
        m[:4] = b"EVIL"
        m.flush()
        assert os.stat(victim).st_ctime_ns == ctime and victim.read_bytes() == evil
        hits, hashes, summary = scan(agent, peer, vorpane)
        assert (summary["filesFromCache"], summary["filesHashed"]) == (1, 1)
        assert md5(evil) in hashes and hits["custom"]["total"] == 1
    finally:
        m.close()
        os.close(fd)
