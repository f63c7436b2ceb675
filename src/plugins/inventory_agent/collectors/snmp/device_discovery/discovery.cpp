#include "plugins/inventory_agent/collectors/snmp/device_discovery/discovery.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/duration.h"
#include "core/queue.h"
#include "core/sentry.h"

namespace zv {

// ---------------------------------------------------------------------------
// Response

json::Value CredentiallessDevice::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("address", Address);
  if (!EngineId.empty()) o.Set("engineId", EngineId);
  if (!Rdns.empty()) o.Set("rdns", Rdns);
  return o;
}

json::Value DeviceDiscoveryResponse::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("sampleTimestampMs", SampleTimestampMs);
  // Empty lists are left out of the document, so a reader must take a missing key as "none". The
  // timestamp and snmpMeta are written in every case.
  if (!Devices.empty()) {
    json::Value a = json::Value::MakeArray();
    for (const auto& d : Devices) a.Push(d.ToJson());
    o.Set("devices", std::move(a));
  }
  if (!CredentiallessDevices.empty()) {
    json::Value a = json::Value::MakeArray();
    for (const auto& d : CredentiallessDevices) a.Push(d.ToJson());
    o.Set("credentiallessDevices", std::move(a));
  }
  if (!CredentialIdsUsed.empty()) {
    json::Value a = json::Value::MakeArray();
    for (int64_t id : CredentialIdsUsed) a.Push(id);
    o.Set("credentialIdsUsed", std::move(a));
  }
  o.Set("snmpMeta", SnmpMeta.ToJson());
  return o;
}

// ---------------------------------------------------------------------------
// One target (discovery worker thread)

DeviceDiscoveryRunner::DeviceDiscoveryRunner(SnmpCollectParams params, DeviceDiscoveryConfig cfg,
                                             std::shared_ptr<DiscoveryNetwork> net, size_t resultBudget)
    : p_(std::move(params)), cfg_(std::move(cfg)), resultBudget_(resultBudget), net_(std::move(net)) {
  log_ = LoggerFromParams(p_, kDeviceDiscoveryType);
}

SnmpConnectParams DeviceDiscoveryRunner::TargetParams(const std::string& address, const SnmpAuthConfig& auth) const {
  SnmpConnectParams t;
  t.Target = SnmpTarget{address, kDiscoveryPort, "udp", true};
  t.Auth = auth;
  t.Params = p_.Params;
  return t;
}

void DeviceDiscoveryRunner::CollectNeighbours(const ContextPtr& ctx, const std::string& address,
                                              const SnmpAuthConfig& auth, std::vector<std::string>& hops) const {
  // One cap for the device: its routes first, its neighbours in what is left.
  const int64_t cap = cfg_.MaxNextHopsPerDevice;
  const int64_t left = cap > 0 ? cap - int64_t(hops.size()) : 0;
  if (cap > 0 && left <= 0) return;
  auto got = net_->CollectNeighbourAddresses(ctx, TargetParams(address, auth), left);
  if (!got.ok()) {
    if (!ctx->IsDone()) log_.Debug("neighbour collection failed", {F("target", address), F("err", got.error())});
    return;
  }
  if (got->Truncated)
    log_.Debug("per-device next-hop cap reached by neighbours",
               {F("target", address), F("cap", cap), F("n_neighbours", got->Hops.size())});
  const size_t routes = hops.size();
  for (std::string& a : got->Hops)
    if (std::find(hops.begin(), hops.begin() + ptrdiff_t(routes), a) == hops.begin() + ptrdiff_t(routes))
      hops.push_back(std::move(a));
}

