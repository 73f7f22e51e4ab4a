"""The agent's program data as it lies in its data folder."""
import base64
import json
import zlib


def original_paths(data_dir):
    """The quarantine's original-path map as a restart of the agent would find it:
    "cache.json", then every record of the journal beside it applied over it in order (each
    line "S <name> <path> <crc>" or "E <name> <crc>", Base64 fields, the CRC-32 of the text
    before it in hex). Path bytes that are not UTF-8 come back with U+FFFD, as in the JSON."""
    cache = data_dir / "cache.json"
    doc = json.loads(cache.read_text()) if cache.exists() else {}
    paths = doc.get("fileQuarantine", {}).get("originalPath", {})
    journal = data_dir / "cache.journal"
    if journal.exists():
        for line in journal.read_bytes().split(b"\n")[:-1]:
            body, crc = line.rsplit(b" ", 1)
            assert crc == b"%08x" % zlib.crc32(body), line
            op, *fields = body.split(b" ")
            name = base64.b64decode(fields[0]).decode()
            if op == b"S":
                paths[name] = base64.b64decode(fields[1]).decode(errors="replace")
            else:
                assert op == b"E", line
                paths.pop(name, None)
    return paths
