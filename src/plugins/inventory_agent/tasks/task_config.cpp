/*
 * Turns task definitions, result records and publisher settings into JSON and back, and decides
 * which definitions are acceptable, which count as unchanged and which map they belong to. A task
 * list goes through DecodeTaskList, ValidateDefinition, partitionTasksByType and the cadence check
 * in that order, and its definitions are compared later with taskDefinitionsEqual. The FromJson
 * methods fill a separate object and assign it to *this at the end, so a failed decode leaves the
 * old contents in place. Credentials and params stay raw JSON text throughout, so they can be
 * written back and compared without knowing their shape.
 */
#include "plugins/inventory_agent/tasks/task_config.h"

#include <fmt/format.h>

#include <chrono>

#include "json/decode.h"
#include "plugins/inventory_agent/common/redact.h"

namespace zv {

namespace {

// Wall-clock time, because the value leaves the process as a timestamp; a steady clock has no
// fixed epoch.
int64_t NowMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The member's bytes as they stood in the document, or its encoding when
// the document was not parsed keeping them.
std::string RawOf(const json::Value& v) {
  std::string_view raw = v.RawText();
  return raw.empty() ? json::Write(v) : std::string(raw);
}

// Counterpart of RawOf for writing. Empty text becomes a null value, since a raw token of zero
// length would leave a key without a value in the output.
json::Value RawValue(const std::string& raw) { return raw.empty() ? json::Value() : json::Value::Raw(raw); }

// The where text brings its own trailing " of type ", so top-level callers can pass "" and still
// get a readable sentence: "... into TaskConfig" against "... into field TaskConfig.target of type
// Target".
Error Mismatch(const json::Value& v, const std::string& where, const char* into) {
  return Error::New(fmt::format("json: cannot unmarshal {} into {}{}", json::KindName(v), where, into));
}

// TaskConfig::FromJson skips a null target before calling this, so a null reaching the check would
// be reported like any other wrong kind.
Error DecodeTarget(const json::Value& v, Target& t) {
  if (!v.IsObject()) return Mismatch(v, "field TaskConfig.target of type ", "Target");
  return json::ObjectDecoder(v, "Target").Field("host", t.Host).Field("port", t.Port).Field("protocol", t.Protocol).Err();
}

Error DecodeAuth(const json::Value& v, Auth& a) {
  if (!v.IsObject()) return Mismatch(v, "field TaskConfig.auth of type ", "Auth");
  if (Error e = json::ObjectDecoder(v, "Auth").Field("type", a.Type).Err()) return e;
  // A member that is present but null is stored as the text "null", which rawJSONEqual does not
  // treat as equal to the empty string of an absent member.
  if (const auto* c = v.Find("credentials")) a.Credentials = RawOf(*c);
  return {};
}

Error DecodeItem(const json::Value& v, CollectionItem& it) {
  if (!v.IsObject()) return Mismatch(v, "field TaskConfig.collectionTaskList of type ", "CollectionItem");
  if (Error e = json::ObjectDecoder(v, "CollectionItem").Field("name", it.Name).Field("id", it.Id).Field("type", it.Type).Err())
    return e;
  // Absent params leave the string empty, and TaskConfig::ToJson writes that as null.
  if (const auto* p = v.Find("params")) it.Params = RawOf(*p);
  return {};
}

}  // namespace

// The doubled braces are fmt escapes for literal ones. Credentials must go through RedactedForm
// here, because the result is meant for logs.
std::string Auth::String() const { return fmt::format("{{Type:{} Credentials:{}}}", Type, RedactedForm(Credentials)); }

// id, time and status are written even when empty or zero; data and error are left out when there
// is nothing to say.
json::Value CollectionItemResponse::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("id", Id).Set("time", Time).Set("status", Status);
  if (!Data.empty()) o.Set("data", Data);
  if (Error) {
    json::Value e = json::Value::MakeObject();
    e.Set("code", Error->Code).Set("message", Error->Message);
    o.Set("error", e);
  }
  return o;
}

