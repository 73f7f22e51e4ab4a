#!/usr/bin/python3
"""The whole SCAN_FILES over the trees of tree_bench, with the real Linux agent against the
stand-in endpoint and hash services on the loopback: the endpoint service in this process,
the hash service in four processes of its own on one port (vorpane_procs.py), so that it
answers at the agent's pace; --stand-in loop uses the e2e tests' one event loop in this
process instead.

    build/linux/tree_bench            # makes the trees in build/bench-trees first
    bench/tree_scan_bench.py [--dir build/bench-trees] [--rounds 3] [--agent build/linux/corvel]

Per tree and round one agent is started with CORVEL_SCAN_ROOTS aimed at the tree, connected,
sent one SCAN_FILES command, and stopped once it has answered; the time is from the push to
the answer (the report posted, the look-ups all answered). The digest cache's rounds come
first: per round and tree a data folder of its own, a first scan, a second scan of the
unchanged tree by a new agent (its peak resident set is that scan's), and a scan after 1 % of
the files were rewritten (half with their modification time put back; they are put back after
the round), which must hash exactly those and look up their new digests (and the second
scan must look up the first's hashes, and every scan one set of three a file); held to the second
scan at least 20x faster than the first on the big tree, 3x on the small one
(--cache-only: these rounds alone), with the second scans' look-ups and the processor
time the agent and the stand-in services spent on them. Prints the medians with files/s,
MB/s, the agent's peak resident set (VmHWM) and the number of look-up requests (gathered
from every stand-in process). The scan runs
at the normal priority class and logs at INFO, so that neither the class nor the log sets
the pace. In the same rounds rhash hashes each tree's file list as one process and as two
(on the list's halves); the scans are held to the pipeline's ratios against those: big tree
at least 1.1x two-process rhash in MB/s, small tree at least 1.5x one-process rhash in
files/s.
"""
import argparse
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "peers"))
sys.path.insert(0, str(ROOT / "bench"))

from certs import make_pki  # noqa: E402
from endpoint_peer import EndpointPeer  # noqa: E402
from vorpane_peer import VorpanePeer  # noqa: E402
from vorpane_procs import Taken, VorpaneProcs  # noqa: E402
from bench_agent import ENDPOINT_ID, PRODUCT_KEY, cpu_secs, log_records, peak_rss_kib, start_agent as launch_agent, wait_for  # noqa: E402

RHASH = ["rhash", "--md5", "--sha1", "--sha256"]


def rhash_secs(lists):
    """Wall time of one rhash process per file list, all running at once."""
    start = time.monotonic()
    procs = [subprocess.Popen(RHASH + [f"--file-list={l}"], stdout=subprocess.DEVNULL) for l in lists]
    for proc in procs:
        if proc.wait() != 0:
            raise SystemExit(f"rhash failed on {lists}")
    return time.monotonic() - start


class LoopStandIn:
    """The e2e tests' stand-in hash service (one event loop in this process) behind the
    interface of VorpaneProcs, for --stand-in loop."""

    def __init__(self, cert_set, user, product_key):
        self.peer = VorpanePeer(cert_set, user, product_key)
        self.taken = 0

    @property
    def host(self):
        return self.peer.host

    def start(self):
        self.peer.start()
        return self

    def take(self):
        requests = self.peer.requests
        out = [Taken(r.hashes, r.status) for r in requests[self.taken:]]
        self.taken = len(requests)
        return out

    def cpu_secs(self):
        return 0.0  # counted in this process's own time

    def stop(self):
        self.peer.stop()


def one_scan(agent_bin, tree, peer, vorpane, ca, scratch):
    proc, log = launch_agent(agent_bin, scratch / f"data-{uuid.uuid4().hex[:8]}", ca, peer.host, vorpane.host,
                             roots=tree, scan_files={"processPriority": 32})
    try:
        wait_for(lambda: log_records(log, "Connected to endpoint service"), 30, "the agent to connect")
        vorpane.take()
        batch = {"id": str(uuid.uuid4()), "commands": [{"id": str(uuid.uuid4()), "code": "SCAN_FILES",
                                                        "params": {"mimetypes": ["*"]}}]}
        cpu_before = cpu_secs(proc.pid)
        peers_before = time.process_time() + vorpane.cpu_secs()
        start = time.monotonic()
        peer.push(batch)
        reply = peer.wait_reply(batch["id"], timeout=3600)
        secs = time.monotonic() - start
        cpu = cpu_secs(proc.pid) - cpu_before
        peers_cpu = time.process_time() + vorpane.cpu_secs() - peers_before
        status = reply.json["commands"][0]["status"]
        rss = peak_rss_kib(proc.pid)
        summary = log_records(log, "File scan summary")[-1]
        return secs, rss, summary, len(vorpane.take()), status, cpu, peers_cpu
    finally:
        proc.terminate()
        proc.wait(30)


