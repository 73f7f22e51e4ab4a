"""File scans against the stand-in endpoint and hash services, on Linux and under Wine.

A fixture tree holds a planted malware sample with copies in other folders, a file on the
customer's "prohibit" list, a file the customer only watches, deep below a path of more than
260 characters, clean files and a file too small to profile; on Linux also symbolic links
(a file link and a folder link leading out of the tree to more malware), a malware copy
whose name is not UTF-8, and a folder the agent may not read (the agent runs as an ordinary
user there, since root reads anything).
A SCAN_FILES command scans it; the test checks the report posted to "/filescan/report", the
look-up requests, the quarantined files (opened with an independent AES-GCM under the MD5
of the product key), the log lines and the program data. A second scan for PNG files only
finds nothing and posts null hit lists.

Under Wine one more scan runs without CORVEL_SCAN_ROOTS in a prefix of its own whose only
drives are C: and a fixture D:, so that the roots come from the logical drives, in letter
order."""
import datetime
import grp
import hashlib
import json
import os
import pathlib
import pwd
import shutil
import tempfile
import time

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from agent_side import PRODUCT_KEY, LinuxSide, WineSide, agent_config, linux_agent, windows_agent
from commands import batch, command, run_command
from program_data import original_paths
from wine_trust import trust_ca_in_wine_prefix
from winehelp import Wine

# Contents. The detector sees "MZ" as a program; the rest is text or a PNG header.
MALWARE = b"MZ" + bytes(30) + b"corvel end-to-end malware sample, not a real program\n" * 8
OUTSIDE_MALWARE = b"MZ" + b"malware outside the scanned tree, behind a folder link\n" * 4
LOCKED_MALWARE = b"MZ" + b"malware in a folder the agent may not list\n" * 4
FORBIDDEN = b"%PDF-1.4\n% a document on the customer's prohibit list\n" * 3
WATCHED = b"a file deep below a long path, which the customer only watches\n" * 2
CLEAN_TEXT = b"nothing to see here, an ordinary text file\n"
PNG = b"\x89PNG\r\n\x1a\n" + bytes.fromhex("0000000d49484452") + b"\x00\x00\x00\x10" * 2 + b"clean picture" * 4
TINY = b"too small"

LONG = "deep-" + "x" * 70  # one folder name; four of them make a path over 260 characters


def epoch(text):
    return datetime.datetime.fromisoformat(text).timestamp()


def md5(b):
    return hashlib.md5(b).hexdigest()


def sha1(b):
    return hashlib.sha1(b).hexdigest()


def sha256(b):
    return hashlib.sha256(b).hexdigest()


def hashes_of(b):
    return [md5(b), sha1(b), sha256(b)]


def scan_config(peer, vorpane, priority=None):
    return agent_config(peer.host, vorpane_host=vorpane.host, scan_priority=priority)


def start_agent(side, peer, vorpane, data="data", roots=("tree",), priority=None):
    """An agent of the side scanning the roots, once it is on the peer's command channel."""
    return side.start(scan_config(peer, vorpane, priority), data=data, scan_roots=roots, quiet_routines=True,
                      connect_to=peer)


def linux_scan_side(request):
    linux_agent()  # skips before anything is made
    # Never under the repository; mkdtemp's folder is private to root until handed over.
    root = tempfile.mkdtemp(prefix="corvel-scan-e2e-")
    as_root = os.geteuid() == 0
    # Root may read every folder: the unreadable folder needs an agent that is not root.
    run_as = None
    if as_root and shutil.which("setpriv"):
        try:
            pwd.getpwnam("nobody"), grp.getgrnam("nogroup")
            run_as = ("nobody", "nogroup")
        except KeyError:
            run_as = None
    side = LinuxSide(root, pki=request.getfixturevalue("pki"), run_as=run_as)
    side.can_lock = not as_root or run_as is not None
    return side


