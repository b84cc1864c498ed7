"""Every path of test_agent.py, in one agent running under memcheck."""

import os
import re
import shutil
import signal

import pytest

import test_agent as paths
from conftest import stop_process

GLIB_SUPPRESSIONS = "/usr/share/glib-2.0/valgrind/glib.supp"


def test_every_path_under_memcheck(world):
    if shutil.which("valgrind") is None:
        pytest.fail("valgrind is not installed (Debian package valgrind)")
    log = world.tmp / "memcheck.log"
    wrapper = ["valgrind", "--leak-check=full", "--errors-for-leak-kinds=definite",
               "--error-exitcode=99", f"--log-file={log}", "--num-callers=30"]
    if os.path.exists(GLIB_SUPPRESSIONS):
        wrapper.append(f"--suppressions={GLIB_SUPPRESSIONS}")
    # Long enough for every other path's question under valgrind's slowness.
    world.start_agent(["--question-timeout=20"], wrapper=wrapper, G_SLICE="always-malloc", G_DEBUG="gc-friendly")

    paths.test_started_before_the_service(world)
    paths.test_service_restarts(world, restarts=20)
    for row in paths.test_change_notices.pytestmark[0].args[1]:
        paths.test_change_notices(world, *row)
    for present in (True, False):
        paths.test_callers_other_than_the_service_are_refused(world, present)
    paths.test_missing_desktop_entry_is_answered_at_once(world)
    for row in paths.test_question.pytestmark[0].args[1]:
        paths.test_question(world, *row)
    for row in paths.test_answers.pytestmark[0].args[1]:
        paths.test_answers(world, *row)
    paths.test_two_pending_calls(world)
    for error_name in paths.test_notification_server_refuses.pytestmark[0].args[1]:
        paths.test_notification_server_refuses(world, error_name)
    for row in paths.test_server_closes_on_action.pytestmark[0].args[1]:
        paths.test_server_closes_on_action(world, *row)
    for choice in paths.test_notification_server_restarts.pytestmark[0].args[1]:
        paths.test_notification_server_restarts(world, choice)
    paths.test_signals_from_others_than_the_server(world)
    for caps in paths.test_entry_text_shown_literally.pytestmark[0].args[1]:
        paths.test_entry_text_shown_literally(world, caps)
    paths.test_server_without_actions_is_not_asked(world)
    paths.test_notification_without_id_is_never_held(world)
    for row in paths.test_long_texts_are_cut.pytestmark[0].args[1]:
        paths.test_long_texts_are_cut(world, *row)
    paths.test_unanswered_question_is_answered_no(world)
    paths.test_server_that_hangs(world)
    # One question left open, as when the session ends under a pending call.
    paths.pending_question(world)
    world.barrier()

    # The agent has no quit path of its own; SIGINT ends it like SIGTERM
    # would, and memcheck still runs its leak check on the way out.
    stop_process(world.agent.proc, signal.SIGINT)
    report = log.read_text()
    keep = os.environ.get("AGENT_ARTEFACTS")
    if keep:
        shutil.copy(log, os.path.join(keep, "memcheck.log"))
    summary = re.search(r"ERROR SUMMARY: (\d+) errors", report)
    assert summary, f"memcheck wrote no summary:\n{report[-2000:]}"
    assert "LEAK SUMMARY" in report or "All heap blocks were freed" in report, report[-2000:]
    lost = re.search(r"definitely lost: ([\d,]+) bytes", report)
    assert lost is None or lost.group(1) == "0", report
    assert summary.group(1) == "0", report
