"""The Windows agent as a service under Wine's service control manager, and run by hand."""
import json
import os
import shutil

import pytest

from agent_log import log_has, read_log, wait_for
from agent_side import ENDPOINT_ID, PRODUCT_KEY, WineSide, windows_agent

SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\TernyxCorvel"
EVENT_SOURCE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\TernyxCorvel"
# Paths with spaces, so that the recorded command line must be quoted to work.
AGENT_PATH = r"C:\Program Files\Ternyx Corvel\corvel.exe"
CONFIG_PATH = r"C:\Corvel Config\config.json"
DATA_DIR = r"C:\ProgramData\Palvenor\Ternyx\Corvel"


@pytest.fixture
def installed_agent(wine):
    """The agent copied into the prefix, and its configuration written."""
    exe = wine.host_path(AGENT_PATH)
    exe.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(windows_agent(), exe)
    conf = wine.host_path(CONFIG_PATH)
    conf.parent.mkdir(parents=True, exist_ok=True)
    conf.write_text(json.dumps({
        "endpointID": ENDPOINT_ID,
        "productKey": PRODUCT_KEY,
        "service": {"endpoint": {"host": "127.0.0.1:1", "wsReconnectSecs": 1}},
    }))
    return exe


def service(wine, exe, action, *extra):
    return wine.run(exe, "-service", action, *extra, env={"CORVEL_DATA_DIR": ""})


def test_install_start_stop_uninstall(wine, installed_agent):
    exe = installed_agent
    data = wine.host_path(DATA_DIR)

    r = service(wine, exe, "install", "-conf", CONFIG_PATH)
    assert r.returncode == 0, r.stderr
    config = wine.reg_query(SERVICE_KEY)
    assert config is not None
    # This executable, quoted, with the configuration path as its only argument.
    assert config["ImagePath"][1] == f'"{AGENT_PATH}" "{CONFIG_PATH}"'
    assert config["DisplayName"][1] == "Ternyx Corvel"
    assert config["Description"][1] == "Monitors endpoint for threats"
    assert config["Start"][1] == "0x2"  # automatic
    assert config["Type"][1] == "0x10"  # own process
    assert config["ObjectName"][1] == "LocalSystem"
    assert "FailureActions" not in config
    assert wine.reg_query(EVENT_SOURCE_KEY) == {
        "EventMessageFile": ("REG_EXPAND_SZ", r"%SystemRoot%\System32\EventCreate.exe"),
        "TypesSupported": ("REG_DWORD", "0x7"),
    }
    assert not data.exists(), "control actions create nothing in the data directory"

    again = service(wine, exe, "install", "-conf", CONFIG_PATH)
    assert again.returncode == 1
    assert "Failed to install Ternyx Corvel: service TernyxCorvel already exists" in again.stderr

    r = service(wine, exe, "start")
    assert r.returncode == 0, r.stderr
    log = data / "corvel.log"
    wait_for(lambda: log_has(log, "Loaded program config"), timeout=60, what="the service's log")
    for sub in ("Firewall", "Quarantine"):
        assert (data / sub).is_dir()

    r = service(wine, exe, "stop")
    assert r.returncode == 0, r.stderr
    # stop returns once the service has stopped, so the program data is already written.
    assert (data / "cache.json").exists()
    # The save is the stop's last word; a scan that was under way may still log the end of
    # a look-up it had in flight.
    msgs = [r["msg"] for r in read_log(log)]
    assert "Saved program data" in msgs
    last_save = len(msgs) - 1 - msgs[::-1].index("Saved program data")
    assert set(msgs[last_save + 1:]) <= {"Error when searching hashes for hits"}, msgs[last_save:]
    assert service(wine, exe, "stop").returncode == 0, "stopping a stopped service succeeds"

    r = service(wine, exe, "restart")
    assert r.returncode == 0, r.stderr
    wait_for(lambda: [x["msg"] for x in read_log(log)].count("Loaded program config") == 2,
             timeout=60, what="the restarted service's log")
    assert service(wine, exe, "stop").returncode == 0
    assert [x["msg"] for x in read_log(log)].count("Saved program data") == 2

    r = service(wine, exe, "uninstall")
    assert r.returncode == 0, r.stderr
    assert wine.reg_query(SERVICE_KEY) is None
    assert wine.reg_query(EVENT_SOURCE_KEY) is None

    for action in ("start", "uninstall"):
        gone = service(wine, exe, action)
        assert gone.returncode == 1
        assert f"Failed to {action} Ternyx Corvel: service TernyxCorvel is not installed" in gone.stderr


def test_install_without_conf_records_no_argument(wine, installed_agent):
    r = service(wine, installed_agent, "install")
    assert r.returncode == 0, r.stderr
    try:
        assert wine.reg_query(SERVICE_KEY)["ImagePath"][1] == f'"{AGENT_PATH}"'
    finally:
        assert service(wine, installed_agent, "uninstall").returncode == 0


def test_console_run_stops_on_ctrl_c(wine, installed_agent):
    # The data folder's path has a space; the scan at start looks at the side's empty folder only.
    side = WineSide(wine, r"C:\console data", exe=installed_agent)
    try:
        agent = side.start(args=[CONFIG_PATH], data="Corvel")
        agent.wait_log("Loaded program config")
        assert agent.stop() == 0  # Ctrl-C
        assert (agent.data_dir / "cache.json").exists()
        # Routines that were still running (the start-up scan) may log after the save.
        assert "Saved program data" in [r.get("msg") for r in agent.log()]
    finally:
        side.close()


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs root to hand a folder to another user")
def test_data_directory_owned_by_someone_else_is_refused(wine, installed_agent):
    data_dir = r"C:\foreign\Corvel"
    data = wine.host_path(data_dir)
    data.mkdir(parents=True)
    # Wine reports a folder of another Unix user as owned by an account that is neither
    # SYSTEM, Administrators nor the agent's.
    os.chown(data, 4321, 4321)
    r = wine.run(installed_agent, CONFIG_PATH, env={"CORVEL_DATA_DIR": data_dir})
    assert r.returncode == 1
    assert "Fatal error when making log directory" in r.stderr
    # The start-up log line quotes the error text, backslashes escaped.
    assert f"data directory {data_dir} is owned by ".replace("\\", "\\\\") in r.stderr
    assert not (data / "corvel.log").exists()
