"""The quarantine store through the command channel, on Linux and under Wine: a quarantined
file opens with an independent AES-GCM implementation under the MD5 of the product key,
its original path is on disk before the agent could be killed, and after a kill and a
restart the file is restored byte for byte."""
import hashlib
import json
import os
import re
import uuid

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import conftest
from commands import run_command
from conftest import PRODUCT_KEY
# The command-connection helpers bring the agents connected to a stand-in endpoint service.
connection_helpers = pytest.importorskip(
    "connection_helpers", reason="the command-connection test helpers are not in the tree")
LINUX_BIN, LinuxAgent, WineAgent = connection_helpers.LINUX_BIN, connection_helpers.LinuxAgent, connection_helpers.WineAgent
agent_config = connection_helpers.agent_config
wine, wine_trusting_peers = connection_helpers.wine, connection_helpers.wine_trusting_peers  # the fixtures


class Side:
    """Where an agent runs: how its paths look to it and on this host, and how it starts."""

    def path(self, name):
        """(the agent's path text, the host's pathlib.Path) of a file in this side's scratch folder."""
        raise NotImplementedError

    def start(self, peer, data):
        raise NotImplementedError


class LinuxSide(Side):
    def __init__(self, request, tmp_path):
        if not LINUX_BIN.exists():
            pytest.skip(f"the Linux agent is not built ({LINUX_BIN})")
        self.tmp = tmp_path
        request.getfixturevalue("monkeypatch").setattr(conftest, "LINUX_BIN", LINUX_BIN)
        self.run_agent = request.getfixturevalue("run_agent")
        self.pki = request.getfixturevalue("pki")
        self.count = 0

    def path(self, name):
        p = self.tmp / name
        return str(p), p

    def start(self, peer, data):
        self.count += 1
        config = self.tmp / f"config{self.count}.json"
        config.write_text(json.dumps(agent_config(peer.host)))
        env = dict(self.pki.agent_env(), https_proxy="", HTTPS_PROXY="", no_proxy="", NO_PROXY="")
        text, _ = self.path(data)
        before = peer.connection_count
        agent = LinuxAgent(self.run_agent(config, data_dir=self.tmp / data, env=env))
        agent.wait_log("Connected to endpoint service")
        peer.wait_connections(before + 1)  # see WineSide.start
        agent.kill = agent.inner.kill
        agent.data_text = text
        return agent


class WineSide(Side):
    def __init__(self, request):
        self.w = request.getfixturevalue("wine_trusting_peers")
        self.exe = self.w.agent()
        self.root = rf"C:\quar-{uuid.uuid4().hex[:8]}"
        self.agents = []
        request.addfinalizer(lambda: [a.stop() for a in self.agents])

    def path(self, name):
        text = rf"{self.root}\{name}"
        return text, self.w.host_path(text)

    def start(self, peer, data):
        config_text, config = self.path(f"config{len(self.agents) + 1}.json")
        config.parent.mkdir(parents=True, exist_ok=True)
        config.write_text(json.dumps(agent_config(peer.host)))
        data_text, _ = self.path(data)
        env = {name: "" for name in ("https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY")}
        before = peer.connection_count
        agent = WineAgent(self.w, self.exe, config_text, data_text, env)
        self.agents.append(agent)
        agent.wait_log("Connected to endpoint service")
        # The agent logs the connection once its handshake is done, which may be before the
        # peer has recorded it; until then a push would go to the previous agent's channel.
        peer.wait_connections(before + 1)

        def kill():
            agent.proc.kill()
            agent.proc.communicate()

        agent.kill = kill
        agent.data_text = data_text
        return agent


@pytest.fixture(params=["linux", "windows"])
def side(request, tmp_path):
    if request.param == "linux":
        return LinuxSide(request, tmp_path)
    return WineSide(request)


def original_paths(data_dir):
    return json.loads((data_dir / "cache.json").read_text()).get("fileQuarantine", {}).get("originalPath", {})


