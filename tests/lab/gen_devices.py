#!/usr/bin/env python3
"""Generate a recorded device as an snmpsim .snmprec file on stdout.
  gen_devices.py acc1   access switch, Aruba style: two stacked chassis, 20+4 ports, a trunk, VLAN interfaces
  gen_devices.py rtr1   branch router, Cisco style: loopback, sub-interfaces, UTF-8 and binary aliases, CDP
  gen_devices.py dsw1   distribution switch, Cisco style: VTP/trunk/access/routed VLANs, port duplex, LAG, vPC, default routes,
                        LLDP neighbours of every chassis and port id subtype with LLDP-MED inventory, CDP neighbours
  gen_devices.py ex1    access switch, Juniper EX style: the EX VLAN and VLAN port tables
Tags: 2 INTEGER, 4 OCTET STRING, 4x hex OCTET STRING, 6 OID, 64 IpAddress,
65 Counter32, 66 Gauge32, 67 TimeTicks, 70 Counter64. A value that holds a
line break, a '|' at its end, white space at either end or bytes that are
not printable is written as hex (4x): snmpsim reads one record per line and
strips each line."""
import sys

recs = {}
def add(oid, tag, val):
    key = tuple(int(x) for x in oid.strip('.').split('.'))
    assert key not in recs, oid
    recs[key] = (tag, str(val))
def text(oid, s):
    b = s.encode('utf-8') if isinstance(s, str) else bytes(s)
    printable = all(0x20 <= c < 0x7f or c >= 0x80 for c in b)
    if printable and b == b.strip(b' \t\r\n\x0b\x0c\x1c\x1d\x1e\x1f\x85\xa0'):
        # snmpsim decodes the line as Latin-1 and encodes it back, so UTF-8 bytes pass unchanged.
        add(oid, '4', b.decode('latin-1'))
    else:
        add(oid, '4x', b.hex())
def mac(prefix, n): return f'{prefix}{n:02x}'

SYS, IF, IFX, STACK, IPADDR = '1.3.6.1.2.1.1', '1.3.6.1.2.1.2', '1.3.6.1.2.1.31.1.1.1', '1.3.6.1.2.1.31.1.2.1.3', '1.3.6.1.2.1.4.20.1'
ENT = '1.3.6.1.2.1.47.1.1.1.1'
LLDP_LOC = '1.0.8802.1.1.2.1.3'

def system(name, descr, objid, services, uptime, contact, location):
    text(f'{SYS}.1.0', descr)
    add(f'{SYS}.2.0', '6', objid)
    add(f'{SYS}.3.0', '67', uptime)
    text(f'{SYS}.4.0', contact)
    text(f'{SYS}.5.0', f'{name}.lab.test')
    text(f'{SYS}.6.0', location)
    add(f'{SYS}.7.0', '2', services)

def interfaces(ifs, last_change=None):
    """ifs: ifIndex -> dict(descr, name, type, mtu, speed (bit/s, None: absent), high (Mbit/s),
    mac (hex, '' for none), admin, oper, alias (str or bytes))."""
    add(f'{IF}.1.0', '2', len(ifs))
    for i, d in sorted(ifs.items()):
        e = f'{IF}.2.1'
        add(f'{e}.1.{i}', '2', i)
        text(f'{e}.2.{i}', d['descr'])
        add(f'{e}.3.{i}', '2', d['type'])
        add(f'{e}.4.{i}', '2', d['mtu'])
        add(f'{e}.5.{i}', '66', d['speed'])
        add(f'{e}.6.{i}', '4x', d['mac'])
        add(f'{e}.7.{i}', '2', d['admin'])
        add(f'{e}.8.{i}', '2', d['oper'])
        add(f'{e}.9.{i}', '67', d.get('changed', 0))
        add(f'{e}.10.{i}', '65', (7919 * i) % 4294967296)
        add(f'{e}.16.{i}', '65', (104729 * i) % 4294967296)
        text(f'{IFX}.1.{i}', d['name'])
        add(f'{IFX}.6.{i}', '70', 10**12 + 7919 * i)
        add(f'{IFX}.10.{i}', '70', 10**11 + 104729 * i)
        add(f'{IFX}.15.{i}', '66', d['high'])
        add(f'{IFX}.17.{i}', '2', 1 if d['type'] in (6, 117) else 2)   # ifConnectorPresent
        text(f'{IFX}.18.{i}', d.get('alias', ''))
    if last_change is not None:
        add('1.3.6.1.2.1.31.1.5.0', '67', last_change)                  # ifTableLastChange