# ---- the digest cache: second scans and the 1 % rewrite round -------------------------------

def start_agent(agent_bin, tree, peer, ca, data, vorpane):
    """An agent on the data folder `data` (made on first use, kept for the next), connected."""
    log = data / "corvel.log"
    connected = len(log_records(log, "Connected to endpoint service"))
    proc, log = launch_agent(agent_bin, data, ca, peer.host, vorpane.host, roots=tree, log_level="debug",
                             scan_files={"processPriority": 32})
    wait_for(lambda: len(log_records(log, "Connected to endpoint service")) > connected, 30, "the agent to connect")
    return proc, log


def cached_scan(agent_bin, tree, peer, vorpane, ca, data):
    """One SCAN_FILES by a new agent on `data` (so that its peak resident set is this scan's):
    seconds, peak RSS (KiB), its digest cache summary, the hashes it looked up, the agent's and
    the stand-in services' processor time, and the number of look-ups."""
    proc, log = start_agent(agent_bin, tree, peer, ca, data, vorpane)
    try:
        summaries = len(log_records(log, "Digest cache summary"))
        vorpane.take()
        batch = {"id": str(uuid.uuid4()), "commands": [{"id": str(uuid.uuid4()), "code": "SCAN_FILES",
                                                        "params": {"mimetypes": ["*"]}}]}
        cpu_before = cpu_secs(proc.pid)
        peers_before = time.process_time() + vorpane.cpu_secs()
        start = time.monotonic()
        peer.push(batch)
        reply = peer.wait_reply(batch["id"], timeout=3600)
        secs = time.monotonic() - start
        cpu = cpu_secs(proc.pid) - cpu_before
        peers_cpu = time.process_time() + vorpane.cpu_secs() - peers_before
        if reply.json["commands"][0]["status"] != "SUCCESS":
            raise SystemExit(f"scan failed: {reply.json['commands'][0]}")
        rss = peak_rss_kib(proc.pid)
        summary = wait_for(lambda: log_records(log, "Digest cache summary")[summaries:], 30, "the summary")[-1]
        requests = vorpane.take()
        hashes = {h for r in requests for h in (r.hashes or [])}
        return secs, rss, summary, hashes, cpu, peers_cpu, len(requests)
    finally:
        proc.terminate()
        proc.wait(30)


