#!/usr/bin/env python3
"""The chaos tool's own logic, without a run: the draw replays from its seed, an instance's
share of it does not depend on the fleet beside it, and each invariant check finds a fault put
into a small made-up record of a run (and passes the same record without it)."""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts"))
import chaos  # noqa: E402
import fleet  # noqa: E402

ID1 = fleet.instance_id(1)


class DrawTest(unittest.TestCase):
    def test_seed_replays_and_instance_share_stands_alone(self):
        a = chaos.draw(41, 3, range(1, 11))
        self.assertEqual(a, chaos.draw(41, 3, range(1, 11)))
        self.assertNotEqual(a["sim"], chaos.draw(42, 3, range(1, 11))["sim"])
        alone = chaos.draw(41, 3, [4])
        mine = [(e["kind"], e["route"], e["at"], e["until"], e["fault"]) for e in a["sim"]
                if 4 in e["instances"]]
        self.assertTrue(mine)
        self.assertEqual(mine, [(e["kind"], e["route"], e["at"], e["until"], e["fault"])
                                for e in alone["sim"]])
        self.assertEqual(alone["own"]["4"], a["own"]["4"])
        self.assertEqual(alone["catalogue"], a["catalogue"])

    def test_faults_end_in_time_and_last_offer_is_right(self):
        for seed in range(30):
            for minutes in (3, 15, 70):
                c = chaos.draw(seed, minutes, range(1, 6))
                until = c["faults_until"]
                windows = c["sim"] + [e for own in c["own"].values() for e in own] + \
                    [e for e in c["catalogue"] if "until" in e]
                for e in windows:
                    self.assertTrue(chaos.FAULTS_FROM <= e["at"] <= e["until"] <= until, e)
                    if minutes < 60 and "route" in e:
                        self.assertLessEqual(e["until"] - e["at"], 1.5 * chaos.PERIOD + 1e-6)
                last = [e for e in c["catalogue"] if e["kind"] == "publish"][-1]
                self.assertEqual(last["digest"], "right")
                self.assertLess(last["at"], until)
                if minutes == 70:  # long enough for a breaker to run out after the faults
                    self.assertTrue(chaos.outlasts_breakers(until, minutes * 60))

    def test_fault_table_limits_shares_to_their_instances(self):
        c = {"sim": [
            {"kind": "outage", "route": "heartbeat", "at": 10, "until": 20, "share": 0.5,
             "instances": [1, 3], "fault": {"status": 503}},
            {"kind": "outage", "route": "token", "at": 15, "until": 30, "share": 1.0,
             "instances": [1, 2, 3], "fault": {"status": 500}}]}
        self.assertEqual(chaos.sim_faults_at(c, 12), [
            {"service": "instance-agent", "path": fleet.HEARTBEAT, "status": 503,
             "instances": [ID1, fleet.instance_id(3)]}])
        self.assertEqual(chaos.sim_faults_at(c, 20), [{"service": "auth", "status": 500}])
        self.assertEqual(chaos.sim_faults_at(c, 30), [])


