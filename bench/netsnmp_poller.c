/* The reference poller for bench/scale: net-snmp's C library (libsnmp)
 * fetching what one interface_metrics poll of the agent fetches.
 *
 *   netsnmp_poller [--mode get|walk] --base-port P --devices D --interfaces K
 *                  [--inflight W] [--polls N] [--per-get 40] [--reps R]
 *                  [--timeout-ms T] [--retries R] [--addr 127.0.0.1] [--print-oids]
 *   (or --base-addr A --port P: device i at address A+i, port P)
 *
 * get:  sysUpTime.0, then the 33 objects of every ifIndex 1..K in the
 *       agent's order, in GETs of --per-get OIDs, W of them in flight per
 *       device, D devices (127.0.0.1:P .. P+D-1) at once, N polls each.
 * walk: the same 33 columns walked together with GETBULK (R repetitions,
 *       sysUpTime.0 as a non-repeater), one request in flight per device.
 *
 * Prints one line: polls, requests, varbinds received, time-outs, wall
 * time, CPU (getrusage of this process around the polling loop only, so
 * library start-up is out) and µs of CPU per varbind.
 */
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>

/* The objects of src/plugins/inventory_agent/collectors/snmp/interface_metrics,
 * in the order that collection asks them. */
static const char *const kColumns[] = {
    "1.3.6.1.2.1.2.2.1.4",     "1.3.6.1.2.1.2.2.1.5",     "1.3.6.1.2.1.2.2.1.7",     "1.3.6.1.2.1.2.2.1.8",
    "1.3.6.1.2.1.2.2.1.9",     "1.3.6.1.2.1.2.2.1.10",    "1.3.6.1.2.1.2.2.1.11",    "1.3.6.1.2.1.2.2.1.12",
    "1.3.6.1.2.1.2.2.1.13",    "1.3.6.1.2.1.2.2.1.14",    "1.3.6.1.2.1.2.2.1.15",    "1.3.6.1.2.1.2.2.1.16",
    "1.3.6.1.2.1.2.2.1.17",    "1.3.6.1.2.1.2.2.1.18",    "1.3.6.1.2.1.2.2.1.19",    "1.3.6.1.2.1.2.2.1.20",
    "1.3.6.1.2.1.2.2.1.21",    "1.3.6.1.2.1.10.7.2.1.19", "1.3.6.1.2.1.31.1.1.1.6",  "1.3.6.1.2.1.31.1.1.1.7",
    "1.3.6.1.2.1.31.1.1.1.8",  "1.3.6.1.2.1.31.1.1.1.9",  "1.3.6.1.2.1.31.1.1.1.10", "1.3.6.1.2.1.31.1.1.1.11",
    "1.3.6.1.2.1.31.1.1.1.12", "1.3.6.1.2.1.31.1.1.1.13", "1.3.6.1.2.1.31.1.1.1.15", "1.3.6.1.2.1.31.1.1.1.17",
    "1.3.6.1.2.1.31.1.1.1.19", "1.3.6.1.2.1.31.1.1.1.2",  "1.3.6.1.2.1.31.1.1.1.3",  "1.3.6.1.2.1.31.1.1.1.4",
    "1.3.6.1.2.1.31.1.1.1.5",
};
/* The cast to int lets the int loop counters compare with it without mixing signedness. The value
   also sizes the arrays in Device, so a row added to kColumns widens them too. */
#define NCOLS ((int)(sizeof kColumns / sizeof kColumns[0]))

/* len counts the sub-identifiers in use, not bytes, so copies have to multiply it by sizeof(oid). */
typedef struct {
  oid name[MAX_OID_LEN];
  size_t len;
} Oid;

/* The state of one polled device. Its address goes to the library as the callback argument of each
   request, so it has to stay in place while requests are pending. */
typedef struct {
  netsnmp_session *ss;
  int nextOid;       /* get: next OID of this poll to send */
  int inflight;
  int pollsDone;
  int alive[NCOLS];  /* walk: columns still in their subtree */
  Oid cursor[NCOLS]; /* walk: where each column goes on from */
} Device;

/* One poll's OIDs as a flat list, filled in main and then only read, so that the devices share it
   and each keeps just its own nextOid. */
static Oid *gOids;
static int gNOids;
static Oid gCols[NCOLS];
static Oid gUptime;
static int gPerGet = 40, gInflight = 4, gPolls = 1, gReps = 10, gWalk;
static unsigned long long gRequests, gVarbinds, gTimeouts, gErrors;
/* Devices that still have polls to finish; the loop in main runs until it reaches 0. */
static int gActive;

