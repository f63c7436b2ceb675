// Walks of the SNMP client: one subtree with GETBULK, table walks keyed by
// the row index, and the multi-column walk that fetches several columns and
// scalars together in shared GETBULK PDUs.
#include <fmt/format.h>

#include <unordered_set>

#include "plugins/inventory_agent/collectors/snmp/client.h"

namespace zv {

namespace {

// Lets names with and without a leading dot be compared as equal. Only one dot is dropped and an
// empty string is left alone. The result points into the argument, so the string behind it has to
// outlive the view.
std::string_view NoDot(std::string_view s) {
  if (!s.empty() && s[0] == '.') s.remove_prefix(1);
  return s;
}

// The walks take these types as the end of a subtree or column and not as a failure.
bool IsException(uint8_t t) {
  return t == snmp::kNoSuchObject || t == snmp::kNoSuchInstance || t == snmp::kEndOfMibView;
}

// Puts the root and the cap in the message and keeps ErrWalkTooBig as the cause, so the kind of
// error isn't lost with the added text.
Error CapError(const std::string& root, int64_t cap) {
  return Error::WithCause(fmt::format("{}: oid={} cap={}", ErrWalkTooBig().Message(), root, cap), ErrWalkTooBig());
}

Error NotIncreasing(const std::string& name) { return Error::New("snmp: walk OID not increasing: " + name); }

Error Wrapf(const std::string& prefix, const Error& e) { return Error::Wrap(prefix, e); }

}  // namespace

// Walks one subtree and hands every row to the handler in OID order. The whole walk counts as one
// request against MaxRequests, however many GETBULK rounds it takes, and as one response only if
// it ends without an error. A MaxRequests of 0 means no limit.
Error Client::BulkWalk(const ContextPtr& ctx, const std::string& root,
                       const std::function<Error(const SnmpPdu&)>& handler) {
  if (ctx && ctx->IsDone()) return ctx->Err();
  if (cfg_.MaxRequests > 0 && int64_t(requests_) >= cfg_.MaxRequests)
    return Fail(Error::New(fmt::format("snmp: max requests exceeded ({})", cfg_.MaxRequests)));
  ++requests_;
  ++oidsReq_;
  if (Error e = WalkRounds(ctx, root, handler)) return Fail(e);
  ++responses_;
  return {};
}

Error Client::WalkRounds(const ContextPtr& ctx, const std::string& root,
                         const std::function<Error(const SnmpPdu&)>& handler) {
  std::string prefix = std::string(NoDot(root)) + ".";
  int64_t delivered = 0;
  std::string cursor = root;
  // Names delivered by earlier answers are at or below the request cursor,
  // so only this answer's names need remembering.
  std::unordered_set<std::string> thisAnswer;
  for (;;) {
    if (ctx && ctx->IsDone()) return ctx->Err();
    if (Error e = Budget(ctx, 40)) return e;
    bytesSent_ += 40;
    auto resp = session_->GetBulk(ctx, snmp::OidList(&cursor, 1), 0, MaxReps());
    if (!resp.ok()) return resp.error();
    if (resp->varbinds.empty()) return {};
    if (resp->errorStatus != 0)
      return ProtocolStatusError(ProtocolError{"BulkWalk", uint8_t(resp->errorStatus), uint8_t(resp->errorIndex)});
    const std::string requestCursor(NoDot(cursor));
    thisAnswer.clear();
    for (const auto& vb : resp->varbinds) {
      if (IsException(vb.type)) return {};
      std::string_view name = NoDot(vb.name);
      // A correct agent never answers at or below what it was asked; one
      // that does would loop until the caps.
      if (!oidLessOID(requestCursor, name)) return NotIncreasing(vb.name);
      if (name.compare(0, prefix.size(), prefix) != 0) return {};
      // Devices repeat themselves and return rows out of order within one
      // answer: a name already delivered is skipped, not a failure.
      if (!thisAnswer.emplace(name).second) continue;
      if (ctx && ctx->IsDone()) return ctx->Err();
      ++delivered;
      if (cfg_.MaxOidsPerWalk > 0 && delivered > cfg_.MaxOidsPerWalk) return CapError(root, cfg_.MaxOidsPerWalk);
      ++oidsRecv_;
      bytesRecv_ += 40;
      if (Error e = Charge(vb)) return e;
      if (Error e = handler(PduFromVarBind(vb))) return e;
      if (oidLessOID(NoDot(cursor), name)) cursor = vb.name;
    }
  }
}

// Calls fn with the row index taken from what follows the root. A name that yields no index is
// skipped without an error, and fn has no way to stop the walk.
Error Client::WalkTable(const ContextPtr& ctx, const std::string& root, const IndexFn& fn) {
  return BulkWalk(ctx, root, [&](const SnmpPdu& p) {
    if (auto k = oidIndexFromPdu(NoDot(root), p.Name)) fn(*k, p);
    return Error();
  });
}

Error Client::WalkTableSuffix(const ContextPtr& ctx, const std::string& root, const SuffixFn& fn) {
  return BulkWalk(ctx, root, [&](const SnmpPdu& p) {
    if (auto k = oidSuffixFromPdu(NoDot(root), p.Name)) fn(*k, p);
    return Error();
  });
}

// The key comes from the full name and the offset alone; the root only decides what is walked. The
// offset therefore has to suit the root that is passed.
Error Client::WalkTableHashed(const ContextPtr& ctx, const std::string& root, int offset, const IndexFn& fn) {
  return BulkWalk(ctx, root, [&](const SnmpPdu& p) {
    if (auto k = OidHashFromPdu(p.Name, offset)) fn(*k, p);
    return Error();
  });
}

Error Client::WalkTableOffsetKey(const ContextPtr& ctx, const std::string& root, int offset, const IndexFn& fn) {
  return BulkWalk(ctx, root, [&](const SnmpPdu& p) {
    if (auto k = OidOffsetKeyFromPdu(p.Name, offset)) fn(*k, p);
    return Error();
  });
}

// Builds the same row handling as WalkTable, but as a column for BulkWalkColumns. The handler runs
// after this function has returned, so it captures its own copies of the root and fn.
Column ColumnTable(std::string root, IndexFn fn) {
  std::string r(NoDot(root));
  return Column{root, [r, fn](const SnmpPdu& p) {
                  if (auto k = oidIndexFromPdu(r, p.Name)) fn(*k, p);
                  return Error();
                }};
}

Column ColumnSuffix(std::string root, SuffixFn fn) {
  std::string r(NoDot(root));
  return Column{root, [r, fn](const SnmpPdu& p) {
                  if (auto k = oidSuffixFromPdu(r, p.Name)) fn(*k, p);
                  return Error();
                }};
}

// The handler needs only the offset and fn, which leaves the root free to be moved into the
// column.
Column ColumnHashed(std::string root, int offset, IndexFn fn) {
  return Column{std::move(root), [offset, fn](const SnmpPdu& p) {
                  if (auto k = OidHashFromPdu(p.Name, offset)) fn(*k, p);
                  return Error();
                }};
}

Column ColumnOffsetKey(std::string root, int offset, IndexFn fn) {
  return Column{std::move(root), [offset, fn](const SnmpPdu& p) {
                  if (auto k = OidOffsetKeyFromPdu(p.Name, offset)) fn(*k, p);
                  return Error();
                }};
}

// Fetches scalars with a plain Get and gives each result to the column with the same name, so the
// order of the results doesn't matter. Results that match no column are dropped. If the Get itself
// fails, the error names the first scalar, standing for the whole list.
Error Client::ScalarGet(const ContextPtr& ctx, const std::vector<Column>& scalars) {
  if (scalars.empty()) return {};
  if (ctx && ctx->IsDone()) return ctx->Err();
  std::vector<std::string> oids;
  for (const auto& s : scalars) oids.push_back(s.Root);
  auto r = Get(ctx, oids);
  if (!r.ok()) return Wrapf("snmp: BulkWalkColumns: " + scalars[0].Root, r.error());
  for (const auto& p : r.value()) {
    const Column* target = nullptr;
    for (const auto& s : scalars)
      if (NoDot(s.Root) == NoDot(p.Name)) target = &s;  // the later one wins
    if (!target) continue;
    if (Error e = target->Handle(p)) return Wrapf("snmp: BulkWalkColumns: " + target->Root, e);
  }
  return {};
}

// One batch of repeating columns, kept across its rounds.
class ColumnWalker {
 public:
  struct ColumnState {
    const Column* col;
    std::string prefix;
    std::string cursor;
    std::string requestCursor;
    int64_t seen = 0;
    bool done = false;
    // Names delivered by the current answer; earlier ones are at or below
    // requestCursor.
    std::unordered_set<std::string> thisAnswer;
  };