def stack(pairs):
    for hi, lo in pairs: add(f'{STACK}.{hi}.{lo}', '2', 1)              # ifStackStatus active

def ipv4(rows):
    for a, ifi, mask in rows:
        add(f'{IPADDR}.1.{a}', '64', a)                                  # ipAdEntAddr
        add(f'{IPADDR}.2.{a}', '2', ifi)                                 # ipAdEntIfIndex
        add(f'{IPADDR}.3.{a}', '64', mask)                               # ipAdEntNetMask
        add(f'{IPADDR}.4.{a}', '2', 1)                                   # ipAdEntBcastAddr

def entities(rows):
    """rows: index -> (descr, class, containedIn, relPos, name, hw, fw, sw, serial, mfg, model)."""
    for i, (descr, cls, parent, pos, name, hw, fw, sw, serial, mfg, model) in sorted(rows.items()):
        text(f'{ENT}.2.{i}', descr)
        add(f'{ENT}.3.{i}', '6', '0.0')
        add(f'{ENT}.4.{i}', '2', parent)
        add(f'{ENT}.5.{i}', '2', cls)
        add(f'{ENT}.6.{i}', '2', pos)
        text(f'{ENT}.7.{i}', name)
        text(f'{ENT}.8.{i}', hw)
        text(f'{ENT}.9.{i}', fw)
        text(f'{ENT}.10.{i}', sw)
        text(f'{ENT}.11.{i}', serial)
        text(f'{ENT}.12.{i}', mfg)
        text(f'{ENT}.13.{i}', model)
        add(f'{ENT}.16.{i}', '2', 1 if cls in (3, 9, 10) else 2)         # entPhysicalIsFRU

def lldp_local(subtype, chassis_hex, sysname, supported, enabled):
    add(f'{LLDP_LOC}.1.0', '2', subtype)                                 # lldpLocChassisIdSubtype
    add(f'{LLDP_LOC}.2.0', '4x', chassis_hex)                            # lldpLocChassisId
    text(f'{LLDP_LOC}.3.0', sysname)                                     # lldpLocSysName
    add(f'{LLDP_LOC}.5.0', '4x', supported)                              # lldpLocSysCapSupported
    add(f'{LLDP_LOC}.6.0', '4x', enabled)                                # lldpLocSysCapEnabled

