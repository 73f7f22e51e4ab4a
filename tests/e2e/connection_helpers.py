"""Fixtures for the command-connection tests: the agent pointed at a stand-in endpoint
service, on Linux and under Wine.

    def test_x(connected_agent):
        agent, peer = connected_agent()          # Linux agent, connected
    def test_y(wine_connected_agent):
        agent, peer = wine_connected_agent()     # Windows agent under Wine, connected

Both agents offer the same small interface: log(), wait_log(msg), wait_count(msg, n),
stop(). CORVEL_LINUX_BIN (and winehelp's CORVEL_WINDOWS_BIN) name other builds of the agent.
"""
import json
import os
import pathlib
import signal
import uuid

import pytest

import conftest
from agent_log import LogView
from conftest import ENDPOINT_ID, PRODUCT_KEY, ROOT
from wine_trust import trust_ca_in_wine_prefix
from winehelp import wine  # noqa: F401  (the session fixture)

LINUX_BIN = pathlib.Path(os.environ.get("CORVEL_LINUX_BIN", conftest.LINUX_BIN))
FAKE_TOOLS = ROOT / "tests" / "tools" / "bin"
WINE_TIMEOUT = 90.0


def agent_config(peer_host, reconnect_secs=1):
    return {
        "endpointID": ENDPOINT_ID,
        "productKey": PRODUCT_KEY,
        "service": {"endpoint": {"host": peer_host, "wsReconnectSecs": reconnect_secs}},
        # Nothing periodic gets in the way of the channel within a test's lifetime.
        "routine": {
            "scanFiles": {"intervalMins": 1e6},
            "collectSystemInfo": {"intervalMins": 1e6},
            "collectSystemStats": {"intervalMins": 1e6},
        },
    }


def write_quiet_routines_cache(data_dir):
    """Program data in which every routine ran just now. With the long intervals of
    agent_config none of them comes round while a test runs (a routine that never ran would
    run at once), so nothing but the command channel reaches the peer."""
    import datetime

    now = datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z")
    routines = {name: {"lastRuntime": now} for name in ("scanFiles", "collectSystemInfo", "collectSystemStats")}
    data_dir.mkdir(parents=True, exist_ok=True)
    (data_dir / "cache.json").write_text(json.dumps({"routine": routines}))


class LinuxAgent(LogView):
    def __init__(self, inner):
        self.inner = inner
        self.log_path = inner.log_path

    def stop(self):
        return self.inner.stop(signal.SIGTERM)


class WineAgent(LogView):
    timeout = WINE_TIMEOUT

    def __init__(self, wine, exe, config_path, data_dir, env):
        self.data_dir = wine.host_path(data_dir)
        self.log_path = self.data_dir / "corvel.log"
        # A never-run scan routine scans at start: aim it at an empty folder, not every drive.
        scan_root = str(data_dir).rstrip("\\") + "-scan-roots"
        wine.host_path(scan_root).mkdir(parents=True, exist_ok=True)
        env = dict(env)
        env.setdefault("CORVEL_SCAN_ROOTS", scan_root)
        self.proc = wine.popen(exe, config_path, env=dict(env, CORVEL_DATA_DIR=data_dir))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.communicate(timeout=60)
        except Exception:
            self.proc.kill()
            self.proc.communicate()
        return self.proc.returncode