  // maxReps is held by reference, so a value halved in one batch also applies to the batches after
  // it.
  ColumnWalker(Client& c, const ContextPtr& ctx, uint32_t& maxReps) : c_(c), ctx_(ctx), maxReps_(maxReps) {}

  Error Batch(const std::vector<const Column*>& batch, const std::vector<Column>& scalars) {
    for (size_t i = 0; i < batch.size(); ++i)
      if (batch[i]->IsNonRepeater)
        return Error::New(fmt::format("snmp: runMultiColBatch: column {} ({}): scalar passed to repeater batch", i,
                                      Quote(batch[i]->Root)));
    if (c_.cfg_.MaxRequests > 0 && int64_t(c_.requests_) >= c_.cfg_.MaxRequests)
      return Error::New(fmt::format("snmp: max requests exceeded ({})", c_.cfg_.MaxRequests));
    ++c_.requests_;
    states_.clear();
    for (const Column* col : batch) {
      std::string root(NoDot(col->Root));
      states_.push_back(ColumnState{col, root + ".", root, "", 0, false, {}});
    }
    bool first = true;
    for (;;) {
      bool finished = false;
      if (Error e = Round(first ? scalars : std::vector<Column>{}, finished)) return e;
      first = false;
      if (finished) break;
    }
    ++c_.responses_;
    return {};
  }