# ---- acc1: Aruba-style stacked access switch ---------------------------------------
def acc1():
    base = '94f128a3c4'   # the stack's MAC block
    system('acc1', 'Aruba JL253A 2930F-24G-4SFP+ Switch, revision WC.16.10.0012, ROM WC.16.01.0009 '
           '(/ws/swbuildm/rel_orinoco_qaoff/code/build/anm(swbuildm_rel_orinoco_qaoff_rel_orinoco))',
           '1.3.6.1.4.1.11.2.3.7.11.181', 6, 87654321, 'noc@lab.test', 'bldg 2, floor 1, IDF-A')
    ifs = {}
    for p in range(1, 21):   # 1G copper; 17-20 unplugged
        up = p <= 16
        ifs[p] = dict(descr=str(p), name=str(p), type=6, mtu=1500, speed=1000000000 if up else 10000000,
                      high=1000 if up else 10, mac=mac(base, p), admin=1, oper=1 if up else 2,
                      alias=f'desk {p}' if p <= 8 else '', changed=100 * p)
    for p in range(21, 25):  # SFP+: 21, 22 uplinks in Trk1; 23 a 10G server port; 24 empty cage
        ifs[p] = dict(descr=str(p), name=str(p), type=6, mtu=9198, speed=4294967295, high=10000,
                      mac=mac(base, p), admin=1 if p != 24 else 2, oper=1 if p != 24 else 2,
                      alias={21: 'uplink core1 te1/1/1', 22: 'uplink core1 te2/1/1', 23: 'backup server'}.get(p, ''))
    ifs[289] = dict(descr='Trk1', name='Trk1', type=161, mtu=9198, speed=4294967295, high=20000,
                    mac=mac(base, 0x21), admin=1, oper=1, alias='to core1')
    # VLAN interfaces: Aruba reports no high speed for them, only ifSpeed.
    for ifi, vid in ((1001, 1), (1010, 10), (1020, 20)):
        ifs[ifi] = dict(descr=f'DEFAULT_VLAN' if vid == 1 else f'VLAN{vid}', name=f'VLAN{vid}', type=53, mtu=1500,
                        speed=1000000000, high=0, mac=mac(base, 0), admin=1, oper=1, alias='')
    assert len(ifs) == 28
    interfaces(ifs, last_change=4321)
    # Stack: VLAN interfaces over their ports, Trk1 over 21 and 22; 0 above the top and below the bottom.
    over = {1001: [17, 18, 19, 20], 1010: [1, 2, 3, 4, 289], 1020: [5, 6, 7, 8, 289], 289: [21, 22]}
    pairs = [(hi, lo) for hi, los in over.items() for lo in los]
    lower = {lo for _, lo in pairs}
    pairs += [(0, i) for i in ifs if i not in lower]                   # nothing above
    pairs += [(i, 0) for i in ifs if i not in over]                    # nothing below
    stack(pairs)
    ipv4([('10.10.0.1', 1010, '255.255.255.0'), ('10.10.1.1', 1010, '255.255.255.0'),
          ('10.20.0.1', 1020, '255.255.255.128'), ('10.20.0.129', 1020, '255.255.255.128'),
          ('10.20.0.193', 1020, '255.255.255.192'),
          ('192.0.2.10', 1001, '255.255.255.0'),
          ('172.31.255.1', 0, '255.255.255.255')])                       # not bound to an interface
    # ENTITY-MIB: the stack (1) holds two chassis; member 1 is index 2, member 2 index 5.
    fw, sw = 'WC.16.01.0009', 'WC.16.10.0012'
    ent = {1: ('Aruba 2930F stack', 11, 0, 0, 'Stack', '', '', '', '', 'Aruba', ''),
           2: ('Aruba JL253A 2930F-24G-4SFP+ Switch', 3, 1, 1, 'Chassis Member 1', 'B.01', fw, sw, 'SG9ZKMX0QZ', 'Aruba', 'JL253A'),
           5: ('Aruba JL253A 2930F-24G-4SFP+ Switch', 3, 1, 2, 'Chassis Member 2', 'B.01', fw, sw, 'SG9ZKMX1A7', 'Aruba', 'JL253A'),
           3: ('Power Supply 1', 6, 2, 1, 'PS 1', '', '', '', 'CN95GZW0K2', 'Aruba', 'JL253A-PS'),
           4: ('Fan Tray', 7, 2, 2, 'Fan 1', '', '', '', '', 'Aruba', ''),
           6: ('Power Supply 1', 6, 5, 1, 'PS 1', '', '', '', 'CN95GZW0M8', 'Aruba', 'JL253A-PS'),
           10: ('SFP+ slot module', 9, 2, 3, 'Module A', 'A.02', '', '', 'MY47GXX0P1', 'Aruba', 'JL083A'),
           11: ('Aruba 10G SFP+ LC SR Transceiver', 10, 10, 1, 'Port 21', '', '', '', 'CN04KAX23B', 'Aruba', 'J9150D')}
    for p in range(1, 5):
        ent[100 + p] = (f'1G copper port {p}', 10, 2, 10 + p, f'Port {p}', '', '', '', '', '', '')
    entities(ent)
    add('1.3.6.1.2.1.17.1.1.0', '4x', mac(base, 0))                    # dot1dBaseBridgeAddress
    add('1.3.6.1.2.1.17.1.2.0', '2', 24)                                # dot1dBaseNumPorts
    # LLDP: chassis id is the MAC (subtype 4); capabilities bridge+router supported, bridge enabled.
    lldp_local(4, mac(base, 0), 'acc1.lab.test', '28', '20')

