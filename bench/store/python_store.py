"""The peer: python3's json module on the same results store, doing the same three things.

Usage: python_store.py STORE_FILE OUT_FILE ROUNDS
Prints one JSON line: best seconds of load (with the history list), save and memory figure,
and the memory figure itself so that the two sides can be compared.
"""
import json
import os
import sys
import time


def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    store = {}
    for key, rec in data.items():
        if isinstance(rec, dict):
            sel = rec.get("selections")
            store[key] = {"selections": sel if isinstance(sel, list) else []}
    history = []
    for key in sorted(store):
        for idx, entry in enumerate(store[key]["selections"]):
            history.append((key, idx, entry.get("text", "") if isinstance(entry, dict) else ""))
    return store, history


def save(path, store):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(store, f, indent=2, ensure_ascii=False)


def memory(store):
    return sum(len(json.dumps(rec, ensure_ascii=False).encode("utf-8")) for rec in store.values())


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def best(fn, rounds):
    times = []
    result = None
    for _ in range(rounds):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    path, out, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    before = resident()
    kept = load(path)
    grown = resident() - before
    del kept
    load_s, (store, history) = best(lambda: load(path), rounds)
    store["2099-01-01 00:00:00.000000"] = {"selections": [{"text": "changed"}]}
    save_s, _ = best(lambda: save(out, store), rounds)
    mem_s, figure = best(lambda: memory(store), rounds)
    print(json.dumps({"load": load_s, "save": save_s, "memory": mem_s, "figure": figure, "items": len(history),
                      "resident": grown}))


main()
