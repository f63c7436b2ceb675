#!/usr/bin/python3
"""Checks the deployment recipes under deploy/.

  check_deploy.py [--agent-bin PATH] [--agentctl-bin PATH]

Static checks: the Kubernetes manifests (every document of every YAML file),
the Containerfile's final stage and the systemd unit (through
`systemd-analyze verify` when it exists). With the two binaries (by default
those of build/release when they exist) the agent is also started with each
recipe's own command line, and each recipe's health and stop commands are run
against it, on 127.0.0.1 only. Exits 1 and lists every failure when any check
fails; a check that cannot run here is skipped with a note.
"""

import argparse
import base64
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

try:
    import yaml
except ImportError:  # Debian's python3-yaml; scripts/setup installs it.
    print("check_deploy: PyYAML is missing (apt-get install python3-yaml)", file=sys.stderr)
    sys.exit(1)

DEPLOY = Path(__file__).resolve().parent
ROOT = DEPLOY.parent
KUBE_DIR = DEPLOY / "kubernetes"
CONTAINERFILE = DEPLOY / "Containerfile"
UNIT = DEPLOY / "systemd" / "zv-inventory-agent.service"

AGENT = "zv-inventory-agent"
AGENTCTL = "zv-agentctl"
DEFAULT_RPC_PORT = "4620"
DEFAULT_CTL_TIMEOUT = 30.0
# The opt-in metrics server (README, "Environment").
PROMETHEUS_ENV = "PROMETHEUS_LISTEN"
METRICS_PATH = "/metrics"
HEALTH_PATH = "/healthz"
METRICS_PORT_NAME = "metrics"

# The agent's options (README, "Command line"): name -> takes a value.
AGENT_FLAGS = {
    "config-file": True,
    "zv-identity-file": True,
    "zv-config-file": True,
    "logger": True,
    "rpc-port": True,
    "rpc-verbose": False,
    "version": False,
}

# Already in debian:bookworm-slim (apt itself needs them).
BASE_IMAGE_PACKAGES = {"libc6", "libgcc-s1", "libstdc++6"}

# Never in a runtime image: compilers and build tools.
BUILD_ONLY_PACKAGES = {"build-essential", "cmake", "ninja-build", "pkg-config", "g++", "gcc", "clang", "git", "make"}


class Report:
    def __init__(self):
        self.failures = []

    def fail(self, where, msg):
        self.failures.append(f"{where}: {msg}")

    def check(self, cond, where, msg):
        if not cond:
            self.fail(where, msg)
        return cond

    @staticmethod
    def note(msg):
        print(f"note: {msg}")


def rel(path):
    try:
        return str(Path(path).relative_to(ROOT))
    except ValueError:
        return str(path)


# ---------------------------------------------------------------- command lines


def parse_agent_argv(argv):
    """The agent's options as {name: value} (True for a bare boolean), the way
    its parser reads them: one or two dashes, a value after a blank or '='."""
    opts, errors = {}, []
    i = 0
    while i < len(argv):
        arg = argv[i]
        if not arg.startswith("-") or arg in ("-", "--"):
            errors.append(f"unexpected argument {arg!r}")
            i += 1
            continue
        body = arg[2:] if arg.startswith("--") else arg[1:]
        name, eq, value = body.partition("=")
        if name not in AGENT_FLAGS:
            errors.append(f"unknown option -{name}")
        elif AGENT_FLAGS[name]:
            if not eq:
                if i + 1 >= len(argv):
                    errors.append(f"option -{name} needs a value")
                    break
                i += 1
                value = argv[i]
            opts[name] = value
        else:
            opts[name] = True
        i += 1
    return opts, errors


def parse_ctl_argv(argv):
    """zv-agentctl's options and its positional arguments."""
    opts, positional = {}, []
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg.startswith("-") and len(arg) > 1:
            body = arg.lstrip("-")
            name, eq, value = body.partition("=")
            if not eq and i + 1 < len(argv):
                i += 1
                value = argv[i]
            opts[name] = value
        else:
            positional.append(arg)
        i += 1
    return opts, positional


def replace_flag_values(argv, replacements):
    """argv with the values of the named options replaced (both spellings)."""
    out = []
    i = 0
    while i < len(argv):
        arg = argv[i]
        body = arg.lstrip("-") if arg.startswith("-") else None
        name, eq, _ = (body or "").partition("=")
        if body is not None and name in replacements:
            if eq:
                out.append(f"{arg.split('=', 1)[0]}={replacements[name]}")
            else:
                out.extend([arg, replacements[name]])
                i += 1
        else:
            out.append(arg)
        i += 1
    return out


def is_agentctl_ping(command):
    if not command or Path(command[0]).name != AGENTCTL:
        return False
    _, positional = parse_ctl_argv(command[1:])
    return positional[:1] == ["ping"]


# ---------------------------------------------------------------- Kubernetes


def load_manifests(report):
    docs = []
    files = sorted(p for p in KUBE_DIR.rglob("*") if p.suffix in (".yaml", ".yml"))
    report.check(files, rel(KUBE_DIR), "no YAML files")
    for path in files:
        try:
            loaded = list(yaml.safe_load_all(path.read_text()))
        except yaml.YAMLError as e:
            report.fail(rel(path), f"not valid YAML: {e}")
            continue
        for index, doc in enumerate(loaded):
            if doc is None:
                continue
            where = f"{rel(path)}#{index}"
            if not report.check(isinstance(doc, dict), where, "a document must be a mapping"):
                continue
            for key in ("apiVersion", "kind"):
                report.check(isinstance(doc.get(key), str) and doc.get(key), where, f"{key} is missing")
            report.check(isinstance(doc.get("metadata"), dict) and doc["metadata"].get("name"), where,
                         "metadata.name is missing")
            docs.append((where, doc))
    return docs


def secret_files(doc):
    """A Secret's files as text: stringData, and data decoded from base64."""
    files = {}
    for key, value in (doc.get("data") or {}).items():
        try:
            files[key] = base64.b64decode(value, validate=True).decode()
        except (ValueError, UnicodeDecodeError):
            files[key] = None
    files.update(doc.get("stringData") or {})
    return files


