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


def handshakes():
    """The simulator's HTTPS connections so far by handshake, {"full": N, "resumed": M}, or
    None when it does not answer (the run goes on without the figure)."""
    try:
        with urllib.request.urlopen(CONTROL + "/tls", timeout=10) as r:
            return json.load(r)
    except (OSError, ValueError, http.client.HTTPException):
        return None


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


class Timeline:
    """The run's events in time order. Point events happen at `at`; windows put their fault in at
    `at` and take it out at `until`, the fault table replaced as a whole with the faults of the
    windows open at the time. What was applied, and what the simulator did not take, is kept."""

    def __init__(self, run, work):
        self.run, self.work = run, work
        self.pending = []
        for idx, e in enumerate(run["events"]):
            self.pending.append((e["at"], "start", idx))
            if "until" in e:
                self.pending.append((e["until"], "end", idx))
        self.pending.sort()
        self.open_windows, self.applied = set(), []
        self.current = "none yet"

    def advance(self, t):
        events = self.run["events"]
        while self.pending and self.pending[0][0] <= t:
            _, what, idx = self.pending.pop(0)
            e = events[idx]
            entry = {"t": round(t, 3), "what": what, "event": idx, "text": describe(e)}
            # An event the simulator did not take is recorded as such; the run and its record
            # go on.
            try:
                if e["kind"] in ("outage", "fault"):
                    (self.open_windows.add if what == "start" else self.open_windows.discard)(idx)
                    faults = [events[i][events[i]["kind"]] for i in sorted(self.open_windows)]
                    control("/faults", json.dumps(faults))
                elif what == "start":
                    apply_point(e, self.work)
            except (OSError, http.client.HTTPException) as err:
                entry["failed"] = str(err)
                sys.stderr.write("fleet: %s%s failed: %s\n"
                                 % (describe(e), " end" if what == "end" else "", err))
            self.applied.append(entry)
            self.current = describe(e) + (" ended" if what == "end" else "")


class Sampler:
    """Every updater's resident memory and processor time, and the simulator's handshake counts,
    every 5 s of the run: the report fits processor time per job run to them."""

    def __init__(self, pids):
        self.pids = pids
        self.samples = collections.defaultdict(list)  # pid -> [(t, rss kib, processor seconds)]
        self.tls = []  # [(t, full handshakes, resumed handshakes)] so far
        self.last = -1e9

    def poll(self, t, force=False):
        if t - self.last < 5 and not force:
            return
        self.last = t
        for pid in self.pids:
            s = proc_sample(pid)
            if s:
                self.samples[pid].append((round(t, 1), s["VmRSS"], s["cpu"]))
        h = handshakes()
        if h:
            self.tls.append((round(t, 1), h["full"], h["resumed"]))

    def procs(self):
        out = {}
        for pid in self.pids:
            s = proc_sample(pid)
            out[pid] = {"alive": s is not None, "hwm_kib": s and s["VmHWM"],
                        "cpu_seconds": s and s["cpu"], "rss": self.samples.get(pid, [])}
        return out


def sim_sample(work):
    """The simulator's own cost: its process is the one running this run's copy of kyv-sim."""
    sim_exe = os.path.join(work, "bin", "kyv-sim")
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == sim_exe:
                    return proc_sample(int(entry))
            except OSError:
                continue
    return None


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
    timeline, sampler = Timeline(run, work), Sampler(pids)
    tail = LogTail(os.path.join(work, "sim", "requests.jsonl"))
    last_print = -1e9
    tty = sys.stderr.isatty()
    while not stopping:
        t = time.monotonic() - t0
        if t >= duration:
            break
        timeline.advance(t)
        sampler.poll(t)
        if t - last_print >= (1 if tty else 30):
            last_print = t
            tail.poll()
            line = ("[%4d/%d s] instances heard from %d/%d, requests %d (%d failed), event: %s"
                    % (t, duration, len(tail.instances), n, tail.requests, tail.errors,
                       timeline.current))
            sys.stderr.write(("\r\033[K" + line) if tty else line + "\n")
            sys.stderr.flush()
        time.sleep(0.2)
    if tty:
        sys.stderr.write("\n")
    elapsed = time.monotonic() - t0
    sampler.poll(elapsed, force=True)
    with open(os.path.join(work, "run.json"), "w") as f:
        json.dump({"start": wall0, "elapsed": elapsed, "interrupted": bool(stopping),
                   "events": timeline.applied, "procs": sampler.procs(), "sim": sim_sample(work),
                   "tls": sampler.tls}, f)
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


def ratio_of(a, b):
    return a / b if b else float("nan")


def verdict(value, bound):
    """A goal's verdict: it holds when the figure is within its bound; a figure the run could not
    give (no steady second to compare with, say) does not show the goal and misses it."""
    return "holds" if value == value and value <= bound else "**misses**"


def as_ratio(x):
    return "n/a" if x != x else "%.2fx" % x


