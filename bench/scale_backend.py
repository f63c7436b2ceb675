#!/usr/bin/env python3
"""The backend of bench/scale: fast enough for 20,000 results a minute.

Serves the configuration document DOC (read again when its file changes),
takes results, stats and events, and for every result item appends one line
to OUT/results.tsv:

    received_unix  task_id  item_status  started_unix  completed_unix  oids_received  item_time_unix

(started/completed from the item's snmpMeta, '-' when absent). Bodies are
otherwise thrown away. --procs processes share the listening socket (one
Python process parses only so many bodies a second); each appends to its
own OUT/results-N.tsv and keeps OUT/counts-N.json (results received by
task group, the task id up to its last '-') current within 0.1 s, so that
the bench can follow rounds without asking the agent.

    scale_backend.py --doc DOC --out DIR --port PORT [--procs 4]
"""
import argparse, ctypes, hashlib, json, os, re, signal, socket, threading, time
from datetime import datetime
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

JWT = 'bench-jwt-token'
ap = argparse.ArgumentParser()
ap.add_argument('--doc', required=True)
ap.add_argument('--out', required=True)
ap.add_argument('--port', type=int, required=True)
ap.add_argument('--procs', type=int, default=4)
args = ap.parse_args()
os.makedirs(args.out, exist_ok=True)

lock = threading.Lock()
groups = {}
other = {'configRequests': 0, 'statsPosts': 0, 'eventPosts': 0, 'dataPosts': 0, 'dataBytes': 0, 'unparsed': 0}
results = None
changed = threading.Event()
doc_cache = {'mtime': None, 'body': b'{}'}

# The item's data is JSON inside a JSON string: a regular expression is much
# cheaper than a second parse, and these names occur once, in snmpMeta.
META = {k: re.compile(r'"%s":"?([^",}]+)' % k) for k in ('startedAt', 'completedAt', 'oidsReceived')}


def unix(ts):
    if not ts:
        return '-'
    try:
        # Nine fractional digits are more than fromisoformat takes.
        m = re.match(r'([^.+Z]+)(\.\d+)?(.*)$', ts)
        frac = (m.group(2) or '.0')[:7]
        return f'{datetime.fromisoformat(m.group(1) + frac + (m.group(3) or "")).timestamp():.3f}'
    except (ValueError, AttributeError):
        return '-'


def document():
    try:
        m = os.stat(args.doc).st_mtime_ns
        if m != doc_cache['mtime']:
            with open(args.doc) as f:
                d = json.load(f)
            d.setdefault('configVersion', 'cfg-' + hashlib.sha1(json.dumps(d.get('agentConfig'), sort_keys=True).encode()).hexdigest()[:8])
            d.setdefault('tasksVersion', 'tasks-' + hashlib.sha1(json.dumps(d.get('tasks'), sort_keys=True).encode()).hexdigest()[:8])
            d.setdefault('agentConfig', {}).setdefault('common', {})['jwtToken'] = JWT
            doc_cache['body'] = json.dumps(d).encode()
            doc_cache['mtime'] = m
    except (OSError, ValueError) as e:
        print(f'scale_backend: document {args.doc}: {e}; keeping the last good one', flush=True)
    return doc_cache['body']


class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def setup(self):
        super().setup()
        # Headers and body leave in two writes: with Nagle on, the body waits
        # for the client's delayed ACK, 40 ms an answer.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *a):
        pass

    def answer(self, status, body=b''):
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.answer(404)

    def do_POST(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n) if n else b''
        now = time.time()
        p = self.path
        if '/remote-collection/config/' in p:
            with lock:
                other['configRequests'] += 1
            return self.answer(200, document())
        if '/remote-collection/stats/' in p:
            with lock:
                other['statsPosts'] += 1
            return self.answer(200, b'{}')
        if '/sentry/' in p:
            with lock:
                other['eventPosts'] += 1
            return self.answer(200, b'{}')
        if '/remote-collection/data/' in p:
            lines = []
            task = '?'
            try:
                d = json.loads(body)
                task = str(d.get('id'))
                for it in d.get('data') or []:
                    data = it.get('data') or ''
                    if not isinstance(data, str):
                        data = json.dumps(data)
                    meta = {k: (r.search(data).group(1) if r.search(data) else '') for k, r in META.items()}
                    t = it.get('time')
                    lines.append(f'{now:.3f}\t{task}\t{it.get("status")}\t{unix(meta["startedAt"])}\t'
                                 f'{unix(meta["completedAt"])}\t{meta["oidsReceived"] or 0}\t'
                                 f'{t / 1000 if isinstance(t, (int, float)) else "-"}\n')
            except (ValueError, AttributeError, TypeError):
                with lock:
                    other['unparsed'] += 1
            g = task.rsplit('-', 1)[0]
            with lock:
                other['dataPosts'] += 1
                other['dataBytes'] += len(body)
                groups[g] = groups.get(g, 0) + 1
                results.writelines(lines)
            changed.set()
            return self.answer(200, b'{}')
        self.answer(404)


class Server(ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 512


srv = Server(('127.0.0.1', args.port), Handler)
# Every process wakes for a connection and one gets it: the others must not
# block in accept, or they would miss their shutdown.
srv.socket.setblocking(False)
stop = threading.Event()


def write_counts(k):
    with lock:
        results.flush()
        body = json.dumps({'groups': groups, **other})
    tmp = os.path.join(args.out, f'counts-{k}.json.tmp')
    with open(tmp, 'w') as f:
        f.write(body)
    os.replace(tmp, os.path.join(args.out, f'counts-{k}.json'))


def flusher(k):
    while not stop.is_set():
        if changed.wait(0.1):
            changed.clear()
            write_counts(k)


def on_signal(*a):
    stop.set()
    threading.Thread(target=srv.shutdown, daemon=True).start()


# The listening socket is made before the fork: the kernel hands each
# connection to one of the processes.
kids = []
k = 0
for i in range(1, args.procs):
    pid = os.fork()
    if pid == 0:
        k, kids = i, []
        # Gone with the parent, however it ends.
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)
        break
    kids.append(pid)
results = open(os.path.join(args.out, f'results-{k}.tsv'), 'a', buffering=1 << 16)
write_counts(k)
signal.signal(signal.SIGTERM, on_signal)
signal.signal(signal.SIGINT, on_signal)
threading.Thread(target=flusher, args=(k,), daemon=True).start()
if k == 0:
    print(f'scale_backend: 127.0.0.1:{args.port}, {args.procs} processes', flush=True)
srv.serve_forever(poll_interval=0.2)
write_counts(k)
for pid in kids:
    try:
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)
    except OSError:
        pass
