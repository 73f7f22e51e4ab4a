"""Isolation and release through the command channel, with the stand-in PowerShell of
tests/tools in place of the real one: on PATH for the Linux agent, at its system-directory
path in the Wine prefix for the Windows agent."""
import json
import shutil
import uuid

import pytest

from agent_side import WINDOWS_BIN
from commands import command, run_commands


def test_isolate_and_release_through_the_channel(connected_agent, tmp_path):
    control = tmp_path / "ps-control"
    agent, peer = connected_agent(env={"CORVEL_FAKE_PS_CONTROL": str(control)})
    firewall = agent.data_dir / "Firewall"

    [iso] = run_commands(peer, agent, "ISOLATE")
    assert iso["status"] == "SUCCESS", iso
    assert "message" not in iso and "details" not in iso
    [args] = [json.loads(line) for line in agent.ps_log.read_text().splitlines()]
    assert args[:3] == ["-ExecutionPolicy", "RemoteSigned", "-Command"]
    script = firewall / args[3].split("'")[1].rsplit("/", 1)[-1]
    assert script.name.startswith("isolate.") and script.suffix == ".ps1"
    # The endpoint service stays reachable; the hash service, named without a port, on 443.
    assert f" -whitelist {peer.host},api.vorpane.net:443 -group {iso['id']} " in args[3], args[3]
    assert args[3].endswith(" -description 'Ternyx: ISOLATE'")
    assert not script.exists(), "the script file lives only while its command runs"

    # What PowerShell reports when the host is isolated already, or not isolated.
    control.write_text("1\nError when exporting firewall policy: Cannot create a file when that file already exists.\n")
    [again] = run_commands(peer, agent, "ISOLATE")
    assert (again["status"], again["message"]) == ("SUCCESS", "Endpoint already isolated")
    control.write_text("1\nError when importing firewall policy: The system cannot find the file specified.\n")
    [rel] = run_commands(peer, agent, "RELEASE_FROM_ISOLATION")
    assert (rel["status"], rel["message"]) == ("SUCCESS", "Endpoint already released from isolation")

    control.write_text("1\nNew-NetFirewallRule : Access is denied.\n")
    [failed] = run_commands(peer, agent, "ISOLATE")
    assert failed["status"] == "FAILURE"
    assert failed["message"] == "New-NetFirewallRule : Access is denied.\n"
    assert sorted(p.name for p in firewall.iterdir()) == []


def windows_arg(arg):
    """One argument quoted by the splitting rules of Windows programs' command lines."""
    if arg and not any(c in arg for c in ' \t\n\v"'):
        return arg
    out, slashes = '"', 0
    for c in arg:
        if c == "\\":
            slashes += 1
            continue
        out += "\\" * (slashes * 2 + 1 if c == '"' else slashes) + c
        slashes = 0
    return out + "\\" * (slashes * 2) + '"'


@pytest.fixture
def wine_powershell(wine):
    """The stand-in powershell.exe at the system-directory path where the Windows agent
    looks for it; returns (log file, control file) as host paths."""
    fake = WINDOWS_BIN.parent / "fake_powershell.exe"
    if not fake.exists():
        pytest.skip(f"the PowerShell stand-in is not built ({fake})")
    target = wine.prefix / "drive_c" / "windows" / "system32" / "WindowsPowerShell" / "v1.0" / "powershell.exe"
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(fake, target)
    tag = uuid.uuid4().hex[:8]
    return rf"C:\ps-{tag}\log.txt", rf"C:\ps-{tag}\control.txt"


def test_hostile_values_reach_powershell_as_single_quoted_texts_under_wine(
        wine_connected_agent, wine_powershell, wine):
    log_win, control_win = wine_powershell
    log, control = wine.host_path(log_win), wine.host_path(control_win)
    log.parent.mkdir(parents=True, exist_ok=True)
    agent, peer = wine_connected_agent(env={"CORVEL_FAKE_PS_LOG": log_win, "CORVEL_FAKE_PS_CONTROL": control_win})

    hostile = "10.0.0.1'; calc; \u2018x\u2019 $(whoami) \"q\" \\"
    rule = {"action": "BLOCK", "direction": "OUTBOUND", "ip": hostile, "port": 8080, "proto": "TCP"}
    [added] = run_commands(peer, agent, command("ADD_FIREWALL_RULE", rule))
    assert added["status"] == "SUCCESS", added

    # The stand-in ran from the system directory; the command line names the program as
    # the command does.
    ps = "powershell"
    quoted = "'10.0.0.1''; calc; \u2018\u2018x\u2019\u2019 $(whoami) \"q\" \\'"
    words = ["New-NetFirewallRule", "-Name", f"'{added['id']}'", "-DisplayName", "'Halvistra'",
             "-Description", "'Ternyx: ADD_FIREWALL_RULE'", "-Action", "'Block'", "-Direction", "'Outbound'",
             "-Protocol", "'TCP'", "-RemoteAddress", quoted, "-RemotePort", "'8080'"]
    line = log.read_text(encoding="utf-8").splitlines()[0]
    assert line == " ".join([f'"{ps}"'] + [windows_arg(w) for w in words])

    # The same rule again: PowerShell reports it exists, which counts as done.
    control.write_text("1\nNew-NetFirewallRule : Windows System Error 183\r\n")
    [again] = run_commands(peer, agent, command("ADD_FIREWALL_RULE", rule))
    assert again["status"] == "SUCCESS", again

    control.write_text("1\nError when exporting firewall policy: Cannot create a file when that file already exists.\r\n")
    [iso] = run_commands(peer, agent, "ISOLATE")
    assert (iso["status"], iso["message"]) == ("SUCCESS", "Endpoint already isolated")
    isolate_line = log.read_text(encoding="utf-8").splitlines()[2]
    assert isolate_line.startswith(f'"{ps}" -ExecutionPolicy RemoteSigned -Command "& \'C:\\'), isolate_line
    assert f" -whitelist {peer.host},api.vorpane.net:443 -group {iso['id']} " in isolate_line
