"""The clock on the virtual board from Python: the four checks of examples/scenarios/.

    PYTHONPATH=build/host/python pytest --vboard-image build/firmware/Tessaly.elf examples/pytest
    ... --vboard-timing slow       # the whole suite at the datasheets' slow corner
"""
import pytest


@pytest.mark.vboard(sensor="23.0,45.0")
def test_first_screen_shows_a_reading(board):
    board.wait_screen(r"当前湿度 : 45\.0%", timeout=5)  # the first reading's last line
    assert "当前温度 : 23.0℃" in board.screen_text()
    board.wait_screen("当前日期 : 2021年10月18日", timeout=1)
    board.wait_screen("当前时间 : 19 ：05 ：", timeout=1)  # redrawn every pass: seen whole
    assert "ERROR" not in board.console()


def test_sensor_pulled_out_and_put_back(board):
    board.wait_screen(r"当前温度 : 23\.0℃", timeout=5)
    board.set_sensor("absent")
    board.wait_screen("等待温度计启动", timeout=5)
    board.set_sensor("25.5,60.0")
    board.wait_screen(r"当前湿度 : 60\.0%", timeout=5)
    assert "当前温度 : 25.5℃" in board.screen_text()


def test_an_hour_off(board):
    board.wait_screen("当前时间 : 19 ：05 ：", timeout=3)
    board.run(9)  # the 32.768 kHz crystal starts (up to 6 s) and the RTC moves onto it
    board.power_off(3600)
    board.wait_screen("当前时间 : 20 ：05 ：", timeout=3)


def test_a_reset_keeps_the_time(board):
    board.wait_screen(r"当前时间 : 19 ：05 ：[6-9]$", timeout=12)
    board.reset()
    board.wait_screen(r"当前时间 : 19 ：05 ：1[0-9]$", timeout=6)
