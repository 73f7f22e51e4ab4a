"""Commands pushed down the command channel of a stand-in endpoint service, and their
answers. agent is the run whose timeout bounds each wait (anything with a timeout).

    run_command(peer, agent, "SCAN_FILES", {"mimetypes": ["*"]})  -> the executed command
    run_commands(peer, agent, "ISOLATE", command("X", condition="OR"))  -> the executed commands
    send_batch(peer, agent, batch)  -> the peer's Reply (raw text, json, connection, ...)
"""
import uuid


def new_id():
    return str(uuid.uuid4())


def command(code, params=None, **fields):
    """A command with a fresh id; params and the other fields left out when None."""
    c = {"id": new_id(), "code": code}
    if params is not None:
        c["params"] = params
    c.update({k: v for k, v in fields.items() if v is not None})
    return c


def batch(*commands, **fields):
    """A batch with a fresh id; each command a dict or a bare code."""
    return {"id": new_id(), **fields,
            "commands": [c if isinstance(c, dict) else command(c) for c in commands]}


def send_batch(peer, agent, b):
    """Pushes the batch and returns the agent's reply to it."""
    peer.push(b)
    return peer.wait_reply(b["id"], timeout=agent.timeout)


def run_commands(peer, agent, *commands):
    """Runs the commands as one batch; returns them as the agent wrote them back."""
    return send_batch(peer, agent, batch(*commands)).json["commands"]


def run_command(peer, agent, code, params=None):
    """Runs one command; returns it as the agent wrote it back."""
    [done] = run_commands(peer, agent, command(code, params))
    return done