TargetResult DeviceDiscoveryRunner::discoverOneTarget(const ContextPtr& ctx, const DiscoveryTarget& target) const {
  TargetResult r;
  r.Target = target;
  const bool ping = cfg_.ScanMode == kScanModeSnmpPing;
  // A name is resolved here, once; every address it stands for must pass
  // the filters, and the sessions get the address, never the name, so that
  // nothing resolves it again to somewhere else.
  std::string address = target.Address;
  const bool named = ClassifyTarget(address).Kind == TargetKind::Name;
  if (named) {
    auto resolved = net_->ResolveHost(ctx, address);
    if (!resolved.ok()) {
      if (!ctx->IsDone()) log_.Debug("host name did not resolve; target skipped", {F("target", address), F("err", resolved.error())});
      return r;
    }
    for (const std::string& a : resolved.value()) {
      if (!filters_.isAllowedResolved(ClassifyTarget(a))) {
        log_.Warn("host name resolves to a refused address; target skipped", {F("target", address), F("address", a)});
        r.Blocked = true;
        return r;
      }
    }
    address = resolved->front();
  }

  std::string engineId;
  if (ping) {
    auto probed = net_->ProbeEngineId(ctx, TargetParams(address, {}));
    if (!probed.ok()) {
      if (!ctx->IsDone()) log_.Debug("probe failed; target skipped", {F("target", address), F("err", probed.error())});
      return r;
    }
    engineId = probed.value();
  }

  bool authenticated = false;
  std::optional<DeviceImportResponse> imported;
  Error importErr;
  for (const DeviceDiscoveryCredential& cred : cfg_.Credentials) {
    if (Error e = net_->ValidateCredential(ctx, TargetParams(address, cred.Auth))) {
      if (ctx->IsDone()) return r;
      continue;
    }
    if (cred.Id != 0) r.UsedCredentialIds.push_back(cred.Id);
    if (!authenticated) {
      authenticated = true;
      SnmpCollectParams ip;
      ip.Ci = p_.Ci;
      ip.Target = SnmpTarget{address, kDiscoveryPort, "udp", true};
      ip.Auth = cred.Auth;
      ip.Params = p_.Params;
      ip.Log = p_.Log;
      ip.Sessions = p_.Sessions;
      auto got = net_->RunEmbeddedImport(ctx, ip, cfg_.Import, cred.Id);
      if (got.ok()) {
        imported = std::move(got.value());
      } else {
        importErr = got.error();
      }
      if (target.Hops > 0) {
        auto hops = net_->CollectAllNextHops(ctx, TargetParams(address, cred.Auth), cfg_.MaxNextHopsPerDevice);
        if (hops.ok()) {
          if (hops->Truncated)
            log_.Debug("per-device next-hop cap reached", {F("target", address), F("cap", cfg_.MaxNextHopsPerDevice),
                                                            F("n_hops", hops->Hops.size())});
          r.NextHops = std::move(hops->Hops);
        } else if (!ctx->IsDone()) {
          log_.Debug("next-hop collection failed", {F("target", address), F("err", hops.error())});
        }
        if (cfg_.FollowNeighbours) CollectNeighbours(ctx, address, cred.Auth, r.NextHops);
      }
    } else if (imported && cred.Id != 0) {
      imported->AdditionalCredentialIds.push_back(cred.Id);
    }
    if (cfg_.CredentialScan == kCredentialScanFirstHit) break;
  }

  if (authenticated) {
    if (imported) {
      r.Device = std::move(imported);
    } else {
      log_.Warn("authenticated target dropped: embedded import failed", {F("target", address), F("err", importErr)});
    }
    return r;
  }
  log_.Debug("no credential authenticated against target",
             {F("target", address), F("n_credentials_tried", cfg_.Credentials.size()), F("credentialless", ping),
              F("engineID_captured", !engineId.empty())});
  // A name stays the record's address; names are not looked up in reverse.
  if (ping)
    r.Credentialless = named ? CredentiallessDevice{target.Address, engineId, ""}
                             : CredentiallessDevice{address, engineId, net_->ResolveReverseDns(address, kReverseDnsTimeout)};
  return r;
}

// ---------------------------------------------------------------------------
// The crawl (the run's thread)

void DeviceDiscoveryRunner::setCancelledMeta(const Error& e) {
  // Collect returns just the error when it is cancelled. The metadata is therefore left in
  // response_, where Run picks it up for the failure response.
  QueryMetadata& m = response_.SnmpMeta;
  m.Status = QueryStatusText(QueryStatus::ERROR_OTHER);
  m.ErrorMessage = e.Message();
  m.CompletedAt = std::chrono::system_clock::now();
  m.QueryTimeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
}

