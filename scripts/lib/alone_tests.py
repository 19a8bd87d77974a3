#!/usr/bin/env python3
"""Reads `ctest --show-only=json-v1` of a configured build folder on standard input and prints what
scripts/test needs to run the tests that must run alone (RUN_SERIAL) before the rest of the build:
  alone_tests.py regex BUILD    one regular expression, in CTest's syntax, matching exactly those tests
  alone_tests.py targets BUILD  the build's outputs they run (their commands' and environment's paths
                                into BUILD that the build makes), one per line, relative to BUILD
Prints nothing when no test runs alone. Tests the build has yet to list (GoogleTest's, listed once
their program is built) are not among them: they run alone later, in the rest of the suite."""
import json
import os
import re
import subprocess
import sys

# CTest's expressions take a backslash before any of these as the character itself.
SPECIAL = re.compile(r"([.^$*+?()\[\]{}|\\])")


def alone(listing):
    for test in listing.get("tests", []):
        props = {p.get("name"): p.get("value") for p in test.get("properties", [])}
        if props.get("RUN_SERIAL"):
            yield test, props


def paths_into(build, test, props):
    values = list(test.get("command", []))
    for entry in props.get("ENVIRONMENT") or []:
        values.append(entry.partition("=")[2])
    for value in values:
        if os.path.isabs(value) and os.path.commonpath([build, value]) == build and value != build:
            yield os.path.relpath(value, build)


def main():
    mode, build = sys.argv[1], os.path.abspath(sys.argv[2])
    tests = list(alone(json.load(sys.stdin)))
    if mode == "regex":
        if tests:
            print("^(" + "|".join(SPECIAL.sub(r"\\\1", t["name"]) for t, _ in tests) + ")$")
        return
    listed = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"], check=True, capture_output=True,
                            text=True).stdout
    made = {line.rsplit(": ", 1)[0] for line in listed.splitlines()}
    wanted = sorted({path for test, props in tests for path in paths_into(build, test, props) if path in made})
    for path in wanted:
        print(path)


if __name__ == "__main__":
    main()
