// The "test" and "panorama" collectors through the collector table, the way
// the engine makes and runs them: real files in a private directory, real
// threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "json/json.h"
#include "plugins/inventory_agent/tasks/collector.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultTraceFile = "/tmp/inventory-test-trace.jsonl";
constexpr const char* kWriteFailedPrefix = "test collector: file write failed: ";
constexpr const char* kParseFailedPrefix = "test collector: failed to parse params: ";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Quoted(const std::string& s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

Result<std::unique_ptr<Collector>> Make(const std::string& type, const CollectionItem& ci) {
  RegisterSimpleCollectors();
  const CollectorRegistration* reg = LookupCollector(type);
  if (!reg) return Error::New("no collector type " + type);
  CollectFactoryParams p;
  p.Ci = ci;
  p.Ci.Type = type;
  return reg->factory(p);
}

// One collection by a fresh collector, as the engine runs every item.
CollectResult CollectOnce(const std::string& type, const CollectionItem& ci) {
  auto c = Make(type, ci);
  if (!c.ok()) {
    ADD_FAILURE() << type << " factory: " << c.error().Message();
    return {};
  }
  return (*c)->Collect(Context::Background());
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Nanoseconds since the epoch of "YYYY-MM-DDThh:mm:ss[.f{1,9}]Z", the
// fraction without trailing zeros; nothing for any other form.
std::optional<int64_t> ParseUtcNanos(const std::string& ts) {
  static const std::regex re(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{0,8}[1-9]))?Z$)");
  std::smatch m;
  if (!std::regex_match(ts, m, re)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  int64_t nanos = 0;
  if (m[7].matched) {
    std::string frac = m[7].str();
    frac.resize(9, '0');
    nanos = std::stoll(frac);
  }
  return int64_t(::timegm(&tm)) * 1'000'000'000 + nanos;
}

// A trace line checked for its form; the parsed object for further checks.
json::Value CheckTraceLine(const std::string& line) {
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  auto v = json::Parse(line);
  if (!v.ok() || !v->IsObject()) {
    ADD_FAILURE() << "not a JSON object: " << line;
    return json::Value();
  }
  EXPECT_EQ(json::Write(*v), line) << "not compact";
  std::vector<std::string> keys;
  for (auto& [k, _] : v->AsObject()) keys.push_back(k);
  std::vector<std::string> want = {"seq", "ts", "tsMs", "collectionId", "collectionName"};
  if (v->Find("label")) want.push_back("label");
  EXPECT_EQ(keys, want) << line;

  const json::Value* ts = v->Find("ts");
  const json::Value* tsMs = v->Find("tsMs");
  if (ts && tsMs && ts->IsString() && tsMs->IsNumber()) {
    auto nanos = ParseUtcNanos(ts->Text());
    auto ms = tsMs->GetInt64();
    EXPECT_TRUE(nanos.has_value()) << "ts form: " << ts->Text();
    EXPECT_TRUE(ms.ok()) << line;
    if (nanos && ms.ok()) {
      EXPECT_EQ(*nanos / 1'000'000, *ms) << "ts and tsMs disagree: " << line;
    }
  } else {
    ADD_FAILURE() << "ts/tsMs missing or mistyped: " << line;
  }
  return *v;
}

int64_t Int(const json::Value& obj, const char* key) {
  const json::Value* v = obj.Find(key);
  if (!v) return -1;
  auto r = v->GetInt64();
  return r.ok() ? *r : -1;
}

std::string Str(const json::Value& obj, const char* key) {
  const json::Value* v = obj.Find(key);
  return v && v->IsString() ? v->Text() : "<absent>";
}

// Unique among concurrent runs of this binary, which share the default file.
std::string UniqueId(const std::string& what) {
  static std::mt19937_64 rng{std::random_device{}()};
  return what + "-" + std::to_string(::getpid()) + "-" + std::to_string(rng());
}

class SimpleCollectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zv-simple-coll-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  CollectionItem Item(const std::string& id, const std::string& params, const std::string& name = "") {
    return CollectionItem{name.empty() ? "name of " + id : name, id, "", params};
  }
  fs::path dir_;
};

// The very first collection of the process, made before any test runs so
// that the order in which tests run does not matter.
int64_t gFirstSeq = -1;