 private:
  Error Round(const std::vector<Column>& scalars, bool& finished) {
    std::vector<ColumnState*> active;
    for (auto& s : states_)
      if (!s.done) {
        s.requestCursor = s.cursor;
        s.thisAnswer.clear();
        active.push_back(&s);
      }
    std::vector<std::string> oids;
    for (const auto& s : scalars) {
      std::string r(NoDot(s.Root));
      if (r.size() >= 2 && r.compare(r.size() - 2, 2, ".0") == 0) r.resize(r.size() - 2);
      oids.push_back(r);
    }
    for (auto* s : active) oids.push_back(s->cursor);
    if (oids.empty()) {
      finished = true;
      return {};
    }
    Result<snmp::Pdu> resp = Error();
    for (;;) {
      if (ctx_ && ctx_->IsDone()) return ctx_->Err();
      int64_t bytes = 40 * int64_t(oids.size());
      if (Error e = c_.Budget(ctx_, bytes)) return e;
      c_.bytesSent_ += uint64_t(bytes);
      resp = c_.session_->GetBulk(ctx_, oids, uint8_t(scalars.size()), maxReps_);
      if (!resp.ok()) return resp.error();
      if (resp->errorStatus == 1 && maxReps_ >= 2) {
        maxReps_ /= 2;  // stays halved for the rest of the call
        continue;
      }
      break;
    }
    if (resp->errorStatus != 0)
      return ProtocolStatusError(
          ProtocolError{"BulkWalkColumns", uint8_t(resp->errorStatus), uint8_t(resp->errorIndex)});
    const auto& vbs = resp->varbinds;
    if (vbs.empty()) {
      finished = true;
      return {};
    }
    for (size_t i = 0; i < scalars.size(); ++i) {
      SnmpPdu p;
      if (i < vbs.size() && NoDot(vbs[i].name) == NoDot(scalars[i].Root)) {
        p = PduFromVarBind(vbs[i]);
      } else {
        p.Name = scalars[i].Root;
        p.Type = snmp::kNoSuchInstance;
      }
      if (Error e = scalars[i].Handle(p)) return Wrapf("snmp: BulkWalkColumns: " + scalars[i].Root, e);
    }
    if (active.empty()) {
      finished = true;
      return {};
    }
    // An answer cut short after the scalars says nothing about the columns:
    // ask for them again, now without the scalars.
    if (vbs.size() <= scalars.size()) return {};
    bool progress = false;
    if (Error e = Repeaters(active, vbs, scalars.size(), progress)) return e;
    finished = !progress;
    return {};
  }

