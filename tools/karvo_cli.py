"""What the project's Python programs share on their command line: the
version of the clone they belong to, and argparse that tells a wrong command
line in one line."""

import argparse
import os
import re


def project_version():
    """The project() version of the top CMakeLists.txt of this clone."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt")
    try:
        with open(top) as f:
            found = re.search(r"^project\(karvo VERSION ([0-9.]+)", f.read(), re.M)
    except OSError:
        found = None
    return found.group(1) if found else "unknown"


class ArgumentParser(argparse.ArgumentParser):
    """A wrong command line told in one line; argparse would put its usage first."""

    def error(self, message):
        self.exit(2, "%s: %s (see --help)\n" % (self.prog, message))
