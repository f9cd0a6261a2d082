"""Times the dynamic-language form of canonical JSON on the job in argv[1].

The encoding to UTF-8 is timed too, since a signed body is bytes. Writes the bytes it produced
to argv[2] and prints the best and the median time of one dump in milliseconds.
"""
import json
import sys
import time

ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 15

with open(sys.argv[1], encoding="utf-8") as f:
    job = json.load(f)

times = []
out = ""
for _ in range(ROUNDS + 1):
    start = time.perf_counter()
    out = json.dumps(job, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    times.append((time.perf_counter() - start) * 1000.0)
times = sorted(times[1:])
best = times[0]

with open(sys.argv[2], "wb") as f:
    f.write(out)
print(f"{best:.4f} {times[len(times) // 2]:.4f}")
