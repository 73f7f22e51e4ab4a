"""The agent's JSON log, read and waited on.

    read_log(path)          every line of a log file, parsed (a line that is not JSON fails)
    log_has(path, msg)      whether some line carries that message
    wait_for(predicate)     polls until the predicate gives a true value, which it returns
    LogView                 one run's lines: log(), records(msg, path), wait_count, wait_log
"""
import json
import time


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


def read_log(path):
    """The JSON lines of a log file, parsed."""
    if not path.exists():
        return []
    lines = []
    for raw in path.read_text(encoding="utf-8", errors="replace").splitlines():
        if raw.strip():
            lines.append(json.loads(raw))
    return lines


def log_has(path, msg):
    return any(r.get("msg") == msg for r in read_log(path))


class LogView:
    """Waiting on one agent run's lines of its JSON log. Set log_path; first_line leaves out
    the lines earlier runs wrote to the same file; timeout bounds every wait."""

    timeout = 20.0
    first_line = 0

    def log(self):
        return read_log(self.log_path)[self.first_line:]

    def records(self, msg, path=None):
        """This run's lines with that message (and that "path" attribute, when given)."""
        return [r for r in self.log() if r.get("msg") == msg and (path is None or r.get("path") == path)]

    def wait_count(self, msg, n=1, path=None, timeout=None):
        """Waits for n such lines; returns all there are by then."""
        return wait_for(lambda: (lambda rs: rs if len(rs) >= n else None)(self.records(msg, path)),
                        timeout or self.timeout, what=f"{n} log line(s) {msg!r} {path or ''}".rstrip())

    def wait_log(self, msg, path=None, timeout=None):
        """Waits for the first such line and returns it."""
        return self.wait_count(msg, 1, path, timeout)[0]