/* len goes in as the capacity of name and comes back as the parsed length, so it must be set
   before each read_objid call. */
static void Parse(const char *text, Oid *o) {
  o->len = MAX_OID_LEN;
  if (!read_objid(text, o->name, &o->len)) {
    fprintf(stderr, "netsnmp_poller: bad OID %s\n", text);
    exit(2);
  }
}

static void Send(Device *d);

/* Ends one poll and starts the next through Send, which calls back here when that one ends. It is
   reached only with nothing in flight, so no late answer can touch the state reset here. After the
   last poll nothing more is sent, so a device leaves gActive once. */
static void PollDone(Device *d) {
  d->pollsDone++;
  if (d->pollsDone >= gPolls) {
    gActive--;
    return;
  }
  d->nextOid = 0;
  for (int c = 0; c < NCOLS; ++c) {
    d->alive[c] = 1;
    d->cursor[c] = gCols[c];
  }
  Send(d);
}

/* The library calls this from snmp_read for an answer and from snmp_timeout when the retries are
   used up. Either way the request is over, so its slot is freed first and Send at the end can
   refill it or close the poll. Returning 1 tells the library that the request is finished. */
static int OnResponse(int op, netsnmp_session *s, int reqid, netsnmp_pdu *pdu, void *magic) {
  (void)s;
  (void)reqid;
  Device *d = magic;
  d->inflight--;
  if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE) {
    gTimeouts++;
  } else if (pdu->errstat != SNMP_ERR_NOERROR) {
    gErrors++;
  } else if (!gWalk) {
    for (netsnmp_variable_list *v = pdu->variables; v; v = v->next_variable) gVarbinds++;
  } else {
    /* Varbinds come row by row: uptime, then the live columns in order. */
    int live[NCOLS], nl = 0;
    /* A walk has one request in flight, so the alive flags are still those Send used, and this
       rebuilds the request's column order. With only columns 0 and 2 live, the varbinds after the
       uptime belong to columns 0, 2, 0, 2 and so on. */
    for (int c = 0; c < NCOLS; ++c)
      if (d->alive[c]) live[nl++] = c;
    netsnmp_variable_list *v = pdu->variables;
    if (v) {
      gVarbinds++;
      v = v->next_variable;
    }
    int seen[NCOLS] = {0};
    for (int i = 0; v; v = v->next_variable, ++i) {
      int c = live[i % nl];
      /* Counted before the subtree check: the figure is what was received, including rows past a
         column's end. */
      gVarbinds++;
      if (!d->alive[c] || seen[c]) continue;
      /* A column goes on only while the name is longer than its prefix and begins with it. For
         1.3.6.1.2.1.2.2.1.4, the name ending in 4.7 stays, while 1.3.6.1.2.1.2.2.1.5.1 differs in
         the tenth number and ends the column. */
      if (v->type == SNMP_ENDOFMIBVIEW || v->name_length <= gCols[c].len ||
          snmp_oid_compare(v->name, gCols[c].len, gCols[c].name, gCols[c].len) != 0) {
        seen[c] = 1;
        d->alive[c] = 0;
        continue;
      }
      /* Each accepted row overwrites the cursor, so the last one is where the next GETBULK
         continues. It is copied because the library frees the response after the callback. */
      memcpy(d->cursor[c].name, v->name, v->name_length * sizeof(oid));
      d->cursor[c].len = v->name_length;
    }
  }
  if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && gWalk) {
    /* A lost walk ends its poll. */
    for (int c = 0; c < NCOLS; ++c) d->alive[c] = 0;
  }
  /* In get mode a lost request is not asked again here: nextOid has already moved past its OIDs,
     and Send goes on with the following batch. */
  Send(d);
  return 1;
}

