#!/usr/bin/python3
"""The whole SCAN_FILES over the trees of tree_bench, with the real Linux agent against the
stand-in endpoint and hash services on the loopback (both in this process).

    build/linux/tree_bench            # makes the trees in build/bench-trees first
    bench/tree_scan_bench.py [--dir build/bench-trees] [--rounds 3] [--agent build/linux/corvel]

Per tree and round one agent is started with CORVEL_SCAN_ROOTS aimed at the tree, connected,
sent one SCAN_FILES command, and stopped once it has answered; the time is from the push to
the answer (the report posted, the look-ups all answered). Prints the medians with files/s,
MB/s, the agent's peak resident set (VmHWM) and the number of look-up requests. The scan runs
at the normal priority class and logs at INFO, so that neither the class nor the log sets
the pace. In the same rounds rhash hashes each tree's file list as one process and as two
(on the list's halves); the scans are held to the pipeline's ratios against those: big tree
at least 1.1x two-process rhash in MB/s, small tree at least 1.5x one-process rhash in
files/s.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))

from certs import make_pki  # noqa: E402
from endpoint_peer import EndpointPeer  # noqa: E402
from vorpane_peer import VorpanePeer  # noqa: E402

ENDPOINT_ID = "0b7e5a34-4c1f-4d0e-9a51-3f2a8b6c9d10"
PRODUCT_KEY = "6f9619ff-8b86-d011-b42d-00c04fc964ff"


def log_records(path, msg):
    out = []
    if path.exists():
        for raw in path.read_text(errors="replace").splitlines():
            if raw.strip():
                r = json.loads(raw)
                if r.get("msg") == msg:
                    out.append(r)
    return out


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.02)
    raise SystemExit(f"timed out waiting for {what}")


def peak_rss_kib(pid):
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_secs(pid):
    """The process's user and system time so far (all its threads)."""
    try:
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


RHASH = ["rhash", "--md5", "--sha1", "--sha256"]


def rhash_secs(lists):
    """Wall time of one rhash process per file list, all running at once."""
    start = time.monotonic()
    procs = [subprocess.Popen(RHASH + [f"--file-list={l}"], stdout=subprocess.DEVNULL) for l in lists]
    for proc in procs:
        if proc.wait() != 0:
            raise SystemExit(f"rhash failed on {lists}")
    return time.monotonic() - start


