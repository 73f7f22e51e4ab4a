#!/usr/bin/python3
"""A whole QUARANTINE_FILE of one large file with the real Linux agent against the stand-in
endpoint service on the loopback (in this process), beside `cp` + `fsync` of the same file
in the same rounds.

    cmake --build --preset linux -j3 --target corvel
    bench/quarantine_copy_bench.py [--size-mib 256] [--rounds 5] [--dir build/bench-quarantine]

Per round: a file of --size-mib MiB of random bytes is written into DIR and read once (the
page cache warm), then copied with `cp` and flushed (`sync <copy>`: fsync of the file) and
the copy removed; then one agent, its data directory in DIR (the same file system), is
connected, sent one QUARANTINE_FILE of the file, and stopped once it has answered. The time
is from the push to the reply (open, encrypt, flush the copy, record the original path, flush
the record, remove the original). Before each timed run the file system is synced, so that
neither waits for what the other left (freed blocks, trims). Prints the medians of both in MiB/s, their ratio (target:
the quarantine at least 0.95x the copy), the agent's peak resident set (VmHWM) and its
processor time. The file system and the disk are shared with whatever else the machine runs:
the two are timed in turn, in the same rounds, so that both see the same load.
"""
import argparse
import os
import pathlib
import shutil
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
from bench_agent import ENDPOINT_ID, PRODUCT_KEY, cpu_secs, log_records, peak_rss_kib, start_agent, wait_for  # noqa: E402

MIB = 1024 * 1024


def make_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 8 * MIB)
            f.write(os.urandom(n))
            left -= n
        f.flush()
        os.fsync(f.fileno())
    warm(path)


def warm(path):
    with open(path, "rb") as f:
        while f.read(8 * MIB):
            pass


def settle(folder):
    """Lets the file system finish what earlier rounds left it (the blocks of removed files
    are freed, and on a volume mounted with "discard" trimmed, at the next journal commit,
    which the next flush would otherwise wait for), so that each timed run starts alike."""
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.sync()
        os.fsync(fd)
    finally:
        os.close(fd)
    time.sleep(0.5)


def copy_secs(src, dst):
    """cp of the file and an fsync of the copy, as one would make a durable copy."""
    start = time.monotonic()
    subprocess.run(["cp", str(src), str(dst)], check=True)
    subprocess.run(["sync", str(dst)], check=True)
    return time.monotonic() - start


def one_quarantine(agent_bin, target, size, peer, ca, scratch):
    # No hash service is asked: the address is a closed port.
    data = scratch / f"data-{uuid.uuid4().hex[:8]}"
    proc, log = start_agent(agent_bin, data, ca, peer.host, "127.0.0.1:9",
                            wrap=os.environ.get("CORVEL_BENCH_WRAP", "").split())
    try:
        wait_for(lambda: log_records(log, "Connected to endpoint service"), 30, "the agent to connect")
        batch = {"id": str(uuid.uuid4()), "commands": [{"id": str(uuid.uuid4()), "code": "QUARANTINE_FILE",
                                                        "params": {"path": str(target)}}]}
        cpu_before = cpu_secs(proc.pid)
        start = time.monotonic()
        peer.push(batch)
        reply = peer.wait_reply(batch["id"], timeout=600)
        secs = time.monotonic() - start
        cpu = cpu_secs(proc.pid) - cpu_before
        cmd = reply.json["commands"][0]
        if cmd["status"] != "SUCCESS" or target.exists():
            raise SystemExit(f"quarantine failed: {cmd}")
        sealed = data / "Quarantine" / cmd["details"]["name"]
        if sealed.stat().st_size != size + 28:
            raise SystemExit(f"quarantined copy has {sealed.stat().st_size} bytes")
        return secs, peak_rss_kib(proc.pid), cpu
    finally:
        proc.terminate()
        proc.wait(30)
        shutil.rmtree(data, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=str(ROOT / "build" / "bench-quarantine"))
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--agent", default=str(ROOT / "build" / "linux" / "corvel"))
    args = ap.parse_args()
    base = pathlib.Path(args.dir)
    base.mkdir(parents=True, exist_ok=True)
    size = args.size_mib * MIB
    with tempfile.TemporaryDirectory(prefix="corvel-quarantine-bench-", dir=base) as tmp:
        scratch = pathlib.Path(tmp)
        pki = make_pki(scratch / "pki")
        peer = EndpointPeer(pki.trusted, ENDPOINT_ID, PRODUCT_KEY).start()
        copies, quarantines, rss, cpus = [], [], [], []
        try:
            for r in range(args.rounds):
                src = scratch / f"suspect-{r}.bin"
                make_file(src, size)
                dst = scratch / f"copy-{r}.bin"
                settle(scratch)
                copies.append(copy_secs(src, dst))
                dst.unlink()
                warm(src)
                settle(scratch)
                secs, kib, cpu = one_quarantine(args.agent, src, size, peer, pki.trusted.ca_pem, scratch)
                quarantines.append(secs)
                rss.append(kib)
                cpus.append(cpu)
                print(f"round {r + 1} of {args.rounds}: cp+fsync {size / MIB / copies[-1]:.0f} MiB/s, "
                      f"quarantine {size / MIB / secs:.0f} MiB/s", flush=True)
        finally:
            peer.stop()
    c, q = statistics.median(copies), statistics.median(quarantines)
    print(f"\n{args.size_mib} MiB, medians of {args.rounds} rounds (a machine shared with other work):")
    print(f"  cp + fsync        {c:7.3f} s  {size / MIB / c:7.1f} MiB/s")
    print(f"  QUARANTINE_FILE   {q:7.3f} s  {size / MIB / q:7.1f} MiB/s  agent cpu {statistics.median(cpus):.2f} s, "
          f"peak RSS {max(rss) / 1024:.1f} MiB")
    ratio = c / q
    print(f"  quarantine / copy {ratio:6.2f} (target >= 0.95) {'met' if ratio >= 0.95 else 'MISSED'}")
    ratios = sorted(c_ / q_ for c_, q_ in zip(copies, quarantines))
    print(f"  per round: {' '.join(f'{x:.2f}' for x in ratios)}")


if __name__ == "__main__":
    main()
