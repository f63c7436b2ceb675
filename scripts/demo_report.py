#!/usr/bin/env python3
"""What the demo's agent collected, from the files zv-dev-backend stored.

  demo_report.py --progress OUT           one line: what has arrived so far
  demo_report.py --summary OUT --dot F    the summary, and the topology as Graphviz
"""
import glob
import json
import os
import sys


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def latest(out, task, item):
    return load(os.path.join(out, "results", task, item + ".latest.json"))


def runs(out, task, item):
    files = glob.glob(os.path.join(out, "results", task, item + "-*.json"))
    files.sort(key=lambda p: int(p.rsplit("-", 1)[1].split(".")[0]))
    return [d for d in (load(p) for p in files) if d]


def progress(out):
    have = []
    crawl = latest(out, "discover-lab", "crawl")
    lo1 = latest(out, "import-lo1", "import")
    sw1 = latest(out, "import-sw1", "import")
    dsw1 = latest(out, "import-dsw1", "import")
    counters = runs(out, "metrics-sw1", "counters")
    if crawl:
        have.append("crawl: %d devices" % len((crawl.get("data") or {}).get("devices", [])))
    if lo1:
        have.append("loopback agent imported")
    if sw1:
        have.append("switch imported")
    if dsw1:
        have.append("distribution switch imported")
    have.append("metrics minutes: %d of 2" % min(len(counters), 2))
    imports_done = sw1 is not None and dsw1 is not None and (crawl is not None or lo1 is not None)
    done = imports_done and len(counters) >= 2
    if not os.path.isdir(os.path.join(out, "results")) or not os.listdir(os.path.join(out, "results")):
        return "waiting for the agent's first results"
    return ("all in: " if done else "waiting: ") + ", ".join(have)


def devices_of(out):
    """Every device document stored (imports and discoveries), with the
    task/item it came from, in the order of the task folders."""
    found = []
    for path in sorted(glob.glob(os.path.join(out, "results", "*", "*.latest.json"))):
        r = load(path)
        data = r.get("data") if isinstance(r, dict) else None
        if not isinstance(data, dict):
            continue
        source = "%s/%s" % (os.path.basename(os.path.dirname(path)), os.path.basename(path)[:-len(".latest.json")])
        if isinstance(data.get("devices"), list):
            found += [(source, d) for d in data["devices"] if isinstance(d, dict) and "deviceInfo" in d]
        elif "deviceInfo" in data:
            found.append((source, data))
    return found


def name_of(d):
    return (d.get("deviceInfo") or {}).get("sysName") or d.get("target", "?")


def neighbours(d):
    """(local port, neighbour name, neighbour port, protocol) of one device."""
    out = []
    lldp = d.get("lldp") or {}
    loc = lldp.get("lldpLocPortDesc") or {}
    for key, name in (lldp.get("lldpRemSysName") or {}).items():
        port = (lldp.get("lldpRemPortDesc") or {}).get(key) or (lldp.get("lldpRemPortId") or {}).get(key, "")
        out.append((loc.get(key, "port " + key), name, port, "LLDP"))
    cdp = d.get("cdp") or {}
    ifnames = (d.get("interfaces") or {}).get("ifName") or {}
    for key, name in (cdp.get("cdpCacheDeviceId") or {}).items():
        local = (cdp.get("cdpInterfaceName") or {}).get(key) or ifnames.get(key, "ifIndex " + key)
        out.append((local, name, (cdp.get("cdpCacheDevicePort") or {}).get(key, ""), "CDP"))
    return out


def summary(out, dot_path):
    devs = devices_of(out)
    by_name = {}
    for source, d in devs:
        by_name.setdefault(name_of(d), []).append((source, d))
    print("Devices found (%d documents for %d devices):" % (len(devs), len(by_name)))
    for name in sorted(by_name):
        addrs = sorted({d.get("target", "") for _, d in by_name[name]})
        d = by_name[name][0][1]
        ifs = (d.get("interfaces") or {}).get("ifName") or {}
        print("  %-16s at %s; %d interfaces; credential id %s" %
              (name, ", ".join(addrs), len(ifs), d.get("credentialId", "-")))
    for name in sorted(by_name):
        d = by_name[name][0][1]
        ns = neighbours(d)
        if ns:
            print("Neighbours of %s:" % name)
            for local, other, port, proto in ns:
                print("  %-14s -> %s %s (%s)" % (local, other, port, proto))
    sw1 = latest(out, "import-sw1", "import")
    if sw1 and isinstance(sw1.get("data"), dict):
        d = sw1["data"]
        ifs = (d.get("interfaces") or {}).get("ifName") or {}
        print("Switch %s interfaces: %s" % (name_of(d), ", ".join(ifs[k] for k in sorted(ifs, key=int))))

    for name in sorted(by_name):
        d = by_name[name][0][1]
        vlans = d.get("vlans") or {}
        names = dict((vlans.get("selvikVlanState") or {}).get("vlanNames") or {})
        names.update((vlans.get("juniperVlanState") or {}).get("jnxExVlanName") or {})
        if names:
            print("VLANs of %s: %s" % (name, ", ".join("%s %s" % (k, names[k]) for k in sorted(names, key=int))))
    counters = runs(out, "metrics-sw1", "counters")
    if len(counters) >= 2:
        rows = (counters[-1].get("data") or {})
        print("Interface counters of the last minute (deltas):")
        print("  " + json.dumps(rows)[:600])
    health = runs(out, "metrics-sw1", "health")
    if health:
        print("Switch health: " + json.dumps(health[-1].get("data"))[:300])
    # The picture: devices and their neighbour links, labelled with ports.
    nodes, links = graph(by_name)
    lines = ["graph topology {", '  node [shape=box, style=rounded, fontname="Helvetica"];',
             '  edge [fontname="Helvetica", fontsize=9];']

    def q(text):
        # Device names and ports come from the devices: quoted for Graphviz.
        return '"' + "".join(c if c.isprintable() and c not in '"\\' else "?" for c in text) + '"'

    lines += ["  %s;" % q(name) for name in sorted(by_name)]
    lines += ["  %s -- %s [label=%s];" % (q(a), q(b), q(label)) for a, b, label in links]
    lines.append("}")
    with open(dot_path, "w") as f:
        f.write("\n".join(lines) + "\n")


def graph(by_name):
    """The topology of devices grouped by name: the node names (every
    device, then every neighbour named that is not one) and the links
    (a, b, label), a pair of ports seen from both ends being one link."""
    nodes = sorted(by_name)
    links = []
    seen = set()
    for name in sorted(by_name):
        for local, other, port, proto in neighbours(by_name[name][0][1]):
            key = tuple(sorted([(name, local), (other, port)]))
            if key in seen:
                continue
            seen.add(key)
            links.append((name, other, "%s - %s (%s)" % (local, port, proto)))
    for _, other, _ in links:
        if other not in nodes:
            nodes.append(other)
    return nodes, links


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "--progress":
        print(progress(args[1]))
    elif len(args) == 4 and args[0] == "--summary" and args[2] == "--dot":
        summary(args[1], args[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
