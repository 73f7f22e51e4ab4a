#!/usr/bin/python3
"""The file watch's figures with the real agent and the stand-in services, on a tmpfs the
bench mounts itself (root only; never on the machine's own file systems):

  latency  from the close of a flagged file to its quarantine (median of --rounds)
  burst    --files files of 4 KiB written by one process: every one judged (distinct
           contents looked up), the writer's time against the same burst without the agent
           (alternated round by round, each watched burst with an agent of its own), that
           agent's peak RSS
  exec     the start of a small program with blockExecution on, against no agent
           (median and p99 of --execs means of 100 starts by one shell): the program in
           the digest cache (a SCAN_FILES ran after it was written), and a copy written
           after that scan (hashed at each start)
  idle     the agent's processor time and its watch threads' wake-ups over --idle seconds
           with nothing written
"""
import argparse
import hashlib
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
from vorpane_peer import VorpanePeer  # noqa: E402
from bench_agent import ENDPOINT_ID, PRODUCT_KEY, cpu_secs, log_records, peak_rss_kib, start_agent as launch_agent, wait_for  # noqa: E402

WATCH_THREADS = ("corvel-watch", "corvel-watch-judge", "corvel-exec", "corvel-exec-act")


def start_agent(agent_bin, root, peer, vorpane, ca, scratch, block=True):
    proc, log = launch_agent(agent_bin, scratch / f"data-{uuid.uuid4().hex[:8]}", ca, peer.host, vorpane.host,
                             roots=root, watch_files={"enabled": True, "blockExecution": block})
    wait_for(lambda: log_records(log, "File watch started"), 30, "the watch to start")
    return proc, log


def stop(proc):
    proc.terminate()
    proc.wait(30)


def looked_up(vorpane):
    return sum(len(r.hashes) for r in vorpane.requests) // 3


WRITER = """
import sys, time
folder, n, tag = sys.argv[1], int(sys.argv[2]), sys.argv[3]
start = time.monotonic()
for i in range(n):
    with open(f"{folder}/f{i:06d}.c", "wb") as f:
        f.write(f"{tag} {i}\\n".encode().ljust(4096, b"x"))
print(time.monotonic() - start)
"""


def write_burst(folder, n, tag):
    """One process of its own writes the files (the stand-in services run in this one)."""
    folder.mkdir()
    out = subprocess.run([sys.executable, "-c", WRITER, str(folder), str(n), tag], check=True,
                         capture_output=True, text=True)
    return float(out.stdout)


def wakeups(pid):
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            if (task / "comm").read_text().strip() in WATCH_THREADS:
                for line in (task / "status").read_text().splitlines():
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def scan_files(peer):
    """One SCAN_FILES of the watched root, so that the files older than the cache's racy limit
    are in the digest cache."""
    batch = {"id": str(uuid.uuid4()), "commands": [{"id": str(uuid.uuid4()), "code": "SCAN_FILES",
                                                    "params": {"mimetypes": ["*"]}}]}
    peer.push(batch)
    reply = peer.wait_reply(batch["id"], timeout=300).json
    status = reply["commands"][0]["status"]
    if status != "SUCCESS":
        raise SystemExit(f"SCAN_FILES: {status}")


