#!/usr/bin/env python3
"""A test executive's reading of tamsel-cli --json, as a harness does it.

    event_harness.py SCHEMA COMMAND [ARGUMENT...]

Runs the command, reads its standard output from a pipe line by line as it comes, and checks
every line: UTF-8, one JSON object, valid against the events' schema; the first line is the
start event, the last the end event; every port of the start event has exactly one result, and
the end event's counts and exit status agree with the results and with the command's own exit
status. Prints one line per port, in the start event's order: "<port> <cause> <exit_status>".
Exit status 0 when every check held, else 1 with the reasons on standard error.
"""
import json
import subprocess
import sys

import jsonschema


def main():
    with open(sys.argv[1], encoding="utf-8") as file:
        validator = jsonschema.Draft202012Validator(json.load(file))
    problems = []
    events = []
    command = subprocess.Popen(sys.argv[2:], stdout=subprocess.PIPE)
    for number, raw in enumerate(command.stdout, 1):
        where = f"line {number}"
        if not raw.endswith(b"\n"):
            problems.append(f"{where}: no line end")
        try:
            event = json.loads(raw.decode("utf-8"))
        except ValueError as error:
            problems.append(f"{where}: not a JSON object in UTF-8 ({error}): {raw[:200]!r}")
            continue
        for error in validator.iter_errors(event):
            problems.append(f"{where}: {error.message}: {raw[:200]!r}")
        events.append(event)
    status = command.wait()
    if status < 0:
        status = 128 - status

    if not events or events[0].get("event") != "start":
        problems.append("the first line is not the start event")
    if not events or events[-1].get("event") != "end":
        problems.append("the last line is not the end event")
    if problems:
        report(problems)
    start, end = events[0], events[-1]
    results = {}
    for event in events[1:-1]:
        if event["event"] in ("start", "end"):
            problems.append(f"a second {event['event']} event")
        if event["port"] not in start["ports"]:
            problems.append(f"an event of port {event['port']}, which the run does not have")
        if event["event"] == "result":
            if event["port"] in results:
                problems.append(f"port {event['port']}: a second result")
            results[event["port"]] = event
    failing = [results[p]["exit_status"] for p in start["ports"]
               if p in results and results[p]["exit_status"] != 0]
    for port in start["ports"]:
        if port not in results:
            problems.append(f"port {port}: no result")
    passed = sum(1 for r in results.values() if r["done"])
    if (end["passed"], end["failed"]) != (passed, len(results) - passed):
        problems.append(f"the end event counts {end['passed']} passed, {end['failed']} failed")
    expected = failing[0] if failing else 0
    if end["exit_status"] != expected or status != expected:
        problems.append(f"exit status {status}, end event {end['exit_status']}, results say "
                        f"{expected}")
    for result in results.values():
        if result["done"] != (result["cause"] == "programmed"):
            problems.append(f"port {result['port']}: done {result['done']} but cause "
                            f"{result['cause']}")
    if problems:
        report(problems)
    for port in start["ports"]:
        print(port, results[port]["cause"], results[port]["exit_status"])


def report(problems):
    for problem in problems:
        print(problem, file=sys.stderr)
    sys.exit(1)


if __name__ == "__main__":
    main()
