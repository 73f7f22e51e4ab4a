#!/usr/bin/python3
"""One demo session: what the agent is for. A small sample tree with ordinary files, a file
the stand-in hash service knows as malware (and a copy of it elsewhere) and a file on the
customer's "prohibit" list; the stand-in peers on 127.0.0.1 with a fresh CA; the agent in
the console, its scans aimed at the sample tree. The endpoint service sends SCAN_FILES, the
demo sums up the scan report, the quarantine and the agent's log lines of the scan, then
restores one file with RESTORE_FILE_FROM_QUARANTINE and stops the agent. Then, run as root,
the on-access watch: the agent starts again watching a tmpfs the demo mounts itself (so that
no mark lands on the machine's own file systems), a file the hash service knows is dropped
there, and the demo prints how long it took to be quarantined. Without root, or when the
mount fails, it says so and skips that step.

    demo_session.py AGENT WORKDIR
"""
import hashlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "peers"))

from certs import make_pki  # noqa: E402
from endpoint_peer import EndpointPeer  # noqa: E402
from vorpane_peer import VorpanePeer  # noqa: E402

ENDPOINT_ID = "0b7e5a34-4c1f-4d0e-9a51-3f2a8b6c9d10"
PRODUCT_KEY = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"
TIMEOUT = 60.0

# The sample tree: path -> content. Every file is above the scan's minimum size (13 bytes).
MALWARE = b"MZ corvel demo sample: a dropper the hash service knows as malware\n" * 4
PROHIBITED = b"license key generator, on the customer's prohibit list\n" * 3
SAMPLES = {
    "documents/report.txt": b"Quarterly figures: revenue up, costs down.\n",
    "documents/notes.md": b"# Notes\n\n- call the supplier\n- renew the certificate\n",
    "pictures/logo.svg": b'<svg xmlns="http://www.w3.org/2000/svg"><circle r="4"/></svg>\n',
    "downloads/invoice.pdf.exe": MALWARE,
    "archive/old/invoice-copy.exe": MALWARE,
    "tools/keygen.exe": PROHIBITED,
}


def section(title):
    print(f"\n--- {title}", flush=True)


def command(code, params=None):
    return {"id": str(uuid.uuid4()), "code": code, "params": params}


def run_batch(peer, *commands):
    batch = {"id": str(uuid.uuid4()), "commands": list(commands)}
    peer.push(batch)
    return peer.wait_reply(batch["id"], timeout=TIMEOUT).json