def exec_times(program, n):
    """Milliseconds per start of the program, from a shell starting it 100 times in a row, n
    times: the median and the 99th percentile of those means."""
    times = []
    loop = f'i=0; while [ $i -lt 100 ]; do "{program}"; i=$((i+1)); done'
    for _ in range(n):
        t = time.perf_counter()
        subprocess.run(["/bin/sh", "-c", loop], check=True)
        times.append((time.perf_counter() - t) * 1000 / 100)
    times.sort()
    return statistics.median(times), times[max(int(len(times) * 0.99) - 1, 0)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", default=str(ROOT / "build" / "linux" / "corvel"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--execs", type=int, default=30)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--keep-log", help="copy the agent's log there at the end")
    ap.add_argument("--only", default="latency,burst,exec,idle",
                    help="the figures to measure, comma-separated (default: all)")
    args = ap.parse_args()
    only = set(args.only.split(","))
    if os.geteuid() != 0:
        raise SystemExit("needs root (fanotify, a tmpfs of its own)")
    with tempfile.TemporaryDirectory(prefix="corvel-watch-bench-") as tmp:
        scratch = pathlib.Path(tmp)
        fs = scratch / "fs"
        fs.mkdir()
        size_mb = max(64, args.files * 5 // 1024 + 64)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_mb}m", "corvel-watch-bench", str(fs)], check=True)
        pki = make_pki(scratch / "pki")
        peer = EndpointPeer(pki.trusted, ENDPOINT_ID, PRODUCT_KEY).start()
        vorpane = VorpanePeer(pki.trusted, "127.0.0.1", PRODUCT_KEY).start()
        try:
            true_bin = fs / "true"
            shutil.copy("/bin/true", true_bin)
            copied = time.monotonic()
            if "exec" in only:
                base_median, base_p99 = exec_times(true_bin, args.execs)

            proc, log = start_agent(args.agent, fs, peer, vorpane, pki.trusted.ca_pem, scratch)
            try:
                # Idle first, before anything was written.
                time.sleep(1)
                if "idle" in only:
                    cpu0, wake0 = cpu_secs(proc.pid), wakeups(proc.pid)
                    time.sleep(args.idle)
                    idle_cpu, idle_wakes = cpu_secs(proc.pid) - cpu0, wakeups(proc.pid) - wake0

                latencies = []
                for r in range(args.rounds if "latency" in only else 0):
                    content = b"MZ" + f"watch bench sample {r} {uuid.uuid4()}\n".encode() * 8
                    vorpane.add_malware(hashlib.md5(content).hexdigest(), "bench")
                    path = fs / f"sample-{r}.exe"
                    with open(path, "wb") as f:
                        f.write(content)
                    closed = time.monotonic()
                    wait_for(lambda: not path.exists(), 30, "the sample's quarantine")
                    latencies.append(time.monotonic() - closed)
                    time.sleep(0.5)

                if "exec" in only:
                    peer.wait_connections(1, timeout=30)
                    time.sleep(max(0.0, 2.5 - (time.monotonic() - copied)))
                    scan_files(peer)
                    fresh_bin = fs / "true-fresh"
                    shutil.copy("/bin/true", fresh_bin)
                    exec_median, exec_p99 = exec_times(true_bin, args.execs)
                    fresh_median, fresh_p99 = exec_times(fresh_bin, args.execs)

            finally:
                stop(proc)
                if args.keep_log:
                    shutil.copy(log, args.keep_log)

            # The bursts: each round writes once without an agent and once with a fresh one
            # (whose peak RSS is the burst's alone), one right after the other, so that the
            # machine's other load weighs on both alike.
            base_bursts, base_loads, bursts, judged, loads, rsses, overflows = [], [], [], [], [], [], 0
            for r in range(args.rounds if "burst" in only else 0):
                base_loads.append(os.getloadavg()[0])
                base_bursts.append(write_burst(fs / f"burst-alone-{r}", args.files, f"alone{r}"))
                shutil.rmtree(fs / f"burst-alone-{r}")
                proc, log = start_agent(args.agent, fs, peer, vorpane, pki.trusted.ca_pem, scratch)
                try:
                    time.sleep(1)
                    before = looked_up(vorpane)
                    loads.append(os.getloadavg()[0])
                    bursts.append(write_burst(fs / f"burst-watched-{r}", args.files, f"watched{r}"))
                    wait_for(lambda: looked_up(vorpane) - before >= args.files, 600, "every burst file's look-up")
                    judged.append(looked_up(vorpane) - before)
                    rsses.append(peak_rss_kib(proc.pid) / 1024)
                    shutil.rmtree(fs / f"burst-watched-{r}")
                finally:
                    stop(proc)
                    overflows += len(log_records(log, "File watch overflowed"))
        finally:
            vorpane.stop()
            peer.stop()
            subprocess.run(["umount", "-l", str(fs)], check=False)
    if latencies:
        print(f"latency close->quarantine: median {statistics.median(latencies):.2f} s over {args.rounds} "
              f"(min {min(latencies):.2f}, max {max(latencies):.2f})")
    if bursts:
        burst, base_burst = statistics.median(bursts), statistics.median(base_bursts)
        print(f"burst of {args.files} files, {args.rounds} rounds: judged {judged}; writer median {burst:.2f} s with "
              f"the agent, {base_burst:.2f} s without ({(burst / base_burst - 1) * 100:+.1f} %); "
              f"agent peak RSS median {statistics.median(rsses):.1f} MiB, max {max(rsses):.1f}; overflows {overflows}; "
              f"load at the rounds' starts "
              f"{' '.join(f'{x:.1f}' for x in base_loads)} without, {' '.join(f'{x:.1f}' for x in loads)} with")
        print(f"   writer's rounds: {' '.join(f'{x:.2f}' for x in base_bursts)} s without, "
              f"{' '.join(f'{x:.2f}' for x in bursts)} s with")
    if "exec" in only:
        print(f"exec of a small program: median {exec_median:.2f} ms, p99 {exec_p99:.2f} ms with verdicts, in the "
              f"digest cache; {fresh_median:.2f} / {fresh_p99:.2f} ms hashed at each start; "
              f"{base_median:.2f} / {base_p99:.2f} ms without the agent")
    if "idle" in only:
        print(f"idle {args.idle:.0f} s: agent cpu {idle_cpu:.3f} s, watch threads' wake-ups {idle_wakes}")


if __name__ == "__main__":
    main()
