"""A Wine prefix and the programs run in it.

One fresh Wine prefix per test session, under a temporary directory, with Wine's own
diagnostics off. Its wineserver is kept running for the whole session (`wineserver -p`):
without that, Wine ends the service control manager and every service as soon as the
last ordinary program of the prefix exits, so a service started by `-service start`
would not outlive that command. The server is killed when the session ends.

    def test_x(wine):                       # the session fixture (conftest takes it)
        result = wine.run(exe, "-service", "install")
        wine.host_path(r"C:\\ProgramData")   # the prefix's folder for a Windows path

Agents under test are started through agent_side.WineSide, which runs them here.
"""
import os
import pathlib
import shutil
import subprocess

import pytest

BOOT_TIMEOUT = 180
MACHINE_ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"


def merged_environment(base, extra):
    """base with extra's variables set (a value of None unsets one); a name of base that
    differs from one of extra only in letter case goes, since Windows' environment holds one
    variable per name."""
    env = dict(base)
    for name, value in (extra or {}).items():
        for same in [k for k in env if k.upper() == name.upper()]:
            del env[same]
        if value is not None:
            env[name] = value
    return env


class Wine:
    """A Wine prefix and the commands run in it."""

    def __init__(self, prefix):
        self.prefix = pathlib.Path(prefix)
        base = {k: v for k, v in os.environ.items() if k != "CORVEL_DATA_DIR"}
        self.env = dict(
            base,
            WINEPREFIX=str(self.prefix),
            WINEDEBUG="-all",
            # No offers to install Mono or Gecko while the prefix is made.
            WINEDLLOVERRIDES="mscoree,mshtml=",
        )

    @property
    def drive_c(self):
        return self.prefix / "drive_c"

    def host_path(self, windows_path):
        """The prefix's file for a path on drive C: ("C:\\ProgramData\\x" -> drive_c/ProgramData/x)."""
        p = str(windows_path).replace("\\", "/")
        if len(p) < 2 or p[1] != ":" or p[0].upper() != "C":
            raise ValueError(f"not a path on drive C: {windows_path}")
        return self.drive_c.joinpath(*[part for part in p[2:].split("/") if part])

    def boot(self, machine_environment=None):
        """Makes the prefix and starts the session's server. machine_environment's variables go
        into the machine's environment first: the service manager builds each service's
        environment from it, once per session."""
        self._wine_tool(["wineboot", "-i"], BOOT_TIMEOUT)
        for name, value in (machine_environment or {}).items():
            self._wine_tool(["wine", "reg", "add", MACHINE_ENVIRONMENT_KEY, "/v", name, "/d", value, "/f"],
                            BOOT_TIMEOUT)
        # Making a prefix restarts parts of Wine behind wineboot's back; end that session
        # and start a clean one whose server stays.
        self._wine_tool(["wineserver", "-k"], 60, check=False)
        self._wine_tool(["wineserver", "-w"], 60, check=False)
        self._wine_tool(["wineserver", "-p"], 60)
        # The first program of a session starts Wine's service control manager and the other
        # system processes, which live as long as the server. Started by a program whose
        # output goes nowhere, they hold no pipe of a later run open.
        self._wine_tool(["wine", "cmd", "/c", "exit"], BOOT_TIMEOUT)

    def shutdown(self, wait=False):
        """Kills the prefix's server; with wait, returns once it has gone."""
        try:
            self._wine_tool(["wineserver", "-k"], 60, check=False)
        except subprocess.TimeoutExpired:
            pass
        if wait:
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=60, check=False)

    def run(self, program, *args, env=None, timeout=120):
        """Runs a Windows program to its end; texts decoded, never raises on a failure code."""
        return subprocess.run(
            ["wine", str(program), *[str(a) for a in args]],
            env=self.environment(env),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            errors="replace",
            timeout=timeout,
        )

    def popen(self, program, *args, env=None, capture_output=True):
        """Starts a Windows program. The process is Wine's loader turned into the program, so a
        SIGINT sent to it arrives as Ctrl-C. Without capture_output its output goes nowhere:
        the first program of a session whose server does not stay hands its pipes to Wine's
        system processes, which would hold them open after it ends."""
        out = subprocess.PIPE if capture_output else subprocess.DEVNULL
        return subprocess.Popen(
            ["wine", str(program), *[str(a) for a in args]],
            env=self.environment(env),
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=out,
        )

    def environment(self, extra=None):
        """The prefix's environment with extra's variables, one per name whatever its case."""
        return merged_environment(self.env, extra)

    def reg_query(self, key):
        """The values of a registry key as {name: (type, data)}, or None when it does not exist."""
        result = self.run("reg", "query", key)
        if result.returncode != 0:
            return None
        values = {}
        for line in result.stdout.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                values[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else "")
        return values

    def _wine_tool(self, cmd, timeout, check=True):
        subprocess.run(cmd, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=timeout, check=check)


@pytest.fixture(scope="session")
def wine(tmp_path_factory):
    """A fresh Wine prefix for the whole session, its wineserver killed at the end."""
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        pytest.skip("Wine is not installed")
    w = Wine(tmp_path_factory.mktemp("wine") / "prefix")
    try:
        w.boot()
        yield w
    finally:
        w.shutdown()