def fmt(x, digits=2):
    if x is None or (isinstance(x, float) and x != x):
        return "n/a"
    return ("%." + str(digits) + "f") % x


def is_failure(r):
    return r["status"] >= 500 or r["status"] == 0


def read_requests(work, t_start):
    """The simulator's requests with their time from the start and their route, each tied to its
    instance where the log allows: requests signed with a token whose first use named no
    instance, and token requests, through the token's digest."""
    recs = []
    with open(os.path.join(work, "sim", "requests.jsonl"), "rb") as f:
        for r in service_requests(f):
            r["t"] = parse_time(r["time"]) - t_start
            r["route"] = route_of(r)
            recs.append(r)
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
    return recs


class Measured:
    """One finished run as the report reads it: the scenario, the driver's record, the requests
    tied to their instances, the seconds that count as steady, and the report's lines and goals
    as the sections add them."""

    def __init__(self, work):
        with open(os.path.join(work, "fleet.json")) as f:
            self.run = json.load(f)
        with open(os.path.join(work, "run.json")) as f:
            self.res = json.load(f)
        self.work = work
        self.n, self.t_start = self.run["instances"], self.res["start"]
        self.duration = int(self.res["elapsed"])
        self.events = self.run["events"]
        up = self.run["updater"]
        self.hb_period, self.up_period = up["heartbeat_interval"], up["upgrade_interval"]
        self.period = max(self.hb_period, self.up_period)
        self.recs = read_requests(work, self.t_start)
        self.per_sec = collections.Counter()
        self.per_sec_route = collections.defaultdict(collections.Counter)
        for r in self.recs:
            if 0 <= r["t"] < self.duration:
                self.per_sec[int(r["t"])] += 1
                self.per_sec_route[r["route"]][int(r["t"])] += 1
        self.recovery = self.recoveries()
        self.settle = max(up["heartbeat_init_jitter"], up["upgrade_init_jitter"]) + self.period
        self.steady = self.steady_seconds()
        self.steady_set = set(self.steady)
        self.windows = self.offer_windows()
        self.lines, self.goals = [], []

    def w(self, text=""):
        self.lines.append(text)

    def goal(self, text, ok, figure):
        self.goals.append((text, ok, figure))

    def recoveries(self):
        """Per outage of the instance agent (by event index): when each instance's first heartbeat
        after it was accepted, the fleet's recovery from it."""
        recovery = {}
        for i, e in enumerate(self.events):
            if e["kind"] in ("outage", "fault") and "until" in e and \
                    e[e["kind"]].get("service") in (None, "instance-agent"):
                first_ok = {}
                for r in self.recs:
                    if r["route"] == "heartbeat" and r["status"] == 200 and \
                            r["t"] >= e["until"] and r.get("instance"):
                        first_ok.setdefault(r["instance"], r["t"])
                recovery[i] = first_ok
        return recovery

    def steady_seconds(self):
        """After the start-up spread (init delay + jitter + a period), outside every window and
        away from every event by two periods; after an outage of the instance agent, not before
        every instance's heartbeat was accepted again (an open breaker keeps an instance silent
        for longer than the outage)."""
        disturbed = []
        for i, e in enumerate(self.events):
            end = e.get("until", e["at"]) + 2 * self.period
            first_ok = self.recovery.get(i)
            if first_ok is not None:
                end = max(end, max(first_ok.values()) if len(first_ok) == self.n else self.duration)
            disturbed.append((e["at"], end))
        return [s for s in range(int(self.settle), self.duration)
                if not any(a <= s < b for a, b in disturbed)]

    def offer_windows(self):
        """Per version, the stretches it was offered: (from, to, with the wrong digest)."""
        windows = {}
        pubs = [e for e in self.events if e["kind"] == "publish"]
        for i, e in enumerate(pubs):
            v = e["publish"]["version"]
            nxt = pubs[i + 1]["at"] if i + 1 < len(pubs) else self.duration
            windows.setdefault(v, []).append((e["at"], nxt, e["publish"].get("sha512") == "wrong"))
        return windows

    def instance_values(self, counter):
        return [counter.get(instance_id(i), 0) for i in range(1, self.n + 1)]


