"""The periodic routines against the stand-in endpoint service, on Linux and under Wine: the
host inventory and statistics are posted at the first start, only changes are posted after
a restart, a refused post is made again at the next cycle, and saved last-run times carry a
schedule across a restart.

Under Wine the inventory cannot be collected (Wine does not implement NetUserEnum at level
2), so there the inventory shows the collection error path instead of a post; the
statistics are posted as on Linux."""
import datetime
import json
import signal
import time
import uuid

import pytest

import conftest
from agent_log import LogView, read_log, wait_for
from conftest import ENDPOINT_ID, PRODUCT_KEY
from connection_helpers import LINUX_BIN, WineAgent, wine, wine_trusting_peers  # noqa: F401  (fixtures)

NEVER = 1e6  # minutes: a routine with a recent last run does not come round during a test


def rfc3339(epoch):
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def epoch(text):
    return datetime.datetime.fromisoformat(text).timestamp()


def config_doc(peer, scan=NEVER, info=NEVER, stats=NEVER):
    return {
        "endpointID": ENDPOINT_ID,
        "productKey": PRODUCT_KEY,
        # No hash service answers: a scan's look-up fails at once and its report is still posted.
        "service": {"endpoint": {"host": peer.host, "wsReconnectSecs": 1}, "vorpane": {"host": "127.0.0.1:1"}},
        "routine": {
            "scanFiles": {"intervalMins": scan},
            "collectSystemInfo": {"intervalMins": info},
            "collectSystemStats": {"intervalMins": stats},
        },
    }


class Run(LogView):
    """One run of the agent: the lines it added to the log, and a stop that returns once the
    process has ended."""

    def __init__(self, log_path, stop, timeout, skip):
        self.log_path = log_path
        self._stop = stop
        self.timeout = timeout
        self.first_line = skip  # lines of earlier runs

    def wait(self, msg, path=None, n=1):
        return self.wait_count(msg, n, path)

    def stop(self):
        assert self._stop() == 0


class Side:
    windows = False

    def data_dir(self):
        """The host folder the next run keeps its program data in (the same for every run)."""
        return self._data

    def cache(self):
        return json.loads((self._data / "cache.json").read_text())

    def log_lines(self):
        return len(read_log(self._data / "corvel.log"))


class LinuxSide(Side):
    def __init__(self, request, tmp_path):
        if not LINUX_BIN.exists():
            pytest.skip(f"the Linux agent is not built ({LINUX_BIN})")
        request.getfixturevalue("monkeypatch").setattr(conftest, "LINUX_BIN", LINUX_BIN)
        self.run_agent = request.getfixturevalue("run_agent")
        self.env = dict(request.getfixturevalue("pki").agent_env(),
                        https_proxy="", HTTPS_PROXY="", no_proxy="", NO_PROXY="")
        self.tmp = tmp_path
        self._data = tmp_path / "data"
        self.count = 0

    def start(self, doc):
        self.count += 1
        config = self.tmp / f"config{self.count}.json"
        config.write_text(json.dumps(doc))
        skip = self.log_lines()
        agent = self.run_agent(config, data_dir=self._data, env=self.env)
        return Run(agent.log_path, lambda: agent.stop(signal.SIGTERM)[0], 20.0, skip)


class WineSide(Side):
    windows = True

    def __init__(self, request):
        self.w = request.getfixturevalue("wine_trusting_peers")
        self.exe = self.w.agent()
        self.root = rf"C:\routines-{uuid.uuid4().hex[:8]}"
        self._data = self.w.host_path(self.root + r"\data")
        self.agents = []
        request.addfinalizer(lambda: [a.stop() for a in self.agents])

    def start(self, doc):
        config = rf"{self.root}\config{len(self.agents) + 1}.json"
        host_config = self.w.host_path(config)
        host_config.parent.mkdir(parents=True, exist_ok=True)
        host_config.write_text(json.dumps(doc))
        env = {"HTTPS_PROXY": "", "NO_PROXY": ""}
        skip = self.log_lines()
        agent = WineAgent(self.w, self.exe, config, self.root + r"\data", env)
        self.agents.append(agent)
        return Run(agent.log_path, agent.stop, agent.timeout, skip)


@pytest.fixture(params=["linux", "windows"])
def side(request, tmp_path):
    if request.param == "linux":
        return LinuxSide(request, tmp_path)
    return WineSide(request)


def assert_envelope(post):
    """A post in the endpoint data envelope with the endpoint's headers; returns its record."""
    assert post.method == "POST" and post.status == 200
    assert post.headers.get("Product-Key") == PRODUCT_KEY
    assert post.headers.get("Content-Type") == "application/json"
    assert post.error is None, post.error
    assert list(post.json) == ["data", "collectTime"]
    assert post.json["collectTime"].endswith("Z")
    return post.json["data"]