def check_identity(report, where, text):
    try:
        ident = json.loads(text)
    except (TypeError, ValueError) as e:
        report.fail(where, f"id.json is not JSON: {e}")
        return
    if not report.check(isinstance(ident, dict), where, "id.json must be an object"):
        return
    report.check(isinstance(ident.get("agent_id"), int), where, "id.json: agent_id must be an integer")
    token = ident.get("agent_token")
    report.check(isinstance(token, str) and token, where, "id.json: agent_token must be a non-empty string "
                 "(the agent refuses to start without one)")
    # A token in a committed file is a leaked token.
    report.check(isinstance(token, str) and "REPLACE" in token.upper(), where,
                 "id.json: agent_token must be an obvious placeholder (containing REPLACE), never a real token")


def target_urls(node, path="$"):
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "targetUrl" and isinstance(value, dict):
                yield f"{path}.{key}", value
            else:
                yield from target_urls(value, f"{path}.{key}")
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from target_urls(value, f"{path}[{i}]")


def check_config_document(report, where, text):
    try:
        doc = json.loads(text)
    except (TypeError, ValueError) as e:
        report.fail(where, f"config.json is not JSON: {e}")
        return
    if not report.check(isinstance(doc, dict), where, "config.json must be an object"):
        return
    agent_config = doc.get("agentConfig")
    if not report.check(isinstance(agent_config, dict), where,
                        "config.json needs an agentConfig object (else: \"initial agent config is missing\")"):
        return
    # A ConfigMap is no place for a bearer token: the backend sends it.
    jwt = (agent_config.get("common") or {}).get("jwtToken")
    report.check(not jwt, where, "config.json holds a jwtToken; it belongs to the backend's answers, not a ConfigMap")
    for path, url in target_urls(doc):
        w = f"{where} {path}"
        report.check(url.get("scheme", "https") in ("http", "https"), w, "scheme must be http or https")
        port = url.get("port", 443)
        report.check(isinstance(port, int) and 0 < port < 65536, w, f"port {port!r} is not a port number")
        report.check(isinstance(url.get("host", "x"), str) and url.get("host", "x"), w, "host must be a name")
        headers = {k.lower() for k in (url.get("httpHeaders") or {})}
        report.check("authorization" not in headers, w, "an Authorization header in a ConfigMap leaks a credential")


QUANTITY_SUFFIXES = {
    "m": 1e-3, "": 1, "k": 1e3, "M": 1e6, "G": 1e9, "T": 1e12, "P": 1e15, "E": 1e18,
    "Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "Ti": 2**40, "Pi": 2**50, "Ei": 2**60,
}


def quantity(value):
    m = re.fullmatch(r"([0-9]+(?:\.[0-9]*)?(?:[eE][-+]?[0-9]+)?)([a-zA-Z]*)", str(value))
    if not m or m.group(2) not in QUANTITY_SUFFIXES:
        return None
    return float(m.group(1)) * QUANTITY_SUFFIXES[m.group(2)]


def mount_provider(path, mounts, volumes):
    """(volume, mount, key) that places `path` in the container: a file mount
    by subPath or a directory mount holding the volume's key."""
    for mount in mounts:
        volume = volumes.get(mount.get("name"))
        if volume is None:
            continue
        mount_path = mount.get("mountPath", "").rstrip("/")
        source = volume.get("configMap") or volume.get("secret")
        items = {i.get("path"): i.get("key") for i in (source or {}).get("items") or []}
        if mount.get("subPath"):
            if mount_path == path:
                sub = mount["subPath"]
                return volume, mount, items.get(sub, sub) if items else sub
        elif path.startswith(mount_path + "/"):
            name = path[len(mount_path) + 1:]
            if items:
                if name in items:
                    return volume, mount, items[name]
            else:
                return volume, mount, name
    return None


def writable_mount_for(path, mounts, volumes):
    for mount in mounts:
        mount_path = mount.get("mountPath", "").rstrip("/")
        volume = volumes.get(mount.get("name")) or {}
        if (path == mount_path or path.startswith(mount_path + "/")) and not mount.get("readOnly") \
                and "emptyDir" in volume and not mount.get("subPath"):
            return mount
    return None


def container_argv(container, image):
    """The process a container runs: command replaces the image's
    ENTRYPOINT (and drops its CMD), args replaces CMD."""
    if container.get("command"):
        return list(container["command"]) + list(container.get("args") or [])
    entrypoint = [image["entrypoint"]] + image.get("cmd_prefix", []) if image.get("entrypoint") else []
    args = container.get("args") if container.get("args") is not None else image.get("cmd", [])
    return (entrypoint + list(args)) or [None]


def container_env(container):
    return {e.get("name"): e.get("value") for e in container.get("env") or [] if isinstance(e, dict)}


def named_port(container, port):
    """A probe's or Service's port (a number or a container port's name) as a number."""
    if isinstance(port, int):
        return port
    for p in container.get("ports") or []:
        if p.get("name") == port:
            return p.get("containerPort")
    return None


def check_metrics_port(report, w, c, template):
    """PROMETHEUS_LISTEN, its container port and the scrape annotations agree;
    the metrics port of the container, or None without one."""
    listen = container_env(c).get(PROMETHEUS_ENV)
    annotations = (template.get("metadata") or {}).get("annotations") or {}
    if listen is None:
        report.check("prometheus.io/scrape" not in annotations, w,
                     f"scrape annotations without {PROMETHEUS_ENV}: nothing serves /metrics")
        return None
    m = re.fullmatch(r"(\d+\.\d+\.\d+\.\d+|\[[0-9a-fA-F:.]+\]):(\d+)", str(listen))
    if not report.check(m, w, f"{PROMETHEUS_ENV} {listen!r} is not ADDRESS:PORT"):
        return None
    host, port = m.group(1), int(m.group(2))
    # The kubelet and Prometheus reach the pod's address, never its loopback.
    report.check(host in ("0.0.0.0", "[::]"), w,
                 f"{PROMETHEUS_ENV} binds {host}: the kubelet and Prometheus reach the pod's address, not loopback")
    ports = [p for p in c.get("ports") or [] if p.get("containerPort") == port]
    report.check(ports and ports[0].get("name") == METRICS_PORT_NAME, w,
                 f"container port {port} ({PROMETHEUS_ENV}) must be declared, named {METRICS_PORT_NAME!r}")
    if "prometheus.io/scrape" in annotations:
        report.check(str(annotations.get("prometheus.io/port")) == str(port), w,
                     f"annotation prometheus.io/port {annotations.get('prometheus.io/port')!r} is not {port}")
        report.check(annotations.get("prometheus.io/path", METRICS_PATH) == METRICS_PATH, w,
                     f"annotation prometheus.io/path must be {METRICS_PATH}")
    return port


