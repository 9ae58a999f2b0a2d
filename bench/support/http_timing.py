#!/usr/bin/python3
"""Times GET requests over one keep-alive connection per server.

usage: http_timing.py ACCEPT RUNS NAME=URL...
Each URL is fetched once to warm up, then RUNS times; prints per NAME the
median and 95th percentile in milliseconds and the answers' status and size.
A URL holding "{n}" is a series: RUNS requests with n = 1..RUNS, timed as a
whole (requests per second).
"""
import http.client
import statistics
import sys
import time
import urllib.parse

connections = {}


def get(url, accept):
    parts = urllib.parse.urlsplit(url)
    key = parts.netloc
    if key not in connections:
        connections[key] = http.client.HTTPConnection(parts.hostname, parts.port)
    connection = connections[key]
    target = parts.path + ("?" + parts.query if parts.query else "")
    connection.request("GET", target, headers={"Accept": accept})
    answer = connection.getresponse()
    body = answer.read()
    return answer.status, len(body)


def main():
    accept, runs = sys.argv[1], int(sys.argv[2])
    for pair in sys.argv[3:]:
        name, url = pair.split("=", 1)
        if "{n}" in url:
            get(url.replace("{n}", "1"), accept)
            start = time.perf_counter()
            sizes = [get(url.replace("{n}", str(n)), accept) for n in range(1, runs + 1)]
            elapsed = time.perf_counter() - start
            bad = [s for s, _ in sizes if s != 200]
            print(f"{name}\t{runs / elapsed:.1f} per second\t{len(bad)} not 200\t{sum(n for _, n in sizes)} bytes")
            continue
        status, size = get(url, accept)
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            get(url, accept)
            times.append((time.perf_counter() - start) * 1000)
        times.sort()
        p95 = times[min(len(times) - 1, int(round(0.95 * len(times))) - 1)]
        print(f"{name}\t{statistics.median(times):.2f}\t{p95:.2f}\t{status}\t{size}")


if __name__ == "__main__":
    main()
