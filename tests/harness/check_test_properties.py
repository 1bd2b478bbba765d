#!/usr/bin/env python3
"""Checks that every test CTest registers in a build carries a label and QUENLITH_BUILD_DIR naming that build.

`ctest -L <label>` selects tests by their labels alone, so an unlabelled test is left out of every such run; and
every test is given the build folder in QUENLITH_BUILD_DIR (test_environment_test.cpp checks it from inside one
program). Reads `ctest --show-only=json-v1` of the build, which also lists the tests the GoogleTest programs
register when CTest loads them, and names each test that lacks either.

Usage: check_test_properties.py <ctest> <build folder>
"""
import json
import subprocess
import sys


def main() -> int:
    ctest, build = sys.argv[1], sys.argv[2]
    shown = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True)
    if shown.returncode != 0:
        print(f"ctest could not list the tests of {build}:\n{shown.stderr}")
        return 1
    tests = json.loads(shown.stdout).get("tests", [])
    if not tests:
        print(f"ctest listed no tests in {build}")
        return 1
    variable = f"QUENLITH_BUILD_DIR={build}"
    faults = []
    for test in tests:
        properties = {entry["name"]: entry["value"] for entry in test.get("properties", [])}
        if not properties.get("LABELS"):
            faults.append(f"{test['name']}: no label")
        if variable not in properties.get("ENVIRONMENT", []):
            faults.append(f"{test['name']}: no {variable} in its environment")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