  Error Deliver(ColumnState& s, const snmp::VarBind& vb) {
    if (c_.cfg_.MaxOidsPerWalk > 0 && ++s.seen > c_.cfg_.MaxOidsPerWalk)
      return CapError(s.col->Root, c_.cfg_.MaxOidsPerWalk);
    ++c_.oidsRecv_;
    c_.bytesRecv_ += 40;
    if (Error e = c_.Charge(vb)) return e;
    if (Error e = s.col->Handle(PduFromVarBind(vb))) return e;
    std::string_view name = NoDot(vb.name);
    if (oidLessOID(s.cursor, name)) s.cursor = std::string(name);
    return {};
  }

  // RFC 3416 lays a GETBULK answer out repetition by repetition in request
  // order, so the varbind at position p belongs to active column p mod M,
  // whatever its name. Guessing the owner from the name instead goes wrong
  // as soon as one column runs past its subtree into another's.
  Error Repeaters(const std::vector<ColumnState*>& active, const std::vector<snmp::VarBind>& vbs, size_t from,
                  bool& progress) {
    const size_t M = active.size();
    // A column ended by this answer keeps its positions: what the device put
    // there is the continuation past its end and is ignored.
    std::vector<bool> ended(M, false);
    for (size_t i = from; i < vbs.size(); ++i) {
      if (ctx_ && ctx_->IsDone()) return ctx_->Err();
      size_t col = (i - from) % M;
      if (ended[col]) continue;
      ColumnState& s = *active[col];
      const auto& vb = vbs[i];
      std::string_view name = NoDot(vb.name);
      const bool exception = IsException(vb.type);
      // Against the cursor this round asked from, not the greatest name
      // delivered so far: rows may come out of order within one answer.
      if (!exception && !oidLessOID(s.requestCursor, name)) return NotIncreasing(vb.name);
      if (exception || name.compare(0, s.prefix.size(), s.prefix) != 0) {
        ended[col] = true;
        s.done = true;
        progress = true;
        continue;
      }
      if (!s.thisAnswer.emplace(name).second) continue;
      if (Error e = Deliver(s, vb)) return e;
      progress = true;
    }
    return {};
  }

  Client& c_;
  const ContextPtr& ctx_;
  uint32_t& maxReps_;
  std::vector<ColumnState> states_;
};

// Checks every column before anything is sent, then takes one of three ways: single walks when
// only one repeating column may share a PDU, a plain Get when there are only scalars, and
// otherwise batches of columns with the scalars in the first one.
Error Client::BulkWalkColumns(const ContextPtr& ctx, const std::vector<Column>& columns) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].Root.empty())
      return Fail(Error::New(fmt::format("snmp: BulkWalkColumns: column {}: Root is required", i)));
    if (!columns[i].Handle)
      return Fail(Error::New(fmt::format("snmp: BulkWalkColumns: column {} ({}): Handle is required", i, columns[i].Root)));
  }
  std::vector<Column> scalars;
  std::vector<const Column*> repeaters;
  for (const auto& c : columns) {
    if (c.IsNonRepeater) {
      scalars.push_back(c);
    } else {
      repeaters.push_back(&c);
    }
  }
  if (cfg_.MaxRepeatingOidsPerPdu == 1) {
    if (Error e = ScalarGet(ctx, scalars)) return Fail(e);
    for (const Column* r : repeaters) {
      if (ctx && ctx->IsDone()) return Fail(ctx->Err());
      if (Error e = BulkWalk(ctx, r->Root, r->Handle)) return Fail(Wrapf("snmp: BulkWalkColumns: " + r->Root, e));
    }
    return {};
  }
  if (repeaters.empty()) {
    if (Error e = ScalarGet(ctx, scalars)) return Fail(e);
    return {};
  }
  uint32_t maxReps = MaxReps();
  // At least 1, because a step of 0 would keep the loop below at the same start for good. With 23
  // columns and a limit of 10, the batches hold 10, 10 and 3.
  size_t per = size_t(std::max<int64_t>(cfg_.MaxRepeatingOidsPerPdu, 1));
  ColumnWalker walker(*this, ctx, maxReps);
  for (size_t start = 0; start < repeaters.size(); start += per) {
    if (ctx && ctx->IsDone()) return Fail(ctx->Err());
    std::vector<const Column*> batch(repeaters.begin() + long(start),
                                     repeaters.begin() + long(std::min(repeaters.size(), start + per)));
    if (Error e = walker.Batch(batch, start == 0 ? scalars : std::vector<Column>{}))
      return Fail(Wrapf("snmp: BulkWalkColumns: batch starting at " + batch[0]->Root, e));
  }
  return {};
}

}  // namespace zv