void DeviceDiscoveryRunner::mergeOneResult(TargetResult r) {
  if (r.Device) {
    // The report is held to its budget as devices arrive, not once it is
    // written: a crawl of many large devices stops instead of growing.
    const size_t bytes = json::Write(r.Device->ToJson()).size();
    if (!budgetReached_ && resultBytes_ + bytes <= resultBudget_) {
      resultBytes_ += bytes;
      response_.Devices.push_back(std::move(*r.Device));
    } else if (!budgetReached_) {
      budgetReached_ = true;
      log_.Warn("discovery result budget reached; results are partial",
                {F("budget_bytes", resultBudget_), F("n_devices", response_.Devices.size())});
    }
  }
  for (int64_t id : r.UsedCredentialIds)
    if (std::find(credentialsUsed_.begin(), credentialsUsed_.end(), id) == credentialsUsed_.end())
      credentialsUsed_.push_back(id);
  if (r.Credentialless) {
    auto it = std::find_if(credentialless_.begin(), credentialless_.end(),
                           [&](const auto& e) { return e.first == r.Target.Address; });
    if (it != credentialless_.end()) {
      it->second = std::move(*r.Credentialless);
    } else {
      credentialless_.emplace_back(r.Target.Address, std::move(*r.Credentialless));
    }
  }
  if (r.Blocked) ++blockedTotal_;
  if (r.Target.Hops <= 0 || r.NextHops.empty()) return;
  size_t added = 0, blocked = 0, duplicates = 0, capped = 0;
  std::vector<std::string> admitted;
  for (const std::string& hop : r.NextHops) {
    // Judged and queued as the address it spells, so that no spelling
    // gets past the filters or counts as a new target.
    const ClassifiedTarget c = ClassifyTarget(hop);
    if (!filters_.isAllowed(c)) {
      ++blocked;
      ++blockedTotal_;
      if (c.Kind == TargetKind::Refused) ++refusedTexts_;
      continue;
    }
    switch (queue_->Admit(c.Text, r.Target.Hops - 1)) {
      case Admission::Admitted:
        ++added;
        admitted.push_back(c.Text);
        break;
      case Admission::Duplicate:
        ++duplicates;
        break;
      case Admission::Capped:
        ++capped;
        break;
    }
  }
  if (log_.Enabled(Level::Debug)) {
    json::Value list = json::Value::MakeArray();
    for (const auto& a : admitted) list.Push(a);
    log_.Debug("next hops enqueued", {F("parent", r.Target.Address), F("n_candidates", r.NextHops.size()),
                                      F("n_added", added), F("n_blocked", blocked), F("n_duplicates", duplicates),
                                      F("n_capped", capped), F("added", list)});
  }
}

void DeviceDiscoveryRunner::finishDiscovery() {
  std::vector<int64_t> ids = credentialsUsed_;
  std::sort(ids.begin(), ids.end());
  response_.CredentialIdsUsed = std::move(ids);
  for (auto& [address, device] : credentialless_) response_.CredentiallessDevices.push_back(device);
  QueryMetadata& m = response_.SnmpMeta;
  m.CompletedAt = std::chrono::system_clock::now();
  m.QueryTimeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
  const std::string ok = QueryStatusText(QueryStatus::OK);
  if (queue_->Truncated()) {
    log_.Warn("discovery queue cap reached; results are partial", {F("cap", cfg_.MaxDiscoveredTargets)});
    if (m.Status == ok) {
      m.Status = "ERROR_INCOMPLETE";
      m.ErrorMessage = "snmp: discovery target cap reached";
    }
  }
  if (m.Status == ok && budgetReached_) {
    m.Status = "ERROR_INCOMPLETE";
    m.ErrorMessage = "snmp: discovery result budget reached";
  }
  if (m.Status == ok && queue_->expired()) {
    m.Status = "ERROR_INCOMPLETE";
    m.ErrorMessage = "snmp: discovery deadline exceeded";
  }
}

Error DeviceDiscoveryRunner::discoverAllTargets(const ContextPtr& ctx) {
  auto [workCtx, cancelWork] = Context::WithCancel(ctx);
  BoundedQueue<DiscoveryTarget> jobs(kDiscoveryChannelSize);
  BoundedQueue<TargetResult> results(kDiscoveryChannelSize);
  std::vector<std::thread> workers;
  workers.reserve(kDiscoveryWorkers);
  for (int i = 0; i < kDiscoveryWorkers; ++i) {
    workers.emplace_back([&, i, wctx = workCtx] {
      char name[16];
      std::snprintf(name, sizeof name, "zv-disc-%d", i % 1000);
      pthread_setname_np(pthread_self(), name);
      RunGuarded("discovery worker", [&] {
        while (auto job = jobs.Recv(wctx)) {
          TargetResult r = discoverOneTarget(wctx, *job);
          if (!results.Send(std::move(r), wctx)) return;
        }
      });
    });
  }
  // Every way out stops and joins the workers first.
  struct Stop {
    std::function<void()> cancel;
    BoundedQueue<DiscoveryTarget>& jobs;
    std::vector<std::thread>& workers;
    ~Stop() {
      cancel();
      jobs.Close();
      for (auto& w : workers) w.join();
    }
  } stop{cancelWork, jobs, workers};

  int inFlight = 0;
  for (;;) {
    if (ctx->IsDone()) {
      setCancelledMeta(ctx->Err());
      return ctx->Err();
    }
    while (inFlight < kDiscoveryWorkers && !queue_->expired() && !budgetReached_) {
      auto next = queue_->Next();
      if (!next) break;
      if (!jobs.Send(std::move(*next), ctx)) {
        setCancelledMeta(ctx->Err());
        return ctx->Err();
      }
      ++inFlight;
    }
    if (inFlight == 0) {
      finishDiscovery();
      return {};
    }
    auto r = results.Recv(ctx);
    if (!r) {
      setCancelledMeta(ctx->Err());
      return ctx->Err();
    }
    --inFlight;
    mergeOneResult(std::move(*r));
  }
}

