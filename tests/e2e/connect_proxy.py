"""An HTTP proxy on the loopback that only tunnels, for the tests of the agents' proxy use."""
import socket
import threading


class ConnectProxy:
    """An HTTP proxy on the loopback that only tunnels: it records each CONNECT request's
    target and headers, answers 200 and relays bytes both ways. It listens on 127.0.0.2: a
    proxy with the same host name as the peer's (127.0.0.1) would have Wine's WinHTTP skip the
    CONNECT and talk TLS to the proxy itself."""

    def __init__(self):
        self.requests = []  # (target, {header: value})
        self._lock = threading.Lock()
        self._server = socket.create_server(("127.0.0.2", 0))
        self.port = self._server.getsockname()[1]
        self._threads = []
        self._closed = False
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()

    @property
    def url(self):
        return f"http://127.0.0.2:{self.port}"

    def _accept(self):
        while not self._closed:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
            with self._lock:
                self.requests.append((method, target, headers))
            if method != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            host, port = target.rsplit(":", 1)
            try:
                upstream = socket.create_connection((host.strip("[]"), int(port)))
            except OSError:
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

            def pump(src, dst):
                try:
                    while True:
                        data = src.recv(65536)
                        if not data:
                            break
                        dst.sendall(data)
                except OSError:
                    pass
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

            with upstream:
                up = threading.Thread(target=pump, args=(client, upstream), daemon=True)
                up.start()
                pump(upstream, client)
                up.join(5)

    def close(self):
        self._closed = True
        self._server.close()