static void Send(Device *d) {
  if (gWalk) {
    int any = 0;
    for (int c = 0; c < NCOLS; ++c) any |= d->alive[c];
    if (!any) {
      if (d->inflight == 0) PollDone(d);
      return;
    }
    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GETBULK);
    /* The uptime must be the first varbind, since the non-repeaters are taken from the front. With
       33 live columns and 10 repetitions an answer holds at most 1 + 33 x 10 = 331 varbinds. */
    pdu->non_repeaters = 1;
    pdu->max_repetitions = gReps;
    snmp_add_null_var(pdu, gUptime.name, gUptime.len);
    for (int c = 0; c < NCOLS; ++c)
      if (d->alive[c]) snmp_add_null_var(pdu, d->cursor[c].name, d->cursor[c].len);
    /* A return of 0 means that the library did not take the PDU, so it is freed here; after a
       successful send the library owns it. */
    if (!snmp_async_send(d->ss, pdu, OnResponse, d)) {
      snmp_free_pdu(pdu);
      gErrors++;
      for (int c = 0; c < NCOLS; ++c) d->alive[c] = 0;
      PollDone(d);
      return;
    }
    gRequests++;
    d->inflight++;
    return;
  }
  /* Fills the window up to gInflight. For 29 interfaces a poll has 958 OIDs, which at 40 per GET
     makes 23 full requests and a last one of 38. */
  while (d->inflight < gInflight && d->nextOid < gNOids) {
    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GET);
    for (int i = 0; i < gPerGet && d->nextOid < gNOids; ++i, ++d->nextOid)
      snmp_add_null_var(pdu, gOids[d->nextOid].name, gOids[d->nextOid].len);
    if (!snmp_async_send(d->ss, pdu, OnResponse, d)) {
      snmp_free_pdu(pdu);
      gErrors++;
      /* The OIDs of the failed batch are skipped, as nextOid has already advanced, so the loop
         still comes to an end. */
      continue;
    }
    gRequests++;
    d->inflight++;
  }
  /* Having sent everything is not enough: the poll ends with the answer that empties the window. */
  if (d->inflight == 0 && d->nextOid >= gNOids) PollDone(d);
}

