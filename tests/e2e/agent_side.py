"""Where an agent under test runs: on this Linux host (LinuxSide), or as corvel.exe under Wine
(WineSide). Both offer one interface:

    side.windows, side.sep       which build, and its path separator
    side.timeout                 how long a wait on one of its agents may take
    side.path("tree/a.txt")      (the agent's text for a path below the side's folder, the
                                 host's pathlib.Path of that file)
    side.start(doc, data="data") writes doc to the next config<n>.json and starts the agent
                                 with it (args=[...] gives the command line's arguments
                                 instead); returns an AgentRun
    side.close()                 stops every agent it started
    side.remove()                close, then deletes the side's folder

Every start sets CORVEL_DATA_DIR to the data folder, CORVEL_SCAN_ROOTS to an empty folder
of the side (start-up scans look at nothing of the host) unless scan_roots names others or
is None (the agent's own roots), and clears the proxy variables (cleared_proxy_variables),
then applies the test's env. quiet_routines writes program data in which every routine ran
just now; connect_to=peer returns once the agent is on that peer's command channel.

channel_agents(side, make_endpoint_peer) gives the command-channel tests their start(peer,
reconnect_secs, env, wait) -> (agent, peer).

An AgentRun is one process of the agent and an agent_log.LogView over the lines this run
added to its log: data_dir (host path), data_text (the agent's), windows, timeout,
stop(sig=None) -> exit code (killed when it does not end in time), kill(),
wait_exit() -> exit code, and stdout/stderr once it has ended.

CORVEL_LINUX_BIN and CORVEL_WINDOWS_BIN name other builds of the agent.
"""
import datetime
import json
import os
import pathlib
import shutil
import signal
import subprocess

import pytest

from agent_log import LogView, read_log

ROOT = pathlib.Path(__file__).resolve().parents[2]
LINUX_BIN = pathlib.Path(os.environ.get("CORVEL_LINUX_BIN", ROOT / "build" / "linux" / "corvel"))
WINDOWS_BIN = pathlib.Path(os.environ.get("CORVEL_WINDOWS_BIN", ROOT / "build" / "windows" / "corvel.exe"))
# The stand-in PowerShell for the Linux agent.
FAKE_TOOLS = ROOT / "tests" / "tools" / "bin"

ENDPOINT_ID = "0b7e5a34-4c1f-4d0e-9a51-3f2a8b6c9d10"
PRODUCT_KEY = "6f9619ff-8b86-d011-b42d-00c04fc964ff"
NEVER = 1e6  # minutes: a routine whose last run is recent does not come round during a test
ROUTINES = ("scanFiles", "collectSystemInfo", "collectSystemStats")

# The proxy variables the agents read, as their lower-case names.
PROXY_VARIABLES = ("https_proxy", "no_proxy")


def linux_agent():
    """The Linux agent, or the test is skipped when it is not built."""
    if not LINUX_BIN.exists():
        pytest.skip(f"the Linux agent is not built ({LINUX_BIN})")
    return LINUX_BIN


def windows_agent():
    """The Windows agent, or the test is skipped when it is not built."""
    if not WINDOWS_BIN.exists():
        pytest.skip(f"the Windows agent is not built ({WINDOWS_BIN})")
    return WINDOWS_BIN


def agent_config(endpoint_host, reconnect_secs=1, vorpane_host=None, scan=NEVER, info=NEVER, stats=NEVER,
                 scan_priority=None):
    """A configuration for an agent of the stand-in endpoint service at endpoint_host; the
    routines' intervals in minutes."""
    service = {"endpoint": {"host": endpoint_host, "wsReconnectSecs": reconnect_secs}}
    if vorpane_host is not None:
        service["vorpane"] = {"host": vorpane_host}
    scan_files = {"intervalMins": scan}
    if scan_priority is not None:
        scan_files["processPriority"] = scan_priority
    return {
        "endpointID": ENDPOINT_ID,
        "productKey": PRODUCT_KEY,
        "service": service,
        "routine": {
            "scanFiles": scan_files,
            "collectSystemInfo": {"intervalMins": info},
            "collectSystemStats": {"intervalMins": stats},
        },
    }