@pytest.fixture(params=["linux", "windows"])
def side(request):
    """The side's folder is removed at the end (on Linux a temporary folder of its own, which an
    agent of another user may reach)."""
    if request.param == "linux":
        s = linux_scan_side(request)
    else:
        s = request.getfixturevalue("wine_side")
        s.can_lock = False  # Wine runs as root here: a folder of mode 000 is read anyway
    request.addfinalizer(s.remove)
    return s


def plant_tree(side):
    """Writes the fixture tree below "tree"; returns {name: agent path text} of its files and
    {name: host path}."""
    files = {
        "malware": ("tree/a-malware/evil.exe", MALWARE),
        "forbidden": ("tree/b-prohibit/forbidden.pdf", FORBIDDEN),
        "copy": ("tree/c-copies/evil-copy.exe", MALWARE),
        "copy2": ("tree/c-copies/more/evil-again.exe", MALWARE),
        "watched": ("tree/f-deep/" + "/".join([LONG] * 4) + "/watched.txt", WATCHED),
        "clean": ("tree/g-clean/readme.txt", CLEAN_TEXT),
        "png": ("tree/g-clean/picture.png", PNG),
        "tiny": ("tree/g-clean/tiny.txt", TINY),
    }
    paths, hosts = {}, {}
    for name, (rel, content) in files.items():
        text, host = side.path(rel)
        host.parent.mkdir(parents=True, exist_ok=True)
        host.write_bytes(content)
        paths[name], hosts[name] = text, host
    assert len(paths["watched"]) > 260
    paths["copies"] = ["malware", "copy", "copy2"]
    if not side.windows:
        # Wine lists Unix symbolic links as plain files: links are a Linux case.
        _, outside = side.path("outside/secret.exe")
        outside.parent.mkdir(parents=True)
        outside.write_bytes(OUTSIDE_MALWARE)
        _, links = side.path("tree/d-links")
        links.mkdir()
        (links / "evil-link.exe").symlink_to("../a-malware/evil.exe")
        (links / "out").symlink_to(outside.parent, target_is_directory=True)
        # A name that is not UTF-8 (the byte 0xff): reported with U+FFFD, handled by its own bytes.
        text, host = side.path("tree/c-copies/more/evil-\udcff.exe")
        host.write_bytes(MALWARE)
        paths["odd"], hosts["odd"] = text.replace("\udcff", "\ufffd"), host
        paths["copies"].append("odd")
    if side.can_lock:
        _, locked = side.path("tree/e-locked/inner")
        locked.mkdir(parents=True)
        (locked / "hidden.exe").write_bytes(LOCKED_MALWARE)
        paths["locked"] = side.path("tree/e-locked")[0]
    return paths, hosts


def lock_tree(side):
    if side.can_lock:
        os.chmod(side.path("tree/e-locked")[1], 0)


def quarantine_key():
    return hashlib.md5(PRODUCT_KEY.encode()).digest()


def opened(sealed):
    return AESGCM(quarantine_key()).decrypt(sealed[:12], sealed[12:], None)


