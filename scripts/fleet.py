#!/usr/bin/env python3
"""The parts of scripts/fleet that are easier in Python: the run's set-up from the fleet
scenario, the timeline driver with its progress line (run beside the updaters, in the
namespaces), and the report from the simulator's request log.

  fleet.py prepare WORK SCENARIO [--instances N] [--duration SECONDS]
  fleet.py drive WORK
  fleet.py report WORK [--out DIR]
"""
import argparse
import bisect
import collections
import datetime
import hashlib
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import yaml

CONTROL = "http://169.254.169.254:80/kyv-sim"
REPO_URL = "https://objectstorage.xx-simula-1.zorvexcloud6.sim/n/ns/b/agents/o"
PKG_DIR = ("ns", "agents", "pool")
RUNNING_VERSION = "1.55.4-10"
TENANCY = "kyvid1.tenancy.vyr6..aaaaaaaa"
COMPARTMENT = "kyvid1.compartment.vyr6..aaaaaaaa"
HEARTBEAT = "/20180530/instanceagent/heartbeat"
UPDATE_INFO = "/20180530/instanceagent/updateinfo/"


def package_object(version):
    return "pool/zorvex-cloud-agent_%s_all.deb" % version


def instance_id(i):
    return "kyvid1.instance.vyr6.sim.fleet%04d" % i


# ---- prepare ----------------------------------------------------------------------------------

EVENT_KINDS = ("publish", "outage", "fault", "revoke_tokens", "token_lifetime")


def load_scenario(path, instances, duration):
    with open(path) as f:
        sc = yaml.safe_load(f) or {}
    n = int(instances or sc.get("instances", 200))
    dur = int(duration or sc.get("duration", 900))
    if n < 1 or dur < 10:
        sys.exit("fleet: at least one instance and 10 seconds")
    events = []
    for e in sc.get("events") or []:
        kinds = [k for k in EVENT_KINDS if k in e]
        if len(kinds) != 1 or "at" not in e:
            sys.exit("fleet: an event needs `at` and one of %s: %r" % (", ".join(EVENT_KINDS), e))
        e = dict(e)
        e["kind"] = kinds[0]
        if e["at"] >= dur:
            continue
        if "until" in e:
            e["until"] = min(e["until"], dur)
        events.append(e)
    events.sort(key=lambda e: e["at"])
    keys = {"heartbeat_interval": 60, "heartbeat_init_delay": 0, "heartbeat_init_jitter": 60,
            "upgrade_interval": 60, "upgrade_init_delay": 1, "upgrade_init_jitter": 60}
    keys.update(sc.get("updater") or {})
    return {
        "instances": n,
        "duration": dur,
        "package_kib": int(sc.get("package_kib", 512)),
        "token_lifetime_seconds": int(sc.get("token_lifetime_seconds", 1200)),
        "updater": keys,
        "events": events,
        # One thread per connection: every updater may hold one to each listener at once.
        "sim_threads": 2 * n + 64,
    }


def make_package(path, version, pad_kib):
    tree = tempfile.mkdtemp()
    try:
        os.makedirs(os.path.join(tree, "DEBIAN"))
        os.makedirs(os.path.join(tree, "opt/zorvex-cloud-agent"))
        with open(os.path.join(tree, "DEBIAN/control"), "w") as f:
            f.write("Package: zorvex-cloud-agent\nVersion: %s\nArchitecture: all\n"
                    "Maintainer: Zorvex Cloud agent updater fleet <updater@zorvex.invalid>\n"
                    "Description: stand-in Zorvex Cloud agent for the fleet run\n"
                    " Installs only /opt/zorvex-cloud-agent.\n" % version)
        with open(os.path.join(tree, "opt/zorvex-cloud-agent/pad.bin"), "wb") as f:
            f.write(os.urandom(pad_kib * 1024))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "--build", tree, path],
                       check=True, stdout=subprocess.DEVNULL)
    finally:
        shutil.rmtree(tree)


def instance_document(i):
    return {
        "availabilityDomain": "Sim:XX-SIMULA-1-AD-1",
        "faultDomain": "FAULT-DOMAIN-%d" % (1 + i % 3),
        "compartmentId": COMPARTMENT,
        "id": instance_id(i),
        "image": "kyvid1.image.vyr6.sim.aaaaaaaa",
        "region": "sim",
        "canonicalRegionName": "xx-simula-1",
        "shape": "VM.Standard.E4.Flex",
        "state": "Running",
        "displayName": "fleet-%04d" % i,
        "hostname": "fleet-%04d" % i,
        "agentConfig": {"monitoringDisabled": False, "managementDisabled": False,
                        "allPluginsDisabled": False, "pluginsConfig": []},
        "regionInfo": {"realmKey": "vyr6", "realmDomainComponent": "zorvexcloud6.sim",
                       "regionKey": "sim", "regionIdentifier": "xx-simula-1"},
        "freeformTags": {},
    }