def write_quiet_routines_cache(data_dir):
    """Program data in which every routine ran just now. With long intervals none of them comes
    round while a test runs (a routine that never ran would run at once), so nothing but the
    command channel reaches the peer."""
    now = datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z")
    data_dir.mkdir(parents=True, exist_ok=True)
    (data_dir / "cache.json").write_text(json.dumps({"routine": {name: {"lastRuntime": now} for name in ROUTINES}}))


def cleared_proxy_variables(windows):
    """The environment that has an agent dial its peers directly: every proxy variable empty.
    On Linux both letter cases of each (programs differ in which they read); under Wine one
    name each, since Windows' environment ignores letter case (Wine.environment drops the
    host's other spellings)."""
    if windows:
        return {name.upper(): "" for name in PROXY_VARIABLES}
    return {spelling: "" for name in PROXY_VARIABLES for spelling in (name, name.upper())}


class AgentRun(LogView):
    """One process of the agent, and the lines it adds to its log."""

    def __init__(self, launch, side, data_text, data_dir):
        self.windows = side.windows
        self.timeout = side.timeout
        self._stop_signal = side.stop_signal
        self._stop_timeout = side.stop_timeout
        self.data_text = data_text
        self.data_dir = data_dir
        self.log_path = data_dir / "corvel.log"
        self.first_line = len(read_log(self.log_path))  # lines of earlier runs on the same data
        self.stdout = self.stderr = None
        self._ended = False
        self.proc = launch()

    def stop(self, sig=None):
        """Sends the side's stop signal (SIGTERM on Linux, Ctrl-C under Wine) or sig, waits for
        the end, kills the agent when it does not end in time; returns the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig or self._stop_signal)
        try:
            self._collect(self._stop_timeout)
        except subprocess.TimeoutExpired:
            self.kill()
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self._collect(None)

    def wait_exit(self, timeout=None):
        """Waits for the agent to end by itself (raises when it does not); returns its exit code."""
        self._collect(timeout or self.timeout)
        return self.proc.returncode

    def _collect(self, timeout):
        if self._ended:
            return
        out, err = self.proc.communicate(timeout=timeout)
        self._ended = True
        self.stdout = out.decode(errors="replace") if out is not None else None
        self.stderr = err.decode(errors="replace") if err is not None else None


EMPTY_ROOT = ("scan-roots",)  # the default scan roots: one empty folder of the side


class Side:
    """What both sides share; see the module's text."""

    windows = False
    sep = "/"
    list_sep = ":"
    timeout = 30.0
    stop_signal = signal.SIGTERM
    stop_timeout = 30.0

    def __init__(self):
        self.agents = []

    @property
    def started(self):
        """How many agents this side has started."""
        return len(self.agents)

    def path(self, rel):
        raise NotImplementedError

    def start(self, config=None, *, args=None, data="data", env=None, scan_roots=EMPTY_ROOT,
              quiet_routines=False, connect_to=None, capture_output=True):
        n = self.started + 1
        if args is None:
            config_text, config_path = self.path(f"config{n}.json")
            config_path.parent.mkdir(parents=True, exist_ok=True)
            config_path.write_text(json.dumps(config))
            args = [config_text]
        data_text, data_dir = self.path(data)
        if quiet_routines:
            write_quiet_routines_cache(data_dir)
        variables = {"CORVEL_DATA_DIR": data_text, "CORVEL_SCAN_ROOTS": None}
        if scan_roots is not None:
            texts = []
            for root in scan_roots:
                text, host = self.path(root)
                host.mkdir(parents=True, exist_ok=True)
                texts.append(text)
            variables["CORVEL_SCAN_ROOTS"] = self.list_sep.join(texts)
        variables.update(cleared_proxy_variables(self.windows))
        variables.update(self._names(env or {}))
        before = connect_to.connection_count if connect_to is not None else 0
        agent = AgentRun(self._launcher([str(a) for a in args], variables, capture_output), self,
                         data_text, data_dir)
        self.agents.append(agent)
        if connect_to is not None:
            agent.wait_log("Connected to endpoint service")
            # The agent logs the connection once its handshake is done, which may be before the
            # peer has recorded it; until then a push would go to an earlier agent's channel.
            connect_to.wait_connections(before + 1, timeout=agent.timeout)
        return agent

    def close(self):
        for agent in self.agents:
            agent.stop()

    def remove(self):
        self.close()
        self._remove_folder()

    def _names(self, env):
        return env

    def _launcher(self, args, variables, capture_output):
        """A function that starts the agent with those arguments; a variable set to None is unset."""
        raise NotImplementedError

    def _remove_folder(self):
        raise NotImplementedError


