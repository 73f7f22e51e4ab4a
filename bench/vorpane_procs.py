"""The stand-in hash service for the benchmarks: the same answers as tests/peers/vorpane_peer.py
(GET /v1/hashes/hits with a JSON array of hashes, basic authorization, the hits of a fixed
table in the order of the request), served by several processes on one port so that the
stand-in answers at the agent's pace rather than at one Python event loop's.

    vorpane = VorpaneProcs(pki.trusted, "127.0.0.1", PRODUCT_KEY, processes=4).start()
    vorpane.take()       # the requests that came since the last take, from every process
    vorpane.stop()

Each process listens on the port with SO_REUSEPORT (the kernel spreads the connections over
them) and speaks a minimal HTTP/1.1 with keep-alive on asyncio's transports: a request with
Content-Length, answered with Content-Length. What is not that (a chunked body, a malformed
head) gets 400 and the connection is closed; the agent never sends it. Every request is kept
in the process that answered it (its hashes, or None when the body is not an array of texts,
and its status) until the next take(), which gathers them through each process's standard
input and output.
"""
import asyncio
import json
import os
import pathlib
import socket
import ssl
import subprocess
import sys
import uuid
from dataclasses import dataclass
from typing import Optional

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "peers"))
from vorpane_peer import basic_credentials  # noqa: E402  the e2e stand-in's own reading of the header

HOST = "127.0.0.1"
HITS_PATH = "/v1/hashes/hits"
MAX_HEAD = 64 * 1024
MAX_BODY = 1 << 30


@dataclass
class Taken:
    """One request as a stand-in process kept it."""
    hashes: Optional[list]
    status: int


def _response(status, body, content_type, close=False):
    reason = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 404: "Not Found", 405: "Method Not Allowed"}[status]
    head = [f"HTTP/1.1 {status} {reason}", f"Content-Type: {content_type}", f"Content-Length: {len(body)}"]
    if status == 401:
        head.append('WWW-Authenticate: Basic realm="vorpane"')
    if close:
        head.append("Connection: close")
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


class _Service:
    """What one process answers, and what it keeps."""

    def __init__(self, user, password, malware, custom):
        self.credentials = (user, password)
        self.malware = malware
        self.custom = custom
        self.kept = []

    def answer(self, method, path, headers, body):
        if path != HITS_PATH:
            return 404, b"404 page not found\n", "text/plain", None
        if method != "GET":
            return 405, b"method not allowed\n", "text/plain", None
        if basic_credentials(headers.get("authorization", "")) != self.credentials:
            return 401, b"unauthorized\n", "text/plain", None
        try:
            value = json.loads(body)
        except (ValueError, UnicodeDecodeError):
            value = None
        if not (isinstance(value, list) and all(isinstance(h, str) for h in value)):
            return 400, b"request body must be a JSON array of hashes\n", "text/plain", None
        wanted = list(dict.fromkeys(value))
        found = {"malware": [{"hash": h, "description": self.malware[h]} for h in wanted if h in self.malware],
                 "custom": [{"hash": h, "action": self.custom[h][0], "description": self.custom[h][1]}
                            for h in wanted if h in self.custom]}
        return 200, json.dumps(found).encode(), "application/json", value


class _Connection(asyncio.Protocol):
    def __init__(self, service):
        self.service = service
        self.buf = bytearray()
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buf += data
        while self.transport is not None:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buf) > MAX_HEAD:
                    self._refuse()
                return
            lines = bytes(self.buf[:end]).decode("latin-1").split("\r\n")
            parts = lines[0].split(" ")
            headers = {}
            for line in lines[1:]:
                name, sep, value = line.partition(":")
                if not sep:
                    return self._refuse()
                headers[name.strip().lower()] = value.strip()
            if len(parts) != 3 or "transfer-encoding" in headers:
                return self._refuse()
            try:
                length = int(headers.get("content-length", "0"))
            except ValueError:
                return self._refuse()
            if length < 0 or length > MAX_BODY:
                return self._refuse()
            if len(self.buf) < end + 4 + length:
                return
            body = bytes(self.buf[end + 4:end + 4 + length])
            del self.buf[:end + 4 + length]
            method, target, _ = parts
            status, answer, content_type, hashes = self.service.answer(method, target.partition("?")[0], headers, body)
            self.service.kept.append(Taken(hashes, status))
            self.transport.write(_response(status, answer, content_type))

    def _refuse(self):
        self.transport.write(_response(400, b"bad request\n", "text/plain", close=True))
        self.transport.close()
        self.transport = None

    def connection_lost(self, exc):
        self.transport = None