def rewrite_one_percent(files, scratch):
    """Rewrites 1 % of the files (at least one) with other bytes of the same size, half of them
    with their modification time put back; returns the originals' copies and the new MD5s."""
    import hashlib
    chosen = files[:: 100][: max(1, len(files) // 100)]
    saved, new_md5 = [], set()
    try:
        for i, f in enumerate(chosen):
            p = pathlib.Path(f)
            st = p.stat()
            copy = scratch / f"original-{i}"
            data = p.read_bytes()
            copy.write_bytes(data)
            saved.append((p, copy, st))
            changed = bytes(b ^ 0x5a for b in data[:4096]) + data[4096:]
            p.write_bytes(changed)
            new_md5.add(hashlib.md5(changed).hexdigest())
            if i % 2 == 0:
                os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
    except BaseException:
        restore(saved)  # the trees are shared: never left half rewritten
        raise
    return saved, new_md5


def restore(saved):
    for p, copy, st in saved:
        p.write_bytes(copy.read_bytes())
        os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
        copy.unlink()


def cache_rounds(agent_bin, name, tree, files, peer, vorpane, ca, scratch, rounds):
    """Per round a data folder of its own: the first scan, the second of the unchanged tree, and
    one after 1 % of the files were rewritten. Returns the row of medians and checks."""
    first, second, rss2, rewrite, per_file, cpu2 = [], [], [], [], [], []
    for r in range(rounds):
        data = scratch / f"cache-{name}-{r}"
        s1, _, sum1, asked1, *_ = cached_scan(agent_bin, tree, peer, vorpane, ca, data)
        s2, rss, sum2, asked2, cpu, peers_cpu, lookups = cached_scan(agent_bin, tree, peer, vorpane, ca, data)
        if sum2["filesFromCache"] != len(files) or sum2["filesHashed"] != 0:
            raise SystemExit(f"{name}: the second scan hashed files: {sum2}")
        cache_file = data / "digest.cache"
        per_file.append(cache_file.stat().st_size / len(files))
        saved, new_md5 = rewrite_one_percent(files, scratch)
        try:
            s3, _, sum3, hashes, *_ = cached_scan(agent_bin, tree, peer, vorpane, ca, data)
        finally:
            restore(saved)
            time.sleep(2.1)  # the restored files must not be racy for the next round's first scan
        found = len(new_md5 & hashes)
        rewrite.append((sum3["filesHashed"], len(saved), found, s3, len(asked1), asked1 == asked2, len(hashes)))
        first.append(s1)
        second.append(s2)
        rss2.append(rss)
        cpu2.append((s1, s2, cpu, peers_cpu, lookups))
    return (name, statistics.median(first), statistics.median(second), max(rss2) / 1024,
            statistics.median(per_file), rewrite, cpu2)


def print_cache_rows(rows):
    print(f"\n{'tree':6} {'first s':>9} {'second s':>9} {'speed-up':>9} {'target':>7} {'2nd peak RSS':>13} "
          f"{'cache B/file':>13}")
    for name, s1, s2, rss, per_file, rewrite, cpu2 in rows:
        target = 20.0 if name == "big" else 3.0
        ratio = s1 / s2
        print(f"{name:6} {s1:9.3f} {s2:9.3f} {ratio:8.1f}x {target:6.0f}x {rss:9.1f} MiB {per_file:13.1f}"
              f"  {'met' if ratio >= target else 'MISSED'}")
        print(f"  {name}: per round, first / second scan: " + ", ".join(f"{c[0]:.3f} / {c[1]:.3f} s" for c in cpu2))
        print(f"  {name}: second scan's look-ups {cpu2[0][4]}, processor time (medians): agent "
              f"{statistics.median(c[2] for c in cpu2):.2f} s, stand-in services {statistics.median(c[3] for c in cpu2):.2f} s")
        for hashed, rewritten, found, secs, asked1, same, asked3 in rewrite:
            ok = hashed == rewritten and found == rewritten
            print(f"  {name}: 1 % rewritten ({rewritten} files, half with the modification time put back): "
                  f"hashed {hashed}, new digests looked up {found}, {secs:.3f} s  {'met' if ok else 'MISSED'}")
            # Every file of the trees has content of its own, the rewritten ones too.
            print(f"  {name}: hashes looked up: first scan {asked1}, second {'the same' if same else 'OTHERS'}, "
                  f"after the rewrite {asked3}  {'met' if same and asked1 == asked3 else 'MISSED'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=str(ROOT / "build" / "bench-trees"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--agent", default=str(ROOT / "build" / "linux" / "corvel"))
    ap.add_argument("--tree", choices=("big", "small"), action="append",
                    help="scan only this tree (may be given twice); both by default")
    ap.add_argument("--cache-only", action="store_true",
                    help="only the digest cache's rounds (second scans, 1 %% rewritten)")
    ap.add_argument("--stand-in", choices=("processes", "loop"), default="processes",
                    help="the stand-in hash service: several processes on one port (default), or the e2e "
                         "tests' one event loop in this process")
    ap.add_argument("--stand-in-processes", type=int, default=4, help="processes of the stand-in hash service")
    args = ap.parse_args()
    # A bench stopped with SIGTERM still puts the rewritten files back (the finally blocks run).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    trees = pathlib.Path(args.dir)
    with tempfile.TemporaryDirectory(prefix="corvel-scan-bench-") as tmp:
        scratch = pathlib.Path(tmp)
        pki = make_pki(scratch / "pki")
        peer = EndpointPeer(pki.trusted, ENDPOINT_ID, PRODUCT_KEY).start()
        vorpane = (LoopStandIn(pki.trusted, "127.0.0.1", PRODUCT_KEY) if args.stand_in == "loop" else
                   VorpaneProcs(pki.trusted, "127.0.0.1", PRODUCT_KEY, processes=args.stand_in_processes)).start()
        rows = []
        cache_rows = []
        try:
            for name in args.tree or ("big", "small"):
                tree = trees / name
                listing = trees / f"{name}.list"
                if not tree.is_dir() or not listing.exists():
                    raise SystemExit(f"no {name} tree in {trees}: run build/linux/tree_bench first")
                cache_rows.append(cache_rounds(args.agent, name, tree, listing.read_text().split(), peer, vorpane,
                                               pki.trusted.ca_pem, scratch, args.rounds))
            for name in () if args.cache_only else (args.tree or ("big", "small")):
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
    print_cache_rows(cache_rows)
    if args.cache_only:
        return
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
