#!/usr/bin/env python3
"""The parts of scripts/chaos in Python: the draw of a campaign from its seed, the run of the
updaters through it (in the namespaces scripts/fleet sets up), and the check of the invariants
afterwards. The set-up of the run (packages, stand-ins, instance directories, the simulator's
scenario) is scripts/fleet.py's.

  chaos.py prepare WORK --seed S --instances N --minutes M [--only K]
  chaos.py run WORK
  chaos.py check WORK
  chaos.py draw --seed S --instances N --minutes M [--only K]   (prints the timeline)
"""
import argparse
import collections
import datetime
import hashlib
import http.client
import json
import os
import random
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402  (the fleet's set-up, control paths and request-log reading)

# The jobs' periods: the shortest the updater takes, so that a few minutes hold many runs.
PERIOD = 10
UPDATER_KEYS = {"heartbeat_interval": PERIOD, "heartbeat_init_delay": 0,
                "heartbeat_init_jitter": 5, "upgrade_interval": PERIOD,
                "upgrade_init_delay": 1, "upgrade_init_jitter": 5}
TOKEN_LIFETIME = 900
PACKAGE_KIB = 64
# A call breaker opens after three failed calls in a row for 30 minutes and up to 59 s.
BREAKER_OPEN = 30 * 60 + 59
# Faults start once every updater had its first runs.
FAULTS_FROM = 15
# Stopping: the bound after SIGTERM, and the peak resident memory allowed to one updater.
STOP_BOUND = 1.0
MEMORY_BOUND_MIB = 64
IA_HOST = "instance-agent.xx-simula-1.kyv.zorvexcloud6.sim"
POOL = "/n/ns/b/agents/o/pool/"
VERSIONS = ("1.56.0", "1.56.1", "1.56.2")

# ---- the catalogue ----------------------------------------------------------------------------

# Routes a fault can be put on: the match keys, and whether the simulator can tell the
# instance of its requests (metadata and token requests name none: such faults hit the fleet).
ROUTES = {
    "heartbeat": ({"service": "instance-agent", "path": fleet.HEARTBEAT}, True),
    "update info": ({"service": "instance-agent", "path": fleet.UPDATE_INFO}, True),
    "regular host": ({"service": "instance-agent", "host": IA_HOST}, True),
    "download": ({"service": "objectstorage", "path": POOL}, True),
    "token": ({"service": "auth"}, False),
    "metadata": ({"service": "metadata"}, False),
}
ANY = ("heartbeat", "update info", "download", "token", "metadata")
AGENT = ("heartbeat", "update info")
HUGE = 2 * 1024 * 1024


def _huge(rng):
    # The body is written out when the fault table is sent (see sim_faults_at).
    return {"status": 200, "content_type": "application/json",
            "pad_bytes": HUGE + rng.randrange(4096)}


# Each kind: the routes it may be drawn on, the fault's own keys, and the longest window (s).
SIM_FAULTS = {
    "outage": (ANY, lambda r: {"status": r.choice([500, 502, 503, 429])}, 25),
    "hang": (ANY, lambda r: {"hang": True}, 20),
    "reset": (ANY + ("regular host",), lambda r: {"reset": True}, 25),
    "slow answer": (ANY, lambda r: {"delay_ms": r.randrange(1000, 8000)}, 30),
    "cut transfer": (("download",) + AGENT,
                     lambda r: {"cut_after": r.randrange(1, PACKAGE_KIB * 1024)}, 30),
    "stalled transfer": (("download",), lambda r: {"stall_after": r.randrange(1, 60000)}, 20),
    "lying range": (("download",), lambda r: {"ignore_range": True}, 40),
    "long body": (("download",), lambda r: {"long_by": r.randrange(1, 5000)}, 30),
    "endless body": (("download",), lambda r: {"endless": True}, 20),
    "refused heartbeat": (("heartbeat",), lambda r: {
        "status": 400, "code": "InvalidParameter",
        "message": "the heartbeat's message is not accepted"}, 40),
    "html page": (AGENT + ("token",), lambda r: {
        "status": r.choice([502, 504]), "body": "<html><body>gateway</body></html>"}, 25),
    "malformed answer": (AGENT + ("token",), lambda r: {
        "status": 200, "content_type": "application/json", "body": '{"latest": [1, '}, 25),
    "huge answer": (AGENT + ("token",), _huge, 20),
    "refused TLS": (("token", "download"), lambda r: {"refuse_tls": True}, 20),
}
# Faults of the instance itself, made by this tool.
INSTANCE_FAULTS = ("sigterm and restart", "full cache", "read-only cache",
                   "package tool fails", "package tool hangs")
# What the catalogue names that kyv-sim cannot make today: never drawn, listed in the report.
NOT_DRAWN = {
    "trickling body": "kyv-sim delays a whole answer, it cannot send a body byte by byte",
    "skewed tokens": "kyv-sim issues tokens on its own clock, with no skew to set",
}


def fault_end(minutes):
    """When the last fault ends: a third of the run is left for the fleet to come back (a long
    run keeps a breaker's open time and two periods after it)."""
    dur = minutes * 60
    if dur >= 2 * (BREAKER_OPEN + 2 * PERIOD):
        return dur - (BREAKER_OPEN + 2 * PERIOD + 60)
    return max(FAULTS_FROM + 30, dur - max(60, dur // 3))


def member(seed, episode, share, i):
    """Whether instance i is in an episode's subset: drawn from the seed, the episode and i
    alone, so that an instance's share of the draw does not depend on the size of the fleet."""
    if share >= 1:
        return True
    return random.Random("chaos-%d-e%d-i%d" % (seed, episode, i)).random() < share


def outlasts_breakers(until, duration):
    return duration - until >= BREAKER_OPEN + 2 * PERIOD


def draw_sim(rng, until, duration):
    """The simulator's faults: windows on random routes and random shares of the fleet. A run
    too short to outlast an open breaker gets windows of at most one and a half periods, so
    that few jobs fail three runs in a row."""
    out = []
    span = until - FAULTS_FROM
    cap = None if outlasts_breakers(until, duration) else 1.5 * PERIOD
    for _ in range(max(3, span // 10)):
        kind = rng.choice(sorted(SIM_FAULTS))
        routes, keys, longest = SIM_FAULTS[kind]
        longest = min(longest, cap or longest)
        route = rng.choice(routes)
        at = round(rng.uniform(FAULTS_FROM, until - 5), 1)
        end = round(min(until, at + rng.uniform(4, longest)), 1)
        share = rng.choice([0.25, 0.5, 1.0]) if ROUTES[route][1] else 1.0
        if kind == "refused TLS":  # a handshake names no instance: the whole service fails it
            share = 1.0
        out.append({"kind": kind, "route": route, "at": at, "until": end, "share": share,
                    "fault": keys(rng)})
    return out


def draw_catalogue(rng, until):
    """Publications (right, wrong and changing digests) and token changes, for the whole fleet.
    The last offer, before the faults end, has the right digest."""
    out = [{"kind": "publish", "at": 3, "version": VERSIONS[0], "digest": "right"}]
    t = FAULTS_FROM
    for v in VERSIONS[1:]:
        t = rng.uniform(t + 5, t + (until - t) / 2)
        if rng.random() < 0.7:
            for k in range(rng.choice([1, 1, 2])):  # two wrong digests: a changing one
                out.append({"kind": "publish", "at": round(t, 1), "version": v,
                            "digest": "wrong-%d" % rng.randrange(1 << 30)})
                t += rng.uniform(5, 20)
        out.append({"kind": "publish", "at": round(min(t, until - 1), 1), "version": v,
                    "digest": "right"})
    if rng.random() < 0.6:
        at = rng.uniform(FAULTS_FROM, until - 10)
        out.append({"kind": "short tokens", "at": round(at, 1),
                    "until": round(min(until, at + rng.uniform(30, 120)), 1),
                    "lifetime": rng.choice([60, 90, 120])})
    for _ in range(rng.choice([0, 1, 2])):
        out.append({"kind": "revoke tokens", "at": round(rng.uniform(FAULTS_FROM, until - 5), 1)})
    out.sort(key=lambda e: e["at"])
    return out


def draw_instance(seed, minutes, i):
    """Instance i's own faults, from the seed and i alone."""
    rng = random.Random("chaos-%d-m%d-i%d" % (seed, minutes, i))
    until = fault_end(minutes)
    out = []
    for kind in INSTANCE_FAULTS:
        if rng.random() >= 0.35:
            continue
        at = round(rng.uniform(FAULTS_FROM, until - 5), 1)
        e = {"kind": kind, "at": at, "until": round(min(until, at + rng.uniform(10, 40)), 1)}
        if kind == "sigterm and restart":
            e["until"] = round(min(until, at + rng.uniform(1, 8)), 1)  # the restart
        out.append(e)
    return out


def draw(seed, minutes, indices):
    """The whole campaign: the same seed and minutes give the same timeline, and each
    instance's share of it is the same whatever other instances run beside it."""
    rng = random.Random("chaos-%d-m%d" % (seed, minutes))
    until = fault_end(minutes)
    sim = draw_sim(rng, until, minutes * 60)
    for k, e in enumerate(sim):
        e["instances"] = [i for i in indices if member(seed, k, e["share"], i)]
    return {"seed": seed, "minutes": minutes, "duration": minutes * 60, "faults_until": until,
            "instances": list(indices), "sim": [e for e in sim if e["instances"]],
            "catalogue": draw_catalogue(rng, until),
            "own": {str(i): draw_instance(seed, minutes, i) for i in indices}}


def sim_faults_at(campaign, t):
    """The simulator's fault table at time t: the windows open then, each limited to its
    instances unless it covers the whole fleet."""
    out = []
    for e in campaign["sim"]:
        if e["at"] <= t < e["until"]:
            f = dict(ROUTES[e["route"]][0])
            f.update(e["fault"])
            if "pad_bytes" in f:  # a huge answer: well-formed JSON above any answer's limit
                f["body"] = '{"pad": "%s"}' % ("a" * f.pop("pad_bytes"))
            if e["share"] < 1 and ROUTES[e["route"]][1]:
                f["instances"] = [fleet.instance_id(i) for i in e["instances"]]
            out.append(f)
    return out


def describe(e):
    text = "%s %s–%s s" % (e["kind"], e["at"], e.get("until", ""))
    if "route" in e:
        text += " on %s (%s), %s" % (e["route"], ", ".join("%s %s" % (k, str(v)[:20])
                                                         for k, v in e["fault"].items()),
                                     "whole fleet" if e["share"] >= 1 else
                                     "instances %s" % ",".join(map(str, e["instances"])))
    if e["kind"] == "publish":
        text = "publish %s (%s digest) at %s s" % (e["version"], e["digest"].split("-")[0], e["at"])
    return text


# ---- prepare ----------------------------------------------------------------------------------

# The stand-in package tool: records its call, the kind of the file it was handed (not following
# a link) and its digest; then does what WORK/dpkg-mode/iNNNN says for that instance: "fail"
# (status 1) or "hang" (until the file is gone, at most an hour).
DPKG = r"""#!/bin/sh
calls=%(work)s/dpkg-calls.log
for last; do :; done
kind=$(stat -c %%F -- "$last" 2>/dev/null || echo missing)
sum=$( [ "$kind" = "regular file" ] && sha512sum <"$last" | cut -d' ' -f1)
printf '%%s %%s | %%s | %%s\n' "$(date +%%s.%%N)" "$*" "$kind" "${sum:--}" >>"$calls"
inst=$(printf '%%s' "$last" | sed -n 's|.*/fleet/\(i[0-9]*\)/.*|\1|p')
mode=%(work)s/dpkg-mode/$inst
[ -n "$inst" ] && [ -f "$mode" ] || exit 0
case $(cat "$mode") in
  fail) exit 1 ;;
  hang) n=0; while [ -f "$mode" ] && [ $n -lt 3600 ]; do sleep 1; n=$((n+1)); done ;;
esac
exit 0
"""


def canary_tree(d):
    """Files around an instance's cache and log directories that the updater has no business
    with, and a link in its cache to one of them."""
    made = {}
    for rel, text in (("canary/notes.txt", "canary\n"), ("canary/deep/keep.bin", "x" * 4096),
                      ("cache.canary", "beside the cache\n"), ("log.canary", "beside the log\n"),
                      ("canary/linked.deb", "the target of a link in the cache\n")):
        path = os.path.normpath(os.path.join(d, rel))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        made[path] = None
    os.symlink(os.path.join(d, "canary/linked.deb"), os.path.join(d, "cache", "linked.deb"))
    return list(made)


def snapshot(paths):
    out = {}
    for p in paths:
        try:
            st = os.lstat(p)
            with open(p, "rb") as f:
                out[p] = [hashlib.sha256(f.read()).hexdigest(), st.st_mode, st.st_mtime_ns]
        except OSError as err:
            out[p] = ["gone: %s" % err.strerror]
    return out


def prepare(args):
    work = os.path.abspath(args.work)
    indices = [args.only] if args.only else list(range(1, args.instances + 1))
    campaign = draw(args.seed, args.minutes, indices)
    run = {"instances": len(indices), "duration": campaign["duration"],
           "package_kib": PACKAGE_KIB, "token_lifetime_seconds": TOKEN_LIFETIME,
           "updater": dict(UPDATER_KEYS),
           "events": [{"kind": "publish", "at": 0, "publish": {"version": v}} for v in VERSIONS],
           "sim_threads": 4 * len(indices) + 64}
    fleet.prepare_run(work, run, indices)
    with open(os.path.join(work, "fleet.json")) as f:
        sizes = json.load(f)["package_sizes"]
    digests = {}
    for v in VERSIONS:
        path = os.path.join(work, "objects", *fleet.PKG_DIR[:2], fleet.package_object(v))
        with open(path, "rb") as f:
            digests[v] = hashlib.sha512(f.read()).hexdigest()
    campaign.update({"sizes": sizes, "digests": digests})
    with open(os.path.join(work, "bin", "dpkg"), "w") as f:
        f.write(DPKG % {"work": work})
    os.makedirs(os.path.join(work, "dpkg-mode"), exist_ok=True)
    canaries = []
    for i in indices:
        canaries += canary_tree(os.path.join(work, "fleet", "i%04d" % i))
    campaign["canaries"] = snapshot(canaries)
    with open(os.path.join(work, "chaos.json"), "w") as f:
        json.dump(campaign, f, indent=1)
    print("chaos: seed %d, %d instance(s), %d minutes, faults until %d s"
          % (args.seed, len(indices), args.minutes, campaign["faults_until"]), file=sys.stderr)


# ---- run (inside the namespaces) --------------------------------------------------------------


class Updater:
    """One instance's updater process, started and stopped by this tool, and what befell it."""

    def __init__(self, work, i):
        self.i, self.dir = i, os.path.join(work, "fleet", "i%04d" % i)
        self.exe = os.path.join(work, "bin", "zorvex-cloud-agent-updater")
        self.proc, self.stopping = None, False
        self.starts, self.stops, self.crashes, self.hwm_kib = [], [], [], 0

    def start(self, t):
        with open(os.path.join(self.dir, "updater.out"), "ab") as out:
            # As the service manager starts it: in the root directory, without a terminal.
            self.proc = subprocess.Popen(
                ["nice", "-n", "10", self.exe, "-agent-config=%s/updater.yml" % self.dir,
                 "-metadata-config=%s/instance.json" % self.dir],
                cwd="/", stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.stopping = False
        self.starts.append(round(t, 3))

    def sample(self):
        if self.proc and self.proc.poll() is None:
            s = fleet.proc_sample(self.proc.pid)
            if s:
                self.hwm_kib = max(self.hwm_kib, s.get("VmHWM", 0))

    def stop(self, t, why):
        """SIGTERM, then the time until it ended and its status (SIGKILL after 10 s, as the
        service manager does)."""
        if not self.proc or self.proc.poll() is not None:
            return
        self.sample()
        self.stopping = True
        begin = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = "killed (%s)" % self.proc.wait()
        self.stops.append({"t": round(t, 3), "why": why, "status": status,
                           "seconds": round(time.monotonic() - begin, 3)})
        self.proc = None

    def check_alive(self, t):
        if self.proc and not self.stopping and self.proc.poll() is not None:
            self.crashes.append({"t": round(t, 3), "status": self.proc.returncode})
            self.proc = None


def mount_cache(d, kind):
    cache = os.path.join(d, "cache")
    if kind == "full cache":
        cmds = [["mount", "-t", "tmpfs", "-o", "size=16k,mode=0755", "chaos-full", cache]]
    else:
        cmds = [["mount", "--bind", cache, cache], ["mount", "-o", "remount,bind,ro", cache]]
    for c in cmds:
        done = subprocess.run(c, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise OSError("%s: %s" % (" ".join(c[:3]), done.stderr.strip()[:160]))


def unmount_cache(d):
    subprocess.run(["umount", "-l", os.path.join(d, "cache")], stderr=subprocess.DEVNULL)


def publish(e, campaign):
    v = e["version"]
    pkg = {"id": "agent-%s" % v, "name": fleet.package_object(v), "version": v, "sha512": "auto"}
    if e["digest"] != "right":
        pkg["sha512"] = hashlib.sha512(e["digest"].encode()).hexdigest()
        pkg["filesize"] = campaign["sizes"][v]
    fleet.control("/catalogue", json.dumps({"latest_package": pkg}))


def timeline(campaign, work, updaters):
    """Every action of the run as (time, description, function)."""
    acts = []
    bounds = sorted({e["at"] for e in campaign["sim"]} | {e["until"] for e in campaign["sim"]})
    for b in bounds:
        table = sim_faults_at(campaign, b)
        acts.append((b, "simulator faults: %d open" % len(table),
                     lambda table=table: fleet.control("/faults", json.dumps(table))))
    for e in campaign["catalogue"]:
        if e["kind"] == "publish":
            acts.append((e["at"], describe(e), lambda e=e: publish(e, campaign)))
        elif e["kind"] == "revoke tokens":
            acts.append((e["at"], "tokens revoked",
                         lambda: fleet.control("/tokens", json.dumps({"revoke": True}))))
        else:
            for at, life in ((e["at"], e["lifetime"]), (e["until"], TOKEN_LIFETIME)):
                acts.append((at, "token lifetime %d s" % life, lambda life=life: fleet.control(
                    "/tokens", json.dumps({"lifetime_seconds": life}))))
    for key, own in campaign["own"].items():
        u = updaters[int(key)]
        mode = os.path.join(work, "dpkg-mode", "i%04d" % u.i)
        for e in own:
            k, what = e["kind"], "i%04d %s" % (u.i, e["kind"])
            if k == "sigterm and restart":
                acts.append((e["at"], what, lambda u=u, e=e: u.stop(e["at"], "drawn")))
                acts.append((e["until"], what + " (restart)", lambda u=u, e=e: u.start(e["until"])))
            elif k.endswith("cache"):
                acts.append((e["at"], what, lambda u=u, k=k: mount_cache(u.dir, k)))
                acts.append((e["until"], what + " ends", lambda u=u: unmount_cache(u.dir)))
            else:
                word = "fail" if k.endswith("fails") else "hang"
                acts.append((e["at"], what, lambda mode=mode, word=word: write(mode, word)))
                acts.append((e["until"], what + " ends", lambda mode=mode: remove(mode)))
    acts.sort(key=lambda a: a[0])
    return acts


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def run(args):
    work = args.work
    with open(os.path.join(work, "chaos.json")) as f:
        campaign = json.load(f)
    updaters = {i: Updater(work, i) for i in campaign["instances"]}
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    wall0, t0 = time.time(), time.monotonic()
    with open(os.path.join(work, "start.txt"), "w") as f:
        f.write("%.6f\n" % wall0)
    for u in updaters.values():
        u.start(0)
    acts, applied = timeline(campaign, work, updaters), []
    last_print = last_sample = 0
    try:
        while not stopping:
            t = time.monotonic() - t0
            if t >= campaign["duration"]:
                break
            while acts and acts[0][0] <= t:
                at, what, fn = acts.pop(0)
                entry = {"t": round(t, 3), "at": at, "what": what}
                try:
                    fn()
                except (OSError, http.client.HTTPException) as err:
                    entry["failed"] = str(err)[:200]
                    print("chaos: %s failed: %s" % (what, entry["failed"]), file=sys.stderr)
                applied.append(entry)
            for u in updaters.values():
                u.check_alive(t)
            if t - last_sample >= 5:
                last_sample = t
                for u in updaters.values():
                    u.sample()
            if t - last_print >= 30:
                last_print = t
                print("[%4d/%d s] %d actions done, %d to come" % (
                    t, campaign["duration"], len(applied), len(acts)), file=sys.stderr)
            time.sleep(0.1)
    finally:
        end = time.monotonic() - t0
        for u in updaters.values():
            u.check_alive(end)
        alive = {u.i: u.proc is not None for u in updaters.values()}
        for u in updaters.values():
            u.stop(time.monotonic() - t0, "end")
        for u in updaters.values():
            for _ in range(3):  # a full and a read-only cache may lie one over the other
                if os.path.ismount(os.path.join(u.dir, "cache")):
                    unmount_cache(u.dir)
            remove(os.path.join(work, "dpkg-mode", "i%04d" % u.i))
        with open(os.path.join(work, "chaos-run.json"), "w") as f:
            json.dump({"start": wall0, "elapsed": end, "interrupted": bool(stopping),
                       "applied": applied, "updaters": {u.i: {
                           "starts": u.starts, "stops": u.stops, "crashes": u.crashes,
                           "hwm_kib": u.hwm_kib, "alive_at_end": alive[u.i]}
                           for u in updaters.values()}}, f, indent=1)
    return 130 if stopping else 0


# ---- check ------------------------------------------------------------------------------------


class Verdict:
    """One invariant: holds, broken (with the instances and seconds that break it) or not
    checked (with the reason)."""

    def __init__(self, number, name):
        self.number, self.name, self.breaks, self.notes, self.unchecked = number, name, [], [], None

    def broken(self, inst, a, b, evidence):
        self.breaks.append((inst, a, b, evidence))

    def text(self):
        if self.unchecked:
            return "%d. %s: not checked: %s" % (self.number, self.name, self.unchecked)
        head = "%d. %s: %s" % (self.number, self.name, "broken" if self.breaks else "holds")
        lines = [head] + ["   note: %s" % n for n in self.notes]
        for inst, a, b, ev in self.breaks[:20]:
            lines.append("   broken by %s in %s–%s s: %s" % (inst or "the fleet", fmt(a), fmt(b), ev))
        if len(self.breaks) > 20:
            lines.append("   ... and %d more" % (len(self.breaks) - 20))
        return "\n".join(lines)


def fmt(x):
    return "?" if x is None else "%.1f" % x


def load_requests(work, wall0):
    """The simulator's request log with times from the run's start, routes, and the instance
    of token-signed requests and of token requests tied through the token's digest."""
    recs = []
    with open(os.path.join(work, "sim", "requests.jsonl"), "rb") as f:
        for r in fleet.service_requests(f):
            r["t"] = fleet.parse_time(r["time"]) - wall0
            r["route"] = fleet.route_of(r)
            recs.append(r)
    owner = {r["keyId"]: r["instance"] for r in recs
             if r.get("instance") and r.get("keyId", "").startswith("ST$")}
    for r in recs:
        if not r.get("instance"):
            r["instance"] = owner.get(r.get("issued") or r.get("keyId", ""), "")
    return recs


def log_lines(work, i, wall0):
    """Instance i's updater log as (time from the run's start, "file:line", text) per line
    that starts an entry (the log is written in local time)."""
    d = os.path.join(work, "fleet", "i%04d" % i, "log")
    for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
        with open(os.path.join(d, name), errors="replace") as f:
            for line in f:
                try:
                    stamp = datetime.datetime.strptime(line[:26], "%Y/%m/%d %H:%M:%S.%f")
                except ValueError:
                    continue
                site, _, text = line[27:].rstrip("\n").partition(": ")
                yield (time.mktime(stamp.timetuple()) + stamp.microsecond / 1e6 - wall0,
                       site, text)


def log_times(work, i, wall0, needle):
    """Times of the lines of instance i's updater log holding `needle`."""
    return [t for t, _, text in log_lines(work, i, wall0) if needle in text]


JOBS = (("heartbeat", "heartbeat"), ("update info", "updateInfo"))


def hold_ends(c, i):
    """Per route of instance i: when the faults and the breakers that opened on them (three
    failed calls in a row, as its log says) let the calls through again."""
    out = {}
    starts = c.get("starts", {}).get(str(i), [])
    for route, job in JOBS:
        trips = log_times(c["work"], i, c["wall0"], "circuitbreaker:[%s] is ready to trip" % job)
        # A breaker lives in its process: a restart closes it.
        ends = [min([t + BREAKER_OPEN] + [s for s in starts if s > t]) for t in trips]
        out[route] = max([c["faults_until"]] + ends)
    return out


def check_liveness(c, recs, end):
    v = Verdict(1, "liveness (heartbeat accepted and update info asked after the faults end)")
    quiet, undecided = c["faults_until"], []
    for i in c["instances"]:
        iid = fleet.instance_id(i)
        holds = hold_ends(c, i)
        for route, _ in JOBS:
            hold = holds[route]
            deadline = hold + 2 * PERIOD + 5
            if deadline > end:
                undecided.append("i%04d %s (breaker open until %d s)" % (i, route, hold))
                continue
            ok = [r for r in recs if r["instance"] == iid and r["route"] == route
                  and quiet <= r["t"] <= deadline and (r["status"] == 200 or route != "heartbeat")]
            if not ok:
                last = [r["t"] for r in recs if r["instance"] == iid and r["route"] == route]
                v.broken("i%04d" % i, quiet, deadline, "no %s %s (last request at %s s)" % (
                    route, "accepted" if route == "heartbeat" else "asked",
                    fmt(max(last)) if last else "never"))
    if undecided:
        v.notes.append("not decided within the run: " + "; ".join(undecided))
    return v


def sliding_max(times, width=60.0):
    times, best, j = sorted(times), (0, None), 0
    for k, t in enumerate(times):
        while times[j] <= t - width:
            j += 1
        if k - j + 1 > best[0]:
            best = (k - j + 1, times[j])
    return best


def check_load(c, recs, runinfo):
    v = Verdict(2, "bounded load (per instance and route, requests per minute at most twice the"
                   " steady rate; tokens within one per renewal interval plus revocations)")
    steady = 60 / PERIOD
    for i in c["instances"]:
        iid = fleet.instance_id(i)
        starts = runinfo["updaters"][str(i)]["starts"]
        for route in ("heartbeat", "update info", "download"):
            times = [r["t"] for r in recs if r["instance"] == iid and r["route"] == route]
            count, at = sliding_max(times)
            # A restart begins the jobs' cadence anew: one run more in that minute.
            bound = 2 * steady + sum(1 for s in starts[1:] if at is not None and at <= s < at + 60)
            if count > bound:
                v.broken("i%04d" % i, at, at + 60, "%d %s requests in a minute, bound %d"
                         % (count, route, bound))
        issued = sum(1 for r in recs if r["route"] == "token" and r["status"] == 200
                     and r["instance"] == iid)
        bound = token_bound(c, len(starts), runinfo["elapsed"])
        if issued > bound:
            v.broken("i%04d" % i, 0, runinfo["elapsed"], "%d tokens issued, bound %d"
                     % (issued, bound))
    return v


def token_bound(c, starts, elapsed):
    """One token per process start, one per renewal interval (300 s before expiry, or half the
    lifetime when shorter) at the lifetime of the time, one per revocation."""
    marks = [(0, TOKEN_LIFETIME)]
    for e in c["catalogue"]:
        if e["kind"] == "short tokens":
            marks += [(e["at"], e["lifetime"]), (e["until"], TOKEN_LIFETIME)]
    marks.sort()
    total = 0.0
    for k, (at, life) in enumerate(marks):
        upto = marks[k + 1][0] if k + 1 < len(marks) else elapsed
        total += max(0, upto - at) / (life - min(300, life / 2))
    revocations = sum(1 for e in c["catalogue"] if e["kind"] == "revoke tokens")
    # A token of a short lifetime, issued just before the lifetime grew again, is renewed once
    # more.
    return starts + revocations + int(total) + len(marks)


def offers(c, end):
    """Each publication's window: (version, right digest?, from, to)."""
    pubs = [e for e in c["catalogue"] if e["kind"] == "publish"]
    return [(e["version"], e["digest"] == "right", e["at"],
             pubs[k + 1]["at"] if k + 1 < len(pubs) else end) for k, e in enumerate(pubs)]


def cache_faulted(c, i, t):
    return any(e["kind"].endswith("cache") and e["at"] <= t < e["until"] + 1
               for e in c["own"][str(i)])


def run_of(recs, r):
    """When the upgrade run that made a read learnt its offer: the instance's last update info
    answered before the read began."""
    asked = [x["t"] for x in recs if x["instance"] == r["instance"] and x["route"] == "update info"
             and x["status"] == 200 and x["t"] <= r["t"]]
    return asked[-1] if asked else r["t"]


def offer_of(c, recs, r, end):
    """The offer a read answers: the publication current when its run learnt it."""
    current = [o for o in offers(c, end) if o[2] <= run_of(recs, r)]
    return current[-1] if current else None


def check_bytes(c, recs, end):
    v = Verdict(3, "each byte once (right digest: one download per instance and offer, a resumed"
                   " one fetching only the rest; wrong digest: at most one per offer)")
    skipped = 0
    hold = {i: max(hold_ends(c, i).values()) for i in c["instances"]}
    for version, right, a, b in offers(c, end):
        size, name = c["sizes"][version], fleet.package_object(version)
        for i in c["instances"]:
            iid = fleet.instance_id(i)
            reads = [r for r in recs if r["instance"] == iid and r["route"] == "download"
                     and r["path"].endswith(name) and r["method"] == "GET"
                     and offer_of(c, recs, r, end) == (version, right, a, b)]
            # A fault of the transfer spends bytes by design, and a full or read-only cache
            # keeps none: those reads are the fault's, not the updater's. So is a read of a run
            # that looked at its cache while the cache was full or read-only (a download retried
            # past the window's end writes where that run found no package).
            clean = [r for r in reads if not r.get("fault") and not cache_faulted(c, i, r["t"])
                     and not cache_faulted(c, i, run_of(recs, r))]
            skipped += len(reads) - len(clean)
            whole = [r for r in clean if r["status"] == 200 and r.get("bytes", 0) >= size]
            fetched = sum(r.get("bytes", 0) for r in clean if r["status"] in (200, 206))
            label = "%s (%s digest)" % (version, "right" if right else "wrong")
            if len(whole) > 1:
                v.broken("i%04d" % i, whole[0]["t"], whole[-1]["t"], "%d whole downloads of %s"
                         % (len(whole), label))
            elif right and fetched > size:
                v.broken("i%04d" % i, reads[0]["t"], reads[-1]["t"], "%d bytes of %s fetched, the"
                         " package has %d" % (fetched, label, size))
            if right and b >= end and not reads and end - hold[i] > 3 * PERIOD:
                v.broken("i%04d" % i, a, b, "%s never fetched" % label)
    v.notes.append("%d reads answered by a transfer fault or made into a full or read-only cache"
                   " are left out" % skipped)
    return v


KEY = 30  # a report line is known by its first characters (the buffer's cap cuts the last one)
# The updater's own account of reports it left out: one that did not fit the buffer, and the
# reports of a heartbeat the service refused.
CUT_NOTICE = "Log message length exceeds max limit"
DROP_NOTICE = "of reported messages: "


def delivered_reports(work, wall0):
    """Per instance, the report lines of the heartbeats the service accepted, with the time
    each arrived."""
    out = collections.defaultdict(list)
    path = os.path.join(work, "sim", "heartbeats.jsonl")
    with open(path) if os.path.exists(path) else open(os.devnull) as f:
        for line in f:
            beat = json.loads(line)
            body = beat.get("body", {})
            t = fleet.parse_time(beat["receivedAt"]) - wall0 if "receivedAt" in beat else 1e9
            for text in (body.get("message") or "").split("\n"):
                if text:
                    out[body.get("instanceId", "")].append((t, text))
    return out


def unmatched(logged, delivered):
    """The logged report lines (time, key) no delivered line (time, key) stands for: each
    delivered line takes the latest line of its text logged before it arrived (within 1 s:
    the service's times are whole seconds)."""
    left = collections.defaultdict(list)
    for t, k in sorted(logged):
        left[k].append(t)
    for t, k in sorted(delivered):
        before = [x for x in left[k] if x <= t + 1]
        if before:
            left[k].remove(before[-1])
    return sorted((t, k) for k, ts in left.items() for t in ts)


def check_reports(c, recs):
    v = Verdict(4, "nothing lost (every report logged before the last two accepted heartbeats"
                   " reached the service, or its drop was logged)")
    got = delivered_reports(c["work"], c["wall0"])
    keys = {text[:KEY] for lines in got.values() for _, text in lines if len(text) >= KEY}
    logs = {i: list(log_lines(c["work"], i, c["wall0"])) for i in c["instances"]}
    # The log lines that are reports: those of the places in the code whose lines reached the
    # service somewhere in the fleet.
    sites = {site for lines in logs.values() for _, site, text in lines if text[:KEY] in keys}
    checked = 0
    for i in c["instances"]:
        iid = fleet.instance_id(i)
        accepted = sorted(r["t"] for r in recs if r["instance"] == iid
                          and r["route"] == "heartbeat" and r["status"] == 200)
        if len(accepted) < 2:
            continue
        # What was logged before the last but one accepted heartbeat was due in the last one.
        cutoff = accepted[-2]
        # A heartbeat a fault answered with 200 (a malformed or huge answer) counts as delivered
        # for the updater, but the simulator never read it: the reports since the heartbeat
        # before it may have gone with it.
        # So were the reports of a heartbeat whose refusal the updater logged with the bytes
        # it dropped.
        ends = [r["t"] for r in recs if r["instance"] == iid and r["route"] == "heartbeat"
                and r["status"] == 200 and r.get("fault")]
        ends += [t for t, _, text in logs[i] if DROP_NOTICE in text]
        excused = []
        for end in ends:
            before = [t for t in accepted if t < end - 1]
            excused.append((before[-1] - PERIOD if before else 0, end))
        logged = [(t, text[:KEY]) for t, site, text in logs[i]
                  if site in sites and t < cutoff and not any(a <= t <= b for a, b in excused)]
        allowed = sum(1 for _, text in got[iid] if len(text) < KEY) + \
            sum(1 for _, _, text in logs[i] if CUT_NOTICE in text)
        lost = unmatched(logged, [(t, text[:KEY]) for t, text in got[iid]])
        checked += len(logged)
        if len(lost) > allowed:
            kinds = collections.Counter(k for _, k in lost)
            v.broken("i%04d" % i, lost[0][0], lost[-1][0], "%d reports logged then never arrived,"
                     " %d drops logged: %s" % (len(lost), allowed, "; ".join(
                         "%d x %r" % (n, k) for k, n in sorted(kinds.items())[:3])))
    v.notes.append("%d report lines from %d places in the code compared with the heartbeats"
                   " accepted" % (checked, len(sites)))
    return v


def check_outside(c, work):
    v = Verdict(5, "nothing touched outside (canary files; files handed to the package tool)")
    now = snapshot(c["canaries"])
    for path, before in c["canaries"].items():
        if now[path] != before:
            inst = path.split("/fleet/")[1][:5] if "/fleet/" in path else None
            v.broken(inst, None, None, "%s changed: %s" % (path, now[path][0][:40]))
    by_name = {fleet.package_object(x).split("/")[-1]: x for x in c["sizes"]}
    calls = 0
    with open(os.path.join(work, "dpkg-calls.log")) as f:
        for line in f:
            parts = line.rstrip("\n").split(" | ")
            if len(parts) != 3 or "-i" not in parts[0].split():
                continue
            calls += 1
            t = float(parts[0].split()[0]) - c["wall0"]
            path = parts[0].split()[-1]
            inst = path.split("/fleet/")[1][:5] if "/fleet/" in path else None
            version = by_name.get(os.path.basename(path))
            cache = os.path.join(work, "fleet", inst or "?", "cache") + "/"
            if not path.startswith(cache) or parts[1] != "regular file":
                v.broken(inst, t, t, "the package tool was handed %s (%s)" % (path, parts[1]))
            elif parts[2] not in ([c["digests"][version]] if version else c["digests"].values()):
                v.broken(inst, t, t, "the package tool was handed %s with digest %s..."
                         % (path, parts[2][:16]))
    v.notes.append("%d files handed to the package tool, %d canary files" % (calls, len(now)))
    return v


def check_processes(c, runinfo):
    v = Verdict(6, "no crash, no wedge (alive at the end, stopped within %g s of SIGTERM with"
                   " status 0, peak memory under %d MiB)" % (STOP_BOUND, MEMORY_BOUND_MIB))
    worst = 0
    for i in c["instances"]:
        u = runinfo["updaters"][str(i)]
        for crash in u["crashes"]:
            v.broken("i%04d" % i, crash["t"], crash["t"], "ended by itself, status %s"
                     % crash["status"])
        if not u["alive_at_end"]:
            v.broken("i%04d" % i, None, runinfo["elapsed"], "not running at the end")
        for s in u["stops"]:
            worst = max(worst, s["seconds"])
            if s["status"] != 0 or s["seconds"] > STOP_BOUND:
                v.broken("i%04d" % i, s["t"], s["t"] + s["seconds"], "SIGTERM (%s): status %s"
                         " after %.3f s" % (s["why"], s["status"], s["seconds"]))
        if u["hwm_kib"] > MEMORY_BOUND_MIB * 1024:
            v.broken("i%04d" % i, None, None, "peak memory %.1f MiB" % (u["hwm_kib"] / 1024))
    peak = max(u["hwm_kib"] for u in runinfo["updaters"].values()) / 1024
    v.notes.append("slowest stop %.3f s; highest peak memory %.1f MiB" % (worst, peak))
    return v


def check(args):
    work = os.path.abspath(args.work)
    with open(os.path.join(work, "chaos.json")) as f:
        c = json.load(f)
    with open(os.path.join(work, "chaos-run.json")) as f:
        runinfo = json.load(f)
    c["work"], c["wall0"] = work, runinfo["start"]
    c["starts"] = {k: u["starts"] for k, u in runinfo["updaters"].items()}
    end = runinfo["elapsed"]
    recs = load_requests(work, c["wall0"])
    verdicts = [check_liveness(c, recs, end), check_load(c, recs, runinfo),
                check_bytes(c, recs, end), check_reports(c, recs), check_outside(c, work),
                check_processes(c, runinfo)]
    head = ("chaos: seed %d, %d instance(s), %d minutes (ran %.0f s%s), faults until %d s,"
            " %d requests" % (c["seed"], len(c["instances"]), c["minutes"], end,
                              ", interrupted" if runinfo["interrupted"] else "",
                              c["faults_until"], len(recs)))
    out = [head, "not drawn: " + "; ".join("%s (%s)" % kv for kv in NOT_DRAWN.items())]
    out += [v.text() for v in verdicts]
    broken = sorted({b[0] for v in verdicts for b in v.breaks if b[0]})
    for inst in broken:
        out.append("replay: scripts/chaos --seed %d --minutes %d --instances 1 --only %d"
                   % (c["seed"], c["minutes"], int(inst[1:])))
    text = "\n".join(out)
    print(text)
    with open(os.path.join(work, "chaos-report.txt"), "w") as f:
        f.write(text + "\n")
    summary = {v.number: ("not checked" if v.unchecked else "broken" if v.breaks else "holds")
               for v in verdicts}
    with open(os.path.join(work, "chaos-summary.json"), "w") as f:
        json.dump(summary, f)
    return 1 if any(v.breaks for v in verdicts) else 0


def show(args):
    indices = [args.only] if args.only else list(range(1, args.instances + 1))
    c = draw(args.seed, args.minutes, indices)
    print("seed %d, %d minutes, faults until %d s" % (args.seed, args.minutes, c["faults_until"]))
    for e in c["catalogue"] + c["sim"]:
        print("  " + describe(e))
    for i, own in c["own"].items():
        for e in own:
            print("  i%04d %s" % (int(i), describe(e)))
    return 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("prepare", "draw"):
        p = sub.add_parser(name)
        if name == "prepare":
            p.add_argument("work")
        p.add_argument("--seed", type=int, required=True)
        p.add_argument("--instances", type=int, default=3)
        p.add_argument("--minutes", type=int, default=3)
        p.add_argument("--only", type=int)
    for name in ("run", "check"):
        sub.add_parser(name).add_argument("work")
    args = ap.parse_args()
    sys.exit({"prepare": prepare, "run": run, "check": check, "draw": show}[args.cmd](args) or 0)


if __name__ == "__main__":
    main()