class FirstCollection : public ::testing::Environment {
 public:
  void SetUp() override {
    if (gFirstSeq != -1) return;  // a repeated run of the tests
    std::string tmpl = (fs::temp_directory_path() / "zv-simple-coll-first-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    fs::path file = fs::path(tmpl) / "trace.jsonl";
    CollectResult r = CollectOnce("test", {"first", "first", "", R"({"outputFile":)" + Quoted(file.string()) + "}"});
    if (r.Response.Status == kStatusOK) {
      auto v = json::Parse(r.Response.Data);
      if (v.ok()) gFirstSeq = Int(*v, "seq");
    }
    fs::remove_all(tmpl);
  }
};
[[maybe_unused]] const auto* const gFirstCollectionEnv = ::testing::AddGlobalTestEnvironment(new FirstCollection);

TEST_F(SimpleCollectorsTest, SeqStartsAtOne) { EXPECT_EQ(gFirstSeq, 1); }

// Two items in a row: one line each, in order, consecutive seq numbers; the
// result carries the line, its time and the item's id. The label is
// escaped so that a line stays one line; an empty label is left out.
TEST_F(SimpleCollectorsTest, TwoItemsAppendOneLineEach) {
  const fs::path file = dir_ / "trace.jsonl";
  const std::string label = "rack \"7\"\n\\ élan\t<x>";
  const std::vector<CollectionItem> items = {
      Item("c-1", R"({"outputFile":)" + Quoted(file.string()) + R"(,"label":)" + Quoted(label) + "}", "first item"),
      Item("c-2", R"({"outputFile":)" + Quoted(file.string()) + R"(,"label":"","extra":[1,{"a":null}]})", "second"),
  };

  std::vector<CollectResult> results;
  int64_t before = NowMs();
  for (auto& ci : items) results.push_back(CollectOnce("test", ci));
  int64_t after = NowMs();

  std::vector<std::string> lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 2u) << ReadAll(file);
  std::vector<json::Value> parsed;
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].Id);
    const CollectResult& r = results[i];
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_FALSE(r.State.has_value());
    EXPECT_EQ(r.Response.Id, items[i].Id);
    EXPECT_EQ(r.Response.Status, kStatusOK);
    EXPECT_FALSE(r.Response.Error.has_value());
    EXPECT_EQ(r.Response.Data, lines[i]);
    json::Value v = CheckTraceLine(lines[i]);
    EXPECT_EQ(Str(v, "collectionId"), items[i].Id);
    EXPECT_EQ(Str(v, "collectionName"), items[i].Name);
    EXPECT_EQ(Int(v, "tsMs"), r.Response.Time);
    EXPECT_GE(r.Response.Time, before);
    EXPECT_LE(r.Response.Time, after);
    parsed.push_back(v);
  }
  EXPECT_GE(Int(parsed[0], "seq"), 1);
  EXPECT_EQ(Int(parsed[1], "seq"), Int(parsed[0], "seq") + 1);
  EXPECT_EQ(Str(parsed[0], "label"), label);
  EXPECT_EQ(parsed[1].Find("label"), nullptr);
}

// Without an output file the line goes to the shared default file, which
// other runs may be writing too: only this test's own line is looked at.
TEST_F(SimpleCollectorsTest, NoOutputFileWritesTheDefaultFile) {
  struct Case {
    const char* name;
    std::string params;
  };
  const std::vector<Case> cases = {
      {"no params", ""},
      {"null params", "null"},
      {"empty object", "{}"},
      {"empty outputFile", R"({"outputFile":"","label":""})"},
      {"null members", R"({"outputFile":null,"label":null})"},
  };
  if (fs::exists(kDefaultTraceFile) && ::access(kDefaultTraceFile, W_OK) != 0)
    GTEST_SKIP() << kDefaultTraceFile << " exists and is not writable here";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = UniqueId("default-file");
    CollectResult r = CollectOnce("test", Item(id, c.params));
    if (r.Response.Status != kStatusOK) {
      ADD_FAILURE() << "no line written, status \"" << r.Response.Status << "\" "
                    << (r.Response.Error ? r.Response.Error->Message : "");
      continue;
    }
    std::vector<std::string> mine;
    for (auto& l : ReadLines(kDefaultTraceFile))
      if (l.find(Quoted(id)) != std::string::npos) mine.push_back(l);
    if (mine.size() != 1) {
      ADD_FAILURE() << mine.size() << " lines with id " << id;
      continue;
    }
    EXPECT_EQ(mine[0], r.Response.Data);
    json::Value v = CheckTraceLine(mine[0]);
    EXPECT_EQ(Str(v, "collectionId"), id);
    EXPECT_EQ(v.Find("label"), nullptr);
  }
}