def test_first_start_posts_both_records_and_a_restart_posts_no_unchanged_inventory(side, make_endpoint_peer):
    peer = make_endpoint_peer()
    run = side.start(config_doc(peer))
    # Never run before: every routine's first cycle comes at once, however long its interval.
    stats = peer.wait_posts(1, "/sys/stats", timeout=run.timeout)
    record = assert_envelope(stats[0])
    assert list(record) == ["bootTime", "userSessions"] and isinstance(record["userSessions"], list)
    run.wait("Posted system data", "/sys/stats")
    # The scan task ran too, over the empty folder the fixtures aim it at, and posted its report.
    run.wait("File scan complete")
    report = assert_envelope(peer.wait_posts(1, "/filescan/report", timeout=run.timeout)[0])
    assert report["scan"]["total"] == 0 and report["hits"]["malware"]["hits"] is None
    assert not run.records("Error when scanning files")
    if side.windows:
        failed = run.wait("Error when collecting system data", "/sys/info")[0]
        assert failed["level"] == "WARN" and failed["err"].startswith("NetUserEnum"), failed
        assert not run.records("Collected system data", "/sys/info")
    else:
        info = peer.wait_posts(1, "/sys/info", timeout=run.timeout)
        inventory = assert_envelope(info[0])
        assert list(inventory) == ["hostname", "os", "hardware", "timezone", "humanUsers"]
        assert inventory["os"]["type"] == "linux"
        run.wait("Posted system data", "/sys/info")
        for msg, level in [("Collected system data", "DEBUG"), ("Data changed since last collected", "INFO"),
                           ("Posted system data", "INFO")]:
            assert [r["level"] for r in run.records(msg, "/sys/info")] == [level]
    run.stop()

    saved = side.cache()["routine"]
    for name in ("scanFiles", "collectSystemInfo", "collectSystemStats"):
        assert saved[name]["lastRuntime"].endswith("Z"), saved
        assert abs(epoch(saved[name]["lastRuntime"]) - stats[0].time) < 30
    # The record posted is the record kept.
    assert saved["collectSystemStats"]["lastData"] == record
    if side.windows:
        assert saved["collectSystemInfo"]["lastData"]["os"] is None  # never posted
    else:
        assert saved["collectSystemInfo"]["lastData"] == inventory

    # Restart on the unchanged host with short intervals, so that both routines come round.
    posts_before = len(peer.posts)
    again = side.start(config_doc(peer, info=2 / 60, stats=2 / 60))
    if side.windows:
        again.wait("Error when collecting system data", "/sys/info")
    else:
        same = again.wait("Data same as last collected", "/sys/info")[0]
        assert same["level"] == "DEBUG"
    # The boot time is computed afresh in every run, to the second: the statistics are
    # posted again only when it came out different.
    outcome = wait_for(lambda: again.records("Data same as last collected", "/sys/stats")
                       or again.records("Posted system data", "/sys/stats"), again.timeout, what="a statistics cycle")
    new_stats = peer.posts[posts_before:]
    if outcome[0]["msg"] == "Posted system data":
        assert [p.data_path for p in new_stats] == ["/sys/stats"]
        assert new_stats[0].json["data"]["bootTime"] != record["bootTime"]
    again.stop()
    assert [p.data_path for p in peer.posts[posts_before:] if p.data_path == "/sys/info"] == []
    assert not again.records("Data changed since last collected", "/sys/info")


def test_a_refused_post_is_logged_and_made_again_at_the_next_cycle(side, make_endpoint_peer):
    peer = make_endpoint_peer()
    peer.set_response("/sys/stats", 500, "overloaded")
    interval = 3.0  # seconds
    run = side.start(config_doc(peer, stats=interval / 60))
    failed = run.wait("Error when posting system data", "/sys/stats")[0]
    assert failed["level"] == "ERROR"
    assert failed["err"] == (f"500 HTTP error when making POST request to "
                             f"https://{peer.host}/endpoint/{ENDPOINT_ID}/sys/stats: overloaded")
    peer.clear_responses()
    run.wait("Posted system data", "/sys/stats")
    run.stop()

    posts = peer.posts_to("/sys/stats")
    accepted = next(i for i, p in enumerate(posts) if p.status == 200)
    assert accepted >= 1 and all(p.status == 500 for p in posts[:accepted])
    # The same record each time, posted again because a refused one never becomes the last
    # data; once per cycle, not in a burst (a cycle's collection time moves its post within
    # the interval, so only half of it is required between two posts).
    assert all(p.json["data"] == posts[0].json["data"] for p in posts[:accepted + 1])
    gaps = [b.time - a.time for a, b in zip(posts, posts[1:accepted + 1])]
    assert all(g > interval / 2 for g in gaps), gaps
    assert len(run.records("Error when posting system data", "/sys/stats")) == accepted
    assert len(run.records("Data changed since last collected", "/sys/stats")) >= accepted + 1
    assert side.cache()["routine"]["collectSystemStats"]["lastData"] == posts[0].json["data"]


def test_saved_last_run_times_delay_the_first_cycles(side, make_endpoint_peer):
    peer = make_endpoint_peer()
    interval = 15.0  # seconds, for the statistics
    now = time.time()
    saved_stats = now - 5
    side.data_dir().mkdir(parents=True, exist_ok=True)
    (side.data_dir() / "cache.json").write_text(json.dumps({"routine": {
        "scanFiles": {"lastRuntime": rfc3339(now - 60)},
        "collectSystemInfo": {"lastRuntime": rfc3339(now - 60)},
        "collectSystemStats": {"lastRuntime": rfc3339(saved_stats)},
    }}))
    run = side.start(config_doc(peer, stats=interval / 60))
    started = epoch(run.wait("Logging at level debug")[0]["time"])
    post = peer.wait_posts(1, "/sys/stats", timeout=interval + run.timeout)[0]
    run.stop()

    # The rest of the interval after the saved last run, not a whole one after the start.
    assert post.time > saved_stats + interval - 0.5
    last = epoch(side.cache()["routine"]["collectSystemStats"]["lastRuntime"])
    assert saved_stats + interval <= last < saved_stats + interval + 1.0
    assert last < started + interval
    # The other two ran recently and wait their long intervals: nothing of them.
    assert peer.posts_to("/sys/info") == []
    assert not run.records("Error when scanning files")
    assert not run.records("Error when collecting system data", "/sys/info")
