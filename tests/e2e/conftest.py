"""Fixtures for the end-to-end tests: the real agent binaries, on this Linux host and under
Wine (agent_side), against the stand-in endpoint and hash services (tests/peers).

    side                  parametrized "linux" / "windows": a LinuxSide in the test's tmp_path
                          or a WineSide in the session's prefix, both trusting the peers
    linux_side, wine_side the one or the other
    connected_agent, wine_connected_agent
                          agent_side.channel_agents for the one or the other:
                          start(peer=None, reconnect_secs=1, env=None, wait=True) -> (agent, peer)
    run_agent             the Linux agent run by hand in the console: run_agent(*args, data_dir, env)
    config_file           writes a configuration for run_agent
    wine, wine_trusting_peers
                          the session's Wine prefix, and the same with the peers' CA trusted
"""
import json
import sys
import uuid

import pytest

from agent_side import ENDPOINT_ID, PRODUCT_KEY, ROOT, LinuxSide, WineSide, channel_agents

# The stand-in endpoint and hash services: pki, endpoint_peer, vorpane_peer, make_*_peer.
sys.path.insert(0, str(ROOT / "tests" / "peers"))
from fixtures import *  # noqa: E402,F401,F403
from wine_trust import trust_ca_in_wine_prefix  # noqa: E402
from winehelp import wine  # noqa: E402,F401  (the session fixture)


@pytest.fixture(scope="session")
def wine_trusting_peers(wine, pki):  # noqa: F811
    """The session's Wine prefix with the peers' CA in its machine root store."""
    trust_ca_in_wine_prefix(wine.prefix, pki.ca_pem, env=wine.env)
    return wine


@pytest.fixture
def linux_side(tmp_path, pki):
    side = LinuxSide(tmp_path, pki=pki)
    yield side
    side.close()


@pytest.fixture
def wine_side(wine_trusting_peers, request):
    name = request.module.__name__.rsplit(".", 1)[-1].removeprefix("test_")
    side = WineSide(wine_trusting_peers, rf"C:\{name}-{uuid.uuid4().hex[:8]}")
    yield side
    side.close()


@pytest.fixture(params=["linux", "windows"])
def side(request):
    return request.getfixturevalue("linux_side" if request.param == "linux" else "wine_side")


@pytest.fixture
def connected_agent(linux_side, make_endpoint_peer):
    """channel_agents for the Linux agent."""
    return channel_agents(linux_side, make_endpoint_peer)


@pytest.fixture
def wine_connected_agent(wine_side, make_endpoint_peer):
    """channel_agents for the Windows agent under Wine."""
    return channel_agents(wine_side, make_endpoint_peer)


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
    """Starts the Linux agent in the console with the arguments given, its data in data_dir
    (tmp_path/"data" unless given)."""
    side = LinuxSide(tmp_path)

    def start(*args, data_dir=None, env=None):
        return side.start(args=args, data=data_dir or "data", env=env)

    yield start
    side.close()