def one_scan(agent_bin, tree, peer, vorpane, ca, scratch):
    data = scratch / f"data-{uuid.uuid4().hex[:8]}"
    data.mkdir()
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    (data / "cache.json").write_text(json.dumps({"routine": {
        n: {"lastRuntime": now} for n in ("scanFiles", "collectSystemInfo", "collectSystemStats")}}))
    config = data / "config.json"
    config.write_text(json.dumps({
        "endpointID": ENDPOINT_ID, "productKey": PRODUCT_KEY, "logLevel": "info",
        "service": {"endpoint": {"host": peer.host, "wsReconnectSecs": 1}, "vorpane": {"host": vorpane.host}},
        "routine": {"scanFiles": {"intervalMins": 1e6, "processPriority": 32},
                    "collectSystemInfo": {"intervalMins": 1e6}, "collectSystemStats": {"intervalMins": 1e6}},
    }))
    env = dict(os.environ, CORVEL_DATA_DIR=str(data), CORVEL_SCAN_ROOTS=str(tree), SSL_CERT_FILE=str(ca),
               https_proxy="", HTTPS_PROXY="", no_proxy="", NO_PROXY="")
    log = data / "corvel.log"
    proc = subprocess.Popen([str(agent_bin), str(config)], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: log_records(log, "Connected to endpoint service"), 30, "the agent to connect")
        requests_before = len(vorpane.requests)
        batch = {"id": str(uuid.uuid4()), "commands": [{"id": str(uuid.uuid4()), "code": "SCAN_FILES",
                                                        "params": {"mimetypes": ["*"]}}]}
        cpu_before = cpu_secs(proc.pid)
        peers_before = time.process_time()
        start = time.monotonic()
        peer.push(batch)
        reply = peer.wait_reply(batch["id"], timeout=3600)
        secs = time.monotonic() - start
        cpu = cpu_secs(proc.pid) - cpu_before
        peers_cpu = time.process_time() - peers_before
        status = reply.json["commands"][0]["status"]
        rss = peak_rss_kib(proc.pid)
        summary = log_records(log, "File scan summary")[-1]
        return secs, rss, summary, len(vorpane.requests) - requests_before, status, cpu, peers_cpu
    finally:
        proc.terminate()
        proc.wait(30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=str(ROOT / "build" / "bench-trees"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--agent", default=str(ROOT / "build" / "linux" / "corvel"))
    ap.add_argument("--tree", choices=("big", "small"), action="append",
                    help="scan only this tree (may be given twice); both by default")
    args = ap.parse_args()
    trees = pathlib.Path(args.dir)
    with tempfile.TemporaryDirectory(prefix="corvel-scan-bench-") as tmp:
        scratch = pathlib.Path(tmp)
        pki = make_pki(scratch / "pki")
        peer = EndpointPeer(pki.trusted, ENDPOINT_ID, PRODUCT_KEY).start()
        vorpane = VorpanePeer(pki.trusted, "127.0.0.1", PRODUCT_KEY).start()
        rows = []
        try:
            for name in args.tree or ("big", "small"):
                tree = trees / name
                listing = trees / f"{name}.list"
                if not tree.is_dir() or not listing.exists():
                    raise SystemExit(f"no {name} tree in {trees}: run build/linux/tree_bench first")
                files = listing.read_text().split()
                size = sum(os.path.getsize(f) for f in files)
                runs = []
                rhash1, rhash2 = [], []
                for _ in range(args.rounds):
                    rhash1.append(rhash_secs([listing]))
                    rhash2.append(rhash_secs([trees / f"{name}.half0", trees / f"{name}.half1"]))
                    secs, rss, summary, lookups, status, cpu, peers_cpu = one_scan(args.agent, tree, peer, vorpane,
                                                                        pki.trusted.ca_pem, scratch)
                    if status != "SUCCESS" or summary["totalScanned"] != len(files):
                        raise SystemExit(f"{name}: scan ended {status} with {summary}")
                    runs.append((secs, rss, lookups, cpu, peers_cpu))
                s = statistics.median(r[0] for r in runs)
                rows.append((name, s, len(files) / s, size / 1e6 / s, max(r[1] for r in runs) / 1024,
                             runs[0][2], statistics.median(r[3] for r in runs), statistics.median(r[4] for r in runs),
                             statistics.median(rhash1), statistics.median(rhash2)))
        finally:
            vorpane.stop()
            peer.stop()
    print(f"\n{'tree':6} {'median s':>9} {'files/s':>9} {'MB/s':>8} {'peak RSS':>10} {'look-ups':>9} {'agent cpu s':>12} {'peers cpu s':>12}")
    for name, s, fps, mbs, rss, lookups, cpu, peers_cpu, _, _ in rows:
        print(f"{name:6} {s:9.3f} {fps:9.0f} {mbs:8.1f} {rss:6.1f} MiB {lookups:9d} {cpu:12.2f} {peers_cpu:12.2f}")
    print("\nrhash medians in the same rounds, and the targets:")
    for name, s, _, _, _, _, _, _, r1, r2 in rows:
        print(f"  {name}: rhash x1 {r1:.3f} s, rhash x2 {r2:.3f} s")
        ratio, target, against = (r2 / s, 1.1, "two-process") if name == "big" else (r1 / s, 1.5, "one-process")
        print(f"  {name}: scan / {against} rhash {ratio:6.2f} (target >= {target:.2f}) {'met' if ratio >= target else 'MISSED'}")


if __name__ == "__main__":
    main()
