#!/usr/bin/env python3
# The stage table of the round trips that BM_RealTunRtt traced: run the bench
# with nodes of a tracing build (-DKORVEL_ENGINE_TRACE=ON) and
# KORVEL_ENGINE_TRACE_DIR=DIR, then `dadaze_engine_stages.py DIR`. Each echo
# through the overlay is a window from its request to its reply on the
# pinging node (P); the stamps of both nodes inside it, in time order, make
# its path; for the commonest paths, the median microseconds of each step.
# The echoes through the floor (its forwarders' stamps, fa.txt and fb.txt,
# their threads "fdev" and "fudp") get the same tables beside them.
import sys, collections, statistics, bisect, os
names = ["dev-woke","dev-read","dev-empty","turn-waited","sealed","sent","udp-recv","opened","dev-written","handed-over","writer-woke","echo-sent","echo-got"]
def load(path, node):
    ev=[]
    if not os.path.exists(path): return ev
    for line in open(path):
        rid, role, st, ns = line.split()
        ev.append((int(ns), node, role if role!="other" else "app", int(st)))
    return ev
d=sys.argv[1]
ev = sorted(load(d+"/a.txt","a")+load(d+"/b.txt","b")+load(d+"/fa.txt","a")+load(d+"/fb.txt","b"))
starts=[e for e in ev if e[3]==11]
times=[e[0] for e in ev]
def window(s):
    i=bisect.bisect_left(times,s[0])
    seq=[]
    for e in ev[i:]:
        seq.append(e)
        if e[1]==s[1] and e[3]==12: return seq
    return None
engine = lambda x: x[2].startswith(("dev","udp","wr"))
floor = lambda x: x[2].startswith("f")
# Back-to-back repeats of one stamp (a queue read empty again and again
# while a thread waits for an answer) count as their first.
def squeeze(seq):
    out=[]
    for e in seq:
        if out and (out[-1][1],out[-1][2],out[-1][3])==(e[1],e[2],e[3]): continue
        out.append(e)
    return out

def paths(title, ours):
    sigs=collections.Counter(); rows=collections.defaultdict(list)
    for s in starts:
        seq=window(s)
        if seq is None or len(seq)<=2 or not any(ours(x) for x in seq): continue
        seq=squeeze([x for x in seq if ours(x) or x[3] in (11,12)])
        # name the nodes: the pinger "P", the echoing one "E"
        key=tuple(("P" if x[1]==s[1] else "E")+":"+x[2]+":"+names[x[3]] for x in seq)
        sigs[key]+=1
        rows[key].append([ (seq[k+1][0]-seq[k][0])/1000 for k in range(len(seq)-1)] + [(seq[-1][0]-seq[0][0])/1000])
    tot=sum(sigs.values())
    print(f"{title} echoes traced:", tot)
    for key,c in sigs.most_common(4):
        print(f"\n== {c} echoes ({100*c/tot:.0f}%) took this path; median µs from the stage before:")
        r=rows[key]
        for k,name in enumerate(key):
            if k==0: print(f"  {name:32s}   0"); continue
            print(f"  {name:32s} {statistics.median(x[k-1] for x in r):7.1f}")
        print(f"  {'whole round trip':32s} {statistics.median(x[-1] for x in r):7.1f}")
    print()

# The same echoes along their causal chain: each stage's first stamp after
# the stage it follows from (a send's return may come after the peer has
# already read it), its median time since the request, and its median step.
def causal(title, ours, chain):
    at = [[] for _ in chain]
    for s in starts:
        win=window(s)
        if win is None or not any(ours(x) for x in win): continue
        win=[x for x in win if ours(x) or x[3] in (11,12)]
        found = []
        for side, st, after in chain:
            t0 = s[0] if after is None else found[after]
            if t0 is None: found.append(None); continue
            node = s[1] if side == "P" else ("b" if s[1] == "a" else "a")
            hit = next((e[0] for e in win if e[0] >= t0 and e[1] == node and names[e[3]] == st), None)
            found.append(hit)
        if None in found: continue
        for k, t in enumerate(found): at[k].append(((t - s[0]) / 1000, (t - (s[0] if chain[k][2] is None else found[chain[k][2]])) / 1000))
    if not at[0]: return
    print(f"== {title}: the causal chain, {len(at[0])} echoes: median µs since the request, and since the stage it follows")
    for k, (side, st, after) in enumerate(chain):
        print(f"  {side}:{st:14s} {statistics.median(x[0] for x in at[k]):7.1f} {statistics.median(x[1] for x in at[k]):7.1f}")
    print()

paths("overlay", engine)
paths("floor", floor)
causal("overlay", engine,
       [("P", "dev-read", None), ("P", "sealed", 0), ("P", "sent", 1), ("E", "udp-recv", 1),
        ("E", "opened", 3), ("E", "dev-written", 4), ("E", "dev-read", 4), ("E", "sealed", 6),
        ("E", "sent", 7), ("P", "udp-recv", 7), ("P", "opened", 9), ("P", "dev-written", 10),
        ("P", "echo-got", 10)])
causal("floor", floor,
       [("P", "dev-read", None), ("P", "sent", 0), ("E", "udp-recv", 0), ("E", "dev-written", 2),
        ("E", "dev-read", 2), ("E", "sent", 4), ("P", "udp-recv", 4), ("P", "dev-written", 6),
        ("P", "echo-got", 6)])