def test_a_scan_quarantines_every_copy_of_malware_and_reports_each_hit(side, make_endpoint_peer, make_vorpane_peer):
    peer = make_endpoint_peer()
    vorpane = make_vorpane_peer()
    vorpane.add_malware(md5(MALWARE), "Corvel test sample")
    vorpane.add_malware(sha256(OUTSIDE_MALWARE), "must never be looked up")
    vorpane.add_malware(sha1(LOCKED_MALWARE), "must never be looked up")
    vorpane.add_custom(sha256(FORBIDDEN), "prohibit", "not allowed on this host")
    vorpane.add_custom(sha1(WATCHED), "alert", "watched by the customer")
    paths, hosts = plant_tree(side)
    # On Linux a non-root agent restores the normal class it read only if it never left it.
    priority = None if side.windows else 32
    agent = start_agent(side, peer, vorpane, priority=priority)
    lock_tree(side)

    cmd = run_command(peer, agent, "SCAN_FILES", {"mimetypes": ["*"]})
    assert cmd["status"] == "SUCCESS", cmd
    assert cmd.get("message", "") == ""

    # ---- the look-ups: every distinct content once, nothing from behind a link or a lock
    contents = [MALWARE, FORBIDDEN, WATCHED, CLEAN_TEXT, PNG]
    asked = [h for r in vorpane.requests for h in r.hashes]
    assert sorted(asked) == sorted(h for c in contents for h in hashes_of(c))
    assert all(r.credentials == ("127.0.0.1", PRODUCT_KEY) for r in vorpane.requests)

    # ---- the report
    post = peer.wait_posts(1, "/filescan/report", timeout=agent.timeout)[0]
    assert post.status == 200 and post.headers.get("Product-Key") == PRODUCT_KEY
    assert list(post.json) == ["data", "collectTime"]
    report = post.json["data"]
    assert list(report) == ["scan", "hits"]
    assert list(report["scan"]) == ["total", "mimetypes", "durationMins"]
    assert report["scan"]["total"] == len(contents)
    assert report["scan"]["mimetypes"] == ["*"]
    assert 0 <= report["scan"]["durationMins"] < 5
    hits = report["hits"]
    assert list(hits) == ["total", "malware", "custom"]
    copies = [paths[c] for c in paths["copies"]]
    # every copy of the malware, the prohibited file, the watched one
    assert hits["total"] == len(copies) + 2

    malware = hits["malware"]
    assert malware["total"] == len(copies)
    # In the walk's order: a later copy gets the response its content already got.
    assert [h["path"] for h in malware["hits"]] == copies
    quarantine_dir = agent.data_text + side.sep + "Quarantine"
    names = []
    for h in malware["hits"]:
        assert list(h) == ["path", "hash", "description", "response"]
        assert h["hash"] == md5(MALWARE) and h["description"] == "Corvel test sample"
        r = h["response"]
        assert list(r) == ["operation", "status", "details", "timestamp"], r
        assert r["operation"] == "quarantine" and r["status"] == "SUCCESS"
        assert r["timestamp"].endswith("Z")
        assert list(r["details"]) == ["name", "isEncrypted", "dirpath"]
        assert r["details"]["isEncrypted"] is True and r["details"]["dirpath"] == quarantine_dir
        names.append(r["details"]["name"])

    custom = hits["custom"]
    assert custom["total"] == 2
    forbidden, watched = custom["hits"]
    assert list(forbidden) == ["path", "hash", "description", "action", "response"]
    assert (forbidden["path"], forbidden["hash"], forbidden["action"]) == (
        paths["forbidden"], sha256(FORBIDDEN), "prohibit")
    assert forbidden["response"]["status"] == "SUCCESS", forbidden
    names.append(forbidden["response"]["details"]["name"])
    assert watched == {"path": paths["watched"], "hash": sha1(WATCHED), "description": "watched by the customer",
                       "action": "alert"}

    # ---- the quarantine: each file sealed on its own, under its original path's entry
    _, data_dir = side.path("data")
    assert len(set(names)) == len(copies) + 1
    for name, content in zip(names, [MALWARE] * len(copies) + [FORBIDDEN]):
        assert opened((data_dir / "Quarantine" / name).read_bytes()) == content
    saved = original_paths(data_dir)
    assert sorted(saved) == sorted(names)
    # (The name that is not UTF-8 is left out: which text the program data keeps for it is
    # the quarantine store's matter.)
    for n, p in zip(names, copies + [paths["forbidden"]]):
        if "\ufffd" not in p:
            assert saved[n] == p
    for name in paths["copies"] + ["forbidden"]:
        assert not hosts[name].exists(), name
    for name in ("watched", "clean", "png", "tiny"):
        assert hosts[name].exists(), name
    if not side.windows:
        links = side.path("tree/d-links")[1]
        assert (links / "evil-link.exe").is_symlink() and (links / "out").is_symlink()
        assert side.path("outside/secret.exe")[1].read_bytes() == OUTSIDE_MALWARE

    # ---- the log
    lines = agent.log()
    msgs = [r["msg"] for r in lines]
    start = msgs.index("Starting file scan")
    order = ["Starting file scan", "Hash collection summary", "File scan summary", "Posted filescan report",
             "File scan complete"]
    assert [m for m in msgs[start:] if m in order] == order
    expected_class = 64 if side.windows else 32
    assert f"Set process priority to {expected_class}" in msgs[start:]
    assert "Restored process priority to 32" in msgs[start:]
    collected = agent.records("Hash collection summary")[-1]
    assert collected["totalCollected"] == 3 * len(contents)
    summary = agent.records("File scan summary")[-1]
    assert [k for k in summary if k.startswith("total") or k == "durationMins"] == [
        "totalScanned", "durationMins", "totalHits", "totalMalwareHits", "totalCustomHits"]
    assert (summary["totalScanned"], summary["totalHits"], summary["totalMalwareHits"],
            summary["totalCustomHits"]) == (len(contents), len(copies) + 2, len(copies), 2)
    assert agent.records("Posted filescan report")[-1]["path"] == "/filescan/report"
    placed = agent.records("File placed in quarantine")
    assert [(r["class"], r["path"]) for r in placed] == [("malware", c) for c in copies] + [
        ("prohibited", paths["forbidden"])]
    assert [r["quarantineFilename"] for r in placed] == names
    assert all(r["quarantineDirectory"] == quarantine_dir and r["wasEncrypted"] is True for r in placed)
    searched = agent.records("Searched hashes for hits")
    assert sum(r["numberSearched"] for r in searched) == 3 * len(contents)
    assert all(r["level"] == "DEBUG" for r in searched)
    walk_errors = agent.records("Error when walking file tree")
    if side.can_lock:
        assert len(walk_errors) == 1 and walk_errors[0]["level"] == "WARN"
        assert paths["locked"] in walk_errors[0]["err"], walk_errors
    else:
        assert walk_errors == []
    assert not agent.records("Error when placing file in quarantine")
    assert not agent.records("Error when searching hashes for hits")

    # ---- a second scan for PNG files only: one clean file, null hit lists
    posts = len(peer.posts_to("/filescan/report"))
    second_start = time.time()
    cmd = run_command(peer, agent, "SCAN_FILES", {"mimetypes": ["image/png"]})
    assert cmd["status"] == "SUCCESS", cmd
    report = peer.wait_posts(posts + 1, "/filescan/report", timeout=agent.timeout)[-1].json["data"]
    assert report["scan"]["total"] == 1 and report["scan"]["mimetypes"] == ["image/png"]
    assert report["hits"] == {"total": 0, "malware": {"total": 0, "hits": None},
                              "custom": {"total": 0, "hits": None}}
    assert vorpane.requests[-1].hashes == hashes_of(PNG)
    # The program data is written at the stop: with the end of the last scan.
    assert agent.stop() == 0
    cache = json.loads((data_dir / "cache.json").read_text())
    assert second_start < epoch(cache["routine"]["scanFiles"]["lastRuntime"]) < time.time()