// The return type is spelt zv::Error because the member named Error hides the type inside this
// struct.
zv::Error CollectionItemResponse::FromJson(const json::Value& v) {
  if (!v.IsObject()) return Mismatch(v, "", "CollectionItemResponse");
  CollectionItemResponse r;
  json::ObjectDecoder d(v, "CollectionItemResponse");
  d.Field("id", r.Id).Field("time", r.Time).Field("status", r.Status).Field("data", r.Data);
  if (zv::Error e = d.Err()) return e;
  // Null and absent both mean no error. An empty object still produces an ErrorResponse, with code
  // 0 and no message.
  if (const auto* e = v.Find("error"); e && !e->IsNull()) {
    if (!e->IsObject()) return Mismatch(*e, "field CollectionItemResponse.error of type ", "ErrorResponse");
    ErrorResponse er;
    if (zv::Error err = json::ObjectDecoder(*e, "ErrorResponse").Field("code", er.Code).Field("message", er.Message).Err())
      return err;
    r.Error = er;
  }
  *this = std::move(r);
  return {};
}

// The Error member is set whatever the status, so items cancelled with code 0 also carry an error
// object in their JSON.
CollectionItemResponse MakeItemResponse(const std::string& id, const std::string& status, int64_t code,
                                        const std::string& message) {
  CollectionItemResponse r;
  r.Id = id;
  r.Time = NowMilli();
  r.Status = status;
  r.Error = ErrorResponse{code, message};
  return r;
}

json::Value TaskResponse::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("id", Id);
  // An unset list and an empty one are different on the wire: null for the first, [] for the
  // second.
  if (!CollectionItemResponses) {
    o.Set("data", json::Value());
  } else {
    json::Value arr = json::Value::MakeArray();
    for (const auto& r : *CollectionItemResponses) arr.Push(r.ToJson());
    o.Set("data", std::move(arr));
  }
  return o;
}

std::string TaskResponse::Marshal() const { return json::Write(ToJson()); }

// An estimate from string lengths, not allocated capacity. What matters is that Size and SizeOf
// both add items through this one function, so their totals agree.
size_t PublishMessage::ItemSize(const CollectionItemResponse& r) {
  return sizeof(r) + r.Id.size() + r.Status.size() + r.Data.size() + (r.Error ? r.Error->Message.size() : 0);
}

// Lets a job compute the size before the message exists. It must match Size() for a message whose
// two ids are both taskId: with an id of 8 characters and no items, both give
// sizeof(PublishMessage) + 16.
size_t PublishMessage::SizeOf(const std::string& taskId, const std::vector<CollectionItemResponse>& items) {
  // The task id appears twice: as the message's and as the response's.
  size_t n = sizeof(PublishMessage) + 2 * taskId.size();
  for (const auto& r : items) n += ItemSize(r);
  return n;
}

size_t PublishMessage::Size() const {
  size_t n = sizeof(PublishMessage) + TaskId.size() + Response.Id.size();
  if (Response.CollectionItemResponses)
    for (const auto& r : *Response.CollectionItemResponses) n += ItemSize(r);
  return n;
}

// Stops at the first broken rule. Timeouts are checked for trigger tasks and cadences for periodic
// ones; the other type's field is not looked at.
Error TaskConfig::ValidateDefinition() const {
  auto fail = [&](const std::string& text) { return Error::New("task " + Id + text); };
  if (TaskType == kTaskTypeTrigger) {
    if (TimeoutSec <= 0) return fail(" timeoutSec must be positive for trigger tasks");
    return {};
  }
  if (TaskType == kTaskTypePeriodic) {
    // This test must stay first: a cadence of 0 would pass the whole-minute test and then be the
    // divisor in 3600 % CadenceSec.
    if (CadenceSec < 60) return fail(" cadenceSec must be at least 60 seconds");
    if (CadenceSec % 60 != 0) return fail(" cadenceSec must be a whole-minute multiple");
    // Keeps runs on the same minutes of every hour, since the scheduler wakes once a minute and
    // tests the cycle time modulo the cadence. 300 and 900 pass; 420 is whole minutes but leaves
    // 240, and 7200 leaves 3600, so both are refused.
    if (3600 % CadenceSec != 0) return fail(" cadenceSec must divide one hour exactly");
    return {};
  }
  return fail(" has unsupported taskType " + TaskType);
}

