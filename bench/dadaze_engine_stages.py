#!/usr/bin/env python3
# The stage table of the round trips that BM_RealTunRtt traced: run the bench
# with nodes of a tracing build (-DKORVEL_ENGINE_TRACE=ON) and
# KORVEL_ENGINE_TRACE_DIR=DIR, then `dadaze_engine_stages.py DIR`. Each echo
# through the overlay is a window from its request to its reply on the
# pinging node (P); the stamps of both nodes inside it, in time order, make
# its path; for the commonest paths, the median microseconds of each step.
names = ["dev-woke","dev-read","dev-empty","turn-waited","sealed","sent","udp-recv","opened","dev-written","handed-over","writer-woke","echo-sent","echo-got"]
import sys, collections, statistics
names = ["dev-woke","dev-read","dev-empty","turn-waited","sealed","sent","udp-recv","opened","dev-written","handed-over","writer-woke","echo-sent","echo-got"]
def load(path, node):
    ev=[]
    for line in open(path):
        rid, role, st, ns = line.split()
        ev.append((int(ns), node, role if role!="other" else "app", int(st)))
    return ev
d=sys.argv[1]
ev = sorted(load(d+"/a.txt","a")+load(d+"/b.txt","b"))
sigs=collections.Counter(); rows=collections.defaultdict(list)
starts=[e for e in ev if e[3]==11]
import bisect
times=[e[0] for e in ev]
for s in starts:
    i=bisect.bisect_left(times,s[0])
    seq=[]
    for e in ev[i:]:
        if e[1]==s[1] and e[3]==12: seq.append(e); break
        seq.append(e)
    if len(seq)<=2: continue  # the bare link: no engine stage
    if not any(x[2].startswith(("dev","udp")) for x in seq): continue
    # name the nodes: the pinger "P", the echoing one "E"
    key=tuple(("P" if x[1]==s[1] else "E")+":"+x[2]+":"+names[x[3]] for x in seq)
    sigs[key]+=1
    rows[key].append([ (seq[k+1][0]-seq[k][0])/1000 for k in range(len(seq)-1)] + [(seq[-1][0]-seq[0][0])/1000])
tot=sum(sigs.values())
print("overlay echoes traced:", tot)
for key,c in sigs.most_common(4):
    print(f"\n== {c} echoes ({100*c/tot:.0f}%) took this path; median µs from the stage before:")
    r=rows[key]
    for k,name in enumerate(key):
        if k==0: print(f"  {name:32s}   0"); continue
        print(f"  {name:32s} {statistics.median(x[k-1] for x in r):7.1f}")
    print(f"  {'whole round trip':32s} {statistics.median(x[-1] for x in r):7.1f}")