// Every way the line cannot be written ends as a FAILED result with code
// 594, not as a collector error, and touches nothing but the given path.
TEST_F(SimpleCollectorsTest, WriteFailuresAreFailedResults) {
  const fs::path target = dir_ / "target.txt";
  const std::string targetText = "belongs to someone else\n";
  {
    std::ofstream(target) << targetText;
  }
  fs::create_symlink(target, dir_ / "link-to-file");
  fs::create_symlink(dir_ / "never-created", dir_ / "dangling-link");
  fs::create_directory(dir_ / "a-directory");

  struct Case {
    const char* name;
    fs::path path;
  };
  std::vector<Case> cases = {
      {"missing directory", dir_ / "no-such-dir" / "trace.jsonl"},
      {"symlink to a file", dir_ / "link-to-file"},
      {"dangling symlink", dir_ / "dangling-link"},
      {"path is a directory", dir_ / "a-directory"},
  };
  if (fs::exists("/dev/full")) cases.push_back({"device full", "/dev/full"});
  // A FIFO must neither block the worker while nobody reads it nor be
  // written to when somebody does.
  ASSERT_EQ(::mkfifo((dir_ / "fifo-unread").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo-read").c_str(), 0600), 0);
  int reader = ::open((dir_ / "fifo-read").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  cases.push_back({"fifo without a reader", dir_ / "fifo-unread"});
  cases.push_back({"fifo with a reader", dir_ / "fifo-read"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollectResult r = CollectOnce("test", Item("w-1", R"({"outputFile":)" + Quoted(c.path.string()) + "}"));
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(r.Response.Id, "w-1");
    EXPECT_EQ(r.Response.Status, kStatusFailed);
    EXPECT_TRUE(r.Response.Data.empty()) << r.Response.Data;
    ASSERT_TRUE(r.Response.Error.has_value());
    EXPECT_EQ(r.Response.Error->Code, kCodeCollectionFailed);
    const std::string& msg = r.Response.Error->Message;
    ASSERT_EQ(msg.rfind(kWriteFailedPrefix, 0), 0u) << msg;
    EXPECT_NE(msg.find(c.path.string()), std::string::npos) << "names the path: " << msg;
  }

  EXPECT_FALSE(fs::exists(dir_ / "no-such-dir"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link-to-file"));
  EXPECT_EQ(ReadAll(target), targetText);
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling-link"));
  EXPECT_FALSE(fs::exists(dir_ / "never-created"));
  EXPECT_TRUE(fs::is_empty(dir_ / "a-directory"));
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "nothing was written to the FIFO";
  ::close(reader);
}

// The trace file is private whatever the umask allows, and an existing
// file is appended to, never truncated.
TEST_F(SimpleCollectorsTest, TraceFileIsPrivateAndAppendedTo) {
  const fs::path file = dir_ / "trace.jsonl";
  const std::string params = R"({"outputFile":)" + Quoted(file.string()) + "}";

  mode_t old = ::umask(0);
  CollectResult r1 = CollectOnce("test", Item("p-1", params));
  ::umask(old);
  ASSERT_EQ(r1.Response.Status, kStatusOK);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);

  // A file made by someone else keeps its mode and its contents.
  const fs::path other = dir_ / "other.jsonl";
  {
    std::ofstream(other) << "{\"earlier\":true}\n";
  }
  fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  CollectResult r2 = CollectOnce("test", Item("p-2", R"({"outputFile":)" + Quoted(other.string()) + "}"));
  ASSERT_EQ(r2.Response.Status, kStatusOK);
  EXPECT_EQ(ReadAll(other), "{\"earlier\":true}\n" + r2.Response.Data + "\n");
  ASSERT_EQ(::lstat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << std::oct << (st.st_mode & 07777);
}

// Many collections at once on one file: every line whole, every seq once,
// and each thread sees its own seq numbers rising.
TEST_F(SimpleCollectorsTest, ConcurrentCollectionsWriteWholeLines) {
  constexpr int kThreads = 8, kPerThread = 200;
  const fs::path file = dir_ / "trace.jsonl";
  const std::string params = R"({"outputFile":)" + Quoted(file.string()) + R"(,"label":"load"})";

  std::vector<std::vector<CollectResult>> results(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i)
          results[t].push_back(CollectOnce("test", Item("thread-" + std::to_string(t), params)));
      });
    for (auto& th : threads) th.join();
  }

  std::multiset<std::string> returned;
  for (int t = 0; t < kThreads; ++t) {
    int64_t last = 0;
    for (auto& r : results[t]) {
      ASSERT_EQ(r.Response.Status, kStatusOK) << (r.Response.Error ? r.Response.Error->Message : "");
      returned.insert(r.Response.Data);
      auto v = json::Parse(r.Response.Data);
      ASSERT_TRUE(v.ok()) << r.Response.Data;
      EXPECT_GT(Int(*v, "seq"), last) << "thread " << t;
      last = Int(*v, "seq");
    }
  }

  std::vector<std::string> lines = ReadLines(file);
  ASSERT_EQ(lines.size(), size_t(kThreads * kPerThread));
  EXPECT_EQ(ReadAll(file).back(), '\n');
  std::set<int64_t> seqs;
  std::map<std::string, int> perItem;
  for (auto& l : lines) {
    json::Value v = CheckTraceLine(l);
    ASSERT_TRUE(v.IsObject()) << "torn line: " << l;
    EXPECT_TRUE(seqs.insert(Int(v, "seq")).second) << "seq twice: " << l;
    ++perItem[Str(v, "collectionId")];
  }
  EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), returned);
  ASSERT_EQ(seqs.size(), lines.size());
  EXPECT_EQ(*seqs.rbegin() - *seqs.begin() + 1, int64_t(lines.size())) << "seq numbers skipped";
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perItem["thread-" + std::to_string(t)], kPerThread) << t;
}

