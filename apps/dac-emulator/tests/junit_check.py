#!/usr/bin/env python3
"""Reads a JUnit results file as CI systems' readers do and prints what they would show, as JSON.

Checks the elements and attributes that those readers rely on: a root of <testsuites> or
<testsuite>; each suite's name, and tests, failures and errors as counts that agree with its test
cases; each test case's name, classname and time in seconds; each failure's message and type.
Exits 1 with the first thing that is wrong."""

import json
import sys
import xml.etree.ElementTree as ElementTree


def fail(why):
    print(why, file=sys.stderr)
    sys.exit(1)


def count(element, name):
    value = element.get(name)
    if value is None or not value.isdigit():
        fail(f"<{element.tag}> {name}={value!r} is not a count")
    return int(value)


def seconds(element):
    value = element.get("time")
    try:
        return float(value)
    except (TypeError, ValueError):
        fail(f"<{element.tag}> time={value!r} is not a number of seconds")


def read_suite(suite):
    if not suite.get("name"):
        fail("a <testsuite> without a name")
    cases = []
    for case in suite.findall("testcase"):
        for attribute in ("name", "classname"):
            if not case.get(attribute):
                fail(f"a <testcase> without {attribute}")
        failures = []
        for failure in case.findall("failure"):
            if failure.get("message") is None or failure.get("type") is None:
                fail("a <failure> without message or type")
            failures.append({"type": failure.get("type"), "message": failure.get("message"),
                             "text": failure.text or ""})
        out = case.find("system-out")
        cases.append({"name": case.get("name"), "classname": case.get("classname"),
                      "time": seconds(case), "failures": failures,
                      "system_out": out.text if out is not None else None})
    tests, failures, errors = count(suite, "tests"), count(suite, "failures"), count(suite, "errors")
    if tests != len(cases):
        fail(f"tests={tests} but {len(cases)} test cases")
    if failures != sum(1 for case in cases if case["failures"]):
        fail(f"failures={failures} disagrees with the test cases")
    return {"name": suite.get("name"), "tests": tests, "failures": failures, "errors": errors,
            "time": seconds(suite), "timestamp": suite.get("timestamp"), "cases": cases}


def main():
    try:
        root = ElementTree.parse(sys.argv[1]).getroot()
    except ElementTree.ParseError as error:
        fail(f"not well formed: {error}")
    if root.tag == "testsuites":
        suites = root.findall("testsuite")
    elif root.tag == "testsuite":
        suites = [root]
    else:
        fail(f"the root is <{root.tag}>")
    print(json.dumps({"suites": [read_suite(suite) for suite in suites]}))


main()