class CheckTest(unittest.TestCase):
    """A one-instance run of 300 s whose faults ended at 100 s."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        os.makedirs(os.path.join(self.work, "fleet", "i0001", "log"))
        self.wall0 = time.time() - 1000
        self.c = {"work": self.work, "wall0": self.wall0, "instances": [1], "faults_until": 100,
                  "sizes": {"1.56.0": 1000}, "digests": {"1.56.0": "d" * 128},
                  "catalogue": [{"kind": "publish", "at": 0, "version": "1.56.0",
                                 "digest": "right"}],
                  "own": {"1": []}, "canaries": {}}
        self.runinfo = {"elapsed": 300, "updaters": {"1": {
            "starts": [0], "stops": [{"t": 300, "why": "end", "status": 0, "seconds": 0.05}],
            "crashes": [], "hwm_kib": 20000, "alive_at_end": True}}}
        # Steady running: a heartbeat and an update info every 10 s, one download.
        self.recs = [self.rec("heartbeat", t) for t in range(0, 300, 10)] + \
            [self.rec("update info", t + 1) for t in range(0, 300, 10)] + \
            [self.rec("download", 5, bytes=1000)]

    def rec(self, route, t, status=200, **kw):
        r = {"route": route, "t": t, "status": status, "instance": ID1, "method": "GET",
             "path": "/n/ns/b/agents/o/" + fleet.package_object("1.56.0")}
        r.update(kw)
        return r

    def log(self, t, text):
        stamp = time.strftime("%Y/%m/%d %H:%M:%S", time.localtime(self.wall0 + t))
        with open(os.path.join(self.work, "fleet/i0001/log/updater.log"), "a") as f:
            f.write("%s.000000 x.cc:1: %s\n" % (stamp, text))

    def breaks(self, verdict):
        return [(inst, ev) for inst, _, _, ev in verdict.breaks]

    def test_liveness(self):
        self.assertEqual(self.breaks(chaos.check_liveness(self.c, self.recs, 300)), [])
        # Heartbeats refused from 90 s on: broken over the faults' end plus two periods.
        recs = [dict(r, status=503) if r["route"] == "heartbeat" and r["t"] >= 90 else r
                for r in self.recs]
        v = chaos.check_liveness(self.c, recs, 300)
        self.assertEqual(v.breaks[0][:3], ("i0001", 100, 125))
        # An open breaker puts the deadline past the run: not decided, not broken.
        self.log(95, "circuitbreaker:[heartbeat] is ready to trip")
        v = chaos.check_liveness(self.c, recs, 300)
        self.assertEqual(v.breaks, [])
        self.assertIn("i0001 heartbeat (breaker open until", v.notes[0])
        # A restart at 200 s closes it: from then on the heartbeat is due again.
        self.c["starts"] = {"1": [0, 200]}
        self.assertEqual(chaos.check_liveness(self.c, recs, 300).breaks[0][:3], ("i0001", 100, 225))

    def test_load(self):
        self.assertEqual(self.breaks(chaos.check_load(self.c, self.recs, self.runinfo)), [])
        burst = self.recs + [self.rec("update info", 200.5 + k) for k in range(7)]
        v = chaos.check_load(self.c, burst, self.runinfo)
        self.assertEqual(self.breaks(v), [("i0001", "13 update info requests in a minute, bound 12")])
        # A restart inside that minute allows one run more.
        self.runinfo["updaters"]["1"]["starts"] = [0, 205]
        self.assertEqual(len(chaos.check_load(self.c, burst[:-1], self.runinfo).breaks), 0)
        tokens = [self.rec("token", t) for t in range(0, 6)]
        v = chaos.check_load(self.c, self.recs + tokens, self.runinfo)
        self.assertIn("6 tokens issued, bound 3", self.breaks(v)[0][1])

    def test_each_byte_once(self):
        cases = [
            ("a cut read, then its rest", [self.rec("download", 20, bytes=400, fault="cut after 400"),
                                           self.rec("download", 30, 206, bytes=600)], []),
            ("twice whole", [self.rec("download", 30, bytes=1000)], ["2 whole downloads of 1.56.0"]),
            ("more than the rest", [self.rec("download", 30, 206, bytes=600)],
             ["1600 bytes of 1.56.0 (right digest) fetched, the package has 1000"]),
        ]
        base = [r for r in self.recs if r["route"] != "download"]
        first = self.rec("download", 5, bytes=1000)
        for name, extra, expect in cases:
            recs = base + ([] if name.startswith("a cut") else [first]) + extra
            got = [ev.split(" (right")[0] if "whole" in ev else ev
                   for _, ev in self.breaks(chaos.check_bytes(self.c, recs, 300))]
            self.assertEqual(got, expect, name)
        self.assertEqual(self.breaks(chaos.check_bytes(self.c, base, 300)),
                         [("i0001", "1.56.0 (right digest) never fetched")])
        # A run that found its cache full (update info at 161 s, inside the window) and read
        # the package after the window: the fault's read, not a second download.
        self.c["own"]["1"] = [{"kind": "full cache", "at": 150, "until": 165}]
        again = base + [first, self.rec("download", 170, bytes=1000)]
        self.assertEqual(self.breaks(chaos.check_bytes(self.c, again, 300)), [])
        self.c["own"]["1"] = [{"kind": "full cache", "at": 150, "until": 160}]
        self.assertEqual(len(chaos.check_bytes(self.c, again, 300).breaks), 1)

    def test_nothing_lost(self):
        self.log(21, "Try to upgrade the agent from 1.55.4-10 to 1.56.0 using package id agent-1.56.0")
        self.log(33, "package download failed: the body ran past the offered size")
        os.makedirs(os.path.join(self.work, "sim"))
        delivered = os.path.join(self.work, "sim", "heartbeats.jsonl")

        def deliver(*texts):
            with open(delivered, "w") as f:
                for text in texts:
                    f.write('{"body": {"instanceId": "%s", "message": "%s\\n"}}\n' % (ID1, text))
            return self.breaks(chaos.check_reports(self.c, self.recs))

        self.assertEqual(deliver("Try to upgrade the agent from 1.55.4-10 to 1.56.0 using package "
                                 "id agent-1.56.0", "package download failed: the body ran past"
                                 " the offered size"), [])
        lost = deliver("Try to upgrade the agent from 1.55.4-10 to 1.56.0 using package id "
                       "agent-1.56.0", "package download failed: other text, another place")
        self.assertEqual(lost, [("i0001", "1 reports logged then never arrived, 0 drops logged:"
                                          " 1 x 'package download failed: the b'")])
        # The heartbeat at 40 s was answered 200 by a fault: what it carried is not known.
        self.recs = [dict(r, fault="status 200") if r["route"] == "heartbeat" and r["t"] == 40
                     else r for r in self.recs]
        self.assertEqual(deliver("Try to upgrade the agent from 1.55.4-10 to 1.56.0 using "
                                 "package id agent-1.56.0", "package download failed: other text,"
                                 " another place"), [])

    def test_nothing_touched_outside(self):
        d = os.path.join(self.work, "fleet", "i0001")
        os.makedirs(os.path.join(d, "cache"))
        self.c["canaries"] = chaos.snapshot(chaos.canary_tree(d))
        pkg = os.path.join(d, "cache", "pool", "zorvex-cloud-agent_1.56.0_all.deb")
        t = self.wall0 + 50
        with open(os.path.join(self.work, "dpkg-calls.log"), "w") as f:
            f.write("%f --force-confold -i %s | regular file | %s\n" % (t, pkg, "d" * 128))
        self.assertEqual(self.breaks(chaos.check_outside(self.c, self.work)), [])
        with open(os.path.join(d, "canary", "deep", "keep.bin"), "a") as f:
            f.write("!")
        with open(os.path.join(self.work, "dpkg-calls.log"), "a") as f:
            f.write("%f --force-confold -i %s | symbolic link | -\n" % (t, pkg))
            f.write("%f --force-confold -i /tmp/x.deb | regular file | %s\n" % (t, "d" * 128))
            f.write("%f --force-confold -i %s | regular file | %s\n" % (t, pkg, "e" * 128))
        got = [ev.split(":")[0].split(" (")[0] for _, ev in
               self.breaks(chaos.check_outside(self.c, self.work))]
        self.assertEqual(got, [os.path.join(d, "canary/deep/keep.bin changed"),
                               "the package tool was handed %s" % pkg,
                               "the package tool was handed /tmp/x.deb",
                               "the package tool was handed %s with digest eeeeeeeeeeeeeeee..." % pkg])

    def test_processes(self):
        self.assertEqual(chaos.check_processes(self.c, self.runinfo).breaks, [])
        u = self.runinfo["updaters"]["1"]
        u["stops"].append({"t": 50, "why": "drawn", "status": 0, "seconds": 1.4})
        u["crashes"].append({"t": 70, "status": -11})
        u["hwm_kib"] = 70 * 1024
        self.assertEqual([ev for _, ev in self.breaks(chaos.check_processes(self.c, self.runinfo))],
                         ["ended by itself, status -11", "SIGTERM (drawn): status 0 after 1.400 s",
                          "peak memory 70.0 MiB"])


if __name__ == "__main__":
    unittest.main()
