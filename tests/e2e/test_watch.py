"""On-access protection on Linux: the agent watches its scan root, a tmpfs the test mounts
itself (so that no mark ever lands on the machine's own file systems), and judges every
file written there: a flagged file is quarantined and reported within seconds, a clean one
is looked up and never posted, and the agent's own restore into the root is never looked
up. With the setting off the agent holds no fanotify group at all."""
import errno
import hashlib
import os
import pwd
import secrets
import signal
import subprocess
import tempfile
import time

import pytest

from agent_log import wait_for
from agent_side import LinuxSide, agent_config, linux_agent
from commands import run_command

MALWARE = b"MZ" + bytes(30) + b"corvel watch sample, dropped on the host, not a real program\n" * 4
CLEAN = b"an ordinary text file written while the agent watches\n" * 2


def hashes_of(b):
    return [hashlib.md5(b).hexdigest(), hashlib.sha1(b).hexdigest(), hashlib.sha256(b).hexdigest()]


@pytest.fixture
def linux_side(pki):
    """A side in a folder of its own that other users may pass through (not list), so that an
    unprivileged user can start a program in the watched root."""
    linux_agent()
    if os.geteuid() != 0:
        pytest.skip("fanotify and mounting a tmpfs need root")
    folder = tempfile.mkdtemp(prefix="corvel-watch-e2e-")
    os.chmod(folder, 0o711)
    side = LinuxSide(folder, pki=pki)
    yield side
    side.remove()


@pytest.fixture
def watched_root(linux_side, request):
    """The side's folder "watched" with a small file system of the test's own on it: a tmpfs,
    or, where a test asks for it by parameter, a ramfs (it has no file handles, so the watch
    takes its events with descriptors)."""
    fstype = getattr(request, "param", "tmpfs")
    text, host = linux_side.path("watched")
    host.mkdir(parents=True, exist_ok=True)
    subprocess.run(["mount", "-t", fstype, "-o", "size=48m,mode=0755", "corvel-watch-e2e", str(host)], check=True)
    yield text, host
    subprocess.run(["umount", "-l", str(host)], check=False)


