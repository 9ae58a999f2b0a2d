#!/usr/bin/env python3
"""Runs the store bench of two builds in turn on one machine and prints their
rates side by side, pair by pair, with the means and the change.

    bench/store/alternate-builds.py [--rounds 3] [--objects 500] [--indexed 1000]
                                    [--cases 1,4,large,overwrite] OLD_STORE_BENCH NEW_STORE_BENCH

Each round runs both builds back to back, in the order old-new, then new-old,
so that a load that grows or fades during the rounds falls on both alike.
Needs what the bench needs: the test services' settings in the environment
(set -a; . /tmp/pacs-test-services/env; set +a) and DCMTK's tools on the
PATH. A build whose bench does not know STORE_BENCH_CASES runs every case;
only the chosen ones are printed.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

CASES = {"1": ["1 association"], "4": ["4 associations"], "16": ["16 associations"],
         "large": ["512 KB, 1 association"], "overwrite": ["new, overwrite on", "overwrite, 1 assoc."]}
LINE = re.compile(
    r"^\s+(?P<case>1 association|4 associations|16 associations|512 KB, 1 association|new, overwrite on"
    r"|overwrite, 1 assoc\.)\s+"
    r"storescp\s+(?P<reference>[\d.]+)/s\s+server\s+(?P<rate>[\d.]+)/s.*?"
    r"(?P<transactions>[\d.]+) transactions, (?P<flushes>[\d.]+) flushes per object"
    r"(?:, CPU (?P<cpu>[\d.]+) ms per object)?")
DATABASE = re.compile(r"^(PostgreSQL|MariaDB) ")


def run_bench(binary, args):
    """One run of a bench: {(database, case): figures}."""
    env = dict(os.environ, STORE_BENCH_CASES=args.cases, TCP_NODELAY="1", QT_QPA_PLATFORM="offscreen")
    started = time.time()
    output = subprocess.run([binary, str(args.objects), str(args.indexed)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, check=False).stdout
    figures = {}
    database = None
    for line in output.splitlines():
        found = DATABASE.match(line)
        if found:
            database = found.group(1)
        found = LINE.match(line)
        if found and database:
            figures[(database, found.group("case"))] = {
                key: float(value) for key, value in found.groupdict().items() if key != "case" and value is not None
            }
    print(f"  {binary}: {time.time() - started:.0f} s, load {os.getloadavg()[0]:.1f}", file=sys.stderr, flush=True)
    return figures


def mean(values):
    return statistics.mean(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--objects", type=int, default=500)
    parser.add_argument("--indexed", type=int, default=1000)
    parser.add_argument("--cases", default="1,4,large")
    args = parser.parse_args()
    wanted = [case for name in args.cases.split(",") if name in CASES for case in CASES[name]]

    runs = {"old": [], "new": []}
    for round_number in range(args.rounds):
        order = ("old", "new") if round_number % 2 == 0 else ("new", "old")
        print(f"round {round_number + 1} of {args.rounds}: {order[0]} first", file=sys.stderr, flush=True)
        for build in order:
            runs[build].append(run_bench(getattr(args, build), args))

    print(f"store bench, {args.objects} objects per run, {args.rounds} rounds; rates in objects per second")
    print(f"old: {args.old}\nnew: {args.new}\n")
    print("| database | case | old rates | new rates | old mean | new mean | change | new/old per pair | median new/old "
          "| transactions old/new | flushes old/new | CPU ms old/new |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for database in ("PostgreSQL", "MariaDB"):
        for case in wanted:
            key = (database, case)
            pairs = [(old.get(key), new.get(key)) for old, new in zip(runs["old"], runs["new"])]
            pairs = [(old, new) for old, new in pairs if old and new]
            if not pairs:
                continue
            old_rates = [old["rate"] for old, _ in pairs]
            new_rates = [new["rate"] for _, new in pairs]
            change = (mean(new_rates) / mean(old_rates) - 1) * 100
            # A pair ran back to back: its ratio is the figure that load disturbs least.
            ratios = [n / o for o, n in zip(old_rates, new_rates)]

            def both(name):
                old_values = [old[name] for old, _ in pairs if name in old]
                new_values = [new[name] for _, new in pairs if name in new]
                shown = [f"{mean(values):.2f}" if values else "-" for values in (old_values, new_values)]
                return " / ".join(shown)

            print(f"| {database} | {case} | {' '.join(f'{r:.1f}' for r in old_rates)} "
                  f"| {' '.join(f'{r:.1f}' for r in new_rates)} | {mean(old_rates):.1f} | {mean(new_rates):.1f} "
                  f"| {change:+.1f} % | {' '.join(f'{r:.2f}' for r in ratios)} | {statistics.median(ratios):.3f} "
                  f"| {both('transactions')} | {both('flushes')} | {both('cpu')} |")


if __name__ == "__main__":
    main()