json::Value TaskConfig::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("taskId", Id).Set("taskName", Name).Set("taskType", TaskType);
  json::Value t = json::Value::MakeObject();
  t.Set("host", Target.Host).Set("port", Target.Port).Set("protocol", Target.Protocol);
  o.Set("target", t);
  json::Value a = json::Value::MakeObject();
  a.Set("type", Auth.Type);
  // Empty credentials are omitted, unlike empty params below, which are written as null.
  if (!Auth.Credentials.empty()) a.Set("credentials", RawValue(Auth.Credentials));
  o.Set("auth", a);
  if (!CollectionItems) {
    o.Set("collectionTaskList", json::Value());
  } else {
    json::Value arr = json::Value::MakeArray();
    for (const auto& it : *CollectionItems) {
      json::Value i = json::Value::MakeObject();
      i.Set("name", it.Name).Set("id", it.Id).Set("type", it.Type).Set("params", RawValue(it.Params));
      arr.Push(std::move(i));
    }
    o.Set("collectionTaskList", std::move(arr));
  }
  // Zero means unset for these three. Leaving them out loses nothing, because FromJson starts from
  // 0.
  if (Layer) o.Set("layer", Layer);
  if (CadenceSec) o.Set("cadenceSec", CadenceSec);
  if (TimeoutSec) o.Set("timeoutSec", TimeoutSec);
  return o;
}

Error TaskConfig::FromJson(const json::Value& v) {
  if (!v.IsObject()) return Mismatch(v, "", "TaskConfig");
  TaskConfig c;
  json::ObjectDecoder d(v, "TaskConfig");
  d.Field("taskId", c.Id)
      .Field("taskName", c.Name)
      .Field("taskType", c.TaskType)
      .Field("layer", c.Layer)
      .Field("cadenceSec", c.CadenceSec)
      .Field("timeoutSec", c.TimeoutSec);
  if (Error e = d.Err()) return e;
  // For target, auth and the collection list, null is treated like an absent member and the
  // default stays.
  if (const auto* t = v.Find("target"); t && !t->IsNull())
    if (Error e = DecodeTarget(*t, c.Target)) return e;
  if (const auto* a = v.Find("auth"); a && !a->IsNull())
    if (Error e = DecodeAuth(*a, c.Auth)) return e;
  if (const auto* l = v.Find("collectionTaskList"); l && !l->IsNull()) {
    if (!l->IsArray()) return Mismatch(*l, "field TaskConfig.collectionTaskList of type ", "list");
    std::vector<CollectionItem> items;
    items.reserve(l->AsArray().size());
    for (const auto& e : l->AsArray()) {
      CollectionItem it;
      // A null element still yields a default item, so the positions and the count match the
      // document.
      if (!e.IsNull())
        if (Error err = DecodeItem(e, it)) return err;
      items.push_back(std::move(it));
    }
    c.CollectionItems = std::move(items);
  }
  *this = std::move(c);
  return {};
}

// One definition that fails to decode fails the whole list. A null element becomes a default
// TaskConfig, whose empty type ValidateDefinition refuses later.
Result<std::vector<TaskConfig>> DecodeTaskList(const json::Value& v) {
  if (!v.IsArray()) return Mismatch(v, "", "list of TaskConfig");
  std::vector<TaskConfig> out;
  out.reserve(v.AsArray().size());
  for (const auto& e : v.AsArray()) {
    TaskConfig t;
    if (!e.IsNull())
      if (Error err = t.FromJson(e)) return err;
    out.push_back(std::move(t));
  }
  return out;
}

// Looks just at ids that are periodic on both sides: 300 to 600 under one id is an error, while an
// id that is new or has changed type passes. Ids missing from next are not examined.
Error validateNoCadenceChangeForSameTaskID(const TaskMap& current, const TaskMap& next) {
  for (const auto& [id, n] : next) {
    if (n.TaskType != kTaskTypePeriodic) continue;
    auto it = current.find(id);
    if (it == current.end() || it->second.TaskType != kTaskTypePeriodic) continue;
    if (it->second.CadenceSec != n.CadenceSec)
      return Error::New(fmt::format("task {} cadenceSec changed from {} to {}; cadence changes require a new taskId", id,
                                    it->second.CadenceSec, n.CadenceSec));
  }
  return {};
}

