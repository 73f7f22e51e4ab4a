"""The periodic routines against the stand-in endpoint service, on Linux and under Wine: the
host inventory and statistics are posted at the first start, only changes are posted after
a restart, a refused post is made again at the next cycle, and saved last-run times carry a
schedule across a restart.

Under Wine the inventory cannot be collected (Wine does not implement NetUserEnum at level
2), so there the inventory shows the collection error path instead of a post; the
statistics are posted as on Linux."""
import datetime
import json
import time

from agent_log import wait_for
from agent_side import ENDPOINT_ID, NEVER, PRODUCT_KEY, agent_config


def rfc3339(epoch):
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def epoch(text):
    return datetime.datetime.fromisoformat(text).timestamp()


def config_doc(peer, scan=NEVER, info=NEVER, stats=NEVER):
    # No hash service answers: a scan's look-up fails at once and its report is still posted.
    return agent_config(peer.host, vorpane_host="127.0.0.1:1", scan=scan, info=info, stats=stats)


def data_dir(side):
    """The host folder every run keeps its program data in."""
    return side.path("data")[1]


def cache(side):
    return json.loads((data_dir(side) / "cache.json").read_text())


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
    run.wait_log("Posted system data", "/sys/stats")
    # The scan task ran too, over the empty folder the fixtures aim it at, and posted its report.
    run.wait_log("File scan complete")
    report = assert_envelope(peer.wait_posts(1, "/filescan/report", timeout=run.timeout)[0])
    assert report["scan"]["total"] == 0 and report["hits"]["malware"]["hits"] is None
    assert not run.records("Error when scanning files")
    if side.windows:
        failed = run.wait_log("Error when collecting system data", "/sys/info")
        assert failed["level"] == "WARN" and failed["err"].startswith("NetUserEnum"), failed
        assert not run.records("Collected system data", "/sys/info")
    else:
        info = peer.wait_posts(1, "/sys/info", timeout=run.timeout)
        inventory = assert_envelope(info[0])
        assert list(inventory) == ["hostname", "os", "hardware", "timezone", "humanUsers"]
        assert inventory["os"]["type"] == "linux"
        run.wait_log("Posted system data", "/sys/info")
        for msg, level in [("Collected system data", "DEBUG"), ("Data changed since last collected", "INFO"),
                           ("Posted system data", "INFO")]:
            assert [r["level"] for r in run.records(msg, "/sys/info")] == [level]
    assert run.stop() == 0

    saved = cache(side)["routine"]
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
        again.wait_log("Error when collecting system data", "/sys/info")
    else:
        same = again.wait_log("Data same as last collected", "/sys/info")
        assert same["level"] == "DEBUG"
    # The boot time is computed afresh in every run, to the second: the statistics are
    # posted again only when it came out different.
    outcome = wait_for(lambda: again.records("Data same as last collected", "/sys/stats")
                       or again.records("Posted system data", "/sys/stats"), again.timeout, what="a statistics cycle")
    new_stats = peer.posts[posts_before:]
    if outcome[0]["msg"] == "Posted system data":
        assert [p.data_path for p in new_stats] == ["/sys/stats"]
        assert new_stats[0].json["data"]["bootTime"] != record["bootTime"]
    assert again.stop() == 0
    assert [p.data_path for p in peer.posts[posts_before:] if p.data_path == "/sys/info"] == []
    assert not again.records("Data changed since last collected", "/sys/info")


def test_a_refused_post_is_logged_and_made_again_at_the_next_cycle(side, make_endpoint_peer):
    peer = make_endpoint_peer()
    peer.set_response("/sys/stats", 500, "overloaded")
    interval = 3.0  # seconds
    run = side.start(config_doc(peer, stats=interval / 60))
    failed = run.wait_log("Error when posting system data", "/sys/stats")
    assert failed["level"] == "ERROR"
    assert failed["err"] == (f"500 HTTP error when making POST request to "
                             f"https://{peer.host}/endpoint/{ENDPOINT_ID}/sys/stats: overloaded")
    peer.clear_responses()
    run.wait_log("Posted system data", "/sys/stats")
    assert run.stop() == 0

    posts = peer.posts_to("/sys/stats")
    accepted = next(i for i, p in enumerate(posts) if p.status == 200)
    assert accepted >= 1 and all(p.status == 500 for p in posts[:accepted])
    # The same record each time, posted again because a refused one never becomes the last
    # data; once per cycle, not in a burst. A cycle's collection and post times (over two
    # seconds for a first post under Wine) move its post within the interval, so two posts
    # may come closer than one interval: what is counted is the posts over the whole span.
    assert all(p.json["data"] == posts[0].json["data"] for p in posts[:accepted + 1])
    span = posts[accepted].time - posts[0].time
    assert accepted + 1 <= span / interval + 2, [p.time for p in posts[:accepted + 1]]
    assert len(run.records("Error when posting system data", "/sys/stats")) == accepted
    assert len(run.records("Data changed since last collected", "/sys/stats")) >= accepted + 1
    assert cache(side)["routine"]["collectSystemStats"]["lastData"] == posts[0].json["data"]


def test_saved_last_run_times_delay_the_first_cycles(side, make_endpoint_peer):
    peer = make_endpoint_peer()
    interval = 15.0  # seconds, for the statistics
    now = time.time()
    saved_stats = now - 5
    data_dir(side).mkdir(parents=True, exist_ok=True)
    (data_dir(side) / "cache.json").write_text(json.dumps({"routine": {
        "scanFiles": {"lastRuntime": rfc3339(now - 60)},
        "collectSystemInfo": {"lastRuntime": rfc3339(now - 60)},
        "collectSystemStats": {"lastRuntime": rfc3339(saved_stats)},
    }}))
    run = side.start(config_doc(peer, stats=interval / 60))
    started = epoch(run.wait_log("Logging at level debug")["time"])
    post = peer.wait_posts(1, "/sys/stats", timeout=interval + run.timeout)[0]
    assert run.stop() == 0

    # The rest of the interval after the saved last run, not a whole one after the start.
    assert post.time > saved_stats + interval - 0.5
    last = epoch(cache(side)["routine"]["collectSystemStats"]["lastRuntime"])
    assert saved_stats + interval <= last < saved_stats + interval + 1.0
    assert last < started + interval
    # The other two ran recently and wait their long intervals: nothing of them.
    assert peer.posts_to("/sys/info") == []
    assert not run.records("Error when scanning files")
    assert not run.records("Error when collecting system data", "/sys/info")