def write_header(m):
    m.w("# Fleet run: %d updaters, %d s" % (m.n, m.duration))
    m.w()
    up = m.run["updater"]
    m.w("Updater periods: heartbeat %d s, upgrade %d s (first runs spread over %d s and %d s);"
        " token lifetime %d s; packages of %d bytes." % (
            m.hb_period, m.up_period, up["heartbeat_init_jitter"], up["upgrade_init_jitter"],
            m.run["token_lifetime_seconds"],
            max(m.run["package_sizes"].values()) if m.run["package_sizes"] else 0))
    if m.res.get("interrupted"):
        m.w()
        m.w("**The run was interrupted after %d s.**" % m.duration)
    m.w()
    m.w("Events (seconds from the start):")
    m.w()
    for e in m.events:
        m.w("- %s%s: %s" % (e["at"], "–%s" % e["until"] if "until" in e else "", describe(e)))
    m.w()
    m.heard = {r["instance"] for r in m.recs if r.get("instance")}
    # Metadata requests and the unsigned repository-index reads carry no identity at all.
    anonymous = ("metadata", "repository index")
    unattributed = sum(1 for r in m.recs if not r.get("instance") and r["route"] not in anonymous)
    refused = sum(1 for r in m.recs if r.get("verified") is False)
    statuses = collections.Counter(r["status"] for r in m.recs)
    m.w("Requests: %d from %d of %d instances (%d not tied to an instance); statuses %s;"
        " %d refused by verification. Metadata requests and unsigned repository-index reads name"
        " no instance." % (
            len(m.recs), len(m.heard), m.n, unattributed,
            ", ".join("%s: %d" % kv for kv in sorted(statuses.items())), refused))
    m.goal("every instance heard from", "holds" if len(m.heard) == m.n else "**misses**",
           "%d of %d" % (len(m.heard), m.n))
    m.w()


def write_steady(m):
    m.w("## Steady load")
    m.w()
    m.w("Over %d steady seconds (after %d s of start-up, away from the events):"
        % (len(m.steady), m.settle))
    m.w()
    m.w("| Route | requests/s | N/period | ratio |")
    m.w("|---|---|---|---|")
    m.steady_rate = {}
    for name, _ in ROUTES:
        rate = sum(m.per_sec_route[name][s] for s in m.steady) / max(len(m.steady), 1)
        m.steady_rate[name] = rate
        expect = {"heartbeat": m.n / m.hb_period, "update info": m.n / m.up_period}.get(name)
        m.w("| %s | %s | %s | %s |" % (name, fmt(rate, 2), fmt(expect, 2) if expect else "",
                                        fmt(rate / expect) if expect else ""))
    m.all_steady = sum(m.per_sec[s] for s in m.steady) / max(len(m.steady), 1)
    m.peak_steady = max((m.per_sec[s] for s in m.steady), default=0)
    peak_all = max(m.per_sec.values(), default=0)
    m.w()
    m.w("All routes: mean %s requests/s in the steady seconds; peak second %d there (%s the"
        " mean), %d over the whole run (%s)." % (
            fmt(m.all_steady), m.peak_steady, as_ratio(ratio_of(m.peak_steady, m.all_steady)),
            peak_all, as_ratio(ratio_of(peak_all, m.all_steady))))
    m.w()


def write_window(m, i, e):
    """An outage or fault window: the load inside it against the steady load, and the peak
    second after it against the steady peak second."""
    a, b = e["at"], e["until"]
    m.w("## %s, %d–%d s" % (describe(e), a, b))
    m.w()
    during = sum(m.per_sec[s] for s in range(a, b)) / m.n / ((b - a) / 60)
    steady_ipm = m.all_steady * 60 / m.n
    ratio = ratio_of(during, steady_ipm)
    m.goal("requests per instance per minute during the %s ≤ 1.5x steady" % describe(e),
           verdict(ratio, 1.5), "%s against %s steady, %s" % (fmt(during), fmt(steady_ipm),
                                                              as_ratio(ratio)))
    m.w("- requests per instance per minute during it: %s against %s steady (%s; goal ≤ 1.5x)"
        % (fmt(during), fmt(steady_ipm), as_ratio(ratio)))
    # The two periods after it, up to the next event (whose own load is not the recovery's).
    end = min([m.duration, b + 2 * m.period] + [x["at"] for x in m.events if x["at"] >= b])
    peak_after = max((m.per_sec[s] for s in range(b, end)), default=0)
    first_ok = m.recovery.get(i)
    held_back = None
    if not peak_after and first_ok:
        # Nothing at all in those periods: open breakers held the fleet back, and its recovery
        # is the stretch from the first report accepted after the outage to the last.
        held_back = (int(min(first_ok.values())), int(max(first_ok.values())) + 1)
        peak_after = max((m.per_sec[s] for s in range(*held_back)), default=0)
    # Random phases alone put the busiest second of a steady stretch well above the mean (a
    # fleet of 200 at a 60 s period: about 2 to 3.5 times): a herd on recovery is a peak above
    # the steady peak second, so the goal is judged against that; the mean is shown too. No
    # request at all after it is no recovery, and misses the goal.
    ratio = ratio_of(peak_after, m.peak_steady) if peak_after else float("nan")
    where = "peak second in the %d s after it" % (end - b)
    if held_back:
        where = ("no request in the %d s after it; peak second of the recovery (%d–%d s, from"
                 " the first report accepted after it to the last)" % (end - b, *held_back))
    m.goal("peak second after the %s ≤ 2x the steady peak second" % describe(e),
           verdict(ratio, 2), "%d against %d, %s" % (peak_after, m.peak_steady, as_ratio(ratio))
           if peak_after else "no request after it within the run")
    m.w("- %s: %d requests, %s the steady peak second (%d) and %s the steady mean (goal ≤ 2x"
        " the steady peak second)" % (where, peak_after, as_ratio(ratio), m.peak_steady,
                                      as_ratio(ratio_of(peak_after, m.all_steady))))
    if first_ok is not None:
        write_breakers(m, a, b, first_ok)
    m.w()


