#!/usr/bin/env python3
"""The ratios of mirdaned_load_bench's figures to their baselines, from one run's JSON output
(--benchmark_out=FILE --benchmark_out_format=json, with --baseline=PROGRAM and several
repetitions): each ratio taken repetition by repetition, then its min / median / max."""
import json
import statistics
import sys
from collections import defaultdict


def main(path):
    runs = json.load(open(path))["benchmarks"]
    # figure[(run name, counter)][repetition] = value
    figure = defaultdict(dict)
    for run in runs:
        if run.get("run_type") != "iteration":
            continue
        name = run["run_name"].split("/iterations:")[0].split("/min_time:")[0]
        for key, value in run.items():
            if isinstance(value, (int, float)):
                figure[(name, key)][run.get("repetition_index", 0)] = value

    def ratio(label, top, bottom, target=""):
        a, b = figure.get(top), figure.get(bottom)
        if not a or not b:
            print(f"{label}: missing ({top} or {bottom})")
            return
        values = sorted(a[r] / b[r] for r in a if r in b and b[r])
        print(f"{label}: min {values[0]:.3f} / median {statistics.median(values):.3f} / "
              f"max {values[-1]:.3f} over {len(values)} repetitions {target}")

    def value(label, key):
        values = sorted(figure.get(key, {}).values())
        if values:
            print(f"{label}: min {values[0]:.1f} / median {statistics.median(values):.1f} / "
                  f"max {values[-1]:.1f}")

    for daemon in ("new", "baseline"):
        ratio(f"board list at 50 connections, {daemon} / minimal Beast (requests/s)",
              (f"BM_BoardList50/{daemon}", "items_per_second"),
              ("BM_BoardList50/minimal_beast", "items_per_second"), "(target >= 0.6)")
    # The bare fan-out server in the program (one buffer, one gather write per stream) is the
    # sockets' own cost: the floor of any server's fan-out on this machine.
    for daemon in ("new", "baseline", "minimal"):
        for spin in (0, 1):
            fan = f"BM_EventFanout/{daemon}/streams:%d/spin:{spin}"
            ratio(f"fan-out {daemon}, readers spin {spin}: last of 1000 / of 1 (p50)",
                  (fan % 1000, "last_p50_us"), (fan % 1, "last_p50_us"))
            ratio(f"fan-out {daemon}, readers spin {spin}: CPU per change, 1000 / PUT alone",
                  (fan % 1000, "daemon_cpu_us_per_change"),
                  (f"BM_EventFanout/{daemon}/streams:0/spin:0", "daemon_cpu_us_per_change"))
    for daemon in ("new", "baseline"):
        for spin in (0, 1):
            for streams in (100, 1000):
                fan = f"BM_EventFanout/%s/streams:{streams}/spin:{spin}"
                ratio(f"fan-out, readers spin {spin}, {streams} streams: last p50, "
                      f"{daemon} / minimal", (fan % daemon, "last_p50_us"),
                      (fan % "minimal", "last_p50_us"), "(target <= 1.25)")
                ratio(f"fan-out, readers spin {spin}, {streams} streams: CPU per change, "
                      f"{daemon} / minimal", (fan % daemon, "daemon_cpu_us_per_change"),
                      (fan % "minimal", "daemon_cpu_us_per_change"), "(target <= 1.25)")
            ratio(f"fan-out {daemon}, readers spin {spin}: the PUT's p50 at 1000 streams / alone",
                  (f"BM_EventFanout/{daemon}/streams:1000/spin:{spin}", "put_p50_us"),
                  (f"BM_EventFanout/{daemon}/streams:0/spin:0", "put_p50_us"))
    for spin in (0, 1):
        for streams in (1, 100, 1000):
            fan = f"BM_EventFanout/%s/streams:{streams}/spin:{spin}"
            ratio(f"fan-out, readers spin {spin}, {streams} streams: last p50, new / baseline",
                  (fan % "new", "last_p50_us"), (fan % "baseline", "last_p50_us"))
            ratio(f"fan-out, readers spin {spin}, {streams} streams: daemon CPU, new / baseline",
                  (fan % "new", "daemon_cpu_us_per_change"),
                  (fan % "baseline", "daemon_cpu_us_per_change"))
    for counter in ("p50_us", "p99_us", "items_per_second"):
        ratio(f"load (50 clients x 200): {counter}, new / baseline",
              ("BM_DaemonLoad/new", counter),
              ("BM_DaemonLoad/baseline", counter), "(target p50/p99 <= 1.05)")
    for which in ("Switch", "Read"):
        ratio(f"one client {which.lower()}: time, new / baseline",
              (f"BM_DaemonOneClient{which}/new/real_time", "real_time"),
              (f"BM_DaemonOneClient{which}/baseline/real_time", "real_time"))
    # The relay rules' daemon (--rules-config) against the same build without a file.
    ratio("one client switch through every rule: time, rules / new",
          ("BM_DaemonOneClientSwitch/rules/real_time", "real_time"),
          ("BM_DaemonOneClientSwitch/new/real_time", "real_time"), "(target <= 1.10)")
    ratio("one client read with rules: time, rules / new",
          ("BM_DaemonOneClientRead/rules/real_time", "real_time"),
          ("BM_DaemonOneClientRead/new/real_time", "real_time"))
    ratio("50 clients switching, audited: requests/s, rules / new",
          ("BM_DaemonSwitches/rules", "items_per_second"),
          ("BM_DaemonSwitches/new", "items_per_second"), "(target >= 0.90)")
    for name in sorted({n for n, _ in figure}):
        for counter in ("last_p50_us", "daemon_cpu_us_per_change", "put_p50_us",
                        "items_per_second", "p50_us"):
            value(f"  {name} {counter}", (name, counter))


if __name__ == "__main__":
    main(sys.argv[1])