@pytest.fixture
def connected_agent(run_agent, config_file, make_endpoint_peer, pki, tmp_path, monkeypatch):
    """connected_agent(peer=None, reconnect_secs=1, env=None, wait=True) starts the Linux agent
    against a peer (a fresh trusted one unless given), trusting the test CA and with the
    stand-in PowerShell first on PATH; with wait, returns once it has connected."""
    if not LINUX_BIN.exists():
        pytest.skip(f"the Linux agent is not built ({LINUX_BIN})")
    monkeypatch.setattr(conftest, "LINUX_BIN", LINUX_BIN)
    count = [0]

    def start(peer=None, reconnect_secs=1, env=None, wait=True):
        peer = peer or make_endpoint_peer()
        count[0] += 1
        config = config_file(agent_config(peer.host, reconnect_secs), name=f"conn{count[0]}.json")
        full_env = dict(pki.agent_env(), PATH=f"{FAKE_TOOLS}:{os.environ.get('PATH', '')}",
                        CORVEL_FAKE_PS_LOG=str(tmp_path / f"ps{count[0]}.log"))
        for name in ("https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"):
            full_env[name] = ""
        full_env.update(env or {})
        write_quiet_routines_cache(tmp_path / f"data{count[0]}")
        agent = LinuxAgent(run_agent(config, data_dir=tmp_path / f"data{count[0]}", env=full_env))
        if wait:
            agent.wait_log("Connected to endpoint service")
        return agent, peer

    return start


@pytest.fixture(scope="session")
def wine_trusting_peers(wine, pki):
    """The session's Wine prefix with the peers' CA in its machine root store."""
    trust_ca_in_wine_prefix(wine.prefix, pki.ca_pem, env=wine.env)
    return wine


@pytest.fixture
def wine_connected_agent(wine_trusting_peers, make_endpoint_peer):
    """Like connected_agent, for the Windows agent under Wine."""
    w = wine_trusting_peers
    exe = w.agent()
    agents = []

    def start(peer=None, reconnect_secs=1, env=None, wait=True):
        peer = peer or make_endpoint_peer()
        n = len(agents) + 1
        tag = uuid.uuid4().hex[:8]
        config_path = rf"C:\conn-{tag}\config.json"
        host_config = w.host_path(config_path)
        host_config.parent.mkdir(parents=True, exist_ok=True)
        host_config.write_text(json.dumps(agent_config(peer.host, reconnect_secs)))
        # Windows' environment ignores letter case: one name per variable.
        full_env = {"HTTPS_PROXY": "", "NO_PROXY": ""}
        full_env.update({k.upper(): v for k, v in (env or {}).items()})
        write_quiet_routines_cache(w.host_path(rf"C:\conn-{tag}\data{n}"))
        agent = WineAgent(w, exe, config_path, rf"C:\conn-{tag}\data{n}", full_env)
        agents.append(agent)
        if wait:
            agent.wait_log("Connected to endpoint service")
        return agent, peer

    yield start
    for a in agents:
        a.stop()


class ConnectProxy:
    """An HTTP proxy on the loopback that only tunnels: it records each CONNECT request's
    target and headers, answers 200 and relays bytes both ways. It listens on 127.0.0.2: a
    proxy with the same host name as the peer's (127.0.0.1) would have Wine's WinHTTP skip the
    CONNECT and talk TLS to the proxy itself."""

    def __init__(self):
        import socket
        import threading

        self.requests = []  # (target, {header: value})
        self._lock = threading.Lock()
        self._server = socket.create_server(("127.0.0.2", 0))
        self.port = self._server.getsockname()[1]
        self._threads = []
        self._closed = False
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()

    @property
    def url(self):
        return f"http://127.0.0.2:{self.port}"

    def _accept(self):
        import threading

        while not self._closed:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        import socket
        import threading

        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
            with self._lock:
                self.requests.append((method, target, headers))
            if method != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            host, port = target.rsplit(":", 1)
            try:
                upstream = socket.create_connection((host.strip("[]"), int(port)))
            except OSError:
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

            def pump(src, dst):
                try:
                    while True:
                        data = src.recv(65536)
                        if not data:
                            break
                        dst.sendall(data)
                except OSError:
                    pass
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

            with upstream:
                up = threading.Thread(target=pump, args=(client, upstream), daemon=True)
                up.start()
                pump(upstream, client)
                up.join(5)

    def close(self):
        self._closed = True
        self._server.close()


@pytest.fixture
def connect_proxy():
    proxy = ConnectProxy()
    yield proxy
    proxy.close()
