"""The manual pages as a user reads them.

Every page must render without a single warning from man(1), be filed under
the name and section its .TH line gives, and name its program in NAME; every
program we ship must have a page; and a page must describe, beyond its
synopsis, every option its program's --help offers, so that an option added to a program without its
page fails here rather than in a user's hands.
"""

import os
import re
import subprocess
from pathlib import Path

import pytest

PAGES = Path(os.environ["MAN_PAGES"])
PROGRAMS = [Path(p) for p in os.environ.get("KARVO_PROGRAMS", "").split(":") if p]
HELP_PROGRAMS = [Path(p) for p in os.environ.get("KARVO_HELP_PROGRAMS", "").split(":") if p]

# Section 8 for what the operator runs as root at a controller's console,
# section 1 for everything else.
SECTIONS = ("1", "8")


def pages():
    found = sorted(p for p in PAGES.iterdir() if p.suffix.lstrip(".") in SECTIONS)
    assert found, f"no manual pages in {PAGES}"
    return found


def page_of(program):
    candidates = [PAGES / f"{program}.{s}" for s in SECTIONS]
    return next((c for c in candidates if c.is_file()), None)


def render(page, width="80"):
    env = dict(os.environ, MANWIDTH=width, LC_ALL="C.UTF-8")
    env.pop("MANPAGER", None)
    env.pop("PAGER", None)
    return subprocess.run(
        ["man", "--warnings", "-l", str(page)],
        env=env, capture_output=True, text=True, timeout=60,
    )


def plain_text(page):
    """The page's text with no hyphenation and no line breaks inside words,
    so that an option reads as one word whatever the line width."""
    result = subprocess.run(
        ["groff", "-t", "-man", "-Tutf8", "-rHY=0", "-rLL=250n", "-P-cbou", str(page)],
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 0, result.stderr
    # groff writes the typographer's hyphen and minus for \- in utf8.
    return result.stdout.replace("\u2010", "-").replace("\u2212", "-")


@pytest.mark.parametrize("page", pages(), ids=lambda p: p.name)
def test_page_renders_without_warnings(page):
    result = render(page)
    assert result.returncode == 0, result.stderr
    assert result.stderr == "", f"{page.name}: {result.stderr}"
    assert len(result.stdout.splitlines()) > 20, f"{page.name} rendered to almost nothing"

    source = page.read_text(encoding="utf-8")
    th = re.search(r"^\.TH\s+(\S+)\s+(\S+)", source, re.M)
    assert th, f"{page.name}: no .TH line"
    name, section = page.stem, page.suffix.lstrip(".")
    assert (th.group(1), th.group(2)) == (name.upper(), section), f"{page.name}: .TH says {th.group(1)} {th.group(2)}"

    # man's own NAME line, "program \- summary", is what apropos and whatis index.
    name_line = re.search(r"^\.SH NAME\n(.+)$", source, re.M)
    assert name_line, f"{page.name}: no NAME line"
    assert name_line.group(1).replace("\\-", "-").startswith(name + " - "), f"{page.name}: NAME does not name {name}"
    for required in ("SYNOPSIS", "DESCRIPTION", "EXIT STATUS"):
        assert re.search(rf"^\.SH \"?{required}\"?$", source, re.M), f"{page.name}: no {required} section"


def test_every_program_has_a_page():
    assert PROGRAMS, "the build named no programs (KARVO_PROGRAMS is empty)"
    missing = [p.name for p in PROGRAMS if page_of(p.name) is None]
    assert not missing, f"programs without a manual page in {PAGES}: {missing}"


def help_options(program):
    for flag in ("--help-all", "--help"):
        result = subprocess.run([str(program), flag], capture_output=True, text=True, timeout=60)
        if result.returncode == 0 and result.stdout.strip():
            break
    assert result.returncode == 0, f"{program.name} --help: status {result.returncode}: {result.stderr}"
    options = set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*|-[a-zA-Z])(?![\w-])", result.stdout))
    assert options, f"{program.name} --help shows no options"
    return options


@pytest.mark.parametrize("program", HELP_PROGRAMS, ids=lambda p: p.name)
def test_page_names_every_option_of_help(program):
    page = page_of(program.name)
    assert page is not None, f"{program.name} has no page"
    # The synopsis only lists an option: the page must also tell what it does.
    text = re.sub(r"^SYNOPSIS\n(?:[ \t].*\n|\n)*", "", plain_text(page), flags=re.M)
    written = set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*|-[a-zA-Z])(?![\w-])", text))
    missing = sorted(help_options(program) - written)
    assert not missing, f"{page.name} does not describe {missing}, which {program.name} --help offers"


def ctl_commands(help_text):
    """The control commands karvo-bench --help lists after its "ctl sends"
    line: the first word of every item, queries included."""
    section = help_text.split("ctl sends one control command", 1)[1].split("\n\n", 1)[0]
    section = section.split("\n", 1)[1]
    # Explanations in parentheses may hold commas and span lines.
    section = re.sub(r"\([^()]*\)", "", section)
    words = set()
    for line in section.splitlines():
        if line.rstrip().endswith(":"):
            continue
        indented = line.startswith("    ")
        line = re.sub(r"^\s*(queries|query):", "", line)
        items = [line] if indented else line.split(",")
        for item in items:
            word = re.match(r"\s*([a-z][a-z0-9-]*)", item)
            if word:
                words.add(word.group(1))
    return words


def test_karvo_bench_page_describes_every_control_command():
    bench = next((p for p in HELP_PROGRAMS if p.name == "karvo-bench"), None)
    if bench is None:
        pytest.skip("karvo-bench is not built in this tree")
    result = subprocess.run([str(bench), "ctl", "--help"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    commands = ctl_commands(result.stdout)
    # The list as the help shows it today; fewer means the parse went wrong.
    assert {"level", "rsw", "wdt", "leds", "modem", "inputs", "module", "dial-delay"} <= commands, commands

    text = plain_text(page_of("karvo-bench"))
    described = text.split("CONTROL COMMANDS\n", 1)[1].split("\nEXIT STATUS\n", 1)[0]
    # Each command is the tag of its own entry, or one of a pair in a tag.
    tags = set(re.findall(r"^ {7}([a-z][a-z0-9-]*)", described, re.M))
    tags |= set(re.findall(r"^ {7}\S.*?, ([a-z][a-z0-9-]*)", described, re.M))
    missing = sorted(commands - tags)
    assert not missing, f"karvo-bench.1 has no entry under CONTROL COMMANDS for {missing}"
