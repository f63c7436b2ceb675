#!/usr/bin/env python3
"""A small backend for the agent's benchmarks (bench/soak, bench/memory_attacks).

Serves the configuration document of DOC (read again when the file changes),
takes the agent's results, stats and events, keeps only counts and the last
stats body (nothing piles up on disk), and answers data posts badly on a
schedule when --faults is given, repeating every --fault-period seconds of
wall-clock time (offsets from a multiple of the period since the epoch, so
that with 600 they fall on minutes 1, 2 and 3 of every ten, just when the
agent posts what its periodic tasks collected at the whole minute):

    offset   0- 60 s   normal
    offset  60- 90 s   data posts refused with 500
    offset 120-150 s   every answer 2 s late
    offset 180-210 s   down: the port stops listening (connections refused)
    the rest           normal

Every --status-every seconds (and at exit) it writes the counts to
OUT/counts.json (atomically); OUT/stats.json holds the last stats body.
A file OUT/faults-off ends the schedule (the soak's drain at the end).
The document's agentConfig.common.jwtToken is set to a fixed token; any
bearer token is accepted (this is a bench, not a security test).

    soak_backend.py --doc DOC --out DIR --port PORT [--faults] [--fault-period 600]
"""
import argparse, hashlib, json, os, signal, socket, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

JWT = 'bench-jwt-token'
ap = argparse.ArgumentParser()
ap.add_argument('--doc', required=True)
ap.add_argument('--out', required=True)
ap.add_argument('--port', type=int, required=True)
ap.add_argument('--faults', action='store_true')
ap.add_argument('--fault-period', type=int, default=600)
ap.add_argument('--status-every', type=float, default=5)
args = ap.parse_args()
os.makedirs(args.out, exist_ok=True)
t0 = time.time()
lock = threading.Lock()
counts = {
    'startedAt': t0, 'configRequests': 0, 'statsPosts': 0, 'eventPosts': 0,
    # Data posts as they arrived, and how each was answered.
    'dataPosts': 0, 'dataOk': 0, 'dataRefused500': 0, 'dataSlow': 0, 'dataBytes': 0, 'dataMaxBytes': 0,
    'downPeriods': 0, 'okByTask': {}, 'itemStatus': {}, 'otherRequests': 0,
    # The last result of each task item, in short: status, error, size, query accounting.
    'lastItem': {},
}


def summary(it):
    out = {'status': it.get('status'), 'dataBytes': len(it.get('data') or '')}
    if it.get('error'):
        out['error'] = json.dumps(it['error'])[:300]
    try:
        data = json.loads(it.get('data') or 'null')
    except ValueError:
        return out
    if isinstance(data, dict):
        if 'snmpMeta' in data:
            out['snmpMeta'] = json.dumps(data['snmpMeta'])[:400]
        for key in ('results', 'interfaces', 'devices'):
            if isinstance(data.get(key), list):
                out[key] = len(data[key])
    return out
doc_cache = {'mtime': None, 'body': b'{}'}


def phase():
    """'normal', 'refuse', 'slow' or 'down' at this moment."""
    if not args.faults or os.path.exists(os.path.join(args.out, 'faults-off')):
        return 'normal'
    off = time.time() % args.fault_period
    if 60 <= off < 90: return 'refuse'
    if 120 <= off < 150: return 'slow'
    if 180 <= off < 210: return 'down'
    return 'normal'


def document():
    try:
        m = os.stat(args.doc).st_mtime_ns
        if m != doc_cache['mtime']:
            with open(args.doc) as f:
                d = json.load(f)
            # Versions from the content, as zv-dev-backend makes them: an edit reaches the agent.
            d.setdefault('configVersion', 'cfg-' + hashlib.sha1(json.dumps(d.get('agentConfig'), sort_keys=True).encode()).hexdigest()[:8])
            d.setdefault('tasksVersion', 'tasks-' + hashlib.sha1(json.dumps(d.get('tasks'), sort_keys=True).encode()).hexdigest()[:8])
            d.setdefault('agentConfig', {}).setdefault('common', {})['jwtToken'] = JWT
            doc_cache['body'] = json.dumps(d).encode()
            doc_cache['mtime'] = m
    except (OSError, ValueError) as e:
        print(f'backend: document {args.doc}: {e}; keeping the last good one', flush=True)
    return doc_cache['body']