def check_http_probe(report, pw, probe, c, metrics_port):
    get = probe["httpGet"]
    report.check(get.get("path") == HEALTH_PATH, pw, f"httpGet path must be {HEALTH_PATH}")
    report.check(metrics_port is not None and named_port(c, get.get("port")) == metrics_port, pw,
                 f"httpGet port {get.get('port')!r} is not the metrics port of {PROMETHEUS_ENV}")
    report.check(get.get("scheme", "HTTP") == "HTTP", pw, "the metrics port speaks plain HTTP")


def check_metrics_service(report, where, doc, by_kind):
    """A Service over the agents' metrics ports."""
    body = doc.get("spec") or {}
    selector = body.get("selector") or {}
    pods = [w for kind in ("Deployment", "StatefulSet") for w in by_kind.get(kind, {}).values()]
    matched = []
    for workload in pods:
        template = (workload.get("spec") or {}).get("template") or {}
        labels = (template.get("metadata") or {}).get("labels") or {}
        if selector and all(labels.get(k) == v for k, v in selector.items()):
            matched.append(template)
    if not report.check(matched, where, "the Service's selector selects no agent pod"):
        return
    for port in body.get("ports") or []:
        for template in matched:
            for c in (template.get("spec") or {}).get("containers") or []:
                listen = container_env(c).get(PROMETHEUS_ENV)
                if listen is None:
                    continue
                want = int(str(listen).rsplit(":", 1)[1])
                report.check(named_port(c, port.get("targetPort", port.get("port"))) == want, where,
                             f"port {port.get('name')!r} does not reach the metrics port {want}")


def check_service_monitor(report, where, doc, by_kind):
    body = doc.get("spec") or {}
    selector = (body.get("selector") or {}).get("matchLabels") or {}
    services = [svc for svc in by_kind.get("Service", {}).values()
                if selector and all(((svc.get("metadata") or {}).get("labels") or {}).get(k) == v
                                    for k, v in selector.items())]
    if not report.check(services, where, "the ServiceMonitor selects no Service of the manifests"):
        return
    names = {p.get("name") for svc in services for p in (svc.get("spec") or {}).get("ports") or []}
    for endpoint in body.get("endpoints") or []:
        report.check(endpoint.get("port") in names, where, f"endpoint port {endpoint.get('port')!r} is no Service port name")
        report.check(endpoint.get("path", METRICS_PATH) == METRICS_PATH, where, f"endpoint path must be {METRICS_PATH}")
    report.check(body.get("endpoints"), where, "the ServiceMonitor has no endpoints")


def check_workload(report, where, doc, by_kind, image):
    kind = doc["kind"]
    body = doc.get("spec") or {}
    report.check(body.get("replicas", 1) == 1, where,
                 "replicas must be 1: two agents with one identity poll and post everything twice")
    if kind == "Deployment":
        report.check((body.get("strategy") or {}).get("type") == "Recreate", where,
                     "strategy must be Recreate: a rolling update runs the old and the new pod, one identity, at once")
    template = body.get("template") or {}
    selector = (body.get("selector") or {}).get("matchLabels") or {}
    labels = (template.get("metadata") or {}).get("labels") or {}
    report.check(selector and all(labels.get(k) == v for k, v in selector.items()), where,
                 "selector.matchLabels must select the pod template's labels")
    pod = template.get("spec") or {}
    report.check(pod.get("automountServiceAccountToken") is False, where,
                 "automountServiceAccountToken must be false: the agent never calls the Kubernetes API")
    pod_sc = pod.get("securityContext") or {}
    volumes = {v.get("name"): v for v in pod.get("volumes") or []}
    containers = pod.get("containers") or []
    agents = [c for c in containers if Path(container_argv(c, image)[0] or "").name == AGENT]
    if not report.check(len(agents) == 1, where, f"one container must run {AGENT}"):
        return None
    c = agents[0]
    w = f"{where} container {c.get('name')}"
    sc = c.get("securityContext") or {}

    def effective(key):
        return sc.get(key, pod_sc.get(key))

    uid = effective("runAsUser")
    security = [
        (effective("runAsNonRoot") is True, "runAsNonRoot must be true"),
        (isinstance(uid, int) and uid > 0, "runAsUser must be a non-zero UID"),
        ((effective("seccompProfile") or {}).get("type") == "RuntimeDefault", "seccompProfile must be RuntimeDefault"),
        (sc.get("allowPrivilegeEscalation") is False, "allowPrivilegeEscalation must be false"),
        (sc.get("readOnlyRootFilesystem") is True, "readOnlyRootFilesystem must be true"),
        (sc.get("privileged") is not True, "privileged must not be set"),
        ("ALL" in ((sc.get("capabilities") or {}).get("drop") or []), "capabilities must drop ALL"),
        (not (sc.get("capabilities") or {}).get("add"), "no capability may be added"),
    ]
    for ok, msg in security:
        report.check(ok, w, f"securityContext: {msg}")
    if image.get("uid") is not None:
        report.check(uid == image["uid"], w, f"runAsUser {uid} is not the image's USER {image['uid']}")

    resources = c.get("resources") or {}
    for section in ("requests", "limits"):
        for res in ("cpu", "memory"):
            value = (resources.get(section) or {}).get(res)
            report.check(value is not None and quantity(value) is not None, w,
                         f"resources.{section}.{res} must be set to a quantity (got {value!r})")
    for res in ("cpu", "memory"):
        req = quantity((resources.get("requests") or {}).get(res, "x"))
        lim = quantity((resources.get("limits") or {}).get(res, "x"))
        if req is not None and lim is not None:
            report.check(req <= lim, w, f"resources: the {res} request exceeds its limit")

    argv = container_argv(c, image)
    if image.get("entrypoint") and c.get("command"):
        report.check(c["command"][0] == image["entrypoint"], w,
                     f"command {c['command'][0]} is not where the image puts the agent ({image['entrypoint']})")
    opts, errors = parse_agent_argv(argv[1:])
    for e in errors:
        report.fail(w, f"agent command line: {e}")
    rpc_port = opts.get("rpc-port", DEFAULT_RPC_PORT)
    report.check(rpc_port != "0", w, "-rpc-port 0 turns the control API off, and the probes with it")

    metrics_port = check_metrics_port(report, w, c, template)
    for probe_name in ("livenessProbe", "readinessProbe"):
        probe = c.get(probe_name) or {}
        command = (probe.get("exec") or {}).get("command") or []
        pw = f"{w} {probe_name}"
        if probe_name == "readinessProbe" and probe.get("httpGet"):
            check_http_probe(report, pw, probe, c, metrics_port)
            continue
        how = f"an exec probe running `{AGENTCTL} ping`"
        if probe_name == "readinessProbe":
            how += f" or an httpGet of {HEALTH_PATH} on the metrics port"
        if not report.check(is_agentctl_ping(command), pw, f"must be {how}"):
            continue
        if image.get("bin_dir"):
            report.check(command[0] in (AGENTCTL, f"{image['bin_dir']}/{AGENTCTL}"), pw,
                         f"{command[0]} is not where the image puts {AGENTCTL}")
        ctl_opts, _ = parse_ctl_argv(command[1:])
        report.check(ctl_opts.get("port", DEFAULT_RPC_PORT) == rpc_port, pw,
                     f"pings port {ctl_opts.get('port', DEFAULT_RPC_PORT)} but the agent listens on {rpc_port}")
        # The kubelet gives up on the probe after timeoutSeconds; the client
        # must give up first to report "cannot reach" rather than be killed.
        ctl_timeout = float(ctl_opts.get("timeout", DEFAULT_CTL_TIMEOUT))
        probe_timeout = probe.get("timeoutSeconds", 1)
        report.check(probe_timeout > ctl_timeout, pw,
                     f"timeoutSeconds {probe_timeout} must exceed the client's --timeout {ctl_timeout:g}")

    mounts = c.get("volumeMounts") or []
    for flag, kind_key, kind_name, read_only_mode in (("config-file", "configMap", "ConfigMap", False),
                                                      ("zv-identity-file", "secret", "Secret", True)):
        path = opts.get(flag)
        fw = f"{w} -{flag}"
        if not report.check(path, fw, "is not given"):
            continue
        found = mount_provider(path, mounts, volumes)
        if not report.check(found and kind_key in found[0], fw,
                            f"{path} is not provided by a {kind_name} volume mount"):
            continue
        volume, mount, key = found
        source = volume[kind_key]
        report.check(mount.get("readOnly") is True, fw, f"the {kind_name} mount must be readOnly")
        name = source.get("name") if kind_key == "configMap" else source.get("secretName")
        target = by_kind.get(kind_name, {}).get(name)
        if not report.check(target is not None, fw, f"{kind_name} {name!r} is in none of the manifests"):
            continue
        files = secret_files(target) if kind_key == "secret" else (target.get("data") or {})
        report.check(key in files, fw, f"{kind_name} {name!r} has no key {key!r}")
        if read_only_mode:
            mode = source.get("defaultMode", 0o644)
            report.check(mode & 0o007 == 0, fw, f"defaultMode {oct(mode)} lets every user read the identity")

    # With a read-only root the agent's working directory and /tmp must be
    # writable volumes, and so must a log file's directory.
    writable = [c.get("workingDir") or image.get("workdir") or "/", "/tmp"]
    logger = opts.get("logger")
    if logger and logger != "stdout":
        writable.append(os.path.dirname(logger) if logger.startswith("/") else writable[0])
    for path in writable:
        report.check(writable_mount_for(path, mounts, volumes), w,
                     f"{path} must be on a writable emptyDir: the root filesystem is read-only")
    return argv