/* User plus system time, so the kernel's share of the socket work is counted. */
static double CpuSec(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

static double WallSec(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

static void Usage(void) {
  fprintf(stderr,
          "usage: netsnmp_poller [--mode get|walk] --base-port P --devices D --interfaces K [--inflight W]\n"
          "                      [--polls N] [--per-get 40] [--reps R] [--timeout-ms T] [--retries R]\n"
          "                      [--addr 127.0.0.1] [--print-oids]\n");
  exit(2);
}

int main(int argc, char **argv) {
  int basePort = 0, devices = 1, interfaces = 0, timeoutMs = 2000, retries = 1, printOids = 0;
  const char *addr = "127.0.0.1";
  const char *baseAddr = NULL;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
/* Takes one dash or two. The name must be a string literal, because it is joined to the dashes at
   compile time. */
#define ARG(name) (strcmp(a, "--" name) == 0 || strcmp(a, "-" name) == 0)
    /* The only option without a value, so it is handled before a missing value is refused. */
    if (ARG("print-oids")) { printOids = 1; continue; }
    if (!v) Usage();
    if (ARG("mode")) gWalk = strcmp(v, "walk") == 0;
    else if (ARG("base-port")) basePort = atoi(v);
    else if (ARG("devices")) devices = atoi(v);
    else if (ARG("interfaces")) interfaces = atoi(v);
    else if (ARG("inflight")) gInflight = atoi(v);
    else if (ARG("polls")) gPolls = atoi(v);
    else if (ARG("per-get")) gPerGet = atoi(v);
    else if (ARG("reps")) gReps = atoi(v);
    else if (ARG("timeout-ms")) timeoutMs = atoi(v);
    else if (ARG("retries")) retries = atoi(v);
    else if (ARG("addr")) addr = v;
    else if (ARG("base-addr")) baseAddr = v;
    else if (ARG("port")) port = atoi(v);
    else Usage();
    ++i;
  }
  /* atoi gives 0 for text that is no number, so such values are refused here as well. Listing the
     OIDs opens no session and therefore needs no port. */
  if (interfaces <= 0 || devices <= 0 || gInflight <= 0 || gPolls <= 0 || gPerGet <= 0 || gReps <= 0 ||
      (!printOids && basePort <= 0 && !(baseAddr && port > 0)) || strncmp(addr, "127.", 4) != 0)
    Usage();
  struct in_addr base = {0};
  if (baseAddr && (inet_pton(AF_INET, baseAddr, &base) != 1 || (ntohl(base.s_addr) >> 24) != 127 ||
                   ((ntohl(base.s_addr) + (uint32_t)devices - 1) >> 24) != 127)) {
    fprintf(stderr, "netsnmp_poller: the devices' addresses must all be in 127.0.0.0/8\n");
    return 2;
  }

  /* Numeric OIDs only: no MIB files to read. */
  setenv("MIBS", "", 1);
  /* These options, like MIBS above, must be set before init_snmp, which acts on them. */
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  init_snmp("netsnmp_poller");

  gNOids = 1 + NCOLS * interfaces;
  gOids = calloc((size_t)gNOids, sizeof(Oid));
  Parse("1.3.6.1.2.1.1.3.0", &gUptime);
  gOids[0] = gUptime;
  for (int c = 0; c < NCOLS; ++c) Parse(kColumns[c], &gCols[c]);
  /* n runs on across both loops, so the list goes interface by interface: ifIndex 1 fills entries
     1 to 33, and ifIndex 2 starts at 34. */
  for (int i = 1, n = 1; i <= interfaces; ++i)
    for (int c = 0; c < NCOLS; ++c, ++n) {
      gOids[n] = gCols[c];
      /* Appends the ifIndex as the last sub-identifier and lengthens the name by one. */
      gOids[n].name[gOids[n].len++] = (oid)i;
    }
  if (printOids) {
    printf("interface_metrics OIDs of one poll (%d): sysUpTime.0, then for each ifIndex:\n", gNOids);
    for (int c = 0; c < NCOLS; ++c) printf("  %s.<ifIndex>\n", kColumns[c]);
    return 0;
  }

  /* calloc starts nextOid, inflight and pollsDone at 0, which the first Send relies on. */
  Device *devs = calloc((size_t)devices, sizeof(Device));
  for (int i = 0; i < devices; ++i) {
    netsnmp_session s;
    snmp_sess_init(&s);
    char peer[64];
    if (baseAddr) {
      struct in_addr a = {htonl(ntohl(base.s_addr) + (uint32_t)i)};
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a, text, sizeof text);
      snprintf(peer, sizeof peer, "udp:%s:%d", text, port);
    } else {
      snprintf(peer, sizeof peer, "udp:%s:%d", addr, basePort + i);
    }
    /* peer lives only for this turn of the loop; snmp_open makes its own copy of the session. */
    s.peername = peer;
    s.version = SNMP_VERSION_2c;
    s.community = (u_char *)"public";
    s.community_len = 6;
    /* The library takes microseconds: 2000 ms becomes 2000000. */
    s.timeout = timeoutMs * 1000L;
    s.retries = retries;
    devs[i].ss = snmp_open(&s);
    if (!devs[i].ss) {
      snmp_perror("snmp_open");
      return 1;
    }
  }

  const double c0 = CpuSec(), w0 = WallSec();
  /* Set to the full count before the first Send, because a device whose sends all fail can finish
     inside the loop below. */
  gActive = devices;
  for (int i = 0; i < devices; ++i) {
    for (int c = 0; c < NCOLS; ++c) {
      devs[i].alive[c] = 1;
      devs[i].cursor[c] = gCols[c];
    }
    Send(&devs[i]);
  }
  while (gActive > 0) {
    int nfds = 0, block = 1;
    fd_set fds;
    struct timeval tv = {1, 0};
    FD_ZERO(&fds);
    /* Adds the library's sockets to the set. If a request is pending it also puts the time to the
       nearest time-out in tv and clears block. select overwrites the set, so all of this is
       rebuilt on each turn. */
    snmp_select_info(&nfds, &fds, &tv, &block);
    int n = select(nfds, &fds, NULL, NULL, block ? NULL : &tv);
    /* The library has no timer of its own here: snmp_timeout is what resends overdue requests or
       reports them to OnResponse. */
    if (n > 0) snmp_read(&fds);
    else if (n == 0) snmp_timeout();
  }
  /* Read before the report and the closing of sessions, so neither is in the figures. */
  const double cpu = CpuSec() - c0, wall = WallSec() - w0;
  printf("netsnmp_poller %s: devices %d, polls %d each, %s %d, OIDs per poll %d; requests %llu, varbinds %llu, "
         "timeouts %llu, errors %llu; wall %.3f s, cpu %.3f s, %.3f us cpu per varbind, %.0f varbinds per cpu-second\n",
         gWalk ? "walk" : "get", devices, gPolls, gWalk ? "repetitions" : "in flight", gWalk ? gReps : gInflight, gNOids,
         gRequests, gVarbinds, gTimeouts, gErrors, wall, cpu, gVarbinds ? cpu * 1e6 / (double)gVarbinds : 0.0,
         cpu > 0 ? (double)gVarbinds / cpu : 0.0);
  for (int i = 0; i < devices; ++i) snmp_close(devs[i].ss);
  return 0;
}