def write_breakers(m, a, b, first_ok):
    """Three failed calls in a row open a job's breaker for 30 minutes (and 0 to 59 s): that
    job's calls start again at its first run after it. Who tripped, and when the fleet's
    reports came back."""
    tripped, hb_trips = set(), []
    streak = collections.Counter()
    calls = sorted((r for r in m.recs if r["route"] in ("heartbeat", "update info")
                    and r.get("instance") and a <= r["t"] < b), key=lambda r: r["t"])
    for r in calls:
        key = (r["instance"], r["route"])
        streak[key] = streak[key] + 1 if is_failure(r) else 0
        if streak[key] == 3:
            tripped.add(r["instance"])
            if r["route"] == "heartbeat":
                hb_trips.append(r["t"])
    m.w("- breakers: %d of %d instances had three calls of a job in a row refused during it%s"
        % (len(tripped), m.n, ", so that job's breaker opened for 30 minutes (and 0 to 59 s of"
           " jitter)" if tripped else ": no breaker opened"))
    if len(first_ok) < m.n:
        m.w("- reports after it: %d of %d instances had a heartbeat accepted before the run"
            " ended" % (len(first_ok), m.n))
        if hb_trips:
            m.w("- the heartbeat breakers opened between %s and %s s; they let a call through"
                " again from %s s, so the last report is due by about %s s (the last to open,"
                " plus 30 min 59 s and one heartbeat period)" % (
                    fmt(min(hb_trips), 0), fmt(max(hb_trips), 0), fmt(min(hb_trips) + 1800, 0),
                    fmt(max(hb_trips) + 1859 + m.hb_period, 0)))
    else:
        last = max(first_ok.values()) - b
        m.w("- reports after it: %d of %d instances sent a heartbeat that arrived; the last"
            " %s s after the end (heartbeat period %d s)" % (len(first_ok), m.n, fmt(last, 1),
                                                             m.hb_period))


def write_downloads(m):
    """Package reads per instance for each offer of a version, against its goal, and the bytes
    each instance read against the bytes published."""
    m.w("## Downloads")
    m.w()
    dl_bytes = collections.Counter()
    per_offer = collections.defaultdict(collections.Counter)  # (version, wrong) -> instance -> n
    for r in m.recs:
        if r["route"] != "download" or r["method"] != "GET":
            continue
        dl_bytes[r.get("instance", "?")] += r.get("bytes", 0)
        for v in m.windows:
            if r["path"].endswith(package_object(v)) and r["status"] == 200:
                # The offer of the version current when the download began.
                offer = [wrong for a, _, wrong in m.windows[v] if a <= r["t"]]
                if offer:
                    per_offer[(v, offer[-1])][r.get("instance", "?")] += 1
    m.w("| Version (offer) | instances that downloaded | downloads per instance (mean / max) | goal |")
    m.w("|---|---|---|---|")
    offers = sorted({(v, wrong) for v, wins in m.windows.items() for _, _, wrong in wins})
    right_means = []
    for v, wrong in offers:
        counts = per_offer.get((v, wrong), {})
        vals = list(counts.values())
        mean, mx = sum(vals) / max(len(vals), 1), max(vals, default=0)
        goal = "≤ 2 per instance" if wrong else "exactly 1.00"
        ok = mx <= 2 if wrong else (bool(vals) and abs(mean - 1) < 1e-9 and mx == 1)
        figure = "mean %s, max %d, %d instances" % (fmt(mean), mx, len(vals))
        if wrong and not vals:
            figure = "none: no instance asked while it was offered"
        if not wrong and vals:
            right_means.append(mean)
        m.goal("downloads of %s (%s digest) %s" % (v, "wrong" if wrong else "right", goal),
               "holds" if ok else "**misses**", figure)
        m.w("| %s (%s digest) | %d | %s / %d | %s |" % (v, "wrong" if wrong else "right", len(vals),
                                                       fmt(mean), mx, goal))
    total_size = sum(m.run["package_sizes"].values())
    vals = m.instance_values(dl_bytes)
    m.bytes_ratio = ratio_of(sum(vals) / m.n, total_size)
    # Reads of one right offer per instance: what one release costs object storage.
    m.downloads_per_release = statistics.mean(right_means) if right_means else float("nan")
    m.w()
    m.w("Bytes per instance: mean %s, max %d, against %d bytes of packages published (%s)."
        % (fmt(sum(vals) / m.n, 0), max(vals), total_size, as_ratio(m.bytes_ratio)))
    m.w()