def check_kubernetes(report, image):
    docs = load_manifests(report)
    by_kind = {}
    for where, doc in docs:
        by_kind.setdefault(doc.get("kind"), {})[doc["metadata"].get("name")] = doc
    namespaces = set(by_kind.get("Namespace", {}))
    used = {doc["metadata"].get("namespace") for _, doc in docs if doc.get("kind") != "Namespace"}
    report.check(len(used) == 1 and None not in used, rel(KUBE_DIR),
                 f"every object needs the same explicit namespace (found {sorted(map(str, used))})")
    if namespaces:
        report.check(used <= namespaces, rel(KUBE_DIR), f"namespaces {sorted(map(str, used - namespaces))} are not "
                     "created by the manifests")

    argv = None
    for where, doc in docs:
        kind = doc.get("kind")
        if kind == "Secret":
            files = secret_files(doc)
            if report.check("id.json" in files, where, "the identity Secret needs an id.json key"):
                check_identity(report, where, files["id.json"])
        elif kind == "ConfigMap":
            if report.check("config.json" in (doc.get("data") or {}), where, "the ConfigMap needs a config.json key"):
                check_config_document(report, where, doc["data"]["config.json"])
        elif kind in ("Deployment", "StatefulSet"):
            argv = check_workload(report, where, doc, by_kind, image) or argv
        elif kind == "Service":
            check_metrics_service(report, where, doc, by_kind)
        elif kind == "ServiceMonitor":
            check_service_monitor(report, where, doc, by_kind)
        elif kind != "Namespace":
            report.fail(where, f"unexpected kind {kind}")
    report.check(by_kind.get("Deployment") or by_kind.get("StatefulSet"), rel(KUBE_DIR), "no Deployment or StatefulSet")
    return by_kind, argv


# ---------------------------------------------------------------- Containerfile


def containerfile_instructions(text):
    """(instruction, arguments) pairs: comment lines dropped, continuations joined."""
    out, current = [], ""
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("#") or (not stripped and not current):
            continue
        if stripped.endswith("\\"):
            current += stripped[:-1] + " "
            continue
        current += stripped
        if current.strip():
            word, _, rest = current.strip().partition(" ")
            out.append((word.upper(), rest.strip()))
        current = ""
    return out


def exec_form(args):
    try:
        value = json.loads(args)
    except ValueError:
        return None
    return value if isinstance(value, list) and all(isinstance(v, str) for v in value) else None


def apt_packages(run_args):
    packages = []
    for command in re.split(r"&&|;|\|\|", run_args):
        words = shlex.split(command)
        if "apt-get" in words and "install" in words:
            packages += [w for w in words[words.index("install") + 1:] if not w.startswith("-")]
    return packages