# ---- rtr1: Cisco-style branch router ---------------------------------------------
def rtr1():
    base = '001b0d63a0'
    system('rtr1', 'Cisco IOS Software [Fuji], ISR Software (X86_64_LINUX_IOSD-UNIVERSALK9-M), Version 16.9.4, '
           'RELEASE SOFTWARE (fc2)\r\nTechnical Support: http://www.cisco.com/techsupport\r\n'
           'Copyright (c) 1986-2019 by Cisco Systems, Inc.\r\nCompiled Thu 22-Aug-19 18:09 by mcpre',
           '1.3.6.1.4.1.9.1.1861', 78, 360012, 'noc@lab.test', 'Z\u00fcrich, Hardturmstrasse 3')
    ifs = {
        1: dict(descr='Loopback0', name='Lo0', type=24, mtu=1514, speed=4294967295, high=8000, mac='',
                admin=1, oper=1, alias='router-id'),
        2: dict(descr='GigabitEthernet0/0', name='Gi0/0', type=6, mtu=1500, speed=1000000000, high=1000,
                mac=mac(base, 0x10), admin=1, oper=1, alias='Z\u00fcrich\u2013Gen\u00e8ve uplink'),
        3: dict(descr='GigabitEthernet0/1', name='Gi0/1', type=6, mtu=1500, speed=100000000, high=100,
                mac=mac(base, 0x11), admin=1, oper=1, alias=bytes([0xff, 0xfe, 0x00, 0x41])),
        4: dict(descr='GigabitEthernet0/2', name='Gi0/2', type=6, mtu=1500, speed=1000000000, high=1000,
                mac=mac(base, 0x12), admin=2, oper=2, alias=''),
        5: dict(descr='Null0', name='Nu0', type=1, mtu=1500, speed=4294967295, high=10000, mac='',
                admin=1, oper=1, alias=''),
        6: dict(descr='GigabitEthernet0/0.100', name='Gi0/0.100', type=135, mtu=1500, speed=1000000000, high=1000,
                mac=mac(base, 0x10), admin=1, oper=1, alias='Kunden-VLAN 100 \u2014 B\u00fcro'),
        7: dict(descr='GigabitEthernet0/0.200', name='Gi0/0.200', type=135, mtu=1500, speed=1000000000, high=1000,
                mac=mac(base, 0x10), admin=1, oper=1, alias='voice \u00e9t\u00e9'),
        8: dict(descr='Tunnel10', name='Tu10', type=131, mtu=1476, speed=100000, high=0, mac='',
                admin=1, oper=1, alias='DMVPN hub'),
    }
    interfaces(ifs)   # no ifTableLastChange
    over = {6: [2], 7: [2]}
    pairs = [(hi, lo) for hi, los in over.items() for lo in los]
    pairs += [(0, i) for i in ifs if i != 2]
    pairs += [(i, 0) for i in ifs if i not in over]
    stack(pairs)
    ipv4([('192.0.2.1', 1, '255.255.255.255'), ('198.51.100.2', 3, '255.255.255.252'),
          ('10.100.0.1', 6, '255.255.255.0'), ('10.200.0.1', 7, '255.255.255.0'),
          ('10.200.1.1', 7, '255.255.255.0'), ('172.16.10.1', 8, '255.255.255.0')])
    entities({1: ('Cisco ISR4331 Chassis', 3, 0, -1, 'Chassis', 'V04', '16.9(4r)', '16.9.4', 'FDO21520TGH', 'Cisco Systems Inc', 'ISR4331/K9'),
              2: ('Cisco ISR4331 Built-In NIM controller', 9, 1, 0, 'module 0', '', '', '', '', 'Cisco Systems Inc', 'ISR4331-3x1GE'),
              3: ('Cisco ISR4331 Power Supply', 6, 1, 1, 'Power Supply Module 0', 'V02', '', '', 'DCA2148Y0A1', 'Cisco Systems Inc', 'PWR-4330-AC'),
              4: ('Front Panel 3 port Gigabitethernet Module', 9, 2, 0, 'NIM subslot 0/0', 'V01', '', '16.9.4', '', 'Cisco Systems Inc', 'ISR4331-3x1GE'),
              5: ('GigabitEthernet0/0', 10, 4, 0, 'GigabitEthernet0/0', '', '', '', '', '', '')})
    # LLDP chassis id is a network address (subtype 5): IPv4 family, 10.0.0.1. Capabilities: router.
    lldp_local(5, '010a000001', 'rtr1.lab.test', '28', '08')
    CDP_G = '1.3.6.1.4.1.9.9.23.1.3'
    add(f'{CDP_G}.1.0', '2', 1)                                          # cdpGlobalRun true
    add(f'{CDP_G}.2.0', '2', 60)                                         # cdpGlobalMessageInterval
    add(f'{CDP_G}.3.0', '2', 180)                                        # cdpGlobalHoldTime
    text(f'{CDP_G}.4.0', 'rtr1.lab.test')                                # cdpGlobalDeviceId

