"""The agent run by hand in a console: start-up, configuration errors, stop."""
import json
import os
import signal
import stat

import pytest

from agent_log import read_log
from agent_side import linux_agent


def test_console_run_logs_and_saves_program_data_on_interrupt(run_agent, config_file, tmp_path):
    agent = run_agent(config_file())
    agent.wait_log("Logging at level debug")
    data = tmp_path / "data"
    for sub in ("Firewall", "Quarantine"):
        assert (data / sub).is_dir()
    assert stat.S_IMODE(os.stat(data).st_mode) == 0o750
    assert stat.S_IMODE(os.stat(data / "corvel.log").st_mode) == 0o600

    code = agent.stop(signal.SIGINT)
    assert code == 0
    msgs = [r["msg"] for r in agent.log()]
    assert msgs[:3] == ["Loaded program config", "Initialized program data", "Logging at level debug"]
    assert msgs.count("Saved program data") == 1
    first = agent.log()[0]
    assert list(first)[:3] == ["time", "level", "msg"] and first["level"] == "INFO"

    cache = (data / "cache.json").read_text()
    assert not cache.endswith("\n")
    doc = json.loads(cache)
    assert list(doc) == ["routine", "fileQuarantine"]
    assert list(doc["routine"]) == ["scanFiles", "collectSystemInfo", "collectSystemStats"]
    assert doc["fileQuarantine"] == {}
    assert stat.S_IMODE(os.stat(data / "cache.json").st_mode) == 0o640

    # The next start finds the saved program data.
    again = run_agent(config_file())
    again.wait_log("Loaded program data")
    code = again.stop(signal.SIGTERM)
    assert code == 0


def test_log_level_from_config(run_agent, config_file):
    agent = run_agent(config_file({"logLevel": "warning"}))
    agent.wait_log("Logging at level info")
    errors = [r for r in agent.log() if r["msg"] == "Error when setting log level"]
    assert errors and errors[0]["err"] == "unsupported log level: warning" and errors[0]["level"] == "ERROR"
    assert agent.stop(signal.SIGINT) == 0

    quiet = run_agent(config_file({"logLevel": "WARN"}, name="warn.json"), data_dir=agent.data_dir)
    quiet.wait_log("Loaded program data")
    assert quiet.stop(signal.SIGINT) == 0
    # Both runs' lines.
    msgs = [r["msg"] for r in read_log(quiet.log_path)]
    # Written at INFO before the level is applied, then nothing below WARN.
    assert msgs.count("Logging at level info") == 1
    assert "Logging at level warn" not in msgs


@pytest.mark.parametrize(
    "raw, err",
    [
        ('{"endpointID": 5}', "json: cannot unmarshal number into field endpointID of type UUID"),
        ('{"endpointID": "xyz"}', "invalid UUID length: 3"),
        ('{"routine": {"scanFiles": {"hashBatchSize": 100.0}}}',
         "json: cannot unmarshal number 100.0 into field routine.scanFiles.hashBatchSize of type int64"),
        ('{"endpointID": ', None),
    ],
)
def test_bad_config_is_fatal_with_the_decoder_error(run_agent, config_file, raw, err):
    agent = run_agent(config_file(raw=raw))
    code = agent.wait_exit()
    assert code == 1
    fatal = [r for r in agent.log() if r["msg"] == "Fatal error when loading config"]
    assert len(fatal) == 1 and fatal[0]["level"] == "ERROR"
    if err:
        assert fatal[0]["err"] == err
    else:
        assert fatal[0]["err"].startswith("invalid JSON")
    assert not (agent.data_dir / "cache.json").exists()


def test_missing_config_path_or_option_as_first_argument(run_agent, tmp_path):
    agent = run_agent()
    code = agent.wait_exit()
    assert code == 1
    fatal = [r for r in agent.log() if r["msg"] == "Fatal error when loading config"]
    assert fatal and "configuration" in fatal[0]["err"]

    # "-conf x" without "-service": the first argument "-conf" is taken as the path.
    agent = run_agent("-conf", tmp_path / "c.json", data_dir=tmp_path / "d2")
    code = agent.wait_exit()
    assert code == 1
    fatal = [r for r in agent.log() if r["msg"] == "Fatal error when loading config"]
    assert fatal and "-conf" in fatal[0]["err"]


def test_unusable_data_directory_is_fatal_on_stderr(run_agent, config_file, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    agent = run_agent(config_file(), data_dir=blocker / "data")
    code = agent.wait_exit()
    assert code == 1
    assert "ERROR Fatal error when making log directory err=" in agent.stderr


@pytest.mark.parametrize(
    "args, code, text",
    [
        (["-h"], 0, "Usage of"),
        (["--help"], 0, "  -service string\n    \tControl the system service.\n"),
        (["-bogus"], 2, "flag provided but not defined: -bogus"),
        (["-service"], 2, "flag needs an argument: -service"),
        (["-service", "pause"], 1, "Fatal error when handling service control err=\"Unknown action pause\""),
    ],
)
def test_command_line_errors(args, code, text, tmp_path):
    import subprocess

    exe = linux_agent()
    env = dict(os.environ, CORVEL_DATA_DIR=str(tmp_path / "data"))
    r = subprocess.run([str(exe), *args], env=env, capture_output=True, text=True, timeout=20)
    assert r.returncode == code
    assert text in r.stderr
    assert not (tmp_path / "data").exists()