def renewal_interval(lifetime):
    """How long a token serves: the SDK renews it 300 s before it expires, or at half its
    lifetime when that is shorter."""
    return max(lifetime - min(300, lifetime / 2), 1)


def write_tokens(m):
    """Tokens issued per instance against the run cut into renewal intervals, plus one per
    revocation."""
    m.w("## Tokens")
    m.w()
    tokens = collections.Counter(r.get("instance", "?") for r in m.recs
                                 if r["route"] == "token" and r["status"] == 200)
    lifetimes = [m.run["token_lifetime_seconds"]] + [
        e["token_lifetime"] for e in m.events if e["kind"] == "token_lifetime"]
    expect, t, life = 0.0, 0.0, m.run["token_lifetime_seconds"]
    marks = sorted((e["at"], i) for i, e in enumerate(m.events)
                   if e["kind"] in ("token_lifetime", "revoke_tokens"))
    for at, i in marks + [(m.duration, None)]:
        expect += (at - t) / renewal_interval(life)
        t = at
        if i is not None and m.events[i]["kind"] == "token_lifetime":
            life = m.events[i]["token_lifetime"]
        elif i is not None:
            expect += 1
    vals = m.instance_values(tokens)
    m.tokens_issued = sum(vals)
    failed = sum(1 for r in m.recs if r["route"] == "token" and r["status"] != 200)
    m.w("Tokens issued per instance: mean %s, max %d; the first one, then one per renewal"
        " interval (the lifetime %s less the renewal margin: 300 s, or half the lifetime when"
        " shorter) plus one per revocation comes to %s. Token requests refused or failed: %d;"
        " issued but never used: %d." % (
            fmt(sum(vals) / m.n), max(vals), "/".join("%d s" % x for x in lifetimes),
            fmt(expect + 1), failed, tokens.get("?", 0)))
    m.goal("token requests per instance ≤ one per renewal interval + revocations + 1",
           "holds" if max(vals) <= int(expect) + 2 else "**misses**",
           "max %d, bound %d" % (max(vals), int(expect) + 2))
    m.w()


def read_installs(m):
    """Per version, when each instance first started its installer (the stand-in package tool's
    first call for it)."""
    installs = collections.defaultdict(dict)
    with open(os.path.join(m.work, "dpkg-calls.log")) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 2 or "/fleet/i" not in parts[-1]:
                continue
            path = parts[-1]
            inst = instance_id(int(path.split("/fleet/i")[1][:4]))
            for v in m.windows:
                if path.endswith(package_object(v)):
                    installs[v].setdefault(inst, float(parts[0]) - m.t_start)
    return installs


def write_installs(m):
    """From the offer of each version with its right digest until 50 %, 90 % and 100 % of the
    fleet started its installer; the goal is the whole fleet within two upgrade periods."""
    m.w("## Time to install")
    m.w()
    m.installs = read_installs(m)
    m.w("| Version | offered (right digest) at | 50% | 90% | 100% | installed by |")
    m.w("|---|---|---|---|---|---|")
    m.spread = []  # time to the whole fleet, in upgrade periods, per right offer
    for v, wins in m.windows.items():
        right = [a for a, _, wrong in wins if not wrong]
        if not right:
            continue
        at = right[0]
        times = sorted(t - at for t in m.installs[v].values())
        cells = []
        for q in (0.5, 0.9, 1.0):
            k = int(q * m.n + 0.999999) - 1
            cells.append("%s s" % fmt(times[k], 1) if k < len(times) else "past the run")
        m.w("| %s | %d s | %s | %s | %s | %d of %d |" % (v, at, *cells, len(times), m.n))
        whole = times[-1] / m.up_period if len(times) == m.n else float("nan")
        m.spread.append(whole)
        m.goal("the whole fleet starts the installer of %s within 2 upgrade periods of its offer"
               % v, verdict(whole, 2),
               "%s s, %s periods" % (fmt(times[-1], 1), fmt(whole)) if len(times) == m.n else
               "%d of %d by the end of the run, %d s after the offer" % (
                   len(times), m.n, m.duration - at))
    m.w()


