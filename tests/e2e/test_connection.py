"""The command connection: the agent dials the endpoint service's web socket, runs the batches
pushed down it and writes each executed batch back; on any failure it waits and dials again.
The same tests run against the Linux agent and, under Wine, the Windows agent."""
import json
import time

import pytest

from agent_side import ENDPOINT_ID, PRODUCT_KEY, channel_agents
from commands import batch, command, send_batch
from connect_proxy import ConnectProxy

CHANNEL_PATH = f"/endpoint/{ENDPOINT_ID}/command/batch"


@pytest.fixture
def start_agent(side, make_endpoint_peer):
    """start_agent(peer=None, reconnect_secs=1, env=None, wait=True) -> (agent, peer), on either build."""
    return channel_agents(side, make_endpoint_peer)


@pytest.fixture
def connect_proxy():
    proxy = ConnectProxy()
    yield proxy
    proxy.close()


def assert_one_message(reply):
    """The reply is one text message: the batch's JSON on one line, then a newline."""
    assert reply.kind == "text"
    assert reply.error is None, reply.error
    assert reply.raw.endswith("\n") and reply.raw.count("\n") == 1
    for ch in "<>&":
        assert ch not in reply.raw


def conditions_batch(with_powershell):
    """A batch whose conditions decide which commands run, and the statuses it must come
    back with. On Linux the first command adds a firewall rule through the stand-in
    PowerShell (it succeeds); under Wine, where there is no PowerShell, the commands that
    run all have unknown codes (they fail)."""
    def cmd(code, condition=None, **extra):
        return command(code, condition=condition, **extra)

    # Skipped: goes back as it came, with what the service had put in it.
    skipped = dict(status="AS_SENT", message="left alone", params={"n": 1.5})
    if with_powershell:
        rule = {"action": "BLOCK", "direction": "INBOUND", "ip": "10.1.2.3", "port": 443, "proto": "TCP"}
        commands = [
            cmd("ADD_FIREWALL_RULE", params=rule),   # runs, succeeds
            cmd("CODE_<&>", "AND"),                  # runs, fails
            cmd("DELETE_FIREWALL_RULE", "OR"),       # runs, succeeds
            cmd("NEVER_RUN", "OR", **skipped),       # the last one succeeded: skipped
            cmd("NO_SUCH_FINALLY", "FINALLY"),       # runs, fails
        ]
        expected = ["SUCCESS", "FAILURE", "SUCCESS", "AS_SENT", "FAILURE"]
    else:
        commands = [
            cmd("CODE_<&>"),                         # runs, fails
            cmd("NEVER_RUN", "AND", **skipped),      # skipped
            cmd("NO_SUCH_OR", "OR"),                 # runs, fails
            cmd("NOT_EITHER", "and"),                # never admitted
            cmd("NO_SUCH_FINALLY", "FINALLY"),       # runs, fails
        ]
        expected = ["FAILURE", "AS_SENT", "FAILURE", "", "FAILURE"]
    return batch(*commands, status="SUCCESS"), expected


def test_batch_comes_back_executed_with_statuses(start_agent):
    agent, peer = start_agent()
    handshake = peer.handshakes[0]
    assert handshake.path == CHANNEL_PATH
    assert handshake.product_key == PRODUCT_KEY

    sent, expected = conditions_batch(with_powershell=not agent.windows)
    # Only the first JSON value of a message is read.
    peer.push(json.dumps(sent) + ' {"id": "not even read"')
    reply = peer.wait_reply(sent["id"], timeout=agent.timeout)
    assert_one_message(reply)
    back = reply.json
    assert list(back) == ["id", "status", "timestamp", "commands"]
    assert back["status"] == "FAILURE"
    assert back["timestamp"].endswith("Z")
    assert [c["id"] for c in back["commands"]] == [c["id"] for c in sent["commands"]]
    assert [c["status"] for c in back["commands"]] == expected

    by_code = {c["code"]: c for c in back["commands"]}
    sent_skipped = next(c for c in sent["commands"] if c["code"] == "NEVER_RUN")
    assert {k: by_code["NEVER_RUN"][k] for k in sent_skipped} == sent_skipped
    assert by_code["CODE_<&>"]["message"] == "Unknown command code: CODE_<&>"
    assert "Unknown command code: CODE_\\u003c\\u0026\\u003e" in reply.raw

    for msg in ("Received batch of commands", "Executed batch of commands", "Reported batch status to service"):
        rec = agent.wait_log(msg)
        assert rec["level"] == "INFO" and rec["batchID"] == sent["id"]
    assert agent.records("Connected to endpoint service")[0]["level"] == "INFO"
    assert peer.connection_count == 1


