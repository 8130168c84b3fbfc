#!/usr/bin/env python3
"""The line test's figures, from the stations' JSON events (tamsel-cli --json), the modules'
read-back (tamsel-sim's exit output), the server's counters and its sampled connections.

The record's time in a unit is read off the events' times (ms), at the three places where a
unit waits for the record and for nothing else:
  claim  from the "mac" event (the address fixed) to the "relay set-up" step: the session's
         connection when it is the unit's first statement, settling the station's stale
         claims, the claim and the start of its heartbeat;
  mark   from the "pause" step to the "download" step, less the pause itself: the claim marked
         as one that may reach the module;
  row    from the unit's last event before its progress reaches the end of its range (the
         download's last log line) to that "progress" event: the unit's row and the claim
         settled.
The mark's wait holds the pause's timer slack besides (the pause sleeps in slices of 100 ms,
each a little longer than asked): an upper bound. So the record's share is given both ways:
claim and row alone (a lower bound), and with the mark.
"""
import argparse
import json
import sys
from collections import Counter, defaultdict
from datetime import datetime


def ms(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp() * 1000.0


def percentile(values, share):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def units(lines, pause_before_download_ms):
    """One dict per unit: the record's three waits (when the unit got that far) and its result."""
    open_units = {}
    for event in lines:
        port = event.get("port")
        if port is None:
            continue
        key = (event["_station"], port)
        unit = open_units.setdefault(key, {"last": None})
        kind = event["event"]
        time = ms(event["time"])
        if kind == "mac":
            unit["mac_at"] = time
        elif kind == "step":
            step = event["step"]
            if step == "relay set-up" and "mac_at" in unit:
                unit["claim"] = time - unit["mac_at"]
            elif step == "pause":
                unit["pause_at"] = time
            elif step == "download" and "pause_at" in unit:
                unit["mark"] = time - unit["pause_at"] - pause_before_download_ms
        elif kind == "progress" and event["position"] == event["range"] and "claim" in unit:
            unit["row"] = time - unit["last"]
        elif kind == "result":
            unit["result"] = event
            yield unit
            del open_units[key]
            continue
        unit["last"] = time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", nargs="+", required=True, help="one file per station")
    for name in ("modules", "server", "connections"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--pause-ms", type=float, required=True)
    parser.add_argument("--pause-before-download-ms", type=float, required=True)
    parser.add_argument("--ports", type=int, required=True)
    args = parser.parse_args()

    # A unit is its station's (its events' file) and its port's.
    lines = []
    for station, path in enumerate(args.events):
        with open(path) as events:
            for line in events:
                event = json.loads(line)
                event["_station"] = station
                lines.append(event)
    all_units = list(units(lines, args.pause_before_download_ms))
    causes = Counter(unit["result"]["cause"] for unit in all_units)
    passed = [u for u in all_units if u["result"]["cause"] == "programmed"]
    full = [u for u in passed if all(k in u for k in ("claim", "mark", "row"))]
    record_ms = [u["claim"] + u["mark"] + u["row"] for u in full]
    shares = [100.0 * ms_ / u["result"]["duration_ms"] for ms_, u in zip(record_ms, full)]
    shares_unmarked = [100.0 * (u["claim"] + u["row"]) / u["result"]["duration_ms"] for u in full]
    claims = [u["claim"] for u in all_units if "claim" in u]

    wal, commits, rows, twice_passed = (float(x) for x in open(args.server).read().split())
    holders = defaultdict(set)
    for line in open(args.modules):
        words = line.split()
        holders[words[-1]].add(" ".join(words[:-3]))
    twice_held = {address: where for address, where in holders.items() if len(where) > 1}
    samples = [int(x) for x in open(args.connections).read().split() if x.isdigit()]

    minutes = args.seconds / 60.0
    print(f"units:            {len(all_units)} in {args.seconds:.1f} s: "
          f"{len(all_units) / minutes:.0f} units a minute, {len(passed) / minutes:.0f} programmed "
          f"a minute ({', '.join(f'{c} {n}' for c, n in sorted(causes.items()))})")
    print(f"unit (programmed): p50 {percentile([u['result']['duration_ms'] for u in passed], 0.5):.0f} ms"
          f" (fixed pauses {args.pause_ms:.0f} ms)")
    print(f"record per unit:  p50 {percentile(record_ms, 0.5):.0f} ms, p99 "
          f"{percentile(record_ms, 0.99):.0f} ms ({len(full)} programmed units)")
    print(f"record's share:   claim and row p50 {percentile(shares_unmarked, 0.5):.2f} %, p99 "
          f"{percentile(shares_unmarked, 0.99):.2f} %; with the mark (and its timer slack) p50 "
          f"{percentile(shares, 0.5):.2f} %, p99 {percentile(shares, 0.99):.2f} %")
    for part in ("claim", "mark", "row"):
        values = [u[part] for u in full]
        print(f"  {part:6}          p50 {percentile(values, 0.5):.0f} ms, p99 "
              f"{percentile(values, 0.99):.0f} ms")
    print(f"claim round trip: p50 {percentile(claims, 0.5):.0f} ms, p99 "
          f"{percentile(claims, 0.99):.0f} ms ({len(claims)} claims granted)")
    print(f"server:           {commits / max(rows, 1):.1f} commits and "
          f"{wal / max(rows, 1) / 1024:.1f} KiB of WAL a unit row ({rows:.0f} rows, "
          f"{commits:.0f} commits, {wal / 1048576:.1f} MiB WAL); station connections at most "
          f"{max(samples, default=0)} for {args.ports} ports")
    print(f"duplicates:       {twice_passed:.0f} addresses with more than one PASS row, "
          f"{len(twice_held)} addresses held by more than one module "
          f"({sum(len(w) for w in holders.values())} modules programmed)")
    for address, where in sorted(twice_held.items()):
        print(f"  {address}: {'; '.join(sorted(where))}")
    return 0 if twice_passed == 0 and not twice_held else 1


if __name__ == "__main__":
    sys.exit(main())
