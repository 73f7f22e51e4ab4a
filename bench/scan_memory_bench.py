#!/usr/bin/python3
"""The agent's peak memory over one whole SCAN_FILES of three trees shaped to cost memory, with
the real Linux agent against the stand-in endpoint and hash services (as tree_scan_bench.py).

    bench/scan_memory_bench.py [--dir build/bench-trees/memory] [--agent build/linux/corvel]
                               [--tree deep|flat|wide ...]

The trees are made on the first run and kept (a marker file says a tree is complete):
  deep  4,000 levels of folders with 255-byte names, one 8 KiB file in each (32 MiB of data,
        paths of up to a megabyte: made and read through directory descriptors, as no path
        text of that length can be opened);
  flat  500,000 files of 64 bytes in one folder;
  wide  1,000,000 files of 64 bytes in a realistic tree (100 projects of 100 folders of 100
        files), paths of about 80 bytes.
Every file's content is its own, so every file's three hashes are new and looked up.
Prints each scan's time, peak resident set (VmHWM) and files scanned, against the targets:
deep under 64 MiB, flat at most 117 MiB, wide under 200 MiB.
"""
import argparse
import os
import pathlib
import sys
import tempfile

BENCH = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

import tree_scan_bench as tsb  # noqa: E402

TARGETS_MIB = {"deep": 64, "flat": 117, "wide": 200}
DEEP_LEVELS = 4000
FLAT_FILES = 500_000
WIDE_SHAPE = (100, 100, 100)


def content(i, size):
    head = f"corvel memory bench file {i}\n".encode()
    return (head * (size // len(head) + 1))[:size]


def make_deep(root):
    os.makedirs(root, exist_ok=True)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(DEEP_LEVELS):
            name = f"{level:05d}" + "d" * 250
            f = os.open("file.bin", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
            os.write(f, content(level, 8192))
            os.close(f)
            try:
                os.mkdir(name, dir_fd=fd)
            except FileExistsError:
                pass
            child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
    finally:
        os.close(fd)
    return DEEP_LEVELS


def make_flat(root):
    os.makedirs(root, exist_ok=True)
    for i in range(FLAT_FILES):
        with open(root / f"file-{i:07d}.dat", "wb") as f:
            f.write(content(i, 64))
    return FLAT_FILES


def make_wide(root):
    i = 0
    projects, folders, files = WIDE_SHAPE
    for p in range(projects):
        for d in range(folders):
            folder = root / f"project-{p:03d}" / "source" / f"module-{d:03d}"
            folder.mkdir(parents=True, exist_ok=True)
            for _ in range(files):
                with open(folder / f"component_{i:07d}.txt", "wb") as f:
                    f.write(content(i, 64))
                i += 1
    return i


MAKERS = {"deep": make_deep, "flat": make_flat, "wide": make_wide}


def tree(dirpath, name):
    root = dirpath / name
    marker = dirpath / f"{name}.made"
    if marker.exists():
        return root, int(marker.read_text())
    print(f"making the {name} tree in {root} ...", flush=True)
    n = MAKERS[name](root)
    marker.write_text(str(n))
    return root, n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=str(tsb.ROOT / "build" / "bench-trees" / "memory"))
    ap.add_argument("--agent", default=str(tsb.ROOT / "build" / "linux" / "corvel"))
    ap.add_argument("--tree", choices=tuple(MAKERS), action="append")
    args = ap.parse_args()
    dirpath = pathlib.Path(args.dir)
    dirpath.mkdir(parents=True, exist_ok=True)
    rows = []
    with tempfile.TemporaryDirectory(prefix="corvel-memory-bench-") as tmp:
        scratch = pathlib.Path(tmp)
        pki = tsb.make_pki(scratch / "pki")
        peer = tsb.EndpointPeer(pki.trusted, tsb.ENDPOINT_ID, tsb.PRODUCT_KEY).start()
        vorpane = tsb.VorpanePeer(pki.trusted, "127.0.0.1", tsb.PRODUCT_KEY).start()
        try:
            for name in args.tree or tuple(MAKERS):
                root, files = tree(dirpath, name)
                secs, rss, summary, lookups, status, _, _ = tsb.one_scan(args.agent, root, peer, vorpane,
                                                                         pki.trusted.ca_pem, scratch)
                if status != "SUCCESS" or summary["totalScanned"] != files:
                    raise SystemExit(f"{name}: scan ended {status} with {summary} ({files} files made)")
                rows.append((name, files, secs, rss / 1024, lookups))
        finally:
            peer.stop()
            vorpane.stop()
    print(f"\n{'tree':6} {'files':>9} {'scan s':>8} {'peak RSS':>10} {'target':>8} {'look-ups':>9}")
    missed = False
    for name, files, secs, rss, lookups in rows:
        met = rss < TARGETS_MIB[name] or (name == "flat" and rss <= TARGETS_MIB[name])
        missed |= not met
        print(f"{name:6} {files:9d} {secs:8.1f} {rss:6.1f} MiB {TARGETS_MIB[name]:4d} MiB {lookups:9d}  "
              f"{'met' if met else 'MISSED'}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
