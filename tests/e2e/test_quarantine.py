"""The quarantine store through the command channel, on Linux and under Wine: a quarantined
file opens with an independent AES-GCM implementation under the MD5 of the product key,
its original path is on disk before the agent could be killed, and after a kill and a
restart the file is restored byte for byte."""
import hashlib
import json
import os
import re

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from agent_side import PRODUCT_KEY, agent_config
from commands import run_command
from program_data import original_paths


def start(side, peer):
    """An agent of the side on its data folder "data", once it is on the peer's channel."""
    return side.start(agent_config(peer.host), data="data", connect_to=peer)


def test_quarantined_file_survives_a_kill_and_is_restored(side, make_endpoint_peer):
    peer = make_endpoint_peer()
    content = os.urandom(3 * 1024 * 1024 + 123)
    doc_text, doc = side.path("report.docx")
    doc.parent.mkdir(parents=True, exist_ok=True)
    doc.write_bytes(content)
    data_text, data = side.path("data")

    first = start(side, peer)
    cmd = run_command(peer, first, "QUARANTINE_FILE", {"path": doc_text})
    assert cmd["status"] == "SUCCESS", cmd
    assert cmd.get("message", "") == ""
    info = cmd["details"]
    assert list(info) == ["name", "isEncrypted", "dirpath"]
    assert re.fullmatch(r"[0-9a-f]{32}", info["name"])
    assert info["isEncrypted"] is True
    assert info["dirpath"] == data_text + side.sep + "Quarantine"
    assert not doc.exists()

    sealed = (data / "Quarantine" / info["name"]).read_bytes()
    assert len(sealed) == len(content) + 28
    key = hashlib.md5(PRODUCT_KEY.encode()).digest()
    assert AESGCM(key).decrypt(sealed[:12], sealed[12:], None) == content

    # More quarantines and a restore, each one record in the journal: the program data is
    # not rewritten for them.
    others = {}
    for n in range(3):
        text, path = side.path(f"other-{n}.bin")
        path.write_bytes(b"other %d" % n)
        cmd = run_command(peer, first, "QUARANTINE_FILE", {"path": text})
        assert cmd["status"] == "SUCCESS", cmd
        others[cmd["details"]["name"]] = (text, path)
    gone = next(iter(others))
    cmd = run_command(peer, first, "RESTORE_FILE_FROM_QUARANTINE", {"name": gone})
    assert cmd["status"] == "SUCCESS", cmd
    others.pop(gone)[1].unlink()
    if (data / "cache.json").exists():
        written = json.loads((data / "cache.json").read_text())
        assert written.get("fileQuarantine", {}).get("originalPath", {}) == {}
    expected = {info["name"]: doc_text, **{name: text for name, (text, _) in others.items()}}

    # The original paths are on disk before anything could end the agent.
    assert original_paths(data) == expected
    first.kill()

    # The restart folds the journal into the program data and starts it afresh.
    second = start(side, peer)
    assert original_paths(data) == expected
    assert json.loads((data / "cache.json").read_text())["fileQuarantine"]["originalPath"] == expected
    assert (data / "cache.journal").read_bytes() == b""
    for name, (text, path) in others.items():
        cmd = run_command(peer, second, "RESTORE_FILE_FROM_QUARANTINE", {"name": name})
        assert cmd["status"] == "SUCCESS", cmd
        assert cmd["details"] == {"path": text, "isDecrypted": True}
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
    agent = start(side, peer)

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