def write_per_updater(m):
    """Memory between runs and at its peak, processor time, the simulator's own cost, and how
    the updaters ended."""
    m.w("## Per updater")
    m.w()
    procs = m.res["procs"]
    idle = []
    for p in procs.values():
        rss = [x[1] for x in p["rss"] if x[0] >= m.settle]
        if rss:
            idle.append(min(rss))
    hwm = [p["hwm_kib"] for p in procs.values() if p["hwm_kib"]]
    cpu = [p["cpu_seconds"] / (m.res["elapsed"] / 3600) for p in procs.values()
           if p["cpu_seconds"] is not None]

    def mib(values, f):
        return fmt(f(values) / 1024 if values else None)

    m.w("| | median | max |")
    m.w("|---|---|---|")
    m.w("| resident memory between runs (lowest VmRSS after start-up), MiB | %s | %s |"
        % (mib(idle, statistics.median), mib(idle, max)))
    m.w("| resident memory peak (VmHWM), MiB | %s | %s |"
        % (mib(hwm, statistics.median), mib(hwm, max)))
    m.w("| processor seconds per hour | %s | %s |"
        % (fmt(statistics.median(cpu) if cpu else None), fmt(max(cpu) if cpu else None)))
    sim = m.res.get("sim")
    if sim:
        m.w()
        m.w("kyv-sim: %s processor seconds over the run (%s of one core), peak resident memory"
            " %s MiB." % (fmt(sim["cpu"], 1), "%.0f%%" % (100 * sim["cpu"] / m.res["elapsed"]),
                          fmt(sim["VmHWM"] / 1024, 1)))
    exits = {}
    try:
        with open(os.path.join(m.work, "exits.txt")) as f:
            for line in f:
                pid, st = line.split()
                exits[pid] = st
    except FileNotFoundError:
        pass
    m.ended0 = sum(1 for s in exits.values() if s == "0")
    m.w()
    m.w("Ends: %d of %d updaters ended with status 0 after SIGTERM%s." % (
        m.ended0, m.n, "" if m.ended0 == m.n else " (%s)" % ", ".join(
            "%s: %d" % kv for kv in collections.Counter(exits.values()).items())))
    m.goal("every updater ends with status 0 after SIGTERM",
           "holds" if m.ended0 == m.n else "**misses**", "%d of %d" % (m.ended0, m.n))
    m.w()


# The updater's own periods when its configuration sets none, and the scale of the estimate.
DEFAULT_HEARTBEAT_PERIOD = 10800
DEFAULT_UPGRADE_PERIOD = 3600
MILLION = 1000000
RELEASE_BYTES = 100 * 1024 * 1024
HTTPS_ROUTES = ("heartbeat", "update info", "repository index", "download", "token")