class LinuxSide(Side):
    """The Linux agent, its files below root. pki makes it trust the stand-in peers; run_as
    (user, group) runs it as that user through setpriv, its folder and a copy of the CA handed
    to that user before each start."""

    def __init__(self, root, pki=None, run_as=None, exe=None):
        super().__init__()
        self.exe = exe or linux_agent()
        self.root = pathlib.Path(root)
        self.trust = pki.agent_env() if pki is not None else {}
        self.run_as = run_as
        self.argv_prefix = []  # a program that runs the agent (its arguments after these)

    def path(self, rel):
        p = self.root / rel
        return str(p), p

    def _launcher(self, args, variables, capture_output):
        env = dict(os.environ, **self.trust)
        argv = [*self.argv_prefix, str(self.exe), *args]
        if self.run_as is not None:
            user, group = self.run_as
            # That user reads the CA from a folder of its own.
            ca = self.root / "ca.pem"
            shutil.copyfile(self.trust["SSL_CERT_FILE"], ca)
            env["SSL_CERT_FILE"] = str(ca)
            self._hand_over()
            argv = ["setpriv", f"--reuid={user}", f"--regid={group}", "--clear-groups", *argv]
        for name, value in variables.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        out = subprocess.PIPE if capture_output else subprocess.DEVNULL
        return lambda: subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out)

    def _hand_over(self):
        import grp
        import pwd

        uid, gid = pwd.getpwnam(self.run_as[0]).pw_uid, grp.getgrnam(self.run_as[1]).gr_gid
        for dirpath, dirnames, filenames in os.walk(self.root):
            os.chown(dirpath, uid, gid, follow_symlinks=False)
            for n in dirnames + filenames:
                os.chown(os.path.join(dirpath, n), uid, gid, follow_symlinks=False)

    def _remove_folder(self):
        # A test may have taken the access to a folder away.
        for dirpath, dirnames, _ in os.walk(self.root):
            for n in dirnames:
                p = os.path.join(dirpath, n)
                if not os.path.islink(p):
                    os.chmod(p, 0o755)
        shutil.rmtree(self.root, ignore_errors=True)


class WineSide(Side):
    """The Windows agent under Wine, its files below root (a folder on drive C: of the
    prefix); exe is the program to run (a host path or the prefix's Windows path)."""

    windows = True
    sep = "\\"
    list_sep = ";"
    timeout = 90.0
    stop_signal = signal.SIGINT  # arrives as Ctrl-C
    stop_timeout = 60.0

    def __init__(self, wine, root, exe=None):
        super().__init__()
        self.wine = wine
        self.exe = exe or windows_agent()
        self.root = root.rstrip("\\")

    def path(self, rel):
        text = self.root + "\\" + str(rel).replace("/", "\\")
        return text, self.wine.host_path(text)

    def _names(self, env):
        # Windows' environment ignores letter case: one name per variable.
        return {k.upper(): v for k, v in env.items()}

    def _launcher(self, args, variables, capture_output):
        return lambda: self.wine.popen(self.exe, *args, env=variables, capture_output=capture_output)

    def _remove_folder(self):
        shutil.rmtree(self.wine.host_path(self.root), ignore_errors=True)


def channel_agents(side, make_endpoint_peer):
    """start(peer=None, reconnect_secs=1, env=None, wait=True) -> (agent, peer): an agent of the
    side against a peer (a fresh trusted one unless given), from program data whose routines
    ran just now; on Linux with the stand-in PowerShell first on PATH, writing to agent.ps_log.
    With wait, returns once the agent is on the peer's command channel."""

    def start(peer=None, reconnect_secs=1, env=None, wait=True):
        peer = peer or make_endpoint_peer()
        n = side.started + 1
        extra, ps_log = {}, None
        if not side.windows:
            _, ps_log = side.path(f"ps{n}.log")
            extra = {"PATH": f"{FAKE_TOOLS}:{os.environ.get('PATH', '')}", "CORVEL_FAKE_PS_LOG": str(ps_log)}
        extra.update(env or {})
        agent = side.start(agent_config(peer.host, reconnect_secs), data=f"data{n}", env=extra,
                           quiet_routines=True, connect_to=peer if wait else None)
        agent.ps_log = ps_log
        return agent, peer

    return start