def test_quarantined_file_survives_a_kill_and_is_restored(side, make_endpoint_peer):
    peer = make_endpoint_peer()
    content = os.urandom(3 * 1024 * 1024 + 123)
    doc_text, doc = side.path("report.docx")
    doc.parent.mkdir(parents=True, exist_ok=True)
    doc.write_bytes(content)
    data_text, data = side.path("data")

    first = side.start(peer, "data")
    cmd = run_command(peer, first, "QUARANTINE_FILE", {"path": doc_text})
    assert cmd["status"] == "SUCCESS", cmd
    assert cmd.get("message", "") == ""
    info = cmd["details"]
    assert list(info) == ["name", "isEncrypted", "dirpath"]
    assert re.fullmatch(r"[0-9a-f]{32}", info["name"])
    assert info["isEncrypted"] is True
    sep = "\\" if isinstance(side, WineSide) else "/"
    assert info["dirpath"] == data_text + sep + "Quarantine"
    assert not doc.exists()

    sealed = (data / "Quarantine" / info["name"]).read_bytes()
    assert len(sealed) == len(content) + 28
    key = hashlib.md5(PRODUCT_KEY.encode()).digest()
    assert AESGCM(key).decrypt(sealed[:12], sealed[12:], None) == content

    # The original path is on disk before anything could end the agent.
    assert original_paths(data) == {info["name"]: doc_text}
    first.kill()

    second = side.start(peer, "data")
    cmd = run_command(peer, second, "RESTORE_FILE_FROM_QUARANTINE", {"name": info["name"]})
    assert cmd["status"] == "SUCCESS", cmd
    assert cmd["details"] == {"path": doc_text, "isDecrypted": True}
    assert doc.read_bytes() == content
    assert list((data / "Quarantine").iterdir()) == []
    assert original_paths(data) == {}

    cmd = run_command(peer, second, "RESTORE_FILE_FROM_QUARANTINE", {"name": info["name"]})
    assert cmd["status"] == "FAILURE"
    assert cmd["message"] == f"Original path not found for {info['name']}"
    assert cmd["details"] == {}


def test_a_failed_restore_or_delete_keeps_the_file(side, make_endpoint_peer):
    peer = make_endpoint_peer()
    doc_text, doc = side.path("only-copy.txt")
    doc.parent.mkdir(parents=True, exist_ok=True)
    doc.write_bytes(b"the customer's only copy")
    _, data = side.path("data")
    agent = side.start(peer, "data")

    name = run_command(peer, agent, "QUARANTINE_FILE", {"path": doc_text})["details"]["name"]
    sealed = (data / "Quarantine" / name).read_bytes()

    # The path was taken meanwhile: nothing is written over it and the file stays quarantined.
    doc.write_bytes(b"a newer file")
    cmd = run_command(peer, agent, "RESTORE_FILE_FROM_QUARANTINE", {"name": name})
    assert cmd["status"] == "FAILURE" and cmd["details"] == {}
    assert doc.read_bytes() == b"a newer file"
    assert (data / "Quarantine" / name).read_bytes() == sealed
    assert original_paths(data) == {name: doc_text}
    assert sorted(p.name for p in doc.parent.iterdir() if p.name.startswith(".quarantine-restore")) == []

    for bad in ("..", "a/b", "a\\b", ""):
        cmd = run_command(peer, agent, "DELETE_FILE_FROM_QUARANTINE", {"name": bad})
        assert cmd["status"] == "FAILURE"
        assert cmd["message"].startswith("invalid quarantine name"), cmd
        assert "details" not in cmd
    assert (data / "Quarantine" / name).exists()

    doc.unlink()
    cmd = run_command(peer, agent, "RESTORE_FILE_FROM_QUARANTINE", {"name": name})
    assert cmd["status"] == "SUCCESS", cmd
    assert doc.read_bytes() == b"the customer's only copy"

    # Deleting for good removes the quarantined file only; the entry stays as it was.
    name = run_command(peer, agent, "QUARANTINE_FILE", {"path": doc_text})["details"]["name"]
    cmd = run_command(peer, agent, "DELETE_FILE_FROM_QUARANTINE", {"name": name})
    assert cmd["status"] == "SUCCESS", cmd
    assert cmd.get("message", "") == "" and "details" not in cmd
    assert not (data / "Quarantine" / name).exists()
    assert original_paths(data) == {name: doc_text}