def check_containerfile(report):
    where = rel(CONTAINERFILE)
    image = {}
    if not report.check(CONTAINERFILE.is_file(), where, "is missing"):
        return image
    stages = []
    for word, args in containerfile_instructions(CONTAINERFILE.read_text()):
        if word == "FROM":
            parts = args.split()
            stages.append({"from": parts[0], "name": parts[2] if len(parts) > 2 and parts[1].upper() == "AS" else None,
                           "ins": []})
        elif report.check(stages, where, f"{word} before the first FROM"):
            stages[-1]["ins"].append((word, args))
    if not report.check(len(stages) >= 2, where, "needs a build stage and a runtime stage"):
        return image
    build, final = stages[0], stages[-1]
    # The context is the repository root; its build directories hold
    # gigabytes a clean build does not use.
    ignore = CONTAINERFILE.with_name(CONTAINERFILE.name + ".dockerignore")
    patterns = ignore.read_text().split() if ignore.is_file() else []
    report.check(any(p.strip("/") == "build" for p in patterns), rel(ignore),
                 "must exist and leave build/ out of the build context")
    report.check(re.fullmatch(r"debian:bookworm(@sha256:[0-9a-f]+)?", build["from"]), where,
                 f"the build stage must start FROM debian:bookworm, not {build['from']}")
    report.check(re.fullmatch(r"debian:bookworm-slim(@sha256:[0-9a-f]+)?", final["from"]), where,
                 f"the final stage must start FROM debian:bookworm-slim, not {final['from']}")
    build_runs = " ".join(a for w, a in build["ins"] if w == "RUN")
    report.check("--preset release" in build_runs, where, "the build stage must configure the release preset")
    for target in (AGENT, AGENTCTL):
        report.check(re.search(rf"--target\b[^&;]*\b{target}\b", build_runs), where,
                     f"the build stage must build {target}")

    stage_names = {s["name"] for s in stages[:-1] if s["name"]} | {str(i) for i in range(len(stages) - 1)}
    copied = {}
    installed = []
    for word, args in final["ins"]:
        if word == "RUN":
            installed += apt_packages(args)
        elif word in ("COPY", "ADD"):
            words = shlex.split(args)
            flags = [w for w in words if w.startswith("--")]
            paths = [w for w in words if not w.startswith("--")]
            if word == "ADD" or not any(f.split("=", 1)[0] == "--from" for f in flags):
                report.fail(where, f"{word} {args}: the final stage takes files from the build stage only "
                            "(configuration and identity are mounted at run time)")
                continue
            source_stage = next(f.split("=", 1)[1] for f in flags if f.startswith("--from="))
            report.check(source_stage in stage_names, where, f"COPY --from={source_stage} names no earlier stage")
            dest = paths[-1]
            for src in paths[:-1]:
                copied[Path(src).name] = dest.rstrip("/") + "/" + Path(src).name if dest.endswith("/") else dest
        elif word in ("ENV", "ARG", "LABEL"):
            report.check(not re.search(r"TOKEN|SECRET|PASSW|agent_token", args, re.I), where,
                         f"{word} {args}: no credential may be baked into the image")
        elif word == "USER":
            m = re.fullmatch(r"(\d+)(?::(\d+))?", args)
            if report.check(m and int(m.group(1)) != 0, where,
                            f"USER {args}: must be a numeric non-root UID (Kubernetes' runAsNonRoot checks numbers)"):
                image["uid"] = int(m.group(1))
        elif word == "WORKDIR":
            image["workdir"] = args
        elif word == "ENTRYPOINT":
            form = exec_form(args)
            if report.check(form, where, "ENTRYPOINT must be in exec form (signals reach the agent, not a shell)"):
                image["entrypoint"] = form[0]
                image["cmd_prefix"] = form[1:]
        elif word == "CMD":
            form = exec_form(args)
            if report.check(form is not None, where, "CMD must be in exec form"):
                image["cmd"] = form
        elif word == "HEALTHCHECK":
            m = re.search(r"\bCMD\s+(\[.*\])", args)
            image["healthcheck"] = exec_form(m.group(1)) if m else None
    for package in installed:
        report.check(not package.endswith("-dev") and package not in BUILD_ONLY_PACKAGES, where,
                     f"the final stage installs the build package {package}")
    image["packages"] = set(installed)
    for binary in (AGENT, AGENTCTL):
        report.check(binary in copied, where, f"the final stage must copy {binary} from the build stage")
    report.check(image.get("uid") is not None, where, "the final stage must end with a numeric USER")
    if image.get("entrypoint"):
        report.check(copied.get(AGENT) == image["entrypoint"], where,
                     f"ENTRYPOINT {image['entrypoint']} is not where {AGENT} is copied ({copied.get(AGENT)})")
        image["bin_dir"] = os.path.dirname(image["entrypoint"])
        argv = [image["entrypoint"]] + image.get("cmd_prefix", []) + image.get("cmd", [])
        opts, errors = parse_agent_argv(argv[1:])
        for e in errors:
            report.fail(where, f"ENTRYPOINT/CMD: {e}")
        for flag in ("config-file", "zv-identity-file"):
            report.check(str(opts.get(flag, "")).startswith("/"), where,
                         f"ENTRYPOINT/CMD must read -{flag} from an absolute, mounted path")
        image["argv"] = argv
        if image.get("healthcheck"):
            hc = image["healthcheck"]
            if report.check(is_agentctl_ping(hc), where, "HEALTHCHECK must run zv-agentctl ping"):
                ctl_opts, _ = parse_ctl_argv(hc[1:])
                report.check(ctl_opts.get("port", DEFAULT_RPC_PORT) == opts.get("rpc-port", DEFAULT_RPC_PORT), where,
                             "HEALTHCHECK pings another port than the agent's -rpc-port")
    return image


def check_image_paths_match(report, image, kube_argv):
    """The image's default command and the Deployment read the same files."""
    if not image.get("argv") or not kube_argv:
        return
    image_opts, _ = parse_agent_argv(image["argv"][1:])
    kube_opts, _ = parse_agent_argv(kube_argv[1:])
    for flag in ("config-file", "zv-identity-file", "rpc-port"):
        report.check(image_opts.get(flag) == kube_opts.get(flag), rel(KUBE_DIR),
                     f"-{flag} is {kube_opts.get(flag)!r} in the Deployment but {image_opts.get(flag)!r} in the image")


