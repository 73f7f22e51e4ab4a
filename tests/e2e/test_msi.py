"""The Windows Installer package build/windows/TernyxCorvel.msi: its tables as msitools
read them, and installs, upgrades and removals under Wine's msiexec in a Wine prefix of
its own (build/wine-msi-test, made afresh for each session)."""
import json
import re
import shutil
import subprocess

import pytest

from agent_log import log_has, read_log, wait_for
from agent_side import ENDPOINT_ID, PRODUCT_KEY, ROOT
from winehelp import Wine

MSI = ROOT / "build" / "windows" / "TernyxCorvel.msi"
WXS = ROOT / "src" / "installer" / "TernyxCorvel.wxs"
PREFIX = ROOT / "build" / "wine-msi-test"
UPGRADE_CODE = "{9513B75D-9A1B-45CF-A49E-E038A2FBCD28}"

INSTALL_DIR = r"C:\Program Files\Palvenor\Ternyx Corvel"
CONFIG = r"C:\ProgramData\Palvenor\Ternyx\corvel.json"
DATA_DIR = r"C:\ProgramData\Palvenor\Ternyx\Corvel"
SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\TernyxCorvel"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
# The agent's scans under Wine look at this empty folder, never at the host's drives.
SCAN_ROOT = r"C:\corvel-scan-roots"


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(corvel VERSION ([0-9.]+)", text).group(1)


def need_msi():
    if shutil.which("msiinfo") is None:
        pytest.skip("msitools is not installed")
    if not MSI.exists():
        pytest.skip(f"the package is not built ({MSI})")


def table(msi, name):
    """The rows of one table as dicts, from `msiinfo export` (names, types, key line, rows)."""
    out = subprocess.run(["msiinfo", "export", str(msi), name], capture_output=True, check=True).stdout
    lines = out.decode("utf-8").replace("\r\n", "\n").split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def properties(msi):
    return {r["Property"]: r["Value"] for r in table(msi, "Property")}


def test_package_tables():
    need_msi()
    props = properties(MSI)
    assert props["ProductName"] == "Ternyx Corvel"
    assert props["Manufacturer"] == "Palvenor"
    assert props["ProductVersion"] == project_version()
    assert props["UpgradeCode"] == UPGRADE_CODE
    assert props["ALLUSERS"] == "1"
    assert props["MsiHiddenProperties"] == "PRODUCTKEY"
    assert {"ENDPOINTID", "PRODUCTKEY", "ENDPOINTHOST", "WIX_UPGRADE_DETECTED"} <= set(
        props["SecureCustomProperties"].split(";"))
    summary = subprocess.run(["msiinfo", "suminfo", str(MSI)], capture_output=True, text=True, check=True).stdout
    assert "Template: x64;1033" in summary

    dirs = {r["Directory"]: (r["Directory_Parent"], r["DefaultDir"]) for r in table(MSI, "Directory")}
    assert dirs["INSTALLFOLDER"][1] == "Ternyx Corvel"
    assert dirs[dirs["INSTALLFOLDER"][0]] == ("ProgramFiles64Folder", "Palvenor")
    files = {r["FileName"]: r["Component_"] for r in table(MSI, "File")}
    assert set(files) == {"corvel.exe", "corvel-config.exe"}
    components = {r["Component"]: r for r in table(MSI, "Component")}
    for comp in components.values():
        assert comp["Directory_"] == "INSTALLFOLDER"
        assert int(comp["Attributes"]) & 256, "64-bit component"
    # The configuration is nobody's component: no upgrade replaces it, no uninstall removes it.
    assert not any("corvel.json" in r["FileName"] for r in table(MSI, "File"))

    (svc,) = table(MSI, "ServiceInstall")
    assert (svc["Name"], svc["DisplayName"], svc["Description"]) == (
        "TernyxCorvel", "Ternyx Corvel", "Monitors endpoint for threats")
    assert svc["ServiceType"] == "16" and svc["StartType"] == "2" and svc["ErrorControl"] == "1"
    assert svc["StartName"] == "LocalSystem" and svc["Password"] == ""
    # The configuration path as the service's only argument, as the agent reads it.
    assert svc["Arguments"] == r'"[CommonAppDataFolder]Palvenor\Ternyx\corvel.json"'
    assert svc["Component_"] == files["corvel.exe"]
    (ctl,) = table(MSI, "ServiceControl")
    # Start at install, stop at install and uninstall, delete at uninstall; wait for each.
    assert ctl["Name"] == "TernyxCorvel" and int(ctl["Event"]) == 0x1 | 0x2 | 0x20 | 0x80 and ctl["Wait"] == "1"

    actions = {r["Action"]: r for r in table(MSI, "CustomAction")}
    assert set(actions) == {"WriteConfiguration", "FindServiceControl", "SetServiceRecovery"}
    ca = actions["WriteConfiguration"]
    # 18: an installed program; 0x400 deferred; 0x800 as the system account.
    assert int(ca["Type"]) == 18 | 0x400 | 0x800
    assert ca["Source"] == next(r["File"] for r in table(MSI, "File") if r["FileName"] == "corvel-config.exe")
    assert ca["Target"] == (r'--conf "[CommonAppDataFolder]Palvenor\Ternyx\corvel.json" --endpoint-id=[ENDPOINTID] '
                            "--product-key=[PRODUCTKEY] --endpoint-host=[ENDPOINTHOST]")
    seq = {r["Action"]: r for r in table(MSI, "InstallExecuteSequence")}
    at = {name: int(r["Sequence"]) for name, r in seq.items()}
    assert at["InstallFiles"] < at[ca["Action"]] < at["InstallServices"] < at["StartServices"]
    assert seq[ca["Action"]]["Condition"] == 'NOT REMOVE~="ALL"'
    assert at["InstallValidate"] < at["RemoveExistingProducts"] < at["InstallInitialize"]
    # Recovery: the system's sc.exe (its path set in a property before the script is
    # written) with fixed arguments, deferred as the system account, once the service exists.
    find, recover = actions["FindServiceControl"], actions["SetServiceRecovery"]
    assert int(find["Type"]) & 0x3F == 51 and find["Source"] == "SERVICECONTROLEXE"
    assert find["Target"] == "[System64Folder]sc.exe"
    assert int(recover["Type"]) == 50 | 0x400 | 0x800 and recover["Source"] == "SERVICECONTROLEXE"
    assert recover["Target"] == "failure TernyxCorvel reset= 86400 actions= restart/10000/restart/30000/restart/60000"
    assert at["FindServiceControl"] < at["InstallInitialize"]
    assert at["InstallServices"] < at["SetServiceRecovery"] < at["StartServices"]
    assert seq["SetServiceRecovery"]["Condition"] == seq["FindServiceControl"]["Condition"] == 'NOT REMOVE~="ALL"'

    upgrades = {r["ActionProperty"]: r for r in table(MSI, "Upgrade")}
    assert upgrades["WIX_UPGRADE_DETECTED"]["UpgradeCode"] == UPGRADE_CODE
    assert upgrades["WIX_UPGRADE_DETECTED"]["VersionMax"] == project_version()
    assert upgrades["WIX_DOWNGRADE_DETECTED"]["VersionMin"] == project_version()
    assert int(upgrades["WIX_DOWNGRADE_DETECTED"]["Attributes"]) & 2, "a newer version is only detected"
    assert [r["Condition"] for r in table(MSI, "LaunchCondition")] == ["NOT WIX_DOWNGRADE_DETECTED"]


def build_package(version, out):
    """The same package with another version (and the same programs)."""
    subprocess.run(["wixl", "--arch", "x64", "-D", f"Version={version}", "-D", "AgentExe=corvel.exe",
                    "-D", "ConfigExe=corvel-config.exe", "-o", str(out), str(WXS)],
                   cwd=MSI.parent, check=True, capture_output=True)
    return out


@pytest.fixture(scope="module")
def msi_wine():
    need_msi()
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        pytest.skip("Wine is not installed")
    if PREFIX.exists():
        subprocess.run(["wineserver", "-k"], env={"WINEPREFIX": str(PREFIX), "PATH": "/usr/bin:/bin"},
                       capture_output=True)
        shutil.rmtree(PREFIX)
    w = Wine(PREFIX)
    try:
        # The services the package installs scan the empty folder only.
        w.boot(machine_environment={"CORVEL_SCAN_ROOTS": SCAN_ROOT})
        w.host_path(SCAN_ROOT).mkdir(parents=True, exist_ok=True)
        packages = w.host_path(r"C:\packages")
        packages.mkdir(parents=True, exist_ok=True)
        shutil.copy2(MSI, packages / "TernyxCorvel.msi")
        yield w
    finally:
        w.shutdown()


def msiexec(wine, *args):
    return wine.run("msiexec", *args, timeout=300)


def install(wine, package=r"C:\packages\TernyxCorvel.msi", **props):
    return msiexec(wine, "/i", package, "/qn", *[f"{k}={v}" for k, v in props.items()])


def uninstall(wine, package=r"C:\packages\TernyxCorvel.msi"):
    return msiexec(wine, "/x", package, "/qn")


def product_codes(wine):
    """The installed products' codes that carry this package's name."""
    out = wine.run("reg", "query", UNINSTALL_KEY).stdout
    codes = []
    for line in out.splitlines():
        key = line.strip()
        if key.startswith("HKEY") and key.rsplit("\\", 1)[-1].startswith("{"):
            values = wine.reg_query(key)
            if values and values.get("DisplayName", ("", ""))[1] == "Ternyx Corvel":
                codes.append(key.rsplit("\\", 1)[-1])
    return codes


@pytest.fixture
def clean(msi_wine):
    """Nothing of the product in the prefix before and after a test."""
    def wipe():
        uninstall(msi_wine)
        for code in product_codes(msi_wine):
            msiexec(msi_wine, "/x", code, "/qn")
        shutil.rmtree(msi_wine.host_path(r"C:\ProgramData\Palvenor"), ignore_errors=True)
    wipe()
    yield msi_wine
    wipe()


def image_path(service_values):
    """(program, arguments) of a service's command line. Windows Installer writes the
    program in quotes; Wine's writes it bare (its service manager still finds it)."""
    image = service_values["ImagePath"][1]
    if image.startswith('"'):
        program, _, args = image[1:].partition('" ')
    else:
        program, _, args = image.partition(".exe ")
        program += ".exe"
    return program, args


def stop_service(wine):
    """Stops the agent's service and waits until the service manager reports it stopped."""
    wine.run("sc", "stop", "TernyxCorvel")
    wait_for(lambda: re.search(r"STATE\s*:\s*1\s", wine.run("sc", "query", "TernyxCorvel").stdout),
             timeout=60, interval=0.5, what="the service to stop")


def agent_log(wine):
    return wine.host_path(DATA_DIR) / "corvel.log"


def test_install_writes_the_configuration_and_starts_the_service_uninstall_keeps_the_data(clean):
    wine = clean
    r = install(wine, ENDPOINTID="{0B7E5A34-4C1F-4D0E-9A51-3F2A8B6C9D10}", PRODUCTKEY=PRODUCT_KEY.upper(),
                ENDPOINTHOST="127.0.0.1:1")
    assert r.returncode == 0, r.stdout + r.stderr

    exe = wine.host_path(INSTALL_DIR + r"\corvel.exe")
    assert exe.read_bytes() == (MSI.parent / "corvel.exe").read_bytes()
    assert wine.host_path(INSTALL_DIR + r"\corvel-config.exe").exists()
    config = wine.host_path(CONFIG)
    assert json.loads(config.read_text()) == {
        "endpointID": ENDPOINT_ID, "productKey": PRODUCT_KEY, "service": {"endpoint": {"host": "127.0.0.1:1"}}}

    svc = wine.reg_query(SERVICE_KEY)
    assert svc is not None
    assert image_path(svc) == (f"{INSTALL_DIR}\\corvel.exe", f'"{CONFIG}"')
    assert svc["DisplayName"][1] == "Ternyx Corvel"
    assert svc["Start"][1] == "0x2" and svc["Type"][1] == "0x10"
    assert svc["ObjectName"][1] == "LocalSystem"
    # Started at install, with that file: the agent loaded it.
    wait_for(lambda: log_has(agent_log(wine), "Loaded program config"), timeout=90, what="the service's log")
    assert not [x for x in read_log(agent_log(wine)) if x["msg"].startswith("Fatal")]
    # Its start-up scan looked at the empty folder the service manager's environment names.
    summary = wait_for(lambda: [x for x in read_log(agent_log(wine)) if x["msg"] == "Hash collection summary"],
                       timeout=90, what="the start-up scan")
    assert summary[0]["totalCollected"] == 0

    # Windows Installer waits for the stop it sends (the ServiceControl row's Wait); Wine's
    # sends it and goes straight on to remove the files, so a program still exiting keeps
    # its file. So the test stops the service first and waits, as Windows Installer would;
    # the package's own stop at removal is read in its tables and seen at work in the upgrade.
    stop_service(wine)
    r = uninstall(wine)
    assert r.returncode == 0, r.stdout + r.stderr
    assert wine.reg_query(SERVICE_KEY) is None
    assert not exe.exists()
    assert not wine.host_path(INSTALL_DIR + r"\corvel-config.exe").exists()
    # The agent saved its program data on the way out.
    assert "Saved program data" in [x["msg"] for x in read_log(agent_log(wine))]
    assert json.loads(config.read_text())["endpointID"] == ENDPOINT_ID
    assert (wine.host_path(DATA_DIR) / "cache.json").exists()
    assert product_codes(wine) == []


def test_bad_values_fail_the_install_and_leave_nothing(clean):
    wine = clean
    r = install(wine, ENDPOINTID="not-a-uuid", PRODUCTKEY=PRODUCT_KEY, ENDPOINTHOST="127.0.0.1:1")
    assert r.returncode != 0
    assert not wine.host_path(CONFIG).exists()
    assert wine.reg_query(SERVICE_KEY) is None
    assert product_codes(wine) == []


def test_upgrade_in_place_keeps_the_configuration_and_a_downgrade_is_refused(clean, tmp_path):
    wine = clean
    major, minor, patch = (project_version().split(".") + ["0", "0"])[:3]
    newer = build_package(f"{major}.{minor}.{int(patch) + 1}", wine.host_path(r"C:\packages\next.msi"))

    # A configuration put there beforehand is used as it is: no values needed.
    config = wine.host_path(CONFIG)
    config.parent.mkdir(parents=True)
    prepared = json.dumps({"endpointID": ENDPOINT_ID, "productKey": PRODUCT_KEY,
                           "service": {"endpoint": {"host": "127.0.0.1:2"}}})
    config.write_text(prepared)
    r = install(wine)
    assert r.returncode == 0, r.stdout + r.stderr
    (first,) = product_codes(wine)
    wait_for(lambda: log_has(agent_log(wine), "Loaded program config"), timeout=90, what="the service's log")

    r = install(wine, r"C:\packages\next.msi", ENDPOINTID=ENDPOINT_ID, PRODUCTKEY=PRODUCT_KEY,
                ENDPOINTHOST="other.example")
    assert r.returncode == 0, r.stdout + r.stderr
    assert config.read_text() == prepared, "an upgrade never replaces the configuration"
    (second,) = product_codes(wine)
    assert second != first and second == properties(newer)["ProductCode"]
    assert image_path(wine.reg_query(SERVICE_KEY)) == (f"{INSTALL_DIR}\\corvel.exe", f'"{CONFIG}"')
    # The old service was stopped, the new one started.
    wait_for(lambda: [x["msg"] for x in read_log(agent_log(wine))].count("Loaded program config") == 2,
             timeout=90, what="the upgraded service's log")

    r = install(wine)
    assert r.returncode != 0, "the older package refuses to replace a newer one"
    assert product_codes(wine) == [second]

    r = uninstall(wine, r"C:\packages\next.msi")
    assert r.returncode == 0, r.stdout + r.stderr
    assert wine.reg_query(SERVICE_KEY) is None
    assert config.read_text() == prepared