# ---- dsw1: Cisco-style distribution switch ----------------------------------------
# The vendor VLAN tables (VTP, trunk, access, routed VLAN interfaces), the port
# table with its duplex column, LAG membership with the tables' last change, the
# vPC peer keep-alive interface and two IPv4 default routes over different hops.
def dsw1():
    base = '00a3d1c0f0'
    system('dsw1', 'Cisco NX-OS(tm) n9000, Software (n9000-dk9), Version 9.3(8), RELEASE SOFTWARE',
           '1.3.6.1.4.1.9.12.3.1.3.1812', 6, 5550001, 'noc@lab.test', 'dc1 row 4')
    ifs = {}
    for p in range(1, 9):    # Eth1/1-8; 7 and 8 bundled into Po10 (ifIndex 300)
        ifs[p] = dict(descr=f'Ethernet1/{p}', name=f'Eth1/{p}', type=6, mtu=9216, speed=4294967295, high=10000,
                      mac=mac(base, p), admin=1, oper=1 if p != 6 else 2, alias=f'port {p}' if p < 4 else '')
    ifs[300] = dict(descr='port-channel10', name='Po10', type=53, mtu=9216, speed=4294967295, high=20000,
                    mac=mac(base, 0x30), admin=1, oper=1, alias='vpc peer-link')
    ifs[400] = dict(descr='mgmt0', name='mgmt0', type=6, mtu=1500, speed=1000000000, high=1000,
                    mac=mac(base, 0x40), admin=1, oper=1, alias='keep-alive')
    for ifi, vid in ((1100, 100), (1200, 200)):
        ifs[ifi] = dict(descr=f'Vlan{vid}', name=f'Vlan{vid}', type=53, mtu=1500, speed=1000000000, high=1000,
                        mac=mac(base, 0), admin=1, oper=1, alias='')
    interfaces(ifs, last_change=777)
    VTP = '1.3.6.1.4.1.9.9.46.1.3.1.1'
    for vid, name, ifi in ((1, 'default', 0), (100, 'users', 1100), (200, 'voice', 1200), (1002, 'fddi-default', 0)):
        add(f'{VTP}.2.1.{vid}', '2', 1 if vid != 1002 else 2)            # vtpVlanState operational/suspended
        text(f'{VTP}.4.1.{vid}', name)                                   # vtpVlanName
        if ifi: add(f'{VTP}.18.1.{vid}', '2', ifi)                       # vtpVlanIfIndex
    TRUNK = '1.3.6.1.4.1.9.9.46.1.6.1.1'
    allowed = bytearray(128); allowed[0] = 0x40; allowed[12] = 0x08; allowed[25] = 0x08   # VLANs 1, 100, 200
    for p, native in ((1, 1), (2, 100), (300, 1)):
        add(f'{TRUNK}.4.{p}', '4x', allowed.hex())                        # vlanTrunkPortVlansEnabled
        add(f'{TRUNK}.5.{p}', '2', native)                               # vlanTrunkPortNativeVlan
        add(f'{TRUNK}.14.{p}', '2', 1)                                   # vlanTrunkPortDynamicStatus trunking
        add(f'{TRUNK}.17.{p}', '4x', '00' * 128)                         # 2k
        add(f'{TRUNK}.18.{p}', '4x', '00' * 127 + '01')                  # 3k: VLAN 3071
        add(f'{TRUNK}.19.{p}', '4x', '')                                 # 4k: empty
    for p, vid in ((3, 100), (4, 100), (5, 200), (6, 200)):
        add(f'1.3.6.1.4.1.9.9.68.1.2.2.1.2.{p}', '2', vid)               # vmVlan
    for vid, phys, ifi in ((100, 1, 1100), (200, 2, 1200)):
        add(f'1.3.6.1.4.1.9.9.128.1.1.1.1.3.{vid}.{phys}', '2', ifi)     # cviRoutedVlanIfIndex
    PORT = '1.3.6.1.4.1.9.5.1.4.1.1'
    for mod, port, ifi, duplex in ((1, 1, 1, 2), (1, 2, 2, 2), (1, 10, 3, 1), (2, 1, 4, 4)):
        add(f'{PORT}.10.{mod}.{port}', '2', duplex)                      # portDuplex half/full/auto
        add(f'{PORT}.11.{mod}.{port}', '2', ifi)                         # portIfIndex
    add('1.2.840.10006.300.43.1.3.0', '67', 123456)                      # dot3adTablesLastChanged
    for p in (7, 8):
        add(f'1.2.840.10006.300.43.1.2.1.1.13.{p}', '2', 300)             # dot3adAggPortAttachedAggID
    add('1.2.840.10006.300.43.1.2.1.1.13.1', '2', 0)                     # not in a bundle
    add('1.3.6.1.4.1.9.9.807.1.1.2.1.6.1', '2', 400)                     # cVpcPeerKeepAliveMsgSendInterface
    INET = '1.3.6.1.2.1.4.24.7.1'
    for hop, ifi in (('10.9.0.1', 1100), ('10.9.0.2', 1200)):
        idx = f'1.4.0.0.0.0.0.2.0.0.1.4.{hop}'
        add(f'{INET}.7.{idx}', '2', ifi)                                 # inetCidrRouteIfIndex
        add(f'{INET}.8.{idx}', '2', 4)                                   # inetCidrRouteType remote
    idx = '1.4.10.9.0.0.24.2.0.0.1.4.0.0.0.0'                            # connected 10.9.0.0/24: not a default
    add(f'{INET}.7.{idx}', '2', 1100)
    add(f'{INET}.8.{idx}', '2', 3)
    dsw1_lldp(base)
    dsw1_cdp()