def library_packages(binary):
    """{soname: Debian package or None} for the libraries `binary` names
    (NEEDED), resolved as the loader resolves them."""
    out = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True, check=True).stdout
    sonames = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    ldd = subprocess.run(["ldd", str(binary)], capture_output=True, text=True).stdout
    paths = {}
    for soname in sonames:
        m = re.search(rf"^\s*{re.escape(soname)} => (\S+)", ldd, re.M)
        if not m:
            continue
        # Merged /usr: dpkg knows one spelling of the path.
        found = {m.group(1), os.path.realpath(m.group(1))}
        found |= {"/usr" + p for p in found if p.startswith("/lib")}
        found |= {p[4:] for p in found if p.startswith("/usr/lib")}
        paths[soname] = found
    every = sorted(set().union(*paths.values())) if paths else []
    # One dpkg call for all: it is slow to start. It fails for the spellings
    # it does not know and still names the owners of the others.
    r = subprocess.run(["dpkg", "-S"] + every, capture_output=True, text=True) if every else None
    owner = {}
    for line in (r.stdout if r else "").splitlines():
        package, _, path = line.partition(": ")
        owner[path.strip()] = package.split(":", 1)[0].strip()
    return {soname: next((owner[p] for p in sorted(paths.get(soname, ())) if p in owner), None) for soname in sonames}


def check_runtime_libraries(report, image, binaries):
    """Every library the built binaries load comes from a package the final
    stage installs (or the base image has): the image would not start else."""
    if not image.get("packages"):
        return
    if not (shutil.which("readelf") and shutil.which("ldd") and shutil.which("dpkg")):
        report.note("readelf, ldd or dpkg missing: runtime libraries of the image not checked against the binaries")
        return
    checked = set()
    for binary in dict.fromkeys(str(Path(b).resolve()) for b in binaries if b):
        if not Path(binary).is_file():
            continue
        packages = library_packages(binary)
        if any(re.match(r"lib[atm]san|libubsan", lib) for lib in packages):
            continue  # a sanitizer build loads what no release image has
        checked.add(Path(binary).name)
        for lib, package in packages.items():
            if package is None:
                report.note(f"{Path(binary).name}: no Debian package owns {lib}; not checked")
                continue
            report.check(package in image["packages"] or package in BASE_IMAGE_PACKAGES, rel(CONTAINERFILE),
                         f"{Path(binary).name} needs {lib} from {package}, which the final stage does not install")
    if checked:
        print(f"checked the image's runtime packages against: {', '.join(sorted(checked))}")
    else:
        report.note("no release build of the binaries here: runtime libraries of the image not checked against them")


# ---------------------------------------------------------------- systemd


def parse_unit(text):
    """[(section, key, value)], continuation lines joined, comments dropped."""
    entries, section, pending = [], None, None
    for raw in text.splitlines():
        line = raw.strip()
        if pending is not None:
            pending += " " + line.rstrip("\\").strip()
            if not line.endswith("\\"):
                entries.append((section, *pending.split("=", 1)))
                pending = None
            continue
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
        elif "=" in line:
            if line.endswith("\\"):
                pending = line[:-1].strip()
            else:
                key, value = line.split("=", 1)
                entries.append((section, key.strip(), value.strip()))
    return [(s, k.strip(), v.strip()) for s, k, v in entries]


def unit_command(value):
    """A systemd command line as argv: prefixes stripped, quoting undone,
    `$$` as the literal `$` systemd passes on."""
    value = value.lstrip("-@:+!")
    return [w.replace("$$", "$") for w in shlex.split(value)]


def check_unit(report):
    where = rel(UNIT)
    if not report.check(UNIT.is_file(), where, "is missing"):
        return None
    entries = parse_unit(UNIT.read_text())
    service = {}
    for section, key, value in entries:
        if section == "Service":
            # Repeated keys add to each other, an empty value resets.
            service[key] = (service.get(key, []) + [value]) if value else []
    one = {k: (v[-1] if v else "") for k, v in service.items()}

    def yes(key):
        return one.get(key, "").lower() in ("yes", "true", "1", "on")

    required = [
        (yes("DynamicUser") or one.get("User") not in (None, "", "root", "0"), "DynamicUser=yes or a dedicated User="),
        (one.get("StateDirectory"), "StateDirectory="),
        (one.get("LogsDirectory"), "LogsDirectory="),
        (one.get("ConfigurationDirectory"), "ConfigurationDirectory="),
        (one.get("ProtectSystem") == "strict", "ProtectSystem=strict"),
        (yes("ProtectHome"), "ProtectHome=yes"),
        (yes("PrivateTmp"), "PrivateTmp=yes"),
        (yes("NoNewPrivileges"), "NoNewPrivileges=yes"),
        (yes("ProtectKernelTunables"), "ProtectKernelTunables=yes"),
        (yes("ProtectKernelModules"), "ProtectKernelModules=yes"),
        (yes("ProtectControlGroups"), "ProtectControlGroups=yes"),
        ("CapabilityBoundingSet" in service and not any(service["CapabilityBoundingSet"]),
         "CapabilityBoundingSet= (empty: the agent needs no capability)"),
        (any("@system-service" in v.split() for v in service.get("SystemCallFilter", [])),
         "SystemCallFilter=@system-service"),
        (one.get("Restart") == "on-failure", "Restart=on-failure"),
    ]
    for ok, what in required:
        report.check(ok, where, f"[Service] needs {what}")
    families = set(" ".join(service.get("RestrictAddressFamilies", [])).split())
    report.check({"AF_INET", "AF_INET6"} <= families <= {"AF_INET", "AF_INET6", "AF_UNIX", "AF_NETLINK"}, where,
                 f"RestrictAddressFamilies= must allow IPv4 and IPv6 and nothing beyond AF_UNIX and AF_NETLINK "
                 f"(has {sorted(families)})")

    start = service.get("ExecStart", [])
    if not report.check(len(start) == 1, where, "needs exactly one ExecStart="):
        return None
    argv = unit_command(start[0])
    report.check(Path(argv[0]).name == AGENT and argv[0].startswith("/"), where,
                 f"ExecStart must run {AGENT} by absolute path")
    opts, errors = parse_agent_argv(argv[1:])
    for e in errors:
        report.fail(where, f"ExecStart: {e}")
    config_dir = one.get("ConfigurationDirectory", "").split()
    credentials = {v.split(":", 1)[0] for v in service.get("LoadCredential", [])}
    config = opts.get("config-file", "")
    report.check(any(config.startswith(p) for d in config_dir for p in (f"%E/{d}/", f"/etc/{d}/")), where,
                 "-config-file must be in the ConfigurationDirectory")
    identity = opts.get("zv-identity-file", "")
    report.check((identity.startswith("%d/") and identity[3:] in credentials)
                 or any(identity.startswith(p) for d in config_dir for p in (f"%E/{d}/", f"/etc/{d}/")), where,
                 "-zv-identity-file must be a LoadCredential= credential (%d/NAME) or in the ConfigurationDirectory")
    logger = opts.get("logger", "")
    logs_dir = one.get("LogsDirectory", "").split()
    report.check(logger == "stdout"
                 or any(logger.startswith(p) for d in logs_dir for p in (f"%L/{d}/", f"/var/log/{d}/")), where,
                 "-logger must be stdout or a file in the LogsDirectory (the rest of the system is read-only)")
    rpc_port = opts.get("rpc-port", DEFAULT_RPC_PORT)
    stop = service.get("ExecStop", [])
    stop_argv = unit_command(stop[0]) if stop else None
    if stop_argv:
        text = " ".join(stop_argv)
        for m in re.finditer(rf"{AGENTCTL}\b(.*?)(?:[;&|]|$)", text):
            ctl_opts, _ = parse_ctl_argv(shlex.split(m.group(1)))
            report.check(ctl_opts.get("port", DEFAULT_RPC_PORT) == rpc_port, where,
                         "ExecStop calls another port than the agent's -rpc-port")
    return {"argv": argv, "stop": stop_argv}


