"""A program linked with the slot library, run on a virtual KR-7x60: its
open and ioctl must reach the backplane model through the bench's driver
shim, not the host."""
import os
import subprocess

import pytest

BENCH = os.environ.get("KARVO_BENCH", "")
PROBE = os.environ.get("SLOT_PROBE", "")


def probe(state, *options):
    assert BENCH and PROBE, "KARVO_BENCH and SLOT_PROBE name the bench runner and slot_probe"
    cmd = [BENCH, "--model", "KR-7x60", "--state", str(state), *options, "--", PROBE]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("serial", ["0123456789abcdef", "80000000000000fe"])
def test_serial_number_comes_from_the_model(tmp_path, serial):
    r = probe(tmp_path, "--serial-number", serial)
    assert r.returncode == 0, r.stderr
    assert r.stdout == serial + "\n"
    log = (tmp_path / "trace" / "backplane.log").read_text().splitlines()
    assert [line for line in log if line.startswith("slot0 READ_SN")], log


def test_a_failed_request_reads_as_zeros(tmp_path):
    r = probe(tmp_path, "--serial-number", "0123456789abcdef", "--backplane-fail", "READ_SN")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "0" * 16 + "\n"
    log = (tmp_path / "trace" / "backplane.log").read_text().splitlines()
    assert [line for line in log if line.startswith("slot0 READ_SN") and "failed" in line], log