def _serve(config):
    """One stand-in process: serves until its standard input says "stop" or ends; "take"
    writes what it kept since the last take as one JSON line to its standard output."""
    async def main():
        loop = asyncio.get_running_loop()
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(config["cert"], config["key"])
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        sock.bind((HOST, config["port"]))
        sock.listen(128)
        service = _Service(config["user"], config["password"], config["malware"],
                           {h: tuple(v) for h, v in config["custom"].items()})
        server = await loop.create_server(lambda: _Connection(service), sock=sock, ssl=ctx)
        done = loop.create_future()
        pending = bytearray()

        def on_input():
            chunk = os.read(0, 4096)
            pending.extend(chunk)
            while b"\n" in pending:
                line, _, rest = bytes(pending).partition(b"\n")
                pending[:] = rest
                if line == b"take":
                    kept = [[t.hashes, t.status] for t in service.kept]
                    service.kept = []
                    sys.stdout.write(json.dumps(kept) + "\n")
                    sys.stdout.flush()
                elif not done.done():
                    done.set_result(None)
            if not chunk and not done.done():
                done.set_result(None)

        loop.add_reader(0, on_input)
        sys.stdout.write("ready\n")
        sys.stdout.flush()
        await done
        loop.remove_reader(0)
        server.close()

    asyncio.run(main())


class VorpaneProcs:
    def __init__(self, cert_set, user, product_key, processes=4, malware=None, custom=None):
        self.cert_set = cert_set
        self.user = user
        self.password = str(uuid.UUID(str(product_key)))
        self.processes = max(1, processes)
        self.malware = {h.lower(): d for h, d in (malware or {}).items()}
        self.custom = {h.lower(): list(v) for h, v in (custom or {}).items()}
        self.port = None
        self._procs = []

    @property
    def host(self):
        return f"{HOST}:{self.port}"

    def start(self):
        # The port is chosen by a socket of the group that never listens, held until every
        # process listens on it.
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        holder.bind((HOST, 0))
        self.port = holder.getsockname()[1]
        config = json.dumps({"port": self.port, "cert": str(self.cert_set.server_pem),
                             "key": str(self.cert_set.server_key), "user": self.user, "password": self.password,
                             "malware": self.malware, "custom": self.custom})
        try:
            for _ in range(self.processes):
                self._procs.append(subprocess.Popen([sys.executable, __file__, config], stdin=subprocess.PIPE,
                                                    stdout=subprocess.PIPE, text=True))
            for proc in self._procs:
                if proc.stdout.readline() != "ready\n":
                    raise RuntimeError("a stand-in hash service process did not start")
        except BaseException:
            self.stop()
            raise
        finally:
            holder.close()
        return self

    def take(self):
        """The requests every process answered since the last take (in no fixed order
        between processes)."""
        for proc in self._procs:
            proc.stdin.write("take\n")
            proc.stdin.flush()
        out = []
        for proc in self._procs:
            out.extend(Taken(hashes, status) for hashes, status in json.loads(proc.stdout.readline()))
        return out

    def cpu_secs(self):
        """The processor time the stand-in processes spent so far (user and system)."""
        total = 0.0
        for proc in self._procs:
            try:
                with open(f"/proc/{proc.pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            except (OSError, IndexError, ValueError):
                pass
        return total

    def stop(self):
        for proc in self._procs:
            try:
                proc.stdin.close()
            except OSError:
                pass
        for proc in self._procs:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            proc.stdout.close()
        self._procs = []


if __name__ == "__main__":
    _serve(json.loads(sys.argv[1]))