// Whatever well-formed params it gets, "panorama" answers the same, stamped
// with the time of the collection and keeping no state.
TEST_F(SimpleCollectorsTest, PanoramaGivesItsFixedAnswer) {
  for (const char* p : {"", "{}", R"({"toBeDefined":"later"})", R"({"toBeDefined":null,"x":[1]})", "null"}) {
    const std::string params = p;
    SCOPED_TRACE("params: " + params);
    const std::string id = "pano-" + std::to_string(params.size());
    auto made = Make("panorama", Item(id, params));
    if (!made.ok()) {
      ADD_FAILURE() << "factory: " << made.error().Message();
      continue;
    }
    int64_t before = NowMs();
    CollectResult r = (*made)->Collect(Context::Background());
    int64_t after = NowMs();
    EXPECT_FALSE(r.Err);
    EXPECT_FALSE(r.State.has_value());
    EXPECT_EQ(r.Response.Id, id);
    EXPECT_EQ(r.Response.Status, kStatusOK);
    EXPECT_EQ(r.Response.Data, "panorama dummy response");
    EXPECT_FALSE(r.Response.Error.has_value());
    EXPECT_GE(r.Response.Time, before);
    EXPECT_LE(r.Response.Time, after);
  }
}

// Params that do not decode stop the collector from being made. "test"
// says whose params they were; "panorama" hands the decoding error on as
// it is.
TEST_F(SimpleCollectorsTest, BadParamsAreFactoryErrors) {
  struct Case {
    const char* type;
    std::string params;
    std::string mention;  // a word the message must carry
  };
  const std::vector<Case> cases = {
      {"test", "not json", ""},
      {"test", R"({"outputFile":"/tmp/x"} trailing)", ""},
      {"test", "[]", ""},
      {"test", R"("a string")", ""},
      {"test", R"({"outputFile":5})", "outputFile"},
      {"test", R"({"label":{"a":1}})", "label"},
      {"panorama", "not json", ""},
      {"panorama", R"({"toBeDefined":"x"},)", ""},
      {"panorama", "[1]", ""},
      {"panorama", R"({"toBeDefined":7})", "toBeDefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.params);
    auto made = Make(c.type, Item("bad", c.params));
    ASSERT_FALSE(made.ok());
    const std::string& msg = made.error().Message();
    std::string cause = msg;
    if (std::string(c.type) == "test") {
      ASSERT_EQ(msg.rfind(kParseFailedPrefix, 0), 0u) << msg;
      cause = msg.substr(std::string(kParseFailedPrefix).size());
    }
    EXPECT_FALSE(cause.empty());
    if (!c.mention.empty()) {
      EXPECT_NE(cause.find(c.mention), std::string::npos) << msg;
    }
    auto syntax = json::Parse(c.params);
    if (!syntax.ok()) {
      EXPECT_EQ(cause, syntax.error().Message());
    }
  }
}

}  // namespace
}  // namespace zv
