"""Fixtures for the end-to-end tests: the real agent binaries, run against a scratch data
directory and configuration."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile

import pytest

from agent_log import log_has, read_log, wait_for

ROOT = pathlib.Path(__file__).resolve().parents[2]

# The stand-in endpoint and hash services: pki, endpoint_peer, vorpane_peer, make_*_peer.
sys.path.insert(0, str(ROOT / "tests" / "peers"))
from fixtures import *  # noqa: E402,F401,F403
LINUX_BIN = ROOT / "build" / "linux" / "corvel"
WINDOWS_BIN = ROOT / "build" / "windows" / "corvel.exe"

ENDPOINT_ID = "0b7e5a34-4c1f-4d0e-9a51-3f2a8b6c9d10"
PRODUCT_KEY = "6f9619ff-8b86-d011-b42d-00c04fc964ff"


class Agent:
    """One console run of the Linux agent."""

    def __init__(self, data_dir, args, env=None):
        self.data_dir = data_dir
        self.log_path = data_dir / "corvel.log"
        full_env = dict(os.environ, CORVEL_DATA_DIR=str(data_dir))
        # A never-run scan routine scans at start: aim it at an empty folder, not the host.
        # (Its own temporary folder: the data directory's parent may be unusable on purpose.)
        full_env["CORVEL_SCAN_ROOTS"] = tempfile.mkdtemp(prefix="corvel-scan-roots-")
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen(
            [str(LINUX_BIN), *args],
            env=full_env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )

    def log(self):
        return read_log(self.log_path)

    def wait_log(self, msg, timeout=20.0):
        return wait_for(lambda: log_has(self.log_path, msg), timeout, what=f"log line {msg!r}")

    def stop(self, sig=signal.SIGINT, timeout=20.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def wait_exit(self, timeout=20.0):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


@pytest.fixture
def config_file(tmp_path):
    """Writes a configuration and returns its path; call with keyword overrides."""

    def make(doc=None, name="config.json", raw=None):
        path = tmp_path / name
        if raw is not None:
            path.write_text(raw)
            return path
        base = {
            "endpointID": ENDPOINT_ID,
            "productKey": PRODUCT_KEY,
            "service": {"endpoint": {"host": "127.0.0.1:1", "wsReconnectSecs": 1}},
        }
        if doc:
            base.update(doc)
        path.write_text(json.dumps(base))
        return path

    return make


@pytest.fixture
def run_agent(tmp_path):
    """Starts the Linux agent in the console with a scratch data directory."""
    if not LINUX_BIN.exists():
        pytest.skip("the Linux agent is not built")
    agents = []

    def start(*args, data_dir=None, env=None):
        agent = Agent(data_dir or (tmp_path / "data"), [str(a) for a in args], env)
        agents.append(agent)
        return agent

    yield start
    for a in agents:
        a.kill()