def check_unit_with_systemd(report):
    where = rel(UNIT)
    tool = shutil.which("systemd-analyze")
    if not tool:
        report.note("systemd-analyze is not installed: the unit was checked without systemd")
        return
    with tempfile.TemporaryDirectory(prefix="zv-unit-") as tmp:
        # verify fails on an ExecStart= binary that does not exist, and the
        # agent is not installed where the unit expects it on a build host:
        # the copy runs /bin/true instead, everything else as written.
        copy = Path(tmp) / UNIT.name
        text = UNIT.read_text()
        text = re.sub(rf"(?m)^(Exec\w+=[-@:+!]*)/\S*/(?:{AGENT}|{AGENTCTL})\b", r"\1/bin/true", text)
        copy.write_text(text)
        r = subprocess.run([tool, "verify", "--man=no", str(copy)], capture_output=True, text=True)
        output = (r.stdout + r.stderr).strip()
        # verify only warns about an unknown key or a bad value; any line
        # about the unit is a mistake in it.
        about_unit = [l for l in output.splitlines() if UNIT.name in l or tmp in l]
        report.check(r.returncode == 0 and not about_unit, where, f"systemd-analyze verify:\n{output}")
        for line in output.splitlines():
            if line not in about_unit:
                report.note(f"systemd-analyze verify: {line}")
        # Exposure 0-100, shown as 0.0-10.0. The unit rates about 1.1 with
        # systemd 252; 3.0 leaves room for the checks of later versions.
        r = subprocess.run([tool, "security", "--offline=yes", "--threshold=30", str(copy)],
                           capture_output=True, text=True)
        if "--offline" in r.stderr or "--threshold" in r.stderr:
            report.note("this systemd-analyze cannot rate a unit file offline: exposure not checked")
        else:
            summary = [l for l in r.stdout.splitlines() if "Overall exposure" in l]
            report.check(r.returncode == 0, where, f"systemd-analyze security rates the unit above 3.0: {summary}")


# ---------------------------------------------------------------- live runs


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def backend_document(configmap_text, port):
    """The ConfigMap's document, every endpoint moved to a closed port on
    127.0.0.1: the agent starts as it would, and contacts nothing else."""
    doc = json.loads(configmap_text)
    for _, url in target_urls(doc):
        url.update({"scheme": "http", "host": "127.0.0.1", "port": port})
    return json.dumps(doc)