def prepare(args):
    work = os.path.abspath(args.work)
    run = load_scenario(args.scenario, args.instances, args.duration)
    prepare_run(work, run, range(1, run["instances"] + 1))


def prepare_run(work, run, indices):
    """Writes the run's set-up into WORK: the packages of the versions the events publish, the
    simulator's scenario, the stand-ins and one directory per instance (its number in
    `indices`), and `run` itself (with the package sizes) as fleet.json."""
    versions = []
    for e in run["events"]:
        if e["kind"] == "publish" and e["publish"]["version"] not in versions:
            versions.append(e["publish"]["version"])
    sizes = {}
    for v in versions:
        path = os.path.join(work, "objects", *PKG_DIR[:2], package_object(v))
        make_package(path, v, run["package_kib"])
        sizes[v] = os.path.getsize(path)
    run["package_sizes"] = sizes
    with open(os.path.join(work, "fleet.json"), "w") as f:
        json.dump(run, f, indent=2)
    with open(os.path.join(work, "sim-scenario.yml"), "w") as f:
        yaml.safe_dump({
            "serve_any_instance": True,
            "token_lifetime_seconds": run["token_lifetime_seconds"],
            "catalogue": {"objects_dir": "objects",
                          "repos": [{"id": "r1", "url": REPO_URL, "region": "xx-simula-1"}]},
            "faults": [],
        }, f)
    with open(os.path.join(work, "os-release"), "w") as f:
        f.write('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\n'
                'VERSION_ID="12"\nVERSION="12 (bookworm)"\nID=debian\n')
    bindir = os.path.join(work, "bin")
    os.makedirs(bindir, exist_ok=True)
    calls = os.path.join(work, "dpkg-calls.log")
    # The package tool records its call (time and arguments) and installs nothing; one line
    # is a single append, so concurrent calls do not mix.
    stand_ins = {
        "dpkg": '#!/bin/sh\nprintf "%%s %%s\\n" "$(date +%%s.%%N)" "$*" >>%s\n' % calls,
        "sudo": '#!/bin/sh\n[ "$1" = -n ] && shift\nexec "$@"\n',
    }
    for name, text in stand_ins.items():
        path = os.path.join(bindir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    open(calls, "w").close()
    for i in indices:
        d = os.path.join(work, "fleet", "i%04d" % i)
        os.makedirs(os.path.join(d, "log"), exist_ok=True)
        os.makedirs(os.path.join(d, "cache"), exist_ok=True)
        with open(os.path.join(d, "instance.json"), "w") as f:
            json.dump(instance_document(i), f)
        agent = {"log_dir": {"linux": os.path.join(d, "log")},
                 "cache_dir": {"linux": os.path.join(d, "cache")}}
        agent.update(run["updater"])
        with open(os.path.join(d, "updater.yml"), "w") as f:
            yaml.safe_dump({"agent": agent}, f, sort_keys=False)


# ---- drive ------------------------------------------------------------------------------------


def control(path, body):
    # A simulator serving a loaded fleet may take many seconds for a change (a publication
    # digests the package): in the 500-updater run one took 9 s.
    # As JSON: a body of another type is read as a form, which the simulator limits to 8 KiB.
    req = urllib.request.Request(CONTROL + path, data=body.encode(), method="PUT",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        r.read()


def describe(e):
    k = e["kind"]
    if k == "publish":
        p = e["publish"]
        return "publish %s%s" % (p["version"], " (wrong digest)" if p.get("sha512") == "wrong" else "")
    if k in ("outage", "fault"):
        f = e[k]
        what = ", ".join("%s %s" % (a, f[a]) for a in f if a not in ("service", "host", "path"))
        return "%s of %s: %s" % (k, f.get("service", "every service"), what)
    if k == "revoke_tokens":
        return "tokens revoked"
    return "token lifetime %d s" % e["token_lifetime"]


def apply_point(e, work):
    k = e["kind"]
    if k == "publish":
        p = e["publish"]
        digest = p.get("sha512", "auto")
        pkg = {"id": "agent-%s" % p["version"], "name": package_object(p["version"]),
               "version": p["version"], "sha512": digest}
        if digest == "wrong":
            pkg["sha512"] = hashlib.sha512(b"not the package").hexdigest()
            with open(os.path.join(work, "fleet.json")) as f:
                pkg["filesize"] = json.load(f)["package_sizes"][p["version"]]
        control("/catalogue", json.dumps({"latest_package": pkg}))
    elif k == "revoke_tokens":
        control("/tokens", json.dumps({"revoke": True}))
    elif k == "token_lifetime":
        control("/tokens", json.dumps({"lifetime_seconds": int(e["token_lifetime"])}))


def service_requests(lines):
    """The simulator's request log lines as records, without its control requests (the run's
    own events) and without a line cut short by a write in progress."""
    for line in lines:
        try:
            r = json.loads(line)
        except ValueError:
            continue
        if r.get("service") != "control":
            yield r


class LogTail:
    """Counts the request log as it grows: requests, instances heard from."""

    def __init__(self, path):
        self.path, self.offset, self.partial = path, 0, b""
        self.requests, self.instances, self.errors = 0, set(), 0

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        self.offset += len(data)
        data = self.partial + data
        lines = data.split(b"\n")
        self.partial = lines.pop()
        for r in service_requests(lines):
            self.requests += 1
            if r.get("instance"):
                self.instances.add(r["instance"])
            if r.get("status", 0) >= 500 or r.get("status", 0) == 0:
                self.errors += 1


def proc_sample(pid):
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(("VmRSS:", "VmHWM:")):
                    out[line.split(":")[0]] = int(line.split()[1])
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        out["cpu"] = (int(fields[11]) + int(fields[12])) / tick
    except (OSError, IndexError, ValueError):
        return None
    return out


def drive(args):
    work = args.work
    with open(os.path.join(work, "fleet.json")) as f:
        run = json.load(f)
    with open(os.path.join(work, "pids.txt")) as f:
        pids = [int(x) for x in f.read().split()]
    n, duration = run["instances"], run["duration"]
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    with open(os.path.join(work, "start.txt")) as f:
        wall0 = float(f.read())
    # Monotonic from here on; the updaters started a little earlier.
    t0 = time.monotonic() - (time.time() - wall0)
    # Point events happen at `at`; windows put their fault in at `at` and take it out at `until`.
    # The fault table is replaced as a whole with the faults of the windows open at the time.
    pending = []
    for idx, e in enumerate(run["events"]):
        pending.append((e["at"], "start", idx))
        if "until" in e:
            pending.append((e["until"], "end", idx))
    pending.sort()
    open_windows, applied = set(), []
    tail = LogTail(os.path.join(work, "sim", "requests.jsonl"))
    samples = collections.defaultdict(list)  # pid -> [(t, rss kib)]
    last_sample = last_print = -1e9
    tty = sys.stderr.isatty()
    current = "none yet"
    while not stopping:
        t = time.monotonic() - t0
        if t >= duration:
            break
        while pending and pending[0][0] <= t:
            _, what, idx = pending.pop(0)
            e = run["events"][idx]
            entry = {"t": round(t, 3), "what": what, "event": idx, "text": describe(e)}
            # An event the simulator did not take is recorded as such; the run and its record
            # go on.
            try:
                if e["kind"] in ("outage", "fault"):
                    (open_windows.add if what == "start" else open_windows.discard)(idx)
                    faults = [run["events"][i][run["events"][i]["kind"]]
                              for i in sorted(open_windows)]
                    control("/faults", json.dumps(faults))
                elif what == "start":
                    apply_point(e, work)
            except (OSError, http.client.HTTPException) as err:
                entry["failed"] = str(err)
                sys.stderr.write("fleet: %s%s failed: %s\n"
                                 % (describe(e), " end" if what == "end" else "", err))
            applied.append(entry)
            current = describe(e) + (" ended" if what == "end" else "")
        if t - last_sample >= 5:
            last_sample = t
            for pid in pids:
                s = proc_sample(pid)
                if s:
                    samples[pid].append((round(t, 1), s["VmRSS"]))
        if t - last_print >= (1 if tty else 30):
            last_print = t
            tail.poll()
            line = ("[%4d/%d s] instances heard from %d/%d, requests %d (%d failed), event: %s"
                    % (t, duration, len(tail.instances), n, tail.requests, tail.errors, current))
            sys.stderr.write(("\r\033[K" + line) if tty else line + "\n")
            sys.stderr.flush()
        time.sleep(0.2)
    if tty:
        sys.stderr.write("\n")
    elapsed = time.monotonic() - t0
    procs = {}
    for pid in pids:
        s = proc_sample(pid)
        procs[pid] = {"alive": s is not None, "hwm_kib": s and s["VmHWM"],
                      "cpu_seconds": s and s["cpu"], "rss": samples.get(pid, [])}
    # The simulator's own cost: its process is the one running this run's copy of kyv-sim.
    sim = None
    sim_exe = os.path.join(work, "bin", "kyv-sim")
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == sim_exe:
                    sim = proc_sample(int(entry))
                    break
            except OSError:
                continue
    with open(os.path.join(work, "run.json"), "w") as f:
        json.dump({"start": wall0, "elapsed": elapsed, "interrupted": bool(stopping),
                   "events": applied, "procs": procs, "sim": sim}, f)
    return 130 if stopping else 0


# ---- report -----------------------------------------------------------------------------------

ROUTES = [
    ("heartbeat", lambda r: r["service"] == "instance-agent" and r["path"] == HEARTBEAT),
    ("update info", lambda r: r["service"] == "instance-agent" and r["path"].startswith(UPDATE_INFO)),
    ("repository index", lambda r: r["service"] == "objectstorage"
     and r["path"].endswith(("/o/config", "/o/index"))),
    ("download", lambda r: r["service"] == "objectstorage"),
    ("token", lambda r: r["service"] == "auth"),
    ("metadata", lambda r: r["service"] == "metadata"),
]


def route_of(r):
    for name, match in ROUTES:
        if match(r):
            return name
    return "other"


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def pct(values, q):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def ratio_of(a, b):
    return a / b if b else float("nan")


def holds(value, bound):
    if value != value:
        return "not measured"
    return "holds" if value <= bound else "**missed**"


def as_ratio(x):
    return "n/a" if x != x else "%.2fx" % x


def fmt(x, digits=2):
    if x is None or (isinstance(x, float) and x != x):
        return "n/a"
    return ("%." + str(digits) + "f") % x


def report(args):
    work = args.work
    out = args.out or os.path.join(work, "report")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(work, "fleet.json")) as f:
        run = json.load(f)
    with open(os.path.join(work, "run.json")) as f:
        res = json.load(f)
    n, t_start = run["instances"], res["start"]
    duration = int(res["elapsed"])
    recs = []
    with open(os.path.join(work, "sim", "requests.jsonl"), "rb") as f:
        for r in service_requests(f):
            r["t"] = parse_time(r["time"]) - t_start
            r["route"] = route_of(r)
            recs.append(r)
    # Requests signed with a token whose first use named no instance, and token requests, are
    # tied to an instance through the token's digest.
    by_token = {}
    for r in recs:
        if r.get("instance") and r.get("keyId", "").startswith("ST$"):
            by_token.setdefault(r["keyId"], r["instance"])
    for r in recs:
        if not r.get("instance"):
            key = r.get("issued") or r.get("keyId", "")
            if key in by_token:
                r["instance"] = by_token[key]
            elif r["route"] == "update info":
                # Answered by a fault before the simulator read it: the path names the instance.
                r["instance"] = r["path"][len(UPDATE_INFO):]
    events = run["events"]
    hb_period = run["updater"]["heartbeat_interval"]
    up_period = run["updater"]["upgrade_interval"]
    period = max(hb_period, up_period)

    # When each instance's first heartbeat after an outage of the instance agent was accepted:
    # the fleet's recovery from it.
    recovery = {}
    for e in events:
        if e["kind"] in ("outage", "fault") and "until" in e and \
                e[e["kind"]].get("service") in (None, "instance-agent"):
            first_ok = {}
            for r in recs:
                if r["route"] == "heartbeat" and r["status"] == 200 and r["t"] >= e["until"] \
                        and r.get("instance"):
                    first_ok.setdefault(r["instance"], r["t"])
            recovery[id(e)] = first_ok

    # Seconds that count as steady: after the start-up spread (init delay + jitter + a period),
    # outside every window and away from every event by two periods; after an outage of the
    # instance agent, not before every instance's heartbeat was accepted again (an open breaker
    # keeps an instance silent for longer than the outage).
    settle = max(run["updater"]["heartbeat_init_jitter"], run["updater"]["upgrade_init_jitter"]) + period
    disturbed = []
    for e in events:
        end = e.get("until", e["at"]) + 2 * period
        first_ok = recovery.get(id(e))
        if first_ok is not None:
            end = max(end, max(first_ok.values()) if len(first_ok) == n else duration)
        disturbed.append((e["at"], end))
    steady = [s for s in range(int(settle), duration)
              if not any(a <= s < b for a, b in disturbed)]
    per_sec = collections.Counter(int(r["t"]) for r in recs if 0 <= r["t"] < duration)
    per_sec_route = collections.defaultdict(collections.Counter)
    for r in recs:
        if 0 <= r["t"] < duration:
            per_sec_route[r["route"]][int(r["t"])] += 1
    lines = []
    w = lines.append
    w("# Fleet run: %d updaters, %d s" % (n, duration))
    w("")
    w("Updater periods: heartbeat %d s, upgrade %d s (first runs spread over %d s and %d s);"
      " token lifetime %d s; packages of %d bytes." % (
          hb_period, up_period, run["updater"]["heartbeat_init_jitter"],
          run["updater"]["upgrade_init_jitter"], run["token_lifetime_seconds"],
          max(run["package_sizes"].values()) if run["package_sizes"] else 0))
    if res.get("interrupted"):
        w("")
        w("**The run was interrupted after %d s.**" % duration)
    w("")
    w("Events (seconds from the start):")
    w("")
    for e in events:
        w("- %s%s: %s" % (e["at"], "–%s" % e["until"] if "until" in e else "", describe(e)))
    w("")
    heard = {r["instance"] for r in recs if r.get("instance")}
    # Metadata requests and the unsigned repository-index reads carry no identity at all.
    anonymous = ("metadata", "repository index")
    unattributed = sum(1 for r in recs if not r.get("instance") and r["route"] not in anonymous)
    refused = sum(1 for r in recs if r.get("verified") is False)
    statuses = collections.Counter(r["status"] for r in recs)
    w("Requests: %d from %d of %d instances (%d not tied to an instance); statuses %s;"
      " %d refused by verification. Metadata requests and unsigned repository-index reads name"
      " no instance." % (
          len(recs), len(heard), n, unattributed,
          ", ".join("%s: %d" % kv for kv in sorted(statuses.items())), refused))
    w("")

    # Steady rates.
    w("## Steady load")
    w("")
    w("Over %d steady seconds (after %d s of start-up, away from the events):" % (len(steady), settle))
    w("")
    w("| Route | requests/s | N/period | ratio |")
    w("|---|---|---|---|")
    steady_rate = {}
    for name, _ in ROUTES:
        rate = sum(per_sec_route[name][s] for s in steady) / max(len(steady), 1)
        steady_rate[name] = rate
        expect = {"heartbeat": n / hb_period, "update info": n / up_period}.get(name)
        w("| %s | %s | %s | %s |" % (name, fmt(rate, 2), fmt(expect, 2) if expect else "",
                                      fmt(rate / expect) if expect else ""))
    all_steady = sum(per_sec[s] for s in steady) / max(len(steady), 1)
    peak_steady = max((per_sec[s] for s in steady), default=0)
    peak_all = max(per_sec.values(), default=0)
    w("")
    w("All routes: mean %s requests/s in the steady seconds; peak second %d there (%s the"
      " mean), %d over the whole run (%s)." % (fmt(all_steady), peak_steady,
                                             as_ratio(ratio_of(peak_steady, all_steady)), peak_all,
                                             as_ratio(ratio_of(peak_all, all_steady))))
    w("")

    goals = []
    # Outages.
    for e in events:
        if e["kind"] not in ("outage", "fault") or "until" not in e:
            continue
        a, b = e["at"], e["until"]
        w("## %s, %d–%d s" % (describe(e), a, b))
        w("")
        during = sum(per_sec[s] for s in range(a, b)) / n / ((b - a) / 60)
        steady_ipm = all_steady * 60 / n
        ratio = ratio_of(during, steady_ipm)
        goals.append(("requests per instance per minute during the %s ≤ 1.5x steady" % describe(e),
                      holds(ratio, 1.5), as_ratio(ratio)))
        w("- requests per instance per minute during it: %s against %s steady (%s; goal ≤ 1.5x)"
          % (fmt(during), fmt(steady_ipm), as_ratio(ratio)))
        # The two periods after it, up to the next event (whose own load is not the recovery's).
        later = [x["at"] for x in events if x["at"] >= b]
        end = min([duration, b + 2 * period] + later)
        after = range(b, end)
        peak_after = max((per_sec[s] for s in after), default=0)
        first_ok = recovery.get(id(e))
        held_back = None
        if not peak_after and first_ok:
            # Nothing at all in those periods: open breakers held the fleet back, and its
            # recovery is the stretch from the first report accepted after the outage to the last.
            held_back = (int(min(first_ok.values())), int(max(first_ok.values())) + 1)
            peak_after = max((per_sec[s] for s in range(*held_back)), default=0)
        # Random phases alone put the busiest second of a steady stretch well above the mean (a
        # fleet of 200 at a 60 s period: about 2 to 3.5 times): a herd on recovery is a peak above
        # the steady peak second, so the goal is judged against that; the mean is shown too.
        ratio = ratio_of(peak_after, peak_steady)
        # No request at all after it is no recovery: the goal is about a recovering fleet.
        goals.append(("peak second after the %s ≤ 2x the steady peak second" % describe(e),
                      holds(ratio, 2) if peak_after else "not measured (no request after it)",
                      as_ratio(ratio)))
        where = "peak second in the %d s after it" % (end - b)
        if held_back:
            where = ("no request in the %d s after it; peak second of the recovery (%d–%d s, from"
                     " the first report accepted after it to the last)" % (end - b, *held_back))
        w("- %s: %d requests, %s the steady peak second (%d) and %s the steady mean (goal ≤ 2x"
          " the steady peak second)" % (where, peak_after, as_ratio(ratio), peak_steady,
                                        as_ratio(ratio_of(peak_after, all_steady))))
        if first_ok is not None:
            # Three failed calls in a row open a job's breaker for 30 minutes (and 0 to 59 s):
            # that job's calls start again at its first run after it.
            tripped = set()
            hb_trips = []
            streak = collections.Counter()
            calls = sorted((r for r in recs if r["route"] in ("heartbeat", "update info")
                            and r.get("instance") and a <= r["t"] < b), key=lambda r: r["t"])
            for r in calls:
                key = (r["instance"], r["route"])
                failed = r["status"] >= 500 or r["status"] == 0
                streak[key] = streak[key] + 1 if failed else 0
                if streak[key] == 3:
                    tripped.add(r["instance"])
                    if r["route"] == "heartbeat":
                        hb_trips.append(r["t"])
            if tripped:
                w("- breakers: %d of %d instances had three calls of a job in a row refused during"
                  " it, so that job's breaker opened for 30 minutes (and 0 to 59 s of jitter)"
                  % (len(tripped), n))
            if len(first_ok) < n:
                w("- reports after it: %d of %d instances had a heartbeat accepted before the run"
                  " ended" % (len(first_ok), n))
                if hb_trips:
                    w("- the heartbeat breakers opened between %s and %s s; they let a call through"
                      " again from %s s, so the last report is due by about %s s (the last to"
                      " open, plus 30 min 59 s and one heartbeat period)" % (
                          fmt(min(hb_trips), 0), fmt(max(hb_trips), 0),
                          fmt(min(hb_trips) + 1800, 0),
                          fmt(max(hb_trips) + 1859 + hb_period, 0)))
            else:
                last = max(first_ok.values()) - b
                w("- reports after it: %d of %d instances sent a heartbeat that arrived; the last"
                  " %s s after the end (heartbeat period %d s)" % (len(first_ok), n, fmt(last, 1), hb_period))
        w("")

    # Downloads.
    w("## Downloads")
    w("")
    downloads = collections.defaultdict(collections.Counter)  # version -> instance -> count
    dl_bytes = collections.Counter()
    windows = {}  # version -> list of (from, to, wrong)
    pubs = [e for e in events if e["kind"] == "publish"]
    for i, e in enumerate(pubs):
        v = e["publish"]["version"]
        nxt = pubs[i + 1]["at"] if i + 1 < len(pubs) else duration
        windows.setdefault(v, []).append((e["at"], nxt, e["publish"].get("sha512") == "wrong"))
    per_offer = collections.defaultdict(collections.Counter)  # (version, wrong) -> instance -> n
    for r in recs:
        if r["route"] != "download" or r["method"] != "GET":
            continue
        dl_bytes[r.get("instance", "?")] += r.get("bytes", 0)
        for v in windows:
            if r["path"].endswith(package_object(v)) and r["status"] == 200:
                downloads[v][r.get("instance", "?")] += 1
                # The offer of the version current when the download began.
                offer = [wrong for a, _, wrong in windows[v] if a <= r["t"]]
                if offer:
                    per_offer[(v, offer[-1])][r.get("instance", "?")] += 1
    w("| Version (offer) | instances that downloaded | downloads per instance (mean / max) | goal |")
    w("|---|---|---|---|")
    for (v, wrong), counts in sorted(per_offer.items()):
        vals = list(counts.values())
        mean, mx = sum(vals) / max(len(vals), 1), max(vals, default=0)
        goal = "≤ 2 per instance" if wrong else "exactly 1.00"
        ok = mx <= 2 if wrong else (abs(mean - 1) < 1e-9 and mx == 1)
        goals.append(("downloads of %s (%s) %s" % (v, "wrong digest" if wrong else "right digest", goal),
                      "holds" if ok else "**missed**", "mean %s, max %d" % (fmt(mean), mx)))
        w("| %s (%s digest) | %d | %s / %d | %s |" % (v, "wrong" if wrong else "right", len(vals),
                                                     fmt(mean), mx, goal))
    total_size = sum(run["package_sizes"].values())
    vals = [dl_bytes.get(instance_id(i), 0) for i in range(1, n + 1)]
    w("")
    w("Bytes per instance: mean %s, max %d, against %d bytes of packages published (%s)."
      % (fmt(sum(vals) / n, 0), max(vals), total_size, as_ratio(ratio_of(sum(vals) / n, total_size))))
    w("")

    # Tokens.
    w("## Tokens")
    w("")
    tokens = collections.Counter(r.get("instance", "?") for r in recs
                                 if r["route"] == "token" and r["status"] == 200)
    lifetimes = [run["token_lifetime_seconds"]] + [e["token_lifetime"] for e in events if e["kind"] == "token_lifetime"]
    # The expected count: the run cut into renewal intervals (a token is renewed 300 s before
    # it expires, or at half its lifetime when that is shorter), plus one per revocation.
    expect, t, life = 0.0, 0.0, run["token_lifetime_seconds"]
    marks = sorted((e["at"], e) for e in events if e["kind"] in ("token_lifetime", "revoke_tokens"))
    for at, e in marks + [(duration, None)]:
        expect += (at - t) / max(life - min(300, life / 2), 1)
        t = at
        if e is not None and e["kind"] == "token_lifetime":
            life = e["token_lifetime"]
        elif e is not None:
            expect += 1
    vals = [tokens.get(instance_id(i), 0) for i in range(1, n + 1)]
    failed = sum(1 for r in recs if r["route"] == "token" and r["status"] != 200)
    w("Tokens issued per instance: mean %s, max %d; the first one, then one per renewal interval"
      " (the lifetime %s less the renewal margin: 300 s, or half the lifetime when shorter) plus one"
      " per revocation comes to %s."
      " Token requests refused or failed: %d; issued but never used: %d."
      % (fmt(sum(vals) / n), max(vals), "/".join("%d s" % x for x in lifetimes),
         fmt(expect + 1), failed, tokens.get("?", 0)))
    goals.append(("token requests per instance ≤ one per renewal interval + revocations + 1",
                  "holds" if max(vals) <= int(expect) + 2 else "**missed**",
                  "max %d, bound %d" % (max(vals), int(expect) + 2)))
    w("")

    # Installs.
    w("## Time to install")
    w("")
    installs = collections.defaultdict(dict)  # version -> instance -> first time
    with open(os.path.join(work, "dpkg-calls.log")) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 2:
                continue
            t = float(parts[0]) - t_start
            path = parts[-1]
            inst = None
            if "/fleet/i" in path:
                inst = instance_id(int(path.split("/fleet/i")[1][:4]))
            for v in windows:
                if path.endswith(package_object(v)) and inst:
                    installs[v].setdefault(inst, t)
    w("| Version | offered (right digest) at | 50% | 90% | 100% | installed by |")
    w("|---|---|---|---|---|---|")
    for v, wins in windows.items():
        right = [a for a, _, wrong in wins if not wrong]
        if not right:
            continue
        at = right[0]
        times = sorted(t - at for t in installs[v].values())
        cells = []
        for q in (0.5, 0.9, 1.0):
            k = int(q * n + 0.999999) - 1
            cells.append("%s s" % fmt(times[k], 1) if k < len(times) else "not reached")
        w("| %s | %d s | %s | %s | %s | %d of %d |" % (v, at, *cells, len(times), n))
    w("")

    # Processes.
    w("## Per updater")
    w("")
    procs = res["procs"]
    idle = []
    for p in procs.values():
        rss = [kib for t, kib in p["rss"] if t >= settle]
        if rss:
            idle.append(min(rss))
    hwm = [p["hwm_kib"] for p in procs.values() if p["hwm_kib"]]
    cpu = [p["cpu_seconds"] / (res["elapsed"] / 3600) for p in procs.values() if p["cpu_seconds"] is not None]
    w("| | median | max |")
    w("|---|---|---|")
    w("| resident memory between runs (lowest VmRSS after start-up), MiB | %s | %s |"
      % (fmt(statistics.median(idle) / 1024 if idle else None), fmt(max(idle) / 1024 if idle else None)))
    w("| resident memory peak (VmHWM), MiB | %s | %s |"
      % (fmt(statistics.median(hwm) / 1024 if hwm else None), fmt(max(hwm) / 1024 if hwm else None)))
    w("| processor seconds per hour | %s | %s |"
      % (fmt(statistics.median(cpu) if cpu else None), fmt(max(cpu) if cpu else None)))
    sim = res.get("sim")
    if sim:
        w("")
        w("kyv-sim: %s processor seconds over the run (%s of one core), peak resident memory %s MiB."
          % (fmt(sim["cpu"], 1), "%.0f%%" % (100 * sim["cpu"] / res["elapsed"]),
             fmt(sim["VmHWM"] / 1024, 1)))
    exits = {}
    try:
        with open(os.path.join(work, "exits.txt")) as f:
            for line in f:
                pid, st = line.split()
                exits[pid] = st
    except FileNotFoundError:
        pass
    ended0 = sum(1 for s in exits.values() if s == "0")
    w("")
    w("Ends: %d of %d updaters ended with status 0 after SIGTERM%s." % (
        ended0, n, "" if ended0 == n else " (%s)" % ", ".join(
            "%s: %d" % kv for kv in collections.Counter(exits.values()).items())))
    w("")
    w("## Goals")
    w("")
    for text, ok, value in goals:
        w("- %s: %s (%s)" % (text, ok, value))
    w("")
    w("![requests per second per route](fleet.png)")
    w("")
    w("![share of the fleet on each version](fleet-versions.png)")
    with open(os.path.join(out, "fleet.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    summary = {"instances": n, "duration": duration, "heard": len(heard),
               "ended_ok": ended0, "requests": len(recs)}
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f)
    plots(out, run, res, per_sec_route, installs, windows, duration, n)
    print("fleet: report in %s/fleet.md (%d requests from %d of %d instances)" % (
        out, len(recs), len(heard), n))
    return 0


def plots(out, run, res, per_sec_route, installs, windows, duration, n):
    if shutil.which("gnuplot") is None:
        print("fleet: gnuplot not installed (scripts/install-deps), no pictures", file=sys.stderr)
        return
    step = 5 if duration < 600 else 10
    data = os.path.join(out, "rates.dat")
    names = [name for name, _ in ROUTES]
    with open(data, "w") as f:
        for s in range(0, duration, step):
            vals = [sum(per_sec_route[name][x] for x in range(s, s + step)) / step for name in names]
            f.write("%.4f %s\n" % ((s + step / 2) / 60, " ".join("%.3f" % v for v in vals)))
    shades, marks = [], []
    colours = ["#f4a582", "#92c5de", "#b2df8a", "#fdbf6f"]
    for i, e in enumerate(run["events"]):
        if "until" in e:
            shades.append("set object %d rect from %f, graph 0 to %f, graph 1 fc rgb '%s' "
                          "fs transparent solid 0.35 noborder behind"
                          % (i + 1, e["at"] / 60, e["until"] / 60, colours[i % len(colours)]))
            marks.append("set label %d '%s' at %f, graph 0.97 font ',8' front"
                         % (i + 1, describe(e).replace("'", ""), e["at"] / 60 + 0.05))
        else:
            shades.append("set arrow %d from %f, graph 0 to %f, graph 1 nohead lc rgb '#555555' dt 2"
                          % (i + 1, e["at"] / 60, e["at"] / 60))
            marks.append("set label %d '%s' at %f, graph %f rotate by 90 font ',8' front"
                         % (i + 1, describe(e).replace("'", ""), e["at"] / 60 + 0.1, 0.55))
    common = "\n".join(shades + marks)
    plot = ", ".join("'%s' using 1:%d with lines lw 1.5 title '%s'" % (data, i + 2, name)
                     for i, name in enumerate(names))
    gnuplot(os.path.join(out, "fleet.png"), 440,
            "kyv-sim load: %d updaters (requests per second per route, %d s means)" % (n, step),
            "requests per second", "0:*", duration, common, plot)
    vdata = os.path.join(out, "versions.dat")
    versions = list(windows)
    with open(vdata, "w") as f:
        times = {v: sorted(installs[v].values()) for v in versions}
        for s in range(0, duration + 1, 2):
            f.write("%.3f %s\n" % (s / 60, " ".join(
                "%.2f" % (100.0 * bisect.bisect_right(times[v], s) / n) for v in versions)))
    plot = ", ".join("'%s' using 1:%d with steps lw 2 title 'installed %s'" % (vdata, i + 2, v)
                     for i, v in enumerate(versions)) or "0 notitle"
    gnuplot(os.path.join(out, "fleet-versions.png"), 380,
            "Share of the fleet (%d) that started the installer of each version" % n,
            "% of the fleet", "0:105", duration, common, plot)


def gnuplot(png, height, title, ylabel, yrange, duration, common, plot):
    """One picture over the run's minutes: `common` shades and labels the events."""
    script = """
set terminal pngcairo noenhanced size 1000,%d font ',9'
set output '%s'
set title '%s'
set xlabel 'minutes from the start'
set ylabel '%s'
set xrange [0:%f]
set yrange [%s]
set key below horizontal
set grid ytics
%s
plot %s
""" % (height, png, title, ylabel, duration / 60, yrange, common, plot)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("prepare")
    p.add_argument("work")
    p.add_argument("scenario")
    p.add_argument("--instances", type=int)
    p.add_argument("--duration", type=int)
    p = sub.add_parser("drive")
    p.add_argument("work")
    p = sub.add_parser("report")
    p.add_argument("work")
    p.add_argument("--out")
    args = ap.parse_args()
    sys.exit({"prepare": prepare, "drive": drive, "report": report}[args.cmd](args) or 0)


if __name__ == "__main__":
    main()