// Texts that are empty or cannot be compacted fall back to a plain byte comparison, so two
// identical malformed strings still count as equal.
bool rawJSONEqual(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty()) {
    auto ca = json::Compact(a);
    auto cb = json::Compact(b);
    if (ca.ok() && cb.ok()) return ca.value() == cb.value();
  }
  return a == b;
}

// Decides at reconciliation whether a running Task object is kept, with its collector states, or
// replaced. A new TaskConfig field must be added here too, or a change to it would go unnoticed.
bool taskDefinitionsEqual(const TaskConfig& a, const TaskConfig& b) {
  if (a.Id != b.Id || a.Name != b.Name || a.TaskType != b.TaskType) return false;
  if (a.Layer != b.Layer || a.CadenceSec != b.CadenceSec || a.TimeoutSec != b.TimeoutSec) return false;
  if (!(a.Target == b.Target)) return false;
  if (a.Auth.Type != b.Auth.Type || !rawJSONEqual(a.Auth.Credentials, b.Auth.Credentials)) return false;
  // An unset list and an empty one are not equal; two lists are compared position by position, so
  // reordering items counts as a change.
  if (!a.CollectionItems && !b.CollectionItems) return true;
  if (!a.CollectionItems || !b.CollectionItems) return false;
  const auto &la = *a.CollectionItems, &lb = *b.CollectionItems;
  if (la.size() != lb.size()) return false;
  for (size_t i = 0; i < la.size(); ++i)
    if (la[i].Id != lb[i].Id || la[i].Name != lb[i].Name || la[i].Type != lb[i].Type ||
        !rawJSONEqual(la[i].Params, lb[i].Params))
      return false;
  return true;
}

std::pair<TaskMap, TaskMap> partitionTasksByType(const std::vector<TaskConfig>& list) {
  TaskMap periodic, trigger;
  for (const auto& t : list) {
    // Copies own their bytes: nothing of the incoming document is shared.
    if (t.TaskType == kTaskTypePeriodic) {
      periodic.insert_or_assign(t.Id, t);
    } else if (t.TaskType == kTaskTypeTrigger) {
      trigger.insert_or_assign(t.Id, t);
    }
  }
  return {std::move(periodic), std::move(trigger)};
}

// Overwrites both members, whatever they held.
void TasksPublisherConfig::SetDefault(const std::string& agentId) {
  TargetURL = DefaultPublisherEndpoint(agentId);
  Method = "POST";
}

json::Value TasksPublisherConfig::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("targetUrl", TargetURL ? TargetURL->ToJson() : json::Value());
  o.Set("method", Method);
  return o;
}

Error TasksPublisherConfig::FromJson(const json::Value& v) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Mismatch(v, "", "tasksPublisherConfig");
  // Starting from the current values makes this a merge: a document without "method" leaves Method
  // as it is.
  TasksPublisherConfig c = *this;
  if (Error e = DecodeTargetURLMember(v, c.TargetURL)) return e;
  if (Error e = json::ObjectDecoder(v, "tasksPublisherConfig").Field("method", c.Method).Err()) return e;
  *this = std::move(c);
  return {};
}

void TasksConfig::SetDefault(const std::string& agentId) {
  if (!Publisher) Publisher.emplace();
  Publisher->SetDefault(agentId);
}

json::Value TasksConfig::ToJson() const {
  json::Value o = json::Value::MakeObject();
  o.Set("publisher", Publisher ? Publisher->ToJson() : json::Value());
  return o;
}

Error TasksConfig::FromJson(const json::Value& v) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return Mismatch(v, "", "TasksConfig");
  TasksConfig c = *this;
  // Three cases: an absent publisher keeps the current section, null removes it, and an object is
  // merged into it, or into an empty section if there was none.
  if (const auto* p = v.Find("publisher")) {
    if (p->IsNull()) {
      c.Publisher.reset();
    } else {
      TasksPublisherConfig pc = c.Publisher.value_or(TasksPublisherConfig{});
      if (Error e = pc.FromJson(*p)) return e;
      c.Publisher = std::move(pc);
    }
  }
  *this = std::move(c);
  return {};
}

}  // namespace zv