Result<DeviceDiscoveryResponse> DeviceDiscoveryRunner::Collect(const ContextPtr& ctx) {
  started_ = std::chrono::steady_clock::now();
  const auto now = std::chrono::system_clock::now();
  response_ = DeviceDiscoveryResponse{};
  response_.SampleTimestampMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  response_.SnmpMeta.Status = QueryStatusText(QueryStatus::OK);
  response_.SnmpMeta.StartedAt = now;
  if (ctx->IsDone()) {
    setCancelledMeta(ctx->Err());
    return ctx->Err();
  }
  std::optional<DiscoveryQueue::Clock::time_point> deadline;
  if (cfg_.DiscoveryTimeoutMs > 0) deadline = started_ + SaturatedMillis(cfg_.DiscoveryTimeoutMs);
  queue_.emplace(cfg_.MaxDiscoveredTargets, deadline);
  filters_ = DiscoveryTargetFilters(cfg_.Whitelist, cfg_.Blacklist);
  SeedDiscoveryQueue(*queue_, filters_, cfg_.Targets, cfg_.MaxHops);
  credentialsUsed_.clear();
  credentialless_.clear();
  blockedTotal_ = refusedTexts_ = resultBytes_ = 0;
  budgetReached_ = false;
  Error e = discoverAllTargets(ctx);
  // A device that names next hops no resolver would take as they read is
  // broken or hostile: worth a line whatever the level.
  if (refusedTexts_ > 0)
    log_.Warn("next hops refused: neither an address nor a host name", {F("n_refused", refusedTexts_)});
  if (e) return e;
  return response_;
}

CollectResult DeviceDiscoveryRunner::Run(const ContextPtr& ctx) {
  CollectResult res;
  ++DeviceDiscoveryCmdStats.Requests;
  log_.Debug("starting discovery",
             {F("n_seed_targets", cfg_.Targets.size()), F("n_credentials", cfg_.Credentials.size()),
              F("max_hops", cfg_.MaxHops), F("scan_mode", cfg_.ScanMode), F("credential_scan", cfg_.CredentialScan),
              F("timeout_ms", cfg_.DiscoveryTimeoutMs)});
  auto got = Collect(ctx);
  if (!got.ok()) {
    ++DeviceDiscoveryCmdStats.Failed;
    res.Response = FailCollectionWithCode(p_.Ci.Id, Error::Wrap(kDeviceDiscoveryType, got.error()),
                                          response_.SnmpMeta, kCodeSnmpFailed);
    return res;
  }
  const DeviceDiscoveryResponse& r = got.value();
  log_.Debug("discovery complete", {F("n_devices", r.Devices.size()), F("n_credentialless", r.CredentiallessDevices.size()),
                                    F("n_credentials_used", r.CredentialIdsUsed.size()), F("n_blocked", blockedTotal_),
                                    F("query_time_ms", r.SnmpMeta.QueryTimeMs), F("status", r.SnmpMeta.Status)});
  ++DeviceDiscoveryCmdStats.Success;
  res.Response.Id = p_.Ci.Id;
  res.Response.Time = UnixMilliNow();
  res.Response.Status = kStatusOK;
  res.Response.Data = json::Write(r.ToJson());
  return res;
}

// ---------------------------------------------------------------------------
// Registration

CollectResult RunDeviceDiscovery(const ContextPtr& ctx, const SnmpCollectParams& params) {
  DeviceDiscoveryConfig cfg;
  if (Error e = DecodeCollectionParams(params, cfg))
    return RefusedSnmpRun(params, Error::Wrap("device_discovery: params decode", e));
  // Defaults must be filled in before validation. A configuration refused here never reaches Run,
  // so the command counters stay unchanged.
  cfg.ApplyDefaultsIfUnset();
  if (Error e = cfg.Validate()) return RefusedSnmpRun(params, Error::Wrap("device_discovery: config validation", e));
  // The runner lives for this call only, so no crawl state passes from one run to the next.
  DeviceDiscoveryRunner runner(params, std::move(cfg), NewSnmpDiscoveryNetwork(params.Sessions));
  return runner.Run(ctx);
}

void RegisterDeviceDiscovery() {
  static std::once_flag once;
  // Also registers the device import, within the same guard, so repeated or concurrent calls
  // register both just once.
  std::call_once(once, [] {
    RegisterDeviceImport();
    RegisterSnmpCollection(kDeviceDiscoveryType, RunDeviceDiscovery, &DeviceDiscoveryCmdStats);
  });
}

}  // namespace zv
