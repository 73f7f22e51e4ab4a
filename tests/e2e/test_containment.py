"""Isolation and release through the command channel, with the stand-in PowerShell of
tests/tools/bin in place of the real one (Linux agent)."""
import json

from connection_helpers import connected_agent, new_id  # noqa: F401  (fixtures)


def run(peer, agent, *codes):
    batch = {"id": new_id(), "commands": [{"id": new_id(), "code": c} for c in codes]}
    peer.push(batch)
    return peer.wait_reply(batch["id"], timeout=agent.timeout).json["commands"]


def test_isolate_and_release_through_the_channel(connected_agent, tmp_path):
    control = tmp_path / "ps-control"
    agent, peer = connected_agent(env={"CORVEL_FAKE_PS_CONTROL": str(control)})
    firewall = tmp_path / "data1" / "Firewall"

    [iso] = run(peer, agent, "ISOLATE")
    assert iso["status"] == "SUCCESS", iso
    assert "message" not in iso and "details" not in iso
    [args] = [json.loads(line) for line in (tmp_path / "ps1.log").read_text().splitlines()]
    assert args[:3] == ["-ExecutionPolicy", "RemoteSigned", "-Command"]
    script = firewall / args[3].split("'")[1].rsplit("/", 1)[-1]
    assert script.name.startswith("isolate.") and script.suffix == ".ps1"
    # The endpoint service stays reachable; the hash service, named without a port, on 443.
    assert f" -whitelist {peer.host},api.vorpane.net:443 -group {iso['id']} " in args[3], args[3]
    assert args[3].endswith(" -description 'Ternyx: ISOLATE'")
    assert not script.exists(), "the script file lives only while its command runs"

    # What PowerShell reports when the host is isolated already, or not isolated.
    control.write_text("1\nError when exporting firewall policy: Cannot create a file when that file already exists.\n")
    [again] = run(peer, agent, "ISOLATE")
    assert (again["status"], again["message"]) == ("SUCCESS", "Endpoint already isolated")
    control.write_text("1\nError when importing firewall policy: The system cannot find the file specified.\n")
    [rel] = run(peer, agent, "RELEASE_FROM_ISOLATION")
    assert (rel["status"], rel["message"]) == ("SUCCESS", "Endpoint already released from isolation")

    control.write_text("1\nNew-NetFirewallRule : Access is denied.\n")
    [failed] = run(peer, agent, "ISOLATE")
    assert failed["status"] == "FAILURE"
    assert failed["message"] == "New-NetFirewallRule : Access is denied.\n"
    assert sorted(p.name for p in firewall.iterdir()) == []