@pytest.fixture
def test_user():
    """A throw-away unprivileged user made for the test (and its group), removed after: (uid, gid)."""
    name = "corvel-e2e-" + secrets.token_hex(3)
    subprocess.run(["useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        entry = pwd.getpwnam(name)
        yield entry.pw_uid, entry.pw_gid
    finally:
        subprocess.run(["userdel", name], check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def watch_config(peer, vorpane, enabled):
    config = agent_config(peer.host, vorpane_host=vorpane.host)
    config["routine"]["watchFiles"] = {"enabled": enabled}
    return config


def watching_agent(side, make_endpoint_peer, make_vorpane_peer, description, enabled=True, roots=("watched",),
                   **watch):
    """An agent of `side` with the watch on (or off) over `roots` and the further watchFiles
    settings `watch`, connected to a new endpoint peer, beside a hash-service peer that names
    MALWARE with `description`: (agent, peer, vorpane)."""
    peer = make_endpoint_peer()
    vorpane = make_vorpane_peer()
    vorpane.add_malware(hashlib.md5(MALWARE).hexdigest(), description)
    config = watch_config(peer, vorpane, enabled)
    config["routine"]["watchFiles"].update(watch)
    agent = side.start(config, scan_roots=roots, quiet_routines=True, connect_to=peer)
    return agent, peer, vorpane


def fanotify_groups(pid):
    fd_dir = f"/proc/{pid}/fd"
    return [n for n in os.listdir(fd_dir) if "fanotify" in os.readlink(os.path.join(fd_dir, n))]


def fs_type(path):
    """The type of the file system mounted at `path`."""
    with open("/proc/self/mounts") as f:
        types = [line.split()[2] for line in f if line.split()[1] == str(path)]
    return types[-1]


def looked_up(vorpane):
    return [h for r in vorpane.requests for h in r.hashes]


@pytest.mark.parametrize("watched_root", ["tmpfs", "ramfs"], indirect=True)
def test_a_flagged_file_written_is_quarantined_and_reported_within_seconds(linux_side, watched_root,
                                                                           make_endpoint_peer, make_vorpane_peer):
    root_text, root = watched_root
    agent, peer, vorpane = watching_agent(linux_side, make_endpoint_peer, make_vorpane_peer, "dropped sample")
    started = agent.wait_log("File watch started")
    assert started["roots"] == [root_text]
    assert len(fanotify_groups(agent.proc.pid)) >= 1

    # A clean file: looked up once it has been quiet, never posted.
    (root / "notes.txt").write_bytes(CLEAN)
    wait_for(lambda: set(hashes_of(CLEAN)) <= set(looked_up(vorpane)), timeout=10, what="the clean file's look-up")

    # A program dropped in a folder, written in two goes: judged once, quarantined, reported.
    (root / "Downloads").mkdir()
    dropped = root / "Downloads" / "dropped.exe"
    written = time.monotonic()
    with open(dropped, "wb") as f:
        f.write(MALWARE[:40])
    with open(dropped, "ab") as f:
        f.write(MALWARE[40:])
    placed = agent.wait_log("File placed in quarantine", timeout=10)
    took = time.monotonic() - written
    assert placed["path"] == f"{root_text}/Downloads/dropped.exe" and placed["class"] == "malware"
    assert not dropped.exists()
    assert took < 8, took
    post = peer.wait_posts(1, "/filescan/report", timeout=15)[0].json["data"]
    assert post["scan"]["mimetypes"] == ["*"]
    assert post["scan"]["total"] >= 1
    [hit] = post["hits"]["malware"]["hits"]
    assert (hit["path"], hit["description"], hit["response"]["status"]) == (
        placed["path"], "dropped sample", "SUCCESS"), hit
    assert post["hits"]["custom"]["hits"] is None
    assert looked_up(vorpane).count(hashlib.md5(MALWARE).hexdigest()) == 1

    # The agent's own restore writes the file back into the root: nothing is looked up.
    asked = len(vorpane.requests)
    restored = run_command(peer, agent, "RESTORE_FILE_FROM_QUARANTINE", {"name": placed["quarantineFilename"]})
    assert restored["status"] == "SUCCESS", restored
    assert dropped.read_bytes() == MALWARE
    time.sleep(3.5)  # the settle time and a batch's wait, and some
    assert len(vorpane.requests) == asked
    assert len(peer.posts_to("/filescan/report")) == 1
    assert not agent.records("Error when watching files")
    assert agent.stop() == 0


def test_with_the_setting_off_nothing_is_watched(linux_side, watched_root, make_endpoint_peer, make_vorpane_peer):
    _, root = watched_root
    agent, peer, vorpane = watching_agent(linux_side, make_endpoint_peer, make_vorpane_peer, "dropped sample",
                                          enabled=False)
    (root / "dropped.exe").write_bytes(MALWARE)
    time.sleep(3.5)
    assert fanotify_groups(agent.proc.pid) == []
    assert not agent.records("File watch started")
    assert vorpane.requests == []
    assert (root / "dropped.exe").exists()
    assert agent.stop() == 0


def test_only_files_under_the_root_are_judged_and_a_file_renamed_into_it_is(linux_side, watched_root,
                                                                          make_endpoint_peer, make_vorpane_peer):
    """The mark covers the whole tmpfs; the root is one folder of it. A flagged file written
    beside the root is not looked up; renamed into the root, it is judged and quarantined."""
    _, fs = watched_root
    root_text, root = linux_side.path("watched/root")
    root.mkdir()
    (fs / "staging").mkdir()
    agent, peer, vorpane = watching_agent(linux_side, make_endpoint_peer, make_vorpane_peer, "renamed into place",
                                          roots=("watched/root",))
    agent.wait_log("File watch started")
    staged = fs / "staging" / "setup.exe"
    staged.write_bytes(MALWARE)
    time.sleep(3.5)
    assert vorpane.requests == []
    os.rename(staged, root / "setup.exe")
    placed = agent.wait_log("File placed in quarantine", timeout=10)
    assert placed["path"] == f"{root_text}/setup.exe"
    assert not (root / "setup.exe").exists()
    assert agent.stop() == 0


def try_exec(path, user):
    """Starts the program as the user (uid, gid): the errno of its refusal (EPERM when denied,
    ENOEXEC when the kernel let it through, since the sample is no real program), or 0."""
    uid, gid = user
    try:
        subprocess.run([str(path)], user=uid, group=gid, extra_groups=[], check=False, timeout=10,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return 0
    except OSError as e:
        return e.errno


def test_known_malware_is_refused_at_exec_until_the_agent_is_killed(linux_side, watched_root, make_endpoint_peer,
                                                                   make_vorpane_peer, test_user):
    """Once a hit made its content known, a copy under a new name is refused at its start
    (EPERM for an unprivileged user) and quarantined, with no look-up waited for; after a
    kill -9 of the agent the kernel lets the next start through."""
    _, root = watched_root
    nobody = test_user
    os.chmod(root, 0o777)
    agent, peer, vorpane = watching_agent(linux_side, make_endpoint_peer, make_vorpane_peer, "known sample",
                                          blockExecution=True)
    agent.wait_log("File watch started")
    (root / "first.exe").write_bytes(MALWARE)
    agent.wait_log("File placed in quarantine", timeout=10)
    assert (linux_side.path("data")[1] / "hits.digests").stat().st_size == 8 + 48

    vorpane.set_response(503)  # the hash service is down: the verdict does not need it
    copy = root / "renamed-copy.bin"
    copy.write_bytes(MALWARE)
    os.chmod(copy, 0o755)
    assert try_exec(copy, nobody) == errno.EPERM
    blocked = agent.wait_log("Blocked execution", timeout=5)
    assert blocked["path"] == f"{linux_side.path('watched')[0]}/renamed-copy.bin"
    assert (blocked["md5"], blocked["sha256"]) == (hashlib.md5(MALWARE).hexdigest(), hashlib.sha256(MALWARE).hexdigest())
    wait_for(lambda: not copy.exists(), timeout=10, what="the blocked copy's quarantine")

    # A clean program is let through (the kernel then finds it is no real program).
    clean = root / "tool.bin"
    clean.write_bytes(CLEAN)
    os.chmod(clean, 0o755)
    assert try_exec(clean, nobody) == errno.ENOEXEC

    agent.kill()  # SIGKILL: the group's descriptor closes with the process
    third = root / "after-kill.bin"
    third.write_bytes(MALWARE)
    os.chmod(third, 0o755)
    assert try_exec(third, nobody) == errno.ENOEXEC


def test_under_wine_a_flagged_file_written_into_the_root_is_quarantined(wine_side, make_endpoint_peer,
                                                                       make_vorpane_peer):
    """Under Wine: directory change notifications over the root: a program dropped in it is
    quarantined by its path in the root's own form. The agent's own restore of it is not
    looked up, but the same file written again after the restore is; nor is its restore of a
    file a command named in another letter case."""
    root_text, root = wine_side.path("watched")
    # Wine reports changes that other programs make below the root's own folder level only for
    # the root itself (its inotify watch does not reach subfolders): the file goes there.
    agent, peer, vorpane = watching_agent(wine_side, make_endpoint_peer, make_vorpane_peer, "dropped sample")
    assert agent.wait_log("File watch started")["roots"] == [root_text]
    (root / "dropped.exe").write_bytes(MALWARE)
    placed = agent.wait_log("File placed in quarantine", timeout=20)
    assert placed["path"] == root_text + "\\dropped.exe"
    assert not (root / "dropped.exe").exists()
    post = peer.wait_posts(1, "/filescan/report", timeout=20)[0].json["data"]
    assert post["hits"]["malware"]["hits"][0]["path"] == placed["path"]

    # Told apart by the restored file's identity, not by its path alone.
    asked = len(vorpane.requests)
    restored = run_command(peer, agent, "RESTORE_FILE_FROM_QUARANTINE", {"name": placed["quarantineFilename"]})
    assert restored["status"] == "SUCCESS", restored
    time.sleep(3.5)  # the settle time and a batch's wait, and some
    assert len(vorpane.requests) == asked
    (root / "dropped.exe").write_bytes(MALWARE)
    wait_for(lambda: len(agent.records("File placed in quarantine")) == 2, timeout=20, what="the rewrite's quarantine")
    assert not (root / "dropped.exe").exists()

    # Windows names files letter case aside: the restore's path (as the command gave it) and
    # the watch's (as the file system names it) are the same file.
    (root / "clean.txt").write_bytes(CLEAN)
    wait_for(lambda: hashlib.md5(CLEAN).hexdigest() in looked_up(vorpane), timeout=20, what="the clean file's look-up")
    time.sleep(1.5)
    name = run_command(peer, agent, "QUARANTINE_FILE", {"path": root_text.swapcase() + "\\CLEAN.TXT"})["details"]["name"]
    asked = len(vorpane.requests)
    restored = run_command(peer, agent, "RESTORE_FILE_FROM_QUARANTINE", {"name": name})
    assert restored["status"] == "SUCCESS", restored
    time.sleep(3.5)
    assert len(vorpane.requests) == asked


def test_a_file_on_a_mount_inside_a_watched_root_is_judged_through_its_own_root(linux_side, watched_root,
                                                                               make_endpoint_peer,
                                                                               make_vorpane_peer):
    """Two roots, one a file system mounted inside the other (as "/" and "/home" are): a file
    written on the inner one is judged and named under the inner root."""
    outer_text, outer = watched_root
    inner = outer / "inner"
    inner.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0755", "corvel-watch-e2e-inner", str(inner)],
                   check=True)
    try:
        agent, peer, vorpane = watching_agent(linux_side, make_endpoint_peer, make_vorpane_peer,
                                              "dropped on the inner mount", roots=("watched", "watched/inner"))
        agent.wait_log("File watch started")
        (inner / "dropped.exe").write_bytes(MALWARE)
        placed = agent.wait_log("File placed in quarantine", timeout=10)
        assert placed["path"] == f"{outer_text}/inner/dropped.exe"
        assert not (inner / "dropped.exe").exists()
        assert agent.stop() == 0
    finally:
        subprocess.run(["umount", "-l", str(inner)], check=False)


def test_an_overflow_is_logged_and_the_root_walked(linux_side, watched_root, make_endpoint_peer, make_vorpane_peer):
    """The kernel's queue overflows (the agent is stopped while more files are written than
    the queue holds): WARN "File watch overflowed" for the root, and the walk that follows
    finds a flagged file whose own event was lost with the overflow."""
    root_text, root = watched_root
    with open("/proc/sys/fs/fanotify/max_queued_events") as f:
        queue = int(f.read())
    if queue > 100_000:
        pytest.skip(f"the kernel's fanotify queue holds {queue} events")
    agent, peer, vorpane = watching_agent(linux_side, make_endpoint_peer, make_vorpane_peer, "found by the walk",
                                          blockExecution=False)
    agent.wait_log("File watch started")
    flood = root / "flood"
    flood.mkdir()
    stop_process(agent.proc.pid)
    try:
        for i in range(queue + 500):  # empty files: each close after writing is one event
            os.close(os.open(flood / f"{i}", os.O_CREAT | os.O_WRONLY, 0o644))
        (root / "late.exe").write_bytes(MALWARE)  # its event does not fit in the queue
    finally:
        os.kill(agent.proc.pid, signal.SIGCONT)
    overflowed = agent.wait_log("File watch overflowed", timeout=10)
    assert overflowed["root"] == root_text
    placed = agent.wait_log("File placed in quarantine", timeout=20)
    assert placed["path"] == f"{root_text}/late.exe"
    assert not (root / "late.exe").exists()
    assert len(agent.records("File watch overflowed")) == 1
    assert agent.stop() == 0


def test_known_malware_stays_known_across_a_restart(linux_side, watched_root, make_endpoint_peer, make_vorpane_peer,
                                                    test_user):
    """The contents of the hits are kept in the data directory: after a restart a copy of a
    known sample is refused at its start while the hash service is down."""
    root_text, root = watched_root
    os.chmod(root, 0o777)
    agent, _, _ = watching_agent(linux_side, make_endpoint_peer, make_vorpane_peer, "known before the restart")
    agent.wait_log("File watch started")
    (root / "first.exe").write_bytes(MALWARE)
    agent.wait_log("File placed in quarantine", timeout=10)
    assert agent.stop() == 0

    again, _, vorpane = watching_agent(linux_side, make_endpoint_peer, make_vorpane_peer, "known before the restart")
    vorpane.set_response(503)
    again.wait_log("File watch started")
    copy = root / "copy-after-restart.bin"
    copy.write_bytes(MALWARE)
    os.chmod(copy, 0o755)
    assert try_exec(copy, test_user) == errno.EPERM
    blocked = again.wait_log("Blocked execution", timeout=5)
    assert blocked["path"] == f"{root_text}/copy-after-restart.bin"
    wait_for(lambda: not copy.exists(), timeout=10, what="the blocked copy's quarantine")
    assert again.stop() == 0


def test_a_large_program_is_refused_by_its_digest_from_the_scans_cache(linux_side, watched_root, make_endpoint_peer,
                                                                      make_vorpane_peer, test_user):
    """A program too large to be hashed at its start (over 8 MiB), found clean by a scan and
    so in the digest cache, becomes known malware through a copy of it: its start is refused
    by the digest the cache holds for its unchanged identity."""
    root_text, root = watched_root
    os.chmod(root, 0o777)
    big = b"MZ" + bytes(62) + secrets.token_bytes(8 * 1024 * 1024 + 4096)
    program = root / "large-tool.bin"
    program.write_bytes(big)  # before the agent starts: the watch never judges it
    os.chmod(program, 0o755)
    written = time.monotonic()
    agent, peer, vorpane = watching_agent(linux_side, make_endpoint_peer, make_vorpane_peer, "known from its copy")
    agent.wait_log("File watch started")
    time.sleep(max(0.0, 2.2 - (time.monotonic() - written)))  # older than the cache's racy limit when hashed
    scanned = run_command(peer, agent, "SCAN_FILES", {"mimetypes": ["*"]})
    assert scanned["status"] == "SUCCESS", scanned
    assert program.exists()

    vorpane.add_malware(hashlib.md5(big).hexdigest(), "known from its copy")
    (root / "copy.bin").write_bytes(big)
    placed = agent.wait_log("File placed in quarantine", timeout=15)
    assert placed["path"] == f"{root_text}/copy.bin"
    assert try_exec(program, test_user) == errno.EPERM
    blocked = agent.wait_log("Blocked execution", timeout=5)
    assert (blocked["path"], blocked["sha256"]) == (f"{root_text}/large-tool.bin", hashlib.sha256(big).hexdigest())
    wait_for(lambda: not program.exists(), timeout=15, what="the refused program's quarantine")
    assert agent.stop() == 0


def stop_process(pid, timeout=5):
    """SIGSTOP, then waits until every thread of the process has stopped: the signal is only
    queued when kill returns, and a thread still running could take an event meanwhile."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + timeout
    while True:
        states = []
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except FileNotFoundError:
                pass  # a thread that ended meanwhile
        if states and all(state in ("T", "t") for state in states):
            return
        assert time.monotonic() < deadline, f"process {pid} did not stop: {states}"
        time.sleep(0.01)


def holders(path):
    """The processes that hold the file open, as "pid:comm" texts (for a failure's message)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == str(path):
                    with open(f"/proc/{pid}/comm") as f:
                        found.append(f"{pid}:{f.read().strip()}")
                    break
        except OSError:
            pass
    return found


def take_write_lease(fd, after):
    """Takes a write lease on the open file once `after` seconds have passed (the agent then
    holds no descriptor of it); False when the agent still does a second later."""
    import fcntl
    time.sleep(after)
    deadline = time.monotonic() + 1
    while True:
        try:
            fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
            return True
        except OSError as e:
            if e.errno != errno.EAGAIN or time.monotonic() > deadline:
                return False
            time.sleep(0.01)


@pytest.fixture
def sigio_ignored():
    """The break of a lease the test holds is signalled to it (SIGIO, which would end it)."""
    previous = signal.signal(signal.SIGIO, signal.SIG_IGN)
    yield
    signal.signal(signal.SIGIO, previous)


def test_a_file_leased_once_written_is_reported_not_scanned(linux_side, watched_root, make_endpoint_peer,
                                                            make_vorpane_peer, sigio_ignored):
    """A file written and then held under a lease by its writer before it settled (so the
    agent's open to judge it is refused) is not passed over in silence: the window's WARN
    "Files not scanned" names it."""
    root_text, root = watched_root
    agent, peer, vorpane = watching_agent(linux_side, make_endpoint_peer, make_vorpane_peer, "leased sample",
                                          blockExecution=False)
    agent.wait_log("File watch started")
    path = root / "leased.bin"
    path.write_bytes(MALWARE)
    fd = os.open(path, os.O_RDONLY)
    try:
        if not take_write_lease(fd, after=0.5):  # once the agent has read the file's event
            pytest.skip("the agent still held the file when it settled")
        wait_for(lambda: agent.records("Files not scanned") or agent.records("File watch overflowed"), timeout=20,
                 what="the file reported")
        if agent.records("File watch overflowed"):
            # A slow agent read the event only after the lease was taken: the next test's case.
            pytest.skip("the agent read the file's event after the lease was taken")
        [unread] = agent.records("Files not scanned")
    finally:
        os.close(fd)
    assert unread["count"] == 1 and unread["paths"] == [f"{root_text}/leased.bin"], unread
    assert path.exists()
    assert vorpane.requests == []
    assert agent.stop() == 0


@pytest.mark.parametrize("watched_root", ["tmpfs", "ramfs"], indirect=True)
def test_a_file_leased_before_its_event_is_read_is_still_judged(linux_side, watched_root, make_endpoint_peer,
                                                                make_vorpane_peer, sigio_ignored):
    """A lease taken at once after the write, while the agent is stopped. Where the watch's
    events carry the file's handle (tmpfs), reading the event opens nothing, so the lease
    hides nothing: given back before the file settles, the file is judged then, and no walk
    is needed. Where they carry a descriptor (ramfs), the lease refuses the kernel's own open
    for the event: the event says only that (Linux 6.13 and later), so the root is walked,
    and the walk judges the file once the lease is given back."""
    root_text, root = watched_root
    by_descriptor = fs_type(root) == "ramfs"
    if by_descriptor and tuple(int(p) for p in os.uname().release.split(".")[:2] if p.isdigit()) < (6, 13):
        pytest.skip("the kernel drops such an event unseen before 6.13")
    agent, peer, vorpane = watching_agent(linux_side, make_endpoint_peer, make_vorpane_peer, "leased sample",
                                          blockExecution=False)
    agent.wait_log("File watch started")
    path = root / "leased-early.exe"
    stop_process(agent.proc.pid)  # the event waits in the kernel's queue
    try:
        path.write_bytes(MALWARE)
        fd = os.open(path, os.O_RDONLY)
        assert take_write_lease(fd, after=0), f"held open by {holders(path)}"
    finally:
        agent.proc.send_signal(signal.SIGCONT)
    try:
        if by_descriptor:
            overflowed = agent.wait_log("File watch overflowed", timeout=10)
            assert overflowed["root"] == root_text
            time.sleep(0.5)  # the walk meets the file under its lease
        else:
            time.sleep(0.3)  # the event is read meanwhile; the file settles a second after that
    finally:
        os.close(fd)  # the lease goes with the descriptor
    placed = agent.wait_log("File placed in quarantine", timeout=20)
    assert placed["path"] == f"{root_text}/leased-early.exe"
    if not by_descriptor:
        assert not agent.records("File watch overflowed")
        assert not agent.records("Files not scanned")
    assert agent.stop() == 0


def test_a_file_written_under_the_root_and_linked_outside_it_is_judged(linux_side, watched_root,
                                                                     make_endpoint_peer, make_vorpane_peer):
    """A flagged file written under the root, given a second name beside the root right after
    (a hard link on the same file system): it still lies under the root and is judged there."""
    _, fs = watched_root
    root_text, root = linux_side.path("watched/root")
    root.mkdir()
    (fs / "elsewhere").mkdir()
    agent, peer, vorpane = watching_agent(linux_side, make_endpoint_peer, make_vorpane_peer, "linked away",
                                          roots=("watched/root",))
    agent.wait_log("File watch started")
    dropped = root / "dropped.exe"
    dropped.write_bytes(MALWARE)
    os.link(dropped, fs / "elsewhere" / "other-name.exe")
    placed = agent.wait_log("File placed in quarantine", timeout=10)
    assert placed["path"] == f"{root_text}/dropped.exe"
    assert agent.stop() == 0