def write_counts():
    with lock:
        snap = json.dumps(dict(counts, phase=phase(), at=time.time()), indent=1)
    tmp = os.path.join(args.out, 'counts.json.tmp')
    with open(tmp, 'w') as f:
        f.write(snap)
    os.replace(tmp, os.path.join(args.out, 'counts.json'))


live = set()  # open connections: going down closes them too, not only the port


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def setup(self):
        super().setup()
        with lock:
            live.add(self.connection)

    def finish(self):
        with lock:
            live.discard(self.connection)
        try:
            super().finish()
        except OSError:
            pass

    def log_message(self, *a):
        pass

    def answer(self, status, body=b''):
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with lock:
            counts['otherRequests'] += 1
        self.answer(404)

    def do_POST(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n) if n else b''
        p = self.path
        ph = phase()
        if ph == 'slow':
            time.sleep(2)
        if '/remote-collection/config/' in p:
            with lock:
                counts['configRequests'] += 1
            return self.answer(200, document())
        if '/remote-collection/stats/' in p:
            with lock:
                counts['statsPosts'] += 1
            tmp = os.path.join(args.out, 'stats.json.tmp')
            with open(tmp, 'wb') as f:
                f.write(body)
            os.replace(tmp, os.path.join(args.out, 'stats.json'))
            return self.answer(200, b'{}')
        if '/sentry/' in p:
            with lock:
                counts['eventPosts'] += 1
            return self.answer(200, b'{}')
        if '/remote-collection/data/' in p:
            with lock:
                counts['dataPosts'] += 1
                counts['dataBytes'] += len(body)
                counts['dataMaxBytes'] = max(counts['dataMaxBytes'], len(body))
                if ph == 'slow':
                    counts['dataSlow'] += 1
                if ph == 'refuse':
                    counts['dataRefused500'] += 1
            if ph == 'refuse':
                return self.answer(500, b'{"error":"refused on schedule"}')
            task, items = '?', []
            try:
                d = json.loads(body)
                task = str(d.get('id'))
                for it in d.get('data') or []:
                    items.append((str(it.get('id')), str(it.get('status')), summary(it)))
            except (ValueError, AttributeError, TypeError):
                pass
            with lock:
                counts['dataOk'] += 1
                counts['okByTask'][task] = counts['okByTask'].get(task, 0) + 1
                for item, st, summ in items:
                    k = f'{task}:{item}:{st}'
                    counts['itemStatus'][k] = counts['itemStatus'].get(k, 0) + 1
                    counts['lastItem'][f'{task}:{item}'] = summ
            return self.answer(200, b'{}')
        with lock:
            counts['otherRequests'] += 1
        self.answer(404)


class Server(ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True


stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *a: stop.set())
signal.signal(signal.SIGINT, lambda *a: stop.set())


def status_loop():
    while not stop.wait(args.status_every):
        write_counts()


threading.Thread(target=status_loop, daemon=True).start()
print(f'backend: 127.0.0.1:{args.port}, faults {"on" if args.faults else "off"}', flush=True)
while not stop.is_set():
    if phase() == 'down':
        with lock:
            counts['downPeriods'] += 1
        print(f'backend: down at {time.strftime("%H:%M:%S")}', flush=True)
        while phase() == 'down' and not stop.wait(0.2):
            pass
        print(f'backend: up again at {time.strftime("%H:%M:%S")}', flush=True)
        continue
    srv = None
    for attempt in range(100):
        try:
            srv = Server(('127.0.0.1', args.port), Handler)
            break
        except OSError as e:
            err = e
            time.sleep(0.2)
    if srv is None:
        print(f'backend: cannot listen on 127.0.0.1:{args.port}: {err}', flush=True)
        sys.exit(1)
    th = threading.Thread(target=srv.serve_forever, kwargs={'poll_interval': 0.1}, daemon=True)
    th.start()
    while phase() != 'down' and not stop.wait(0.2):
        pass
    srv.shutdown()
    srv.server_close()
    th.join()
    with lock:
        conns = list(live)
    for c in conns:
        try:
            c.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
write_counts()