class RunningAgent:
    def __init__(self, argv, workdir, env):
        self.out = open(Path(workdir) / "agent.out", "w+b")
        self.proc = subprocess.Popen(argv, cwd=workdir, env=env, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)

    def output(self):
        self.out.flush()
        self.out.seek(0)
        return self.out.read().decode(errors="replace")[-3000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.out.close()


def run_ctl(command, env, timeout=60):
    return subprocess.run(command, capture_output=True, text=True, env=env, timeout=timeout)


def http_get(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
            return r.status, r.read().decode()
    except (OSError, urllib.error.URLError) as e:
        return None, str(e)


def live_check(report, name, argv, health, stop, files, agent_bin, ctl_bin, http_paths=()):
    """Starts the agent with a recipe's command line (its files and port
    swapped for the test's), runs the recipe's health commands until one
    answers, then its HTTP probes (the metrics server on a port of the
    test's, on loopback), then its stop command, and expects a clean exit."""
    with tempfile.TemporaryDirectory(prefix="zv-deploy-") as tmp:
        port = str(free_port())
        metrics_port = free_port()
        replacements = {"rpc-port": port}
        for flag, text in files.items():
            path = Path(tmp) / f"{flag}.json"
            path.write_text(text)
            replacements[flag] = str(path)
        opts, _ = parse_agent_argv(argv[1:])
        if opts.get("logger") not in (None, "stdout"):
            replacements["logger"] = str(Path(tmp) / "agent.log")
        real_argv = [agent_bin] + replace_flag_values(argv[1:], replacements)
        old_port = opts.get("rpc-port", DEFAULT_RPC_PORT)

        def localize(command):
            """The recipe's command on this machine: its zv-agentctl path and
            port (as argv words or inside a shell string) swapped."""
            out = [re.sub(rf"(/\S*/)?{AGENTCTL}\b", lambda _: ctl_bin, w) for w in command]
            out = replace_ctl_port(out, old_port, port)
            return [re.sub(rf"(--?port[ =]){old_port}\b", lambda m: m.group(1) + port, w) for w in out]

        env = {k: v for k, v in os.environ.items() if k not in ("PPROF_HTTP_PORT", PROMETHEUS_ENV)}
        # Leaks are the sanitizer tests' business; here only the exit code counts.
        env["ASAN_OPTIONS"] = "detect_leaks=0"
        if http_paths:
            env[PROMETHEUS_ENV] = f"127.0.0.1:{metrics_port}"
        agent = RunningAgent(real_argv, tmp, env)
        try:
            first = localize(health[0][1])
            deadline = time.monotonic() + 60
            answered = False
            while time.monotonic() < deadline and agent.proc.poll() is None:
                if run_ctl(first, env).returncode == 0:
                    answered = True
                    break
                time.sleep(0.2)
            if not answered:
                state = "running" if agent.proc.poll() is None else f"exited {agent.proc.returncode}"
                report.fail(name, f"{' '.join(first)} never succeeded against {' '.join(real_argv)} "
                            f"(agent {state}):\n{agent.output()}")
                return
            for label, command in health[1:]:
                r = run_ctl(localize(command), env)
                report.check(r.returncode == 0, name, f"{label} failed ({r.returncode}): {r.stderr.strip()}")
            for label, path in http_paths:
                status, body = http_get(metrics_port, path)
                report.check(status == 200, name, f"{label} GET {path} answered {status}: {body}")
            stop_env = dict(env, MAINPID=str(agent.proc.pid))
            stopper = subprocess.Popen(localize(stop), env=stop_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       text=True)
            # Reaping the agent here is what lets a stop command that waits
            # for the process (kill -0) see it gone, as under systemd.
            try:
                code = agent.proc.wait(timeout=60)
                report.check(code == 0, name,
                             f"exit code {code} after `{' '.join(stop)}` (0 expected):\n{agent.output()}")
            except subprocess.TimeoutExpired:
                report.fail(name, f"the agent did not stop after `{' '.join(stop)}`")
            try:
                out, _ = stopper.communicate(timeout=60)
                report.check(stopper.returncode == 0, name, f"the stop command failed ({stopper.returncode}): {out}")
            except subprocess.TimeoutExpired:
                stopper.kill()
                stopper.communicate()
                report.fail(name, "the stop command did not return after the agent had exited")
        finally:
            agent.stop()


def replace_ctl_port(command, old_port, new_port):
    """zv-agentctl's --port value, in an argv or inside a shell string."""
    out, i = [], 0
    while i < len(command):
        w = command[i]
        if re.fullmatch(r"--?port", w) and i + 1 < len(command) and command[i + 1] == old_port:
            out += [w, new_port]
            i += 2
            continue
        out.append(w)
        i += 1
    return out


def check_live(report, by_kind, kube_argv, image, unit, agent_bin, ctl_bin):
    if not (agent_bin and ctl_bin and Path(agent_bin).is_file() and Path(ctl_bin).is_file()):
        report.note("no agent and zv-agentctl binaries (--agent-bin, --agentctl-bin, or build/release): "
                    "the recipes' command lines were not run")
        return
    configmaps = [d for d in by_kind.get("ConfigMap", {}).values() if "config.json" in (d.get("data") or {})]
    secrets = [secret_files(d) for d in by_kind.get("Secret", {}).values()]
    secrets = [s for s in secrets if s.get("id.json")]
    if not configmaps or not secrets:
        return
    try:
        files = {"config-file": backend_document(configmaps[0]["data"]["config.json"], free_port()),
                 "zv-identity-file": secrets[0]["id.json"]}
    except (ValueError, AttributeError, TypeError):
        report.note("the ConfigMap's config.json is unusable (see above): the recipes' command lines were not run")
        return
    shutdown = [AGENTCTL, "--port", DEFAULT_RPC_PORT, "shutdown", '{"time":0}']

    runs = []
    workload = next(iter((by_kind.get("Deployment") or by_kind.get("StatefulSet") or {}).values()), None)
    if kube_argv and workload:
        container = next((c for c in workload["spec"]["template"]["spec"]["containers"]
                          if (c.get("livenessProbe") or {}).get("exec")), {})
        opts, _ = parse_agent_argv(kube_argv[1:])
        port = opts.get("rpc-port", DEFAULT_RPC_PORT)
        health = [(p, container[p]["exec"]["command"]) for p in ("livenessProbe", "readinessProbe")
                  if (container.get(p) or {}).get("exec")]
        http_paths = [(p, container[p]["httpGet"].get("path", "/")) for p in ("livenessProbe", "readinessProbe")
                      if (container.get(p) or {}).get("httpGet")]
        annotations = (workload["spec"]["template"].get("metadata") or {}).get("annotations") or {}
        if annotations.get("prometheus.io/scrape") == "true":
            http_paths.append(("scrape", annotations.get("prometheus.io/path", METRICS_PATH)))
        if health:
            runs.append(("kubernetes Deployment", kube_argv, health,
                         [w.replace(DEFAULT_RPC_PORT, port) for w in shutdown], http_paths))
    if image.get("argv") and image.get("healthcheck"):
        opts, _ = parse_agent_argv(image["argv"][1:])
        port = opts.get("rpc-port", DEFAULT_RPC_PORT)
        runs.append(("Containerfile ENTRYPOINT/CMD", image["argv"], [("HEALTHCHECK", image["healthcheck"])],
                     [w.replace(DEFAULT_RPC_PORT, port) for w in shutdown], ()))
    if unit and unit.get("stop"):
        opts, _ = parse_agent_argv(unit["argv"][1:])
        port = opts.get("rpc-port", DEFAULT_RPC_PORT)
        runs.append(("systemd ExecStart/ExecStop", unit["argv"], [("ping", [AGENTCTL, "--port", port, "ping"])],
                     unit["stop"], ()))
    for name, argv, health, stop, http_paths in runs:
        live_check(report, name, argv, health, stop, files, agent_bin, ctl_bin, http_paths)
        print(f"ran: {name}")


# ---------------------------------------------------------------- main


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    release = ROOT / "build" / "release" / "src"
    parser.add_argument("--agent-bin", default=str(release / "main" / AGENT))
    parser.add_argument("--agentctl-bin", default=str(release / "ctl" / AGENTCTL))
    args = parser.parse_args()
    # The agent runs in a scratch directory: relative paths would not hold.
    args.agent_bin, args.agentctl_bin = (str(Path(p).resolve()) for p in (args.agent_bin, args.agentctl_bin))

    report = Report()
    image = check_containerfile(report)
    by_kind, kube_argv = check_kubernetes(report, image)
    check_image_paths_match(report, image, kube_argv)
    check_runtime_libraries(report, image, [args.agent_bin, args.agentctl_bin,
                                            release / "main" / AGENT, release / "ctl" / AGENTCTL])
    unit = check_unit(report)
    check_unit_with_systemd(report)
    check_live(report, by_kind, kube_argv, image, unit, args.agent_bin, args.agentctl_bin)

    if report.failures:
        print(f"check_deploy: {len(report.failures)} problem(s):", file=sys.stderr)
        for f in report.failures:
            print(f"  - {f}", file=sys.stderr)
        return 1
    print("check_deploy: the recipes under deploy/ pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())