def renewals_per_hour(serves, heartbeat=DEFAULT_HEARTBEAT_PERIOD, upgrade=DEFAULT_UPGRADE_PERIOD):
    """Token requests per instance per hour when every job run signs a call and a token serves
    for `serves` seconds after it was issued (the renewal is lazy: the first run after that
    renews). The two jobs' phases are set by their jitters, so the result is the mean over the
    heartbeat's offset from the upgrade job, in steps of a minute; the renewals are counted
    over ten hours of heartbeat periods after the first one (the first token is the start's)."""
    first, horizon = heartbeat, 11 * heartbeat
    total, offsets = 0, range(0, heartbeat, 60)
    for off in offsets:
        runs = sorted([k * upgrade for k in range(horizon // upgrade + 1)] +
                      [off + k * heartbeat for k in range(horizon // heartbeat + 1)])
        last = None
        for t in runs:
            if t >= horizon:
                break
            if last is None or t - last >= serves:
                last = t
                total += t >= first
    return total / len(offsets) / ((horizon - first) / 3600)


def in_steady(m, t0, t1):
    return all(s in m.steady_set for s in range(int(t0), int(t1) + 1))


def count_between(m, t0, t1, routes):
    return sum(1 for r in m.recs if t0 <= r["t"] < t1 and r["route"] in routes)


def measure_handshakes(m):
    """HTTPS connections per HTTPS request, full and resumed, from the simulator's counts sampled
    during the run: over the sample intervals that lie in the steady seconds, or over the run
    after its start-up when there are none."""
    tls = m.res.get("tls") or []
    pairs = [(a, b) for a, b in zip(tls, tls[1:]) if a[0] >= m.settle]
    steady = [(a, b) for a, b in pairs if in_steady(m, a[0], b[0])]
    m.tls_where = "steady seconds" if steady else "the run after its start-up"
    full = resumed = requests = 0
    for a, b in steady or pairs:
        full += b[1] - a[1]
        resumed += b[2] - a[2]
        requests += count_between(m, a[0], b[0], HTTPS_ROUTES)
    m.tls_total = tls[-1] if tls else None
    return ratio_of(full, requests), ratio_of(resumed, requests)


def solve(a, y):
    """Least squares: the x that minimises |a x - y| (normal equations, Gaussian elimination)."""
    k = len(a[0])
    ata = [[sum(r[i] * r[j] for r in a) for j in range(k)] for i in range(k)]
    aty = [sum(r[i] * v for r, v in zip(a, y)) for i in range(k)]
    for c in range(k):
        p = max(range(c, k), key=lambda i: abs(ata[i][c]))
        if abs(ata[p][c]) < 1e-12:
            return [float("nan")] * k
        ata[c], ata[p], aty[c], aty[p] = ata[p], ata[c], aty[p], aty[c]
        for i in range(k):
            if i != c:
                f = ata[i][c] / ata[c][c]
                ata[i] = [x - f * z for x, z in zip(ata[i], ata[c])]
                aty[i] -= f * aty[c]
    return [aty[i] / ata[i][i] for i in range(k)]


def instance_intervals(m, samples, asked):
    """One updater's sample intervals after the start-up, three at a time (about 15 s, so that
    little of a run's processor time falls into the next window): [seconds, job runs, tokens,
    downloads] of its instance in each, and the processor seconds it used."""
    samples = [x for x in samples if len(x) > 2 and x[0] >= m.settle][::3]
    rows, ys = [], []
    for a, b in zip(samples, samples[1:]):
        row = [b[0] - a[0], 0, 0, 0]
        for t, kind in asked:
            if a[0] <= t < b[0]:
                row[kind] += 1
        rows.append(row)
        ys.append(b[2] - a[2])
    return rows, ys


def measure_cpu(m):
    """Processor seconds of an updater per second waiting, per job run, per token renewal and per
    download. Waiting is measured over the windows in which its instance asked nothing, nor in
    the windows beside them; the rest is a least-squares fit over every updater's windows (each
    window's processor time, less the waiting, against the job runs, tokens and downloads of its
    instance in it)."""
    with open(os.path.join(m.work, "pids.txt")) as f:
        pids = f.read().split()
    asked = collections.defaultdict(list)  # instance -> [(t, kind)]
    for r in m.recs:
        kind = {"heartbeat": 1, "update info": 1, "token": 2, "download": 3}.get(r["route"])
        if kind and r.get("instance") and (r["status"] in (200, 206) or kind == 1):
            asked[r["instance"]].append((r["t"], kind))
    rows, ys, quiet_s, quiet_cpu = [], [], 0.0, 0.0
    for i, pid in enumerate(pids, 1):
        mine_rows, mine_ys = instance_intervals(
            m, m.res["procs"].get(pid, {}).get("rss", []), asked.get(instance_id(i), []))
        for j in range(1, len(mine_rows) - 1):
            if not any(sum(mine_rows[k][1:]) for k in (j - 1, j, j + 1)):
                quiet_s, quiet_cpu = quiet_s + mine_rows[j][0], quiet_cpu + mine_ys[j]
        rows += mine_rows
        ys += mine_ys
    idle = quiet_cpu / quiet_s if quiet_s else 0.0
    m.cpu_windows, m.cpu_quiet = len(rows), quiet_s
    fit = solve([r[1:] for r in rows], [y - idle * r[0] for r, y in zip(rows, ys)]) \
        if rows else [float("nan")] * 3
    return [idle] + fit


def per_run_mix(m):
    """Requests per job run measured in the steady seconds: each route per run of the job that
    makes it, metadata reads per job run and per token (the token's certificate reads)."""
    steady = m.steady_set
    runs = sum(1 for r in m.recs if int(r["t"]) in steady and r["route"] in
               ("heartbeat", "update info"))
    meta_run = sum(1 for r in m.recs if int(r["t"]) in steady and r["route"] == "metadata"
                   and "/identity/" not in r["path"])
    identity = sum(1 for r in m.recs if r["route"] == "metadata" and "/identity/" in r["path"])
    tokens = sum(1 for r in m.recs if r["route"] == "token")
    rate = m.steady_rate
    return {
        "heartbeat": ratio_of(rate["heartbeat"], m.n / m.hb_period),
        "update info": ratio_of(rate["update info"], m.n / m.up_period),
        "repository index": ratio_of(rate["repository index"], rate["update info"]),
        "metadata per run": ratio_of(meta_run, runs),
        "metadata per token": ratio_of(identity, tokens),
    }


def write_per_million(m):
    """What a million instances at the updater's default periods ask of each service, scaled from
    this run's measured request mix and costs."""
    mix = per_run_mix(m)
    hb_runs, up_runs = MILLION / DEFAULT_HEARTBEAT_PERIOD, MILLION / DEFAULT_UPGRADE_PERIOD
    serves = renewal_interval(m.run["token_lifetime_seconds"])
    tokens = renewals_per_hour(serves) * MILLION / 3600
    rates = [
        ("instance agent: heartbeat", hb_runs * mix["heartbeat"],
         "%s per heartbeat run, every %d s" % (fmt(mix["heartbeat"]), DEFAULT_HEARTBEAT_PERIOD)),
        ("instance agent: update info", up_runs * mix["update info"],
         "%s per upgrade run, every %d s" % (fmt(mix["update info"]), DEFAULT_UPGRADE_PERIOD)),
        ("object storage: repository index", up_runs * mix["repository index"],
         "%s per upgrade run with a package offered" % fmt(mix["repository index"])),
        ("authentication: tokens", tokens,
         "%s per instance per hour: a token serves %d s, the first run after that renews"
         % (fmt(renewals_per_hour(serves), 3), serves)),
        ("metadata (each instance's own host)",
         (hb_runs + up_runs) * mix["metadata per run"] + tokens * mix["metadata per token"],
         "%s per job run, %s per token" % (fmt(mix["metadata per run"]),
                                         fmt(mix["metadata per token"]))),
    ]
    full, resumed = measure_handshakes(m)
    https = sum(rate for name, rate, _ in rates if not name.startswith("metadata"))
    m.w("## Per million instances")
    m.w()
    m.w("A million instances at the updater's default periods (heartbeat %d s, upgrade %d s; the"
        " jitters of 0 to 119 s spread only the first runs, after which each instance keeps its"
        " phase), from this run's request mix and token lifetime (%d s):" % (
            DEFAULT_HEARTBEAT_PERIOD, DEFAULT_UPGRADE_PERIOD, m.run["token_lifetime_seconds"]))
    m.w()
    m.w("| Service: route | requests/s | from the run |")
    m.w("|---|---|---|")
    for name, rate, basis in rates:
        m.w("| %s | %s | %s |" % (name, fmt(rate, 1), basis))
    m.w("| TLS handshakes, full / resumed | %s / %s | %s full and %s resumed per HTTPS request"
        " (%s) |" % (fmt(https * full, 1), fmt(https * resumed, 1), fmt(full), fmt(resumed),
                     m.tls_where))
    m.w()
    write_release(m)
    write_processor_time(m, tokens / MILLION * 3600)


def write_release(m):
    """What a release of a 100 MiB package costs object storage when the whole fleet takes it
    within one upgrade period."""
    reads = m.downloads_per_release
    total = MILLION * RELEASE_BYTES * reads
    m.w("A release of a %d MiB package, taken by the whole fleet within one upgrade period (%d s;"
        " in this run each right offer reached the whole fleet in %s upgrade periods): %s reads"
        " per instance as measured, so %s GetObject requests/s, %s TB in all (%s TiB), %s Gbit/s"
        " from object storage for the hour, and as many new connections, full handshakes (the"
        " object-storage session of the last release is long gone)." % (
            RELEASE_BYTES >> 20, DEFAULT_UPGRADE_PERIOD,
            "/".join(fmt(x) if x == x else "more than the run" for x in m.spread) or "none",
            fmt(reads),
            fmt(MILLION * reads / DEFAULT_UPGRADE_PERIOD, 1), fmt(total / 1e12, 1),
            fmt(total / 2 ** 40, 1), fmt(total * 8 / DEFAULT_UPGRADE_PERIOD / 1e9, 1)))
    m.w()


def write_processor_time(m, tokens_per_hour):
    """The updater's processor time per hour per instance at the default periods, from this
    run's processor time per job run, per token and while waiting."""
    idle, run, token, download = measure_cpu(m)
    runs = 3600 / DEFAULT_HEARTBEAT_PERIOD + 3600 / DEFAULT_UPGRADE_PERIOD
    hour = idle * 3600 + run * runs + token * tokens_per_hour
    m.w("Processor time of one updater at the default periods: %s s per hour (%s ms per job"
        " run × %s runs, %s ms per token × %s tokens, %s ms per hour waiting), and %s ms per"
        " download of this run's %d-byte package. Fitted over %d windows of about 15 s of"
        " the updaters after the start-up (waiting: %s s of windows in which an instance asked"
        " nothing): each window's processor time against the job runs, tokens and downloads of"
        " its instance in it." % (
            fmt(hour, 3), fmt(run * 1000, 1), fmt(runs), fmt(token * 1000, 1),
            fmt(tokens_per_hour), fmt(idle * 3600 * 1000, 1), fmt(download * 1000, 1),
            max(m.run["package_sizes"].values()) if m.run["package_sizes"] else 0,
            m.cpu_windows, fmt(m.cpu_quiet, 0)))
    m.w()


def write_goals(m):
    m.w("## Goals")
    m.w()
    for text, ok, value in m.goals:
        m.w("- %s: %s (%s)" % (text, ok, value))
    m.w()
    m.w("![requests per second per route](fleet.png)")
    m.w()
    m.w("![share of the fleet on each version](fleet-versions.png)")


def report(args):
    out = args.out or os.path.join(args.work, "report")
    os.makedirs(out, exist_ok=True)
    m = Measured(args.work)
    write_header(m)
    write_steady(m)
    for i, e in enumerate(m.events):
        if e["kind"] in ("outage", "fault") and "until" in e:
            write_window(m, i, e)
    write_downloads(m)
    write_tokens(m)
    write_installs(m)
    write_per_updater(m)
    write_per_million(m)
    write_goals(m)
    with open(os.path.join(out, "fleet.md"), "w") as f:
        f.write("\n".join(m.lines) + "\n")
    summary = {"instances": m.n, "duration": m.duration, "heard": len(m.heard),
               "ended_ok": m.ended0, "requests": len(m.recs),
               "goals": {text: ok.strip("*") for text, ok, _ in m.goals}}
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f)
    plots(out, m.run, m.res, m.per_sec_route, m.installs, m.windows, m.duration, m.n)
    print("fleet: report in %s/fleet.md (%d requests from %d of %d instances)" % (
        out, len(m.recs), len(m.heard), m.n))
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
