#!/usr/bin/python3
"""Runs the stand-in endpoint service and hash service for a demo until SIGINT or SIGTERM.

    run_peers.py --state-dir DIR --endpoint-id UUID --product-key UUID
                 [--endpoint-port N] [--vorpane-port N] [--batches FILE] [--sequential]
                 [--hits FILE] [--wine-prefix PREFIX]

Makes a fresh CA in DIR/pki, starts both peers on 127.0.0.1 and then writes DIR/peers.json:

    {"endpoint": {"host": "127.0.0.1:PORT"}, "vorpane": {"host": "127.0.0.1:PORT"},
     "ca": "DIR/pki/ca.pem", "env": {"SSL_CERT_FILE": "DIR/pki/ca.pem"}}

(written whole, once both listen, so a script may wait for the file). --batches names a JSON
file holding a list of batches (or one batch) pushed to the first agent that connects; with
--sequential each waits for the reply to the one before. --hits names a JSON file in the
hash service's answer shape, {"malware": [{"hash", "description"}], "custom": [{"hash",
"action", "description"}]}, that fills its table. --wine-prefix also makes that Wine prefix
trust the CA. Every handshake, reply, post and hash request is printed as it arrives.
"""
import argparse
import json
import os
import pathlib
import signal
import sys
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from certs import make_pki  # noqa: E402
from endpoint_peer import EndpointPeer  # noqa: E402
from peer_server import PeerTimeout  # noqa: E402
from vorpane_peer import VorpanePeer  # noqa: E402

_print_lock = threading.Lock()


def say(text):
    with _print_lock:
        print(text, flush=True)


def _text(raw):
    if isinstance(raw, bytes):
        return raw.decode("utf-8", errors="replace")
    return raw


def describe(peer_name, event, record):
    if event == "handshake":
        return (f"[{peer_name}] handshake {record.path} Product-Key={record.product_key!r}: "
                f"{record.status} {record.reason}")
    if event == "connect":
        return f"[{peer_name}] agent connected (connection {record.index})"
    if event == "disconnect":
        return f"[{peer_name}] connection {record.index} closed (code {record.close_code})"
    if event == "reply":
        return f"[{peer_name}] reply on connection {record.connection} ({record.kind}): {_text(record.raw).rstrip()}"
    if event == "post":
        return f"[{peer_name}] {record.method} {record.path} -> {record.status}: {_text(record.body)}"
    if event == "request":
        return (f"[{peer_name}] {record.method} {record.path} -> {record.status}: "
                f"{_text(record.body)} => {_text(record.answer)}")
    return f"[{peer_name}] {event}: {record!r}"


def load_json_file(path, what):
    try:
        return json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        raise SystemExit(f"run_peers: cannot read {what} {path}: {e}")


def push_batches(peer, batches, sequential, stopping):
    try:
        while not stopping.is_set():
            try:
                peer.wait_connections(1, timeout=1.0)
                break
            except PeerTimeout:
                continue
        for batch in batches:
            if stopping.is_set():
                return
            peer.push(batch, connection=1)
            say(f"[endpoint] pushed batch {batch.get('id') if isinstance(batch, dict) else batch!r}")
            if sequential and isinstance(batch, dict) and batch.get("id"):
                while not stopping.is_set():
                    try:
                        peer.wait_reply(batch["id"], timeout=1.0)
                        break
                    except PeerTimeout:
                        continue
    except Exception as e:  # the connection went away: say so, keep serving
        say(f"[endpoint] pushing batches stopped: {e}")


def write_atomically(path, text):
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text, encoding="utf-8")
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    ap.add_argument("--state-dir", required=True, type=pathlib.Path)
    ap.add_argument("--endpoint-id", required=True)
    ap.add_argument("--product-key", required=True)
    ap.add_argument("--endpoint-port", type=int, default=0)
    ap.add_argument("--vorpane-port", type=int, default=0)
    ap.add_argument("--vorpane-user", default="127.0.0.1",
                    help="user name the hash service expects: the agent's endpoint host without port")
    ap.add_argument("--batches", type=pathlib.Path)
    ap.add_argument("--sequential", action="store_true")
    ap.add_argument("--hits", type=pathlib.Path)
    ap.add_argument("--wine-prefix", type=pathlib.Path)
    args = ap.parse_args(argv)

    batches = []
    if args.batches:
        batches = load_json_file(args.batches, "batches file")
        if not isinstance(batches, list):
            batches = [batches]
    hits = load_json_file(args.hits, "hits file") if args.hits else {}

    args.state_dir.mkdir(parents=True, exist_ok=True)
    pki = make_pki(args.state_dir / "pki")
    if args.wine_prefix:
        from wine_trust import trust_ca_in_wine_prefix
        say(f"[pki] trusted in Wine prefix {args.wine_prefix}: "
            f"{trust_ca_in_wine_prefix(args.wine_prefix, pki.ca_pem)}")

    try:
        endpoint = EndpointPeer(pki.trusted, args.endpoint_id, args.product_key, args.endpoint_port)
        vorpane = VorpanePeer(pki.trusted, args.vorpane_user, args.product_key, args.vorpane_port)
    except ValueError as e:
        raise SystemExit(f"run_peers: {e}")
    for entry in hits.get("malware") or []:
        vorpane.add_malware(entry["hash"], entry.get("description", ""))
    for entry in hits.get("custom") or []:
        vorpane.add_custom(entry["hash"], entry.get("action", ""), entry.get("description", ""))
    endpoint.add_listener(lambda event, record: say(describe("endpoint", event, record)))
    vorpane.add_listener(lambda event, record: say(describe("vorpane", event, record)))

    stopping = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopping.set())

    endpoint.start()
    try:
        vorpane.start()
        try:
            state = {
                "endpoint": {"host": endpoint.host},
                "vorpane": {"host": vorpane.host},
                "ca": str(pki.ca_pem),
                "env": pki.agent_env(),
            }
            write_atomically(args.state_dir / "peers.json", json.dumps(state, indent=2) + "\n")
            say(f"[peers] endpoint service at {endpoint.host}, hash service at {vorpane.host}, "
                f"CA {pki.ca_pem}")
            if batches:
                threading.Thread(target=push_batches, args=(endpoint, batches, args.sequential, stopping),
                                 daemon=True).start()
            while not stopping.wait(0.5):
                pass
            say("[peers] stopping")
        finally:
            vorpane.stop()
    finally:
        endpoint.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
