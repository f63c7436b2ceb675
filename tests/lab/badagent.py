#!/usr/bin/env python3
"""Misbehaving SNMPv1/v2c agent for fault tests (stdlib only).
usage: badagent.py ADDR PORT MODE [community]
       badagent.py ADDR:PORT:MODE...        (one thread per agent, community public)
MODE: silent     never answer
      slow:S     answer correctly after S seconds
      loop       GETNEXT/GETBULK always return the requested OID again (non-increasing)
      backwards  GETNEXT returns an OID lexicographically smaller than requested
      cycle      table walk goes a.1 -> a.2 -> a.3 -> a.1 -> ... forever (lexicographic loop)
      endless    GETNEXT of x returns x.1 forever (never leaves the subtree, OID grows)
      toobig     GET answers normally, GETBULK answers error-status tooBig(1)
      genErr     every request answers error-status genErr(5) with error-index 1
      garbage    answers bytes that are not BER
      badid      answers with a request-id that does not match
Data: a fixed small device (system group + 3-row ifDescr + one route)."""
import socket, sys, threading, time

def enc_len(n):
    if n < 0x80: return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, 'big'); return bytes([0x80 | len(b)]) + b
def tlv(t, v): return bytes([t]) + enc_len(len(v)) + v
def enc_int(i, t=0x02):
    return tlv(t, i.to_bytes(max(1, (i.bit_length() + 8) // 8), 'big', signed=True))
def enc_oid(o):
    out = bytearray([40 * o[0] + o[1]])
    for x in o[2:]:
        s = [x & 0x7f]; x >>= 7
        while x: s.insert(0, 0x80 | (x & 0x7f)); x >>= 7
        out += bytes(s)
    return tlv(0x06, bytes(out))
def dec(buf, i):
    t = buf[i]; l = buf[i + 1]; i += 2
    if l & 0x80:
        n = l & 0x7f; l = int.from_bytes(buf[i:i + n], 'big'); i += n
    return t, buf[i:i + l], i + l
def dec_seq(v):
    i, out = 0, []
    while i < len(v):
        t, c, i = dec(v, i); out.append((t, c))
    return out
def dec_oid(v):
    o = [v[0] // 40, v[0] % 40]; x = 0
    for b in v[1:]:
        x = (x << 7) | (b & 0x7f)
        if not b & 0x80: o.append(x); x = 0
    return tuple(o)

S = lambda s: tlv(0x04, s.encode())
MIB = sorted({
    (1,3,6,1,2,1,1,1,0): S('Broken test device'),
    (1,3,6,1,2,1,1,2,0): enc_oid((1,3,6,1,4,1,99999,1)),
    (1,3,6,1,2,1,1,3,0): enc_int(4242, 0x43),
    (1,3,6,1,2,1,1,5,0): S('bad.lab.test'),
    (1,3,6,1,2,1,2,2,1,2,1): S('eth0'), (1,3,6,1,2,1,2,2,1,2,2): S('eth1'), (1,3,6,1,2,1,2,2,1,2,3): S('eth2'),
    (1,3,6,1,2,1,4,24,4,1,4,10,0,0,0,255,0,0,0,0,127,0,0,99): tlv(0x40, bytes([127,0,0,99])),
}.items())
NOSUCHOBJ, ENDOFMIB = b'\x80\x00', b'\x82\x00'

def getnext(oid, mode):
    if mode == 'loop': return oid, S('same again')
    if mode == 'backwards': return (1,3,6,1,2,1,1,1,0), S('went backwards')
    if mode == 'endless': return oid + (1,), enc_int(len(oid))
    if mode == 'cycle' and oid[:10] == (1,3,6,1,2,1,2,2,1,2):
        k = oid[10] if len(oid) > 10 else 0
        return (1,3,6,1,2,1,2,2,1,2, k % 3 + 1), S(f'eth{k % 3}')
    for o, v in MIB:
        if o > oid: return o, v
    return oid, ENDOFMIB

def handle(pkt, mode):
    _, msg, _ = dec(pkt, 0)
    (_, ver), (_, comm), (ptag, pdu) = dec_seq(msg)
    (_, rid), (_, nr), (_, mr), (_, vbl) = dec_seq(pdu)
    reqid = int.from_bytes(rid, 'big', signed=True)
    vbs = [dec_oid(dec_seq(vb)[0][1]) for _, vb in dec_seq(vbl)]
    err, eidx, out = 0, 0, []
    if mode == 'genErr': err, eidx = 5, 1
    if mode == 'toobig' and ptag == 0xA5: err = 1
    if ptag == 0xA0:   # GET
        d = dict(MIB); out = [(o, d.get(o, NOSUCHOBJ)) for o in vbs]
    elif ptag == 0xA1:  # GETNEXT
        out = [getnext(o, mode) for o in vbs]
    elif ptag == 0xA5:  # GETBULK: non-repeaters nr, max-repetitions mr
        n, m = int.from_bytes(nr, 'big'), int.from_bytes(mr, 'big')
        out = [getnext(o, mode) for o in vbs[:n]]
        cur = list(vbs[n:])
        for _ in range(max(m, 0)):
            row = [getnext(o, mode) for o in cur]
            out += row; cur = [o for o, _ in row]
            if all(v == ENDOFMIB for _, v in row): break
    if err: out = [(o, tlv(0x05, b'')) for o in vbs]
    if mode == 'badid': reqid += 1
    vbl = b''.join(tlv(0x30, enc_oid(o) + v) for o, v in out)
    pdu = enc_int(reqid) + enc_int(err) + enc_int(eidx) + tlv(0x30, vbl)
    return tlv(0x30, tlv(0x02, ver) + tlv(0x04, comm) + tlv(0xA2, pdu))

def bind(addr, port, mode):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((addr, port))
    print(f'badagent {mode} on {addr}:{port}', flush=True)
    return s

def serve(s, mode, community):
    while True:
        pkt, peer = s.recvfrom(65535)
        if mode == 'silent': continue
        try:
            if dec_seq(dec(pkt, 0)[1])[1][1] != community: continue  # wrong community: drop like a real agent
            if mode == 'garbage': s.sendto(b'\x30\x84\xff\xff\xff\xff\x00garbage', peer); continue
            if mode.startswith('slow:'): time.sleep(float(mode[5:]))
            s.sendto(handle(pkt, mode.split(':')[0] if mode.startswith('slow') else mode), peer)
        except Exception as e:  # undecodable request (e.g. SNMPv3): ignore
            print('ignored packet:', e, flush=True)

def main():
    if ':' not in sys.argv[1]:
        addr, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
        community = (sys.argv[4] if len(sys.argv) > 4 else 'public').encode()
        serve(bind(addr, port, mode), mode, community)
        return
    # One interpreter for many agents keeps the lab light on a small machine.
    # All sockets are bound before serving so a taken address fails the whole process.
    agents = []
    for arg in sys.argv[1:]:
        addr, port, mode = arg.split(':', 2)
        agents.append((bind(addr, int(port), mode), mode))
    threads = [threading.Thread(target=serve, args=(s, m, b'public'), daemon=True) for s, m in agents]
    for t in threads: t.start()
    for t in threads: t.join()

if __name__ == '__main__':
    main()