def test_batches_finishing_together_arrive_as_whole_messages(start_agent):
    agent, peer = start_agent()
    # Large enough that an unguarded writer would interleave with another's frames.
    filler = "x" * (3 * 1024 * 1024)
    batches = [batch(command(f"NOPE_{i}", {"pad": filler})) for i in range(3)]
    for i, b in enumerate(batches):
        peer.push(b, binary=(i == 1))  # a binary message carries a batch as well
    replies = peer.wait_replies(3, timeout=agent.timeout * 2)
    assert sorted(r.batch_id for r in replies) == sorted(b["id"] for b in batches)
    for r in replies:
        assert_one_message(r)
        assert r.json["status"] == "FAILURE"
        assert r.json["commands"][0]["params"]["pad"] == filler


@pytest.mark.parametrize("message, err", [
    ("", "unexpected end of input"),
    ('{"id": "not-a-uuid", "commands": []}', "invalid UUID length: 10"),
    ('{"id": "0b7e5a34-4c1f-4d0e-9a51-3f2a8b6c9d10", "commands": "SCAN_FILES"}', "commands"),
    ("<html>", "invalid JSON"),
])
def test_malformed_message_ends_listening_and_the_agent_reconnects(start_agent, message, err):
    agent, peer = start_agent(reconnect_secs=2.5)
    pushed = time.time()
    peer.push(message)
    gone = agent.wait_log("Disconnected from endpoint service")
    assert gone["level"] == "ERROR" and err in gone["err"]
    assert agent.wait_log("Reconnecting to endpoint service in 2 secs")["level"] == "INFO"
    second = peer.wait_connections(2, timeout=agent.timeout)[1]
    assert second.handshake.time - pushed >= 2.4, "the agent waits the reconnect delay"
    assert not peer.replies and not agent.records("Received batch of commands")

    # The new connection works.
    reply = send_batch(peer, agent, batch())
    assert reply.connection == 2 and reply.json["status"] == "SUCCESS" and reply.json["commands"] == []


@pytest.mark.parametrize("how", ["close frame", "dropped connection"])
def test_peer_hanging_up_gives_disconnect_and_reconnect(start_agent, how):
    agent, peer = start_agent()
    if how == "close frame":
        peer.close_socket(code=4000, message=b"maintenance")
    else:
        peer.close_socket(abort=True)
    gone = agent.wait_log("Disconnected from endpoint service")
    assert gone["level"] == "ERROR"
    if how == "close frame":
        assert gone["err"] == "websocket: close 4000 maintenance"
    else:
        assert gone["err"]
    agent.wait_log("Reconnecting to endpoint service in 1 secs")
    peer.wait_connections(2, timeout=agent.timeout)
    agent.wait_count("Connected to endpoint service", 2)


def test_refused_handshake_is_a_failed_connect_and_retried(start_agent, make_endpoint_peer):
    peer = make_endpoint_peer()
    peer.refuse_status = 403
    agent, _ = start_agent(peer=peer, reconnect_secs=0, wait=False)
    failed = agent.wait_count("Failed to connect to endpoint service", 3)
    assert failed[0]["level"] == "ERROR"
    assert "403" in failed[0]["err"]
    if not agent.windows:
        assert failed[0]["err"] == "websocket: bad handshake (HTTP status 403 Forbidden)"
    # A delay of 0: dialled again at once, the line filled with the configured value.
    assert len(agent.records("Reconnecting to endpoint service in 0 secs")) >= 2
    assert not agent.records("Connected to endpoint service")
    peer.refuse_status = None
    agent.wait_log("Connected to endpoint service")


def test_untrusted_certificate_is_a_failed_connect(start_agent, make_endpoint_peer):
    peer = make_endpoint_peer(untrusted=True)
    agent, _ = start_agent(peer=peer, wait=False)
    failed = agent.wait_count("Failed to connect to endpoint service", 2)
    # WinHTTP under Wine reports only a secure channel error.
    assert any(w in failed[0]["err"].lower() for w in ("certificate", "secur")), failed[0]["err"]
    agent.wait_log("Reconnecting to endpoint service in 1 secs")
    assert peer.handshakes == [], "no request goes to a peer that is not trusted"
    assert not agent.records("Connected to endpoint service")


def test_proxy_from_the_environment_tunnels_the_channel(start_agent, connect_proxy, make_endpoint_peer):
    peer = make_endpoint_peer()
    agent, _ = start_agent(peer=peer, env={"https_proxy": connect_proxy.url})
    method, target, _ = connect_proxy.requests[0]
    assert (method, target) == ("CONNECT", peer.host)
    assert send_batch(peer, agent, batch()).json["status"] == "SUCCESS"

    # Listed in the bypass list: dialled directly.
    other, _ = start_agent(peer=peer, env={"HTTPS_PROXY": connect_proxy.url, "NO_PROXY": "localhost,127.0.0.1"})
    peer.wait_connections(2, timeout=other.timeout)
    assert len(connect_proxy.requests) == 1
