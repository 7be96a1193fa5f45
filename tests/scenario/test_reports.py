"""What other tools make of the board's test results: the JUnit report read by xml.etree
against the schema's required elements, a sweep that finds a seed planted to fail, --shard,
and pytest's output for a failed test that uses the board fixture. Run by ctest with
$VBOARD (the program), $VBOARD_IMAGE (Tessaly) and PYTHONPATH set."""
import os
import re
import shlex
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

import vboard

VBOARD = os.environ["VBOARD"]
IMAGE = os.environ["VBOARD_IMAGE"]
HERE = Path(__file__).parent
EXAMPLES = HERE.parent.parent / "examples" / "scenarios"


def run(*args):
    return subprocess.run([VBOARD, IMAGE, *map(str, args)], capture_output=True, text=True)


def check_junit(path):
    """The elements and attributes the JUnit schema requires; returns the test cases."""
    root = ET.parse(path).getroot()
    assert root.tag == "testsuites"
    cases = []
    for suite in root.findall("testsuite"):
        for attribute in ("name", "tests", "failures", "errors", "time", "timestamp", "hostname", "id", "package"):
            assert attribute in suite.attrib, attribute
        assert suite.find("properties") is not None
        assert suite.find("system-out") is not None and suite.find("system-err") is not None
        own = suite.findall("testcase")
        assert int(suite.get("tests")) == len(own)
        assert int(suite.get("failures")) == sum(c.find("failure") is not None for c in own)
        assert int(suite.get("errors")) == sum(c.find("error") is not None for c in own)
        for case in own:
            for attribute in ("name", "classname", "time"):
                assert attribute in case.attrib, attribute
            float(case.get("time"))
            for failure in case.findall("failure") + case.findall("error"):
                assert failure.get("type") and failure.get("message")
        cases += own
    assert int(root.get("tests")) == len(cases)
    return cases


def test_junit_report_of_a_failed_step(tmp_path):
    scenario = tmp_path / "wrong.yaml"
    scenario.write_text("steps:\n  - wait-screen: {match: '当前温度', timeout: 3}\n"
                        "  - expect-screen: '当前温度 : 99'\n  - run: 1\n", encoding="utf-8")
    report = tmp_path / "report.xml"
    r = run("--scenario", scenario, "--junit", report)
    assert r.returncode == 3, r.stderr
    assert f"{scenario}:3: step failed at " in r.stderr
    cases = check_junit(report)
    assert [c.find("failure") is not None for c in cases] == [False, True, False]
    assert cases[2].find("skipped") is not None
    failure = cases[1].find("failure")
    assert "当前日期 : 2021年10月18日" in failure.text  # the screen goes with it


def test_sweep_finds_the_planted_seed_and_repeats_it(tmp_path):
    report = tmp_path / "sweep.xml"
    r = run("--scenario", HERE / "early-power-off.yaml", "--sweep", 8, "-j", 2, "--junit", report)
    assert r.returncode == 3, r.stdout + r.stderr
    figures = re.search(r"sweep: (\d+) passed, (\d+) failed of 8 runs in [\d.]+ s wall", r.stdout)
    assert figures, r.stdout
    assert int(figures.group(1)) > 0 and int(figures.group(2)) > 0
    repeats = re.findall(r"repeat it with: (.*)", r.stdout)
    assert len(repeats) == int(figures.group(2))
    again = subprocess.run(shlex.split(repeats[0]), capture_output=True, text=True)
    assert again.returncode == 3 and "step failed at " in again.stderr
    cases = check_junit(report)
    assert sorted(c.get("name") for c in cases) == sorted(f"random:{n}" for n in range(1, 9))
    failed = [c.get("name") for c in cases if c.find("failure") is not None]
    assert failed and all(f"--timing {name}" in r.stdout for name in failed)


def test_shard_runs_every_nth_seed(tmp_path):
    report = tmp_path / "shard.xml"
    r = run("--scenario", EXAMPLES / "first-reading.yaml", "--sweep", 8, "--shard", "2/4", "--junit", report)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "sweep: 2 passed, 0 failed of 2 runs" in r.stdout
    assert [c.get("name") for c in check_junit(report)] == ["random:2", "random:6"]


def test_timeout_carries_the_screen_and_the_console():
    with vboard.Board(IMAGE, spi="dead") as board:
        with pytest.raises(vboard.Timeout) as caught:
            board.wait_screen("nothing like this", timeout=0.5)
        assert caught.value.seconds == pytest.approx(0.5, abs=0.02)
        assert "FLASH-ERROR" in caught.value.console
        assert caught.value.screen == board.screen_text()
        assert "the screen:" in str(caught.value)
    with pytest.raises(ValueError, match="--timing wants"):
        vboard.Board(IMAGE, timing="sloow")


PLANTED = """
def test_hour_off_soon_after_power_on(board):
    board.run(4.5)
    board.power_off(3600)
    board.wait_screen("当前时间 : 20 ：05 ：", timeout=3)
"""


def pytest_run(tmp_path, *args):
    test = tmp_path / "test_planted.py"
    test.write_text(PLANTED, encoding="utf-8")
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "vboard_plugin", "-p", "no:cacheprovider",
                           "--vboard-image", IMAGE, *args, str(test)], capture_output=True, text=True,
                          cwd=tmp_path)


def test_failed_test_shows_the_screen_at_the_corner_asked_for(tmp_path):
    assert pytest_run(tmp_path).returncode == 0
    r = pytest_run(tmp_path, "--vboard-timing", "slow")
    assert r.returncode == 1, r.stdout
    assert "vboard.Timeout" in r.stdout or "Timeout:" in r.stdout
    assert "vboard: the screen at" in r.stdout
    assert "当前时间 : 19 ：05 ：" in r.stdout  # the hour went uncounted
