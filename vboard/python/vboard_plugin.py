"""pytest plugin for the virtual board: a `board` fixture and --vboard-timing.

    pytest -p vboard_plugin --vboard-image build/firmware/Tessaly.elf tests/

    @pytest.mark.vboard(sensor="absent")        # options of this test's board
    def test_no_sensor(board):
        board.wait_screen("ERROR", timeout=5)

The image comes from the marker (image=...), else --vboard-image, else $VBOARD_IMAGE.
Options come from the marker; --vboard-timing CORNER puts every board of the run at that
timing corner, over the marker's. A failed test shows the board's screen and the
console's last lines.
"""
import os

import pytest

import vboard


def pytest_addoption(parser):
    group = parser.getgroup("vboard", "the virtual board")
    group.addoption("--vboard-image", metavar="ELF", help="firmware image the board fixture runs")
    group.addoption("--vboard-timing", metavar="CORNER",
                    help="every board at this timing corner: typ, fast, slow, random or random:SEED")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "vboard(image=None, **options): the board fixture's image and vboard options")


@pytest.fixture
def board(request):
    marker = request.node.get_closest_marker("vboard")
    options = dict(marker.kwargs) if marker else {}
    image = (options.pop("image", None) or request.config.getoption("--vboard-image")
             or os.environ.get("VBOARD_IMAGE"))
    if not image:
        pytest.fail("the board fixture needs an image: @pytest.mark.vboard(image=...), "
                    "--vboard-image or $VBOARD_IMAGE", pytrace=False)
    timing = request.config.getoption("--vboard-timing")
    if timing:
        options["timing"] = timing
    with vboard.Board(image, **options) as b:
        request.node.vboard_board = b
        yield b


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    b = getattr(item, "vboard_board", None)
    if b is None or not report.failed or call.when != "call":
        return
    try:
        report.sections.append((f"vboard: the screen at {b.now:.3f} simulated s", b.screen_text()))
        report.sections.append(("vboard: the console's last lines", b.console_tail()))
    except RuntimeError:  # the test closed its board
        pass
