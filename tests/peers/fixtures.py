"""pytest fixtures for the test peers. With tests/peers on sys.path, a conftest.py takes
them with

    from fixtures import *  # noqa: F401,F403

Fixtures:
  pki                 session-wide throwaway CAs (certs.Pki); pki.agent_env() is the
                      environment that makes a Linux agent trust the peers
  endpoint_peer       a running EndpointPeer presenting the trusted certificate
  vorpane_peer        a running VorpanePeer presenting the trusted certificate
  make_endpoint_peer  factory: make_endpoint_peer(untrusted=True, ...) starts another one
  make_vorpane_peer   factory, likewise
  peer_endpoint_id, peer_product_key
                      the identities the peers expect; override these fixtures to change them
"""
import pytest

from certs import make_pki
from endpoint_peer import EndpointPeer
from vorpane_peer import VorpanePeer

DEFAULT_ENDPOINT_ID = "0b7e5a34-4c1f-4d0e-9a51-3f2a8b6c9d10"
DEFAULT_PRODUCT_KEY = "6f9619ff-8b86-d011-b42d-00c04fc964ff"
# The agent authenticates at the hash service with its endpoint host's name, and the
# peers all listen on this address.
DEFAULT_VORPANE_USER = "127.0.0.1"

__all__ = [
    "pki", "peer_endpoint_id", "peer_product_key",
    "make_endpoint_peer", "make_vorpane_peer", "endpoint_peer", "vorpane_peer",
]


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def peer_endpoint_id():
    return DEFAULT_ENDPOINT_ID


@pytest.fixture
def peer_product_key():
    return DEFAULT_PRODUCT_KEY


def _factory(make):
    started = []

    def start(**kwargs):
        peer = make(**kwargs).start()
        started.append(peer)
        return peer

    return start, started


@pytest.fixture
def make_endpoint_peer(pki, peer_endpoint_id, peer_product_key):
    def make(untrusted=False, endpoint_id=None, product_key=None, port=0):
        return EndpointPeer(pki.untrusted if untrusted else pki.trusted,
                            endpoint_id or peer_endpoint_id, product_key or peer_product_key, port)

    start, started = _factory(make)
    yield start
    for peer in reversed(started):
        peer.stop()


@pytest.fixture
def make_vorpane_peer(pki, peer_product_key):
    def make(untrusted=False, user=DEFAULT_VORPANE_USER, product_key=None, port=0):
        return VorpanePeer(pki.untrusted if untrusted else pki.trusted,
                           user, product_key or peer_product_key, port)

    start, started = _factory(make)
    yield start
    for peer in reversed(started):
        peer.stop()


@pytest.fixture
def endpoint_peer(make_endpoint_peer):
    return make_endpoint_peer()


@pytest.fixture
def vorpane_peer(make_vorpane_peer):
    return make_vorpane_peer()