def read_log(path):
    if not path.exists():
        return []
    out = []
    for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def wait_log(path, msg, after=0, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(r.get("msg") == msg for r in read_log(path)[after:]):
            return
        time.sleep(0.1)
    raise RuntimeError(f"the agent did not log {msg!r} within {timeout:.0f} s")


def short(path, base):
    try:
        return str(pathlib.Path(path).relative_to(base))
    except ValueError:
        return str(path)


def log_line(record, base):
    skip = {"time", "level", "msg", "quarantineDirectory"}
    attrs = []
    for k, v in record.items():
        if k in skip:
            continue
        if isinstance(v, str) and v.startswith(str(base)):
            v = short(v, base)
        attrs.append(f"{k}={v}")
    return f"  {record.get('level', ''):5} {record.get('msg', '')}  {' '.join(attrs)}".rstrip()


def stop_agent(agent):
    """Stops the agent as Ctrl-C would; its exit code and what it wrote on stderr."""
    agent.send_signal(signal.SIGINT)
    try:
        _, err = agent.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        agent.kill()
        _, err = agent.communicate()
    return agent.returncode, err


def watch_demo(agent_exe, work, config, env, endpoint, log_path):
    """The on-access watch over a tmpfs of the demo's own; the agent's exit code (0 when skipped)."""
    section("On-access watch")
    watched = work / "watched"
    watched.mkdir()
    if os.geteuid() != 0:
        print("  skipped: mounting a tmpfs to watch needs root")
        return 0
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0755", "corvel-demo", str(watched)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if mounted.returncode != 0:
        print(f"  skipped: cannot mount a tmpfs to watch ({mounted.stderr.strip() or mounted.returncode})")
        return 0
    agent = None
    try:
        config = dict(config, routine={"watchFiles": {"enabled": True}})
        config_path = work / "config-watch.json"
        config_path.write_text(json.dumps(config, indent=2) + "\n")
        log_mark = len(read_log(log_path))
        posts_before = len(endpoint.posts_to("/filescan/report"))
        agent = subprocess.Popen([str(agent_exe), str(config_path)], env=dict(env, CORVEL_SCAN_ROOTS=str(watched)),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        wait_log(log_path, "File watch started", after=log_mark)
        print(f"Agent started again with routine.watchFiles.enabled, watching {short(watched, work.parent)} (a tmpfs)")
        dropped = watched / "Downloads" / "dropper.exe"
        dropped.parent.mkdir()
        written = time.monotonic()
        dropped.write_bytes(MALWARE)
        wait_log(log_path, "File placed in quarantine", after=log_mark, timeout=30)
        took = time.monotonic() - written
        print(f"  dropped {short(dropped, watched)}: quarantined {took:.1f} s after it was written, "
              f"gone from the folder: {not dropped.exists()}")
        post = endpoint.wait_posts(posts_before + 1, "/filescan/report", timeout=30)[-1].json["data"]
        [hit] = post["hits"]["malware"]["hits"]
        print(f"  watch report posted: {short(hit['path'], watched)} {hit['description']} -> {hit['response']['status']}")
        wanted = {"File watch started", "File placed in quarantine", "Posted filescan report", "File watch overflowed",
                  "Error when watching files"}
        for r in read_log(log_path)[log_mark:]:
            if r.get("msg") in wanted:
                print(log_line(r, watched))
    finally:
        status = 1
        if agent:
            status, err = stop_agent(agent)
            print(f"Agent exited with code {status}")
            if status != 0 and err.strip():
                print(err.rstrip())
        subprocess.run(["umount", "-l", str(watched)], check=False)
    return status


def main():
    agent_exe, work = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    if work.exists():
        shutil.rmtree(work)
    sample = work / "sample"
    sample.mkdir(parents=True)
    data_dir = work / "data"

    pki = make_pki(work / "pki")
    endpoint = EndpointPeer(pki.trusted, ENDPOINT_ID, PRODUCT_KEY)
    vorpane = VorpanePeer(pki.trusted, "127.0.0.1", PRODUCT_KEY)
    vorpane.add_malware(hashlib.sha256(MALWARE).hexdigest(), "Trojan.Dropper (demo sample)")
    vorpane.add_custom(hashlib.sha256(PROHIBITED).hexdigest(), "prohibit", "Key generators are not allowed")
    endpoint.start()
    vorpane.start()
    agent = None
    status = 1
    log_path = data_dir / "corvel.log"
    try:
        config = {
            "endpointID": ENDPOINT_ID,
            "productKey": PRODUCT_KEY,
            "service": {
                "endpoint": {"host": endpoint.host, "wsReconnectSecs": 2},
                "vorpane": {"host": vorpane.host},
            },
            "logLevel": "info",
        }
        config_path = work / "config.json"
        config_path.write_text(json.dumps(config, indent=2) + "\n")
        env = dict(os.environ, CORVEL_DATA_DIR=str(data_dir), CORVEL_SCAN_ROOTS=str(sample), **pki.agent_env())
        for name in ("https_proxy", "HTTPS_PROXY"):
            env.pop(name, None)
        print(f"Agent {agent_exe.name} against the stand-in endpoint service ({endpoint.host}) "
              f"and hash service ({vorpane.host})")
        agent = subprocess.Popen([str(agent_exe), str(config_path)], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        endpoint.wait_connections(1, timeout=TIMEOUT)
        # A first start scans at once; let that one run over the still empty tree.
        wait_log(log_path, "File scan complete")

        for rel, content in SAMPLES.items():
            p = sample / rel
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(content)
        print(f"Sample tree {short(sample, work.parent)}: {len(SAMPLES)} files, "
              "one known malware and a copy of it, one on the prohibit list")

        section("SCAN_FILES")
        log_mark = len(read_log(log_path))
        posts_before = len(endpoint.posts_to("/filescan/report"))
        reply = run_batch(endpoint, command("SCAN_FILES"))
        cmd = reply["commands"][0]
        print(f"Command status {cmd['status']}" + (f": {cmd['message']}" if cmd.get("message") else ""))
        posted = endpoint.wait_posts(posts_before + 1, "/filescan/report", timeout=TIMEOUT)[-1]
        report = posted.json["data"]
        scan, hits = report["scan"], report["hits"]
        print(f"Scan report: {scan['total']} files of distinct content looked up, types {scan['mimetypes']}, "
              f"{scan['durationMins']} min; {hits['total']} files hit")
        quarantined = {}
        for kind, entries in (("malware", hits["malware"]["hits"]), ("custom", hits["custom"]["hits"])):
            for h in entries or []:
                resp = h.get("response")
                label = h["description"] + (f" [{h['action']}]" if kind == "custom" else "")
                if resp:
                    name = (resp.get("details") or {}).get("name", "")
                    done = f"quarantined as {name}" if resp["status"] == "SUCCESS" else f"quarantine failed: {resp.get('error')}"
                    if resp["status"] == "SUCCESS":
                        quarantined[h["path"]] = name
                else:
                    done = "reported only"
                print(f"  {kind:8} {short(h['path'], sample):30} {label}\n           -> {done}")

        qdir = data_dir / "Quarantine"
        section(f"Quarantine folder {short(qdir, work.parent)}")
        for f in sorted(qdir.iterdir()):
            print(f"  {f.name}  {f.stat().st_size} bytes (encrypted)")
        gone = [rel for rel in SAMPLES if not (sample / rel).exists()]
        print(f"  taken out of the sample tree: {', '.join(gone) or 'nothing'}")

        section("Agent log of the scan")
        wanted = {"Starting file scan", "File placed in quarantine", "Error when placing file in quarantine",
                  "Hash collection summary", "File scan summary", "Posted filescan report", "File scan complete",
                  "Error when searching hashes for hits"}
        for r in read_log(log_path)[log_mark:]:
            if r.get("msg") in wanted:
                print(log_line(r, sample))

        copy = sample / "archive/old/invoice-copy.exe"
        name = quarantined.get(str(copy))
        if name:
            section("RESTORE_FILE_FROM_QUARANTINE")
            reply = run_batch(endpoint, command("RESTORE_FILE_FROM_QUARANTINE", {"name": name}))
            cmd = reply["commands"][0]
            print(f"Restore {name}: {cmd['status']}" + (f" ({cmd['message']})" if cmd.get("message") else ""))
            back = copy.read_bytes() if copy.exists() else None
            same = back == SAMPLES["archive/old/invoice-copy.exe"]
            print(f"  {short(copy, sample)} is back: {back is not None}, {len(back or b'')} bytes, "
                  f"identical to the original: {same}")
        if agent:
            status, err = stop_agent(agent)
            agent = None
            section("Stopped")
            print(f"Agent exited with code {status}")
            if status != 0 and err.strip():
                print(err.rstrip())
        if status == 0:
            status = watch_demo(agent_exe, work, config, env, endpoint, log_path)
    finally:
        if agent:
            stop_agent(agent)
        vorpane.stop()
        endpoint.stop()

    print(f"Log:          {log_path}")
    print(f"Program data: {data_dir / 'cache.json'}")
    return status


if __name__ == "__main__":
    sys.exit(main())
