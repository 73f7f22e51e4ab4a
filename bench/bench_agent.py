"""What the agent benchmarks share: starting the real Linux agent on a data folder of its own
against the stand-in services, and reading its log and its /proc figures."""
import json
import os
import pathlib
import subprocess
import time

ENDPOINT_ID = "0b7e5a34-4c1f-4d0e-9a51-3f2a8b6c9d10"
PRODUCT_KEY = "6f9619ff-8b86-d011-b42d-00c04fc964ff"
ROUTINES = ("scanFiles", "collectSystemInfo", "collectSystemStats")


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


def start_agent(agent_bin, data, ca, endpoint_host, vorpane_host, *, roots=None, log_level="info",
                scan_files=None, watch_files=None, wrap=()):
    """The agent on the data folder `data` (made on first use and kept: its program data says
    every routine ran just now, so that only the bench's commands do work), its configuration
    written anew, aimed at `roots` when given. Returns the process and its log's path."""
    data.mkdir(parents=True, exist_ok=True)
    cache = data / "cache.json"
    if not cache.exists():
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        cache.write_text(json.dumps({"routine": {n: {"lastRuntime": now} for n in ROUTINES}}))
    routine = {n: {"intervalMins": 1e6} for n in ROUTINES}
    routine["scanFiles"].update(scan_files or {})
    if watch_files is not None:
        routine["watchFiles"] = watch_files
    config = data / "config.json"
    config.write_text(json.dumps({
        "endpointID": ENDPOINT_ID, "productKey": PRODUCT_KEY, "logLevel": log_level,
        "service": {"endpoint": {"host": endpoint_host, "wsReconnectSecs": 1}, "vorpane": {"host": vorpane_host}},
        "routine": routine,
    }))
    env = dict(os.environ, CORVEL_DATA_DIR=str(data), SSL_CERT_FILE=str(ca),
               https_proxy="", HTTPS_PROXY="", no_proxy="", NO_PROXY="")
    if roots is not None:
        env["CORVEL_SCAN_ROOTS"] = str(roots)
    proc = subprocess.Popen([*wrap, str(agent_bin), str(config)], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, data / "corvel.log"