# ---- roots from the logical drives (Windows) ------------------------------------------


@pytest.fixture
def drives_prefix(wine_trusting_peers, pki, tmp_path):
    """A copy of the session's Wine prefix whose only drives are C: and D: (a fixture
    folder), with its own wineserver; killed and removed at the end."""
    exe = windows_agent()
    prefix = tmp_path / "drives-prefix"
    shutil.copytree(wine_trusting_peers.prefix, prefix, symlinks=True)
    w = Wine(prefix)
    # The copy's registry may predate the session's import: trust the CA again (through
    # Z:, which goes away next).
    trust_ca_in_wine_prefix(prefix, pki.ca_pem, env=w.env)
    w.shutdown(wait=True)
    d_root = tmp_path / "drive-d"
    d_root.mkdir()
    dosdevices = prefix / "dosdevices"
    for link in dosdevices.iterdir():
        if len(link.name) == 2 and link.name[1] == ":" and link.name != "c:":
            link.unlink()
    (dosdevices / "d:").symlink_to(d_root, target_is_directory=True)
    # Run from C: (without Z: a Unix path has no drive).
    shutil.copyfile(exe, prefix / "drive_c" / "corvel.exe")
    yield w, d_root
    w.shutdown(wait=True)
    shutil.rmtree(prefix, ignore_errors=True)  # a whole prefix: not left for pytest to keep


