"""The measurements of bench/fleet100.sh over its running daemons.

Arguments: WORK HOSTS ATTACKER_NETNS STORM_SECONDS. Each daemon's log is
read as it grows; a block counts when its "Block new bad IP" line is read,
so every time below is the driver's clock (the logs stamp whole seconds).
"""
import os
import socket
import subprocess
import sys
import time

work, hosts, attacker, storm_s = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
logs = [open(os.path.join(work, f"h{i}.log"), "rb") for i in range(hosts)]
partial = [b""] * hosts
blocked = [dict() for _ in range(hosts)]  # address -> when its block line was read
joined = [False] * hosts


def read_logs():
    now = time.monotonic()
    for i, f in enumerate(logs):
        data = f.read()
        if not data:
            continue
        lines = (partial[i] + data).split(b"\n")
        partial[i] = lines.pop()
        for line in lines:
            at = line.find(b"Block new bad IP ")
            if at >= 0:
                address = line[at + 17:].split(b" ", 1)[0].decode()
                blocked[i].setdefault(address, now)
            elif b"Fleet joined stream" in line:
                joined[i] = True


def ban(host, address):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(os.path.join(work, f"h{host}", "ctl.sock"))
        s.sendall(f"ban {address}\n".encode())
        s.recv(256)
    except OSError as e:
        print(f"fleet100: ban {address} on h{host}: {e}", file=sys.stderr)
    finally:
        s.close()


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, len(values) * p // 100)]


def hostip(i):
    return f"198.18.{1 + i // 250}.{1 + i % 250}"


deadline = time.monotonic() + 180
while not all(joined) and time.monotonic() < deadline:
    read_logs()
    time.sleep(0.05)
print(f"fleet100: {sum(joined)} of {hosts} daemons joined the fleet")
if not all(joined):
    sys.exit(1)

# One host's blocks at the others.
first = [f"10.255.{k // 250}.{1 + k % 250}" for k in range(200)]
for address in first:
    ban(0, address)
    end = time.monotonic() + 0.05
    while time.monotonic() < end:
        read_logs()
        time.sleep(0.001)
end = time.monotonic() + 30
while time.monotonic() < end and not all(a in blocked[h] for h in range(1, hosts) for a in first):
    read_logs()
    time.sleep(0.005)
lat = [blocked[h][a] - blocked[0][a] for h in range(1, hosts) for a in first
       if a in blocked[h] and a in blocked[0]]
missing = sum(1 for h in range(1, hosts) for a in first if a not in blocked[h])
print(f"fleet100: one host to the other {hosts - 1}: {len(lat)} blocks, median "
      f"{percentile(lat, 50) * 1000:.1f} ms, p99 {percentile(lat, 99) * 1000:.1f} ms, "
      f"max {max(lat) * 1000:.1f} ms, missing {missing}")

# The storm, with a honeypot hit on one host every two seconds.
rate = 1000
total = rate * storm_s
storm = [f"10.{k // 62500}.{(k // 250) % 250}.{1 + k % 250}" for k in range(total)]
probes = []  # (host, source, when it connected)
start = time.monotonic()
next_probe = start + 1
for k, address in enumerate(storm):
    due = start + k / rate
    while time.monotonic() < due:
        read_logs()
        time.sleep(0.0005)
    ban(k % hosts, address)
    if time.monotonic() >= next_probe and len(probes) < 249:
        host = (len(probes) * 37) % hosts
        source = f"198.18.200.{len(probes) + 2}"
        out = subprocess.run(
            ["ip", "netns", "exec", attacker, sys.executable, "-c",
             "import socket,sys,time\n"
             "s=socket.socket(); s.bind((sys.argv[1],0)); s.settimeout(2)\n"
             "s.connect((sys.argv[2],2222)); print(time.monotonic())",
             source, hostip(host)], capture_output=True, text=True)
        if out.returncode == 0:
            probes.append((host, source, float(out.stdout)))
        next_probe += 2
storm_end = time.monotonic()
print(f"fleet100: storm of {total} offenders in {storm_end - start:.1f} s "
      f"({total / (storm_end - start):.0f}/s)")

def lost_now():
    return sum(1 for h in range(hosts) for k, a in enumerate(storm)
               if k % hosts != h and a not in blocked[h])


def probes_done():
    return all(src in blocked[h] for h, src, _ in probes)


end = time.monotonic() + int(os.environ.get("ULVO_FLEET_DRAIN_S", "600"))
while time.monotonic() < end:
    read_logs()
    if lost_now() == 0 and probes_done():
        break
    for _ in range(20):
        read_logs()
        time.sleep(0.05)
drained = time.monotonic() - storm_end
lost = lost_now()
owner = {a: blocked[k % hosts].get(a) for k, a in enumerate(storm)}
delays = [blocked[h][a] - owner[a] for h in range(hosts) for k, a in enumerate(storm)
          if k % hosts != h and a in blocked[h] and owner[a] is not None]
local = [blocked[h][src] - t for h, src, t in probes if src in blocked[h]]
print(f"fleet100: {drained:.1f} s after the storm, {lost} of {total * (hosts - 1)} "
      f"blocks of the others still missing")
print(f"fleet100: storm, owner's block to another host's: median "
      f"{percentile(delays, 50) * 1000:.0f} ms, p99 {percentile(delays, 99) * 1000:.0f} ms")
print(f"fleet100: honeypot hits during the storm: {len(local)} of {len(probes)} blocked "
      f"locally, median {percentile(local, 50) * 1000:.1f} ms, max "
      f"{(max(local) if local else float('nan')) * 1000:.1f} ms")
sys.exit(0 if lost == 0 and len(local) == len(probes) else 1)
