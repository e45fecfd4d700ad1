#!/usr/bin/env python3
"""The fleet report's own arithmetic, without a fleet: the token renewals per hour at the
default periods, the least-squares fit behind the processor time per job run, and the verdict of
a recovery goal over a small recorded run, both when the fleet comes back and when it stays
silent to the end (a verdict, never a figure left out).

  report_test.py
"""
import datetime
import importlib.machinery
import json
import os
import sys
import tempfile

# The tool is loaded from the source tree; no compiled copy is left beside it.
sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
fleet = importlib.machinery.SourceFileLoader(
    "fleet", os.path.join(ROOT, "scripts", "fleet.py")).load_module()
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def renewals():
    # (seconds a token serves, token requests per instance per hour). In 3 hours: three upgrade
    # runs and a heartbeat. A heartbeat that comes at least the serving time after an upgrade run
    # renews; the upgrade run after it then finds the token fresh when the heartbeat came within
    # the serving time before it. So 3 + (3600 - S)/3600 - S/3600 renewals per 3 hours, for a
    # serving time S up to half an hour; an hour: one per upgrade run.
    cases = [
        (1, 4 / 3),
        (600, 1 + 2400 / 10800),
        (1200, 1 + 1200 / 10800),
        (1800, 1.0),
        (3600, 1.0),
    ]
    for serves, want in cases:
        got = fleet.renewals_per_hour(serves)
        check(abs(got - want) < 0.01, "renewals_per_hour(%d) = %.4f, want %.4f" % (serves, got, want))
    check(fleet.renewal_interval(900) == 600, "a 900 s token serves 600 s")
    check(fleet.renewal_interval(400) == 200, "a 400 s token serves half its lifetime")


def fit():
    # Processor seconds of windows made from known costs: the fit gives them back.
    cost = [0.012, 0.090, 0.020]
    rows = [[r, t, d] for r in range(3) for t in range(2) for d in range(2)]
    ys = [sum(c * x for c, x in zip(cost, row)) for row in rows]
    got = fleet.solve(rows, ys)
    check(all(abs(g - c) < 1e-9 for g, c in zip(got, cost)), "solve gave %r for %r" % (got, cost))
    check(all(x != x for x in fleet.solve([[1, 2], [2, 4]], [1, 2])), "a singular fit is no figure")


def recorded_run(work, after_outage):
    """Two instances at 60 s periods for 400 s, an outage of the instance agent from 200 to 260 s;
    `after_outage` gives the seconds of each instance's heartbeats after it."""
    n, start = 2, 1.8e9
    run = {"instances": n, "duration": 400, "package_kib": 1, "token_lifetime_seconds": 900,
           "package_sizes": {}, "sim_threads": 68,
           "updater": {"heartbeat_interval": 60, "heartbeat_init_delay": 0,
                       "heartbeat_init_jitter": 60, "upgrade_interval": 60,
                       "upgrade_init_delay": 1, "upgrade_init_jitter": 60},
           "events": [{"at": 200, "until": 260, "kind": "outage",
                       "outage": {"service": "instance-agent", "status": 503}}]}
    os.makedirs(os.path.join(work, "sim"))
    with open(os.path.join(work, "fleet.json"), "w") as f:
        json.dump(run, f)
    with open(os.path.join(work, "run.json"), "w") as f:
        json.dump({"start": start, "elapsed": 400.0, "events": [], "procs": {}, "tls": []}, f)
    with open(os.path.join(work, "sim", "requests.jsonl"), "w") as f:
        for i in range(1, n + 1):
            for t in list(range(10 * i, 260, 60)) + after_outage:
                stamp = datetime.datetime.fromtimestamp(start + t + i / 10, datetime.timezone.utc)
                f.write(json.dumps({
                    "service": "instance-agent", "path": fleet.HEARTBEAT, "method": "POST",
                    "status": 503 if 200 <= t < 260 else 200, "instance": fleet.instance_id(i),
                    "time": stamp.isoformat().replace("+00:00", "Z")}) + "\n")
    return fleet.Measured(work)


def recovery_goal():
    # (heartbeats after the outage, the verdict of the peak second after it)
    cases = [([270, 330, 390], "holds"), ([], "**misses**")]
    for after, want in cases:
        with tempfile.TemporaryDirectory() as work:
            m = recorded_run(work, after)
            fleet.write_steady(m)
            fleet.write_window(m, 0, m.events[0])
            goals = {text.split(" ≤")[0]: (ok, figure) for text, ok, figure in m.goals}
            got = goals.get("peak second after the outage of instance-agent: status 503")
            check(got is not None and got[0] == want,
                  "after heartbeats at %r: recovery verdict %r, want %r" % (after, got, want))
            check(not any("not measured" in ok for ok, _ in goals.values()),
                  "a goal left without a verdict: %r" % goals)


renewals()
fit()
recovery_goal()
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