# LLDP on dsw1: the switch's own data, local ports 1-8, and one neighbour per
# port whose chassis id and port id subtypes together cover 1-7 (plus an
# unknown one), with the awkward cases: a port with two neighbours (the later
# time mark wins), a row without a port id subtype, a binary chassis id, a
# non-UTF-8 system name, empty and all-zero capability maps, and an IP phone
# with its LLDP-MED inventory.
def dsw1_lldp(base):
    R, MED = '1.0.8802.1.1.2.1.4.1.1', '1.0.8802.1.1.2.1.5.4795.1.3.3.1'
    lldp_local(4, mac(base, 0), 'dsw1.lab.test', '2800', '2800')
    text(f'{LLDP_LOC}.4.0', 'Cisco NX-OS n9000 9.3(8)')                 # lldpLocSysDesc
    add('1.0.8802.1.1.2.1.2.1.0', '67', 4242)                            # lldpStatsRemTablesLastChangeTime
    for p in range(1, 9):
        add(f'{LLDP_LOC}.7.1.2.{p}', '2', 5)                             # lldpLocPortIdSubtype interfaceName
        text(f'{LLDP_LOC}.7.1.3.{p}', f'Eth1/{p}')                       # lldpLocPortId
        text(f'{LLDP_LOC}.7.1.4.{p}', f'Ethernet1/{p}')                  # lldpLocPortDesc
    ip = lambda a: '01' + bytes(int(x) for x in a.split('.')).hex()      # IANA family 1 + IPv4
    v6 = '02' + bytes.fromhex('20010db8000000000000000000000001').hex()
    # (time mark, local port, index, chassis subtype, chassis hex, port subtype or None, port hex,
    #  port descr, sys name bytes, caps supported hex, caps enabled hex)
    rows = [
        (100, 1, 1, 4, '00005e005301', 5, b'Te1/1/2'.hex(), 'to dsw1', b'core1.lab.test', '2800', '2800'),
        (100, 2, 2, 5, ip('192.0.2.50'), 3, '00005e005302', 'uplink', b'rtr-edge', '0800', '0800'),
        (100, 3, 3, 7, b'SRV-0042'.hex(), 7, b'nic0'.hex(), '', b'srv42', '80', '80'),
        (100, 4, 4, 1, b'chassis-7\x00\x00'.hex(), 1, b'uplink-alias'.hex(), 'alias port', b'stack7', '20', '20'),
        (100, 5, 5, 2, b'Gi0/5'.hex(), 2, b'slot2/port5'.hex(), '', b'wlc1', '10', '10'),
        (100, 6, 6, 3, b'module 3'.hex(), 4, v6, 'v6 mgmt', b'fw1', '0400', ''),
        (100, 7, 7, 6, b'eth7'.hex(), 6, b'circuit-7'.hex(), '', b'dslam1', '02', '00'),
        (100, 8, 8, 4, 'ff00aa55cc01', 5, b'port8'.hex(), '', b'Sep-\xff\xfe', '', ''),
        (200, 8, 9, 4, '0004f2aabbcc', 3, '0004f2aabbcc', 'phone port', b'SEP0004F2AABBCC', '2400', '2400'),
        (100, 9, 10, 9, '0102', 8, '7a', '', b'odd1', '01', '01'),
        (300, 9, 11, 4, '00005e0053ff', None, b'eth9'.hex(), '', b'no-subtype', '', ''),
    ]
    for tm, port, idx, cs, ch, ps, ph, pd, name, sup, en in rows:
        i = f'{tm}.{port}.{idx}'
        add(f'{R}.4.{i}', '2', cs)                                       # lldpRemChassisIdSubtype
        add(f'{R}.5.{i}', '4x', ch)                                      # lldpRemChassisId
        if ps is not None: add(f'{R}.6.{i}', '2', ps)                    # lldpRemPortIdSubtype
        add(f'{R}.7.{i}', '4x', ph)                                      # lldpRemPortId
        if pd: text(f'{R}.8.{i}', pd)                                    # lldpRemPortDesc
        text(f'{R}.9.{i}', name)                                         # lldpRemSysName
        text(f'{R}.10.{i}', f'lab device {idx}')                         # lldpRemSysDesc
        add(f'{R}.11.{i}', '4x', sup)                                    # lldpRemSysCapSupported
        add(f'{R}.12.{i}', '4x', en)                                     # lldpRemSysCapEnabled
    for col, val in ((4, 'FCH2143ABCD'), (5, 'Cisco Systems, Inc.'), (6, 'IP Phone 8841'), (7, 'desk-4711')):
        text(f'{MED}.{col}.200.8.9', val)                                # lldpXMedRem{SerialNum,MfgName,ModelName,AssetID}

