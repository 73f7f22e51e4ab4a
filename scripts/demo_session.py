#!/usr/bin/python3
"""One demo session: the stand-in peers on 127.0.0.1 with a fresh CA, the agent in the
console connected to them, a few batches pushed and answered, then an orderly stop.

    demo_session.py AGENT WORKDIR
"""
import json
import os
import pathlib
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
TIMEOUT = 30.0


def section(title):
    print(f"\n--- {title}", flush=True)


def command(code, params, condition=None):
    cmd = {"id": str(uuid.uuid4()), "code": code, "params": params}
    if condition:
        cmd["condition"] = condition
    return cmd


def run_batch(peer, title, *commands):
    batch = {"id": str(uuid.uuid4()), "commands": list(commands)}
    print(f"\n>>> {title}\n    pushed: {json.dumps(batch)}", flush=True)
    peer.push(batch)
    reply = peer.wait_reply(batch["id"], timeout=TIMEOUT)
    print(f"    reply:  {reply.raw.rstrip()}", flush=True)
    return reply.json


def main():
    agent_exe, work = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    if work.exists():
        subprocess.run(["rm", "-rf", str(work)], check=True)
    files = work / "files"
    files.mkdir(parents=True)
    data_dir = work / "data"
    report = files / "report.txt"
    report.write_text("quarterly figures, the only copy\n")

    pki = make_pki(work / "pki")
    endpoint = EndpointPeer(pki.trusted, ENDPOINT_ID, PRODUCT_KEY)
    vorpane = VorpanePeer(pki.trusted, "127.0.0.1", PRODUCT_KEY)
    endpoint.start()
    vorpane.start()
    agent = None
    try:
        config = {
            "endpointID": ENDPOINT_ID,
            "productKey": PRODUCT_KEY,
            "service": {
                "endpoint": {"host": endpoint.host, "wsReconnectSecs": 2},
                "vorpane": {"host": vorpane.host},
                "syslog": {"host": "127.0.0.1:6514"},
            },
            "logLevel": "debug",
        }
        config_path = work / "config.json"
        config_path.write_text(json.dumps(config, indent=2) + "\n")
        print(f"Peers: endpoint service at {endpoint.host}, hash service at {vorpane.host}")
        print(f"Starting {agent_exe} {config_path} (data directory {data_dir})", flush=True)

        scan_root = work / "scan-roots"  # the scan routine's first run looks here, not at the host
        scan_root.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, CORVEL_DATA_DIR=str(data_dir), CORVEL_SCAN_ROOTS=str(scan_root), **pki.agent_env())
        for name in ("https_proxy", "HTTPS_PROXY"):
            env.pop(name, None)
        agent = subprocess.Popen([str(agent_exe), str(config_path)], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        endpoint.wait_connections(1, timeout=TIMEOUT)
        hs = endpoint.handshakes[0]
        print(f"Agent connected: {hs.path}, Product-Key {hs.product_key}")

        reply = run_batch(endpoint, f"Quarantine {report}", command("QUARANTINE_FILE", {"path": str(report)}))
        name = (reply["commands"][0].get("details") or {}).get("name")
        print(f"    {report.name} exists: {report.exists()}; quarantine name {name}")

        run_batch(endpoint, "A delete with a path for a name is refused, so the AND command is skipped and the OR one runs",
                  command("DELETE_FILE_FROM_QUARANTINE", {"name": "../cache.json"}),
                  command("NOT_A_COMMAND", None, "AND"),
                  command("RESTORE_FILE_FROM_QUARANTINE", {"name": "0" * 32}, "OR"))

        if name:
            run_batch(endpoint, f"Restore {name}", command("RESTORE_FILE_FROM_QUARANTINE", {"name": name}))
            print(f"    {report.name} is back: {report.read_text().strip()!r}")
    finally:
        status = 1
        if agent:
            print("\nStopping the agent (SIGINT)", flush=True)
            agent.send_signal(signal.SIGINT)
            try:
                _, err = agent.communicate(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                agent.kill()
                _, err = agent.communicate()
            status = agent.returncode
            print(f"Agent exited with code {status}")
            if err.strip():
                section("agent's standard error")
                print(err.rstrip())
        vorpane.stop()
        endpoint.stop()

    for path in (data_dir / "corvel.log", data_dir / "cache.json"):
        section(str(path))
        print(path.read_text().rstrip() if path.exists() else "(none)")
    return status


if __name__ == "__main__":
    sys.exit(main())