def test_without_scan_roots_every_logical_drive_is_scanned_in_letter_order(drives_prefix, make_endpoint_peer,
                                                                            make_vorpane_peer):
    w, d_root = drives_prefix
    peer = make_endpoint_peer()
    vorpane = make_vorpane_peer()
    c_png = PNG + b"on drive C"
    d_png = PNG + b"on drive D"
    vorpane.add_custom(md5(d_png), "alert", "on D")
    vorpane.add_custom(md5(c_png), "alert", "on C")
    (d_root / "pic.png").write_bytes(d_png)
    # Reachable only through a Z: drive (the host's "/"), which this prefix no longer has.
    z_png = PNG + b"only through Z:"
    vorpane.add_custom(md5(z_png), "alert", "on Z")
    (d_root.parent / "only-on-z.png").write_bytes(z_png)
    (d_root / "notes.txt").write_bytes(CLEAN_TEXT)
    w.host_path(r"C:\scan-drives").mkdir(parents=True, exist_ok=True)
    w.host_path(r"C:\scan-drives\pic.png").write_bytes(c_png)
    side = WineSide(w, r"C:\scan-drives", exe=r"C:\corvel.exe")
    try:
        # No CORVEL_SCAN_ROOTS; the output goes nowhere, since this prefix's first program
        # starts Wine's system processes, which would hold its pipes.
        agent = side.start(scan_config(peer, vorpane), scan_roots=None, quiet_routines=True, connect_to=peer,
                           capture_output=False)
        cmd = run_command(peer, agent, "SCAN_FILES", {"mimetypes": ["image/png"]})
        assert cmd["status"] == "SUCCESS", cmd
        report = peer.wait_posts(1, "/filescan/report", timeout=agent.timeout)[-1].json["data"]
    finally:
        side.close()

    # C:\ is walked before D:\, each root joined to its names without a doubled separator.
    custom = report["hits"]["custom"]["hits"]
    assert [h["path"] for h in custom] == [r"C:\scan-drives\pic.png", r"D:\pic.png"]
    asked = [h for r in vorpane.requests for h in r.hashes]
    assert asked.index(md5(c_png)) < asked.index(md5(d_png))
    assert md5(z_png) not in asked
    assert report["scan"]["mimetypes"] == ["image/png"]
    assert not agent.records("Error when walking file tree")