# CDP on dsw1: running, interfaces 1-8 (off on 6), neighbours on 1, 2 and 5
# (two on 5: the higher device index is walked last), one of them with a
# binary device id.
def dsw1_cdp():
    C = '1.3.6.1.4.1.9.9.23.1'
    add(f'{C}.3.1.0', '2', 1)                                            # cdpGlobalRun
    text(f'{C}.3.4.0', 'dsw1(FDO21120ABC)')                              # cdpGlobalDeviceId
    add(f'{C}.3.5.0', '67', 5150)                                        # cdpGlobalLastChange
    add(f'{C}.3.7.0', '2', 3)                                            # cdpGlobalDeviceIdFormat other
    for p in range(1, 9):
        add(f'{C}.1.1.1.2.{p}', '2', 2 if p == 6 else 1)                 # cdpInterfaceEnable
        text(f'{C}.1.1.1.6.{p}', f'Ethernet1/{p}')                       # cdpInterfaceName
    rows = [  # ifIndex, device index, address, device id bytes, port, platform, caps hex, vtp, native, duplex
        (1, 3, '192.0.2.1', b'core1.lab.test', 'TenGigabitEthernet1/1/2', 'cisco C9500-32C', '00000029', 'CAMPUS', 1, 3),
        (2, 1, '192.0.2.50', b'rtr-edge', 'GigabitEthernet0/0/0', 'cisco ISR4431/K9', '00000001', '', 1, 3),
        (5, 1, '192.0.2.60', b'ap-old', 'eth0', 'cisco AIR-AP1852I', '00000002', '', 100, 3),
        (5, 4, '192.0.2.61', b'AP\x00\x01\xff', 'GigabitEthernet0', 'cisco C9120AXI', '00000002', '', 100, 2),
    ]
    for ifi, di, a, dev, port, plat, caps, vtp, native, duplex in rows:
        i = f'{ifi}.{di}'
        add(f'{C}.2.1.1.3.{i}', '2', 1)                                  # cdpCacheAddressType ip
        add(f'{C}.2.1.1.4.{i}', '4x', bytes(int(x) for x in a.split('.')).hex())  # cdpCacheAddress
        text(f'{C}.2.1.1.5.{i}', 'Cisco IOS XE Software, Version 17.09.04a')      # cdpCacheVersion
        text(f'{C}.2.1.1.6.{i}', dev)                                    # cdpCacheDeviceId
        text(f'{C}.2.1.1.7.{i}', port)                                   # cdpCacheDevicePort
        text(f'{C}.2.1.1.8.{i}', plat)                                   # cdpCachePlatform
        add(f'{C}.2.1.1.9.{i}', '4x', caps)                              # cdpCacheCapabilities
        if vtp: text(f'{C}.2.1.1.10.{i}', vtp)                           # cdpCacheVTPMgmtDomain
        add(f'{C}.2.1.1.11.{i}', '2', native)                            # cdpCacheNativeVLAN
        add(f'{C}.2.1.1.12.{i}', '2', duplex)                            # cdpCacheDuplex
        add(f'{C}.2.1.1.24.{i}', '67', 5000 + di)                        # cdpCacheLastChange

