#pragma once
// The network-interface hook of the main loop. This agent has no interface
// of its own: the placeholder DummyVeth never delivers anything.
#include <any>
#include <cstdint>

#include "core/counters.h"
#include "base/fault.h"
#include "core/queue.h"

namespace zv {

class VethIF {
 public:
  virtual ~VethIF() = default;
  virtual BoundedQueue<std::any>& GetC() = 0;
  virtual CCounterDbVecPtr GetCdbv() = 0;
  virtual uint16_t GetListenPort() = 0;
  virtual void OnRemove() = 0;
  virtual void OnRxStream(std::any item) = 0;
  virtual void StartRxThread() = 0;
};

class DummyVeth : public VethIF {
 public:
  DummyVeth() : cdb_(NewCCounterDb("Dummy Veth")), cdbv_(NewCCounterDbVec("Dummy Veth")) { cdbv_->Add(cdb_); }
  BoundedQueue<std::any>& GetC() override { return never_; }
  CCounterDbVecPtr GetCdbv() override { return cdbv_; }
  uint16_t GetListenPort() override { return 0; }
  void OnRemove() override {}
  void OnRxStream(std::any) override { Panic("OnRxStream() should not be used in DummyVeth"); }
  void StartRxThread() override { Panic("StartRxThread() should not be used in DummyVeth"); }

 private:
  BoundedQueue<std::any> never_{1};
  CCounterDbPtr cdb_;
  CCounterDbVecPtr cdbv_;
};

}  // namespace zv