def test_a_file_changed_after_it_was_hashed_is_not_quarantined(linux_side, make_endpoint_peer, make_vorpane_peer):
    """Linux: the hash service holds its answer while the test changes the flagged files, as
    a user would right after the agent read them: one is renamed away and a decoy put at its
    name, one grows sparse to 1 GiB. Neither is quarantined and each hit says why; a third,
    with a second name made before the scan, is quarantined with a warning."""
    peer = make_endpoint_peer()
    vorpane = make_vorpane_peer()
    contents = {name: b"MZ" + f"malware that is {name} after hashing\n".encode() * 4
                for name in ("swapped", "grown", "linked")}
    for c in contents.values():
        vorpane.add_malware(md5(c), "held")
    paths = {}
    for name, c in contents.items():
        text, host = linux_side.path(f"tree/{name}.exe")
        host.parent.mkdir(parents=True, exist_ok=True)
        host.write_bytes(c)
        paths[name] = (text, host)
    _, other_name = linux_side.path("elsewhere/linked-too.exe")
    other_name.parent.mkdir(parents=True, exist_ok=True)
    os.link(paths["linked"][1], other_name)
    _, hidden = linux_side.path("elsewhere/renamed-away.exe")

    vorpane.delay_secs = 2.0  # each request is recorded at once, answered after this
    agent = start_agent(linux_side, peer, vorpane)
    b = batch(command("SCAN_FILES", {"mimetypes": ["*"]}))
    peer.push(b)
    vorpane.wait_requests(1, timeout=agent.timeout)
    os.rename(paths["swapped"][1], hidden)
    paths["swapped"][1].write_bytes(b"a decoy")
    os.truncate(paths["grown"][1], 1 << 30)

    cmd = peer.wait_reply(b["id"], timeout=agent.timeout).json["commands"][0]
    assert cmd["status"] == "SUCCESS", cmd
    report = peer.wait_posts(1, "/filescan/report", timeout=agent.timeout)[0].json["data"]
    responses = {h["path"]: h["response"] for h in report["hits"]["malware"]["hits"]}
    assert sorted(responses) == sorted(text for text, _ in paths.values())
    for name in ("swapped", "grown"):
        text = paths[name][0]
        r = responses[text]
        assert (r["status"], r["error"], r["details"]) == (
            "FAILURE", f"file changed since it was scanned: {text}", {}), r
        assert agent.records("Error when placing file in quarantine", path=text)
    assert responses[paths["linked"][0]]["status"] == "SUCCESS"
    warned = agent.wait_log("Quarantined file has other links", path=paths["linked"][0])
    assert warned["level"] == "WARN" and warned["links"] == 2

    # Nothing of the changed files was touched or copied; the linked one lives on elsewhere.
    assert paths["swapped"][1].read_bytes() == b"a decoy"
    assert hidden.read_bytes() == contents["swapped"]
    assert paths["grown"][1].stat().st_size == 1 << 30
    assert not paths["linked"][1].exists() and other_name.read_bytes() == contents["linked"]
    _, data_dir = linux_side.path("data")
    assert [p.stat().st_size for p in (data_dir / "Quarantine").iterdir()] == [len(contents["linked"]) + 28]


def test_without_scan_roots_a_file_in_dev_shm_is_scanned(linux_side, make_endpoint_peer, make_vorpane_peer):
    """Linux: with no CORVEL_SCAN_ROOTS the scan walks "/" and every mount of a local data file
    system, tmpfs included, so a program a user keeps in /dev/shm is found and quarantined.
    The agent runs in a mount namespace of its own in which /mnt and /media are empty tmpfs
    mounts, so that it walks only this machine's root file system, /dev/shm and the like; one
    rare type is asked for, so most files cost a look at their first bytes only."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare for a mount namespace of the test's own")
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no /dev/shm here")
    peer = make_endpoint_peer()
    vorpane = make_vorpane_peer()
    shm = pathlib.Path("/dev/shm") / f"corvel-e2e-{os.getpid()}-{time.monotonic_ns()}.rar"
    content = b"Rar!\x1a\x07\x00" + f"a program kept in shared memory {shm.name}\n".encode() * 4
    shm.write_bytes(content)
    try:
        vorpane.add_malware(md5(content), "kept in /dev/shm")
        mounts = " && ".join(f"mount -t tmpfs corvel-e2e {d}" for d in ("/mnt", "/media") if os.path.isdir(d))
        linux_side.argv_prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                  (mounts + " && " if mounts else "") + 'exec "$@"', "sh"]
        agent = linux_side.start(scan_config(peer, vorpane, priority=32), scan_roots=None, quiet_routines=True,
                                 connect_to=peer)
        b = batch(command("SCAN_FILES", {"mimetypes": ["application/vnd.rar"]}))
        peer.push(b)
        cmd = peer.wait_reply(b["id"], timeout=900).json["commands"][0]
        assert cmd["status"] == "SUCCESS", cmd
        report = peer.wait_posts(1, "/filescan/report", timeout=agent.timeout)[0].json["data"]
        hits = {h["path"]: h for h in report["hits"]["malware"]["hits"]}
        assert str(shm) in hits, sorted(hits)
        assert hits[str(shm)]["response"]["status"] == "SUCCESS", hits[str(shm)]
        assert not shm.exists()
        assert not [p for p in hits if p.startswith(("/mnt/", "/media/", "/proc/", "/sys/"))], sorted(hits)
    finally:
        shm.unlink(missing_ok=True)