# ---- ex1: Juniper EX access switch --------------------------------------------------
def ex1():
    base = '2c6bf51a00'
    system('ex1', 'Juniper Networks, Inc. ex2300-24t Ethernet Switch, kernel JUNOS 20.4R3.8',
           '1.3.6.1.4.1.2636.1.1.1.2.132', 6, 990001, 'noc@lab.test', 'bldg 3')
    ifs = {}
    for p in range(1, 5):
        ifs[500 + p] = dict(descr=f'ge-0/0/{p - 1}', name=f'ge-0/0/{p - 1}', type=6, mtu=1514,
                            speed=1000000000, high=1000, mac=mac(base, p), admin=1, oper=1, alias='')
    interfaces(ifs)
    JNX = '1.3.6.1.4.1.2636.3.40.1.5.1'
    for idx, name, inst, tag in ((2, 'default', 3, 1), (5, 'mgmt', 4, 10), (6, 'users', 5, 100)):
        text(f'{JNX}.5.1.2.{idx}', name)                                 # jnxExVlanName
        add(f'{JNX}.5.1.4.{idx}', '2', inst)                             # jnxExVlanPortGroupInstance
        add(f'{JNX}.5.1.5.{idx}', '2', tag)                              # jnxExVlanTag
    for grp, port, status, mode in ((5, 501, 1, 1), (6, 502, 1, 1), (6, 503, 1, 2)):
        add(f'{JNX}.7.1.3.{grp}.{port}', '2', status)                    # jnxExVlanPortStatus
        add(f'{JNX}.7.1.5.{grp}.{port}', '2', mode)                      # jnxExVlanPortAccessMode
    add(f'{JNX}.7.1.5.6.504', '2', 2)                                    # access mode without a status row

devices = {'acc1': acc1, 'rtr1': rtr1, 'dsw1': dsw1, 'ex1': ex1}
if len(sys.argv) != 2 or sys.argv[1] not in devices:
    sys.exit(f'usage: {sys.argv[0]} {"|".join(devices)}')
devices[sys.argv[1]]()
out = sys.stdout.buffer
for oid in sorted(recs):
    tag, val = recs[oid]
    # Values are ASCII or UTF-8 bytes carried as Latin-1 text: Latin-1 writes the bytes back.
    out.write(f"{'.'.join(map(str, oid))}|{tag}|{val}\n".encode('latin-1'))
