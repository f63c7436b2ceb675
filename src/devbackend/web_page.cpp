/*
 * Renders the development backend's read-only pages and serves them over HTTP. Routes registers
 * the handlers; a page handler calls Load for a fresh Snapshot, passes it to one of the body
 * builders and wraps the result with Page. The builders join strings, so plain text has to pass
 * through Html, Cell or DotString exactly once, while finished markup must not pass through them
 * again. The topology drawing comes from the external dot program and is cached between requests
 * under dotMu_, the one piece of state the builders here change.
 */
#include "devbackend/web_page.h"

#include <spawn.h>
#include <sys/wait.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

// Handed to posix_spawnp so that dot runs with this process's environment.
extern char** environ;

namespace zv::devweb {

namespace fs = std::filesystem;

// Escapes text for both element content and quoted attributes. It doesn't recognise text that is
// already escaped, so a second pass would show the entities themselves to the reader. Control
// characters other than tab and newline, and DEL, become the Unicode replacement character.
std::string Html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // The cast matters where char is signed: the bytes of a UTF-8 sequence would be negative,
        // compare below 0x20 and be replaced. As it is they pass through unchanged.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7f) out += "\xEF\xBF\xBD";
        else out += c;
    }
  }
  return out;
}

// Returns a complete quoted dot string, quotes included. Html runs first and turns a double quote
// into an entity, so text can't end the string early; dot decodes the entities again when it draws
// the label.
std::string DotString(std::string_view text) {
  std::string out = "\"";
  for (char c : Html(text)) {
    // A backslash starts one of dot's escapes (\N, \n, \l); a newline ends a line.
    if (c == '\\') out += "\\\\";
    else if (c == '\n' || c == '\t') out += ' ';
    else out += c;
  }
  return out + "\"";
}

namespace {

std::string Num(uint64_t v) { return std::to_string(v); }

// One decimal is enough for SVG coordinates and keeps the markup short; Speed uses it for its
// figures too.
std::string Fixed(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Zero or negative milliseconds count as no time and give an empty string. The part below a second
// is dropped. gmtime_r fills a local struct, where gmtime would share one between the server's
// threads.
std::string TimeText(int64_t ms, const char* format = "%Y-%m-%d %H:%M:%S UTC") {
  if (ms <= 0) return "";
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Shows the largest units that apply and drops the rest: 93784 seconds give 1d 2h 3m, without the
// 4 seconds. Seconds appear just below one hour. A negative input gives an empty string.
std::string Duration(int64_t sec) {
  if (sec < 0) return "";
  const int64_t d = sec / 86400, h = sec / 3600 % 24, m = sec / 60 % 60, s = sec % 60;
  if (d) return std::to_string(d) + "d " + std::to_string(h) + "h " + std::to_string(m) + "m";
  if (h) return std::to_string(h) + "h " + std::to_string(m) + "m";
  return std::to_string(m) + "m " + std::to_string(s) + "s";
}

std::string Speed(const std::string& bpsText) {
  if (bpsText.empty()) return "";
  const double bps = std::atof(bpsText.c_str());
  // Ordered from largest to smallest, since the loop takes the first unit that fits. The steps are
  // powers of 1000, so 2500000000 becomes 2.5 Gb/s.
  static const std::pair<double, const char*> units[] = {{1e12, "Tb/s"}, {1e9, "Gb/s"}, {1e6, "Mb/s"}, {1e3, "kb/s"}};
  for (const auto& [scale, unit] : units)
    if (bps >= scale) {
      std::string v = Fixed(bps / scale);
      // Drops a trailing .0, so that 1000000000 reads 1 Gb/s and not 1.0 Gb/s.
      if (v.size() > 2 && v.compare(v.size() - 2, 2, ".0") == 0) v.resize(v.size() - 2);
      return v + " " + unit;
    }
  return bpsText + " b/s";
}

// IF-MIB's ifType numbers the lab and the usual switches use.
std::string IfTypeName(const std::string& n) {
  static const std::map<std::string, std::string> names = {
      {"1", "other"},         {"6", "ethernetCsmacd"}, {"24", "softwareLoopback"}, {"53", "propVirtual"},
      {"117", "gigabitEthernet"}, {"131", "tunnel"},  {"135", "l2vlan"},           {"136", "l3ipvlan"},
      {"161", "ieee8023adLag"}, {"71", "ieee80211"},   {"23", "ppp"}};
  // A known number keeps its digits behind the name, as in ethernetCsmacd (6); an unknown one is
  // shown as it came.
  auto it = names.find(n);
  return it == names.end() ? n : it->second + " (" + n + ")";
}

// Zero stands for no value and gives an empty string, which is what DevicePage gets when it
// converts an absent column. Numbers outside 1 to 7 are shown as digits.
std::string IfStatus(int64_t v) {
  static const char* names[] = {"", "up", "down", "testing", "unknown", "dormant", "notPresent", "lowerLayerDown"};
  if (v >= 1 && v <= 7) return names[v];
  return v ? std::to_string(v) : "";
}

// Orders decimal strings by value without converting them: the shorter one is smaller, and equal
// lengths compare as text, so 9 comes before 10. This holds for digits without leading zeros;
// other keys still get a consistent order, as the containers using it require.
bool NumericLess(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// The link targets have to match the paths registered in Routes.
const char* kNav =
    "<header><nav><a href=\"/\">Devices</a><a href=\"/topology\">Topology</a><a href=\"/traffic\">Traffic</a>"
    "<a href=\"/agent\">Agent</a></nav><span class=\"note\">zv-dev-backend: development backend, read-only</span>"
    "</header>\n";

// Escapes the title but inserts the body as it is, so a caller must pass finished markup. The
// style sheet is linked, not inlined, and is served by its own route.
std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" + Html(title) + " - zv-dev-backend</title>"
         "<link rel=\"stylesheet\" href=\"/style.css\"><link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">"
         "</head>\n<body>" + kNav + "<main>\n" + body + "</main></body></html>\n";
}

// The class names are shared with the builders below. The in and out rules colour the chart series
// whose Class has that name, and the status rules match the class AgentPage derives from an item's
// status, so a rename has to be made on both sides.
const char* kStyle = R"(body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #1d2433; background: #f6f7f9; }
header { background: #1d2433; color: #e8ebf0; padding: 8px 16px; display: flex; align-items: center; gap: 24px; }
header nav a { color: #fff; margin-right: 16px; text-decoration: none; font-weight: 600; }
header .note { color: #9aa3b2; font-size: 12px; }
main { padding: 12px 16px 32px; }
h1 { font-size: 20px; margin: 8px 0 12px; } h2 { font-size: 16px; margin: 20px 0 8px; } h3 { font-size: 14px; margin: 12px 0 4px; }
table { border-collapse: collapse; background: #fff; margin-bottom: 12px; }
th, td { border: 1px solid #d5d9e0; padding: 3px 8px; text-align: left; vertical-align: top; }
th { background: #eceff3; font-weight: 600; }
td.num { text-align: right; font-variant-numeric: tabular-nums; } td.nowrap { white-space: nowrap; }
.muted { color: #6b7385; }
dl.facts { display: grid; grid-template-columns: max-content auto; gap: 2px 16px; background: #fff; padding: 8px; border: 1px solid #d5d9e0; }
dl.facts dt { font-weight: 600; } dl.facts dd { margin: 0; }
.topology svg { background: #fff; border: 1px solid #d5d9e0; max-width: 100%; height: auto; }
.charts { display: flex; flex-wrap: wrap; gap: 12px; align-items: flex-start; }
.iface { background: #fff; border: 1px solid #d5d9e0; padding: 6px 10px; }
svg.chart { display: block; }
svg.chart .axis { stroke: #9aa3b2; stroke-width: 1; }
svg.chart text { font-size: 10px; fill: #6b7385; }
svg.chart polyline { fill: none; stroke-width: 1.5; }
svg.chart .in { stroke: #2b6cb0; } svg.chart circle.in { fill: #2b6cb0; }
svg.chart .out { stroke: #c05621; } svg.chart circle.out { fill: #c05621; }
svg.chart circle.missing { fill: #fff; }
.legend span { margin-right: 12px; font-size: 12px; } .legend .in { color: #2b6cb0; } .legend .out { color: #c05621; }
.status-OK { color: #276749; } .status-FAILED, .status-ERROR { color: #c53030; }
)";

const char* kFavicon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" rx="3" fill="#1d2433"/>)"
    R"(<circle cx="5" cy="5" r="2" fill="#fff"/><circle cx="11" cy="11" r="2" fill="#fff"/>)"
    R"(<path d="M5 5 L11 11" stroke="#fff"/></svg>)";

// Returns markup, a link for an imported device and escaped plain text for any other name. That is
// why callers write the table cell around it by hand: Cell would escape the link.
std::string DeviceLink(const Snapshot& s, const std::string& name) {
  if (const Device* d = s.FindByName(name)) return "<a href=\"/device/" + d->Id + "\">" + Html(name) + "</a>";
  return Html(name);
}

// Looks up a column inside a section of a device document. The result can be null, so callers test
// it before treating it as an object.
const json::Value* Map(const json::Value& doc, std::string_view section, std::string_view column) {
  return Member(Member(&doc, section), column);
}

// Escapes the text but not the class name, which callers give as a literal.
std::string Cell(const std::string& text, const char* cls = nullptr) {
  return std::string("<td") + (cls ? std::string(" class=\"") + cls + "\"" : "") + ">" + Html(text) + "</td>";
}

}  // namespace

// Draws all series on one vertical scale so they can be compared. runLabels needs an entry for
// each run in runSeqs; a series may have fewer values, and the runs it lacks count as missing. The
// class name and the numbers go in as they are, titles, units and labels are escaped.
std::string ChartSvg(const std::string& title, const std::string& unit, const std::vector<uint64_t>& runSeqs,
                     const std::vector<std::string>& runLabels, const std::vector<ChartSeries>& series) {
  // The margins leave a plot of 354 by 98: 420 - 56 - 10 across and 130 - 10 - 22 down.
  const double w = 420, h = 130, left = 56, right = 10, top = 10, bottom = 22;
  const double pw = w - left - right, ph = h - top - bottom;
  const size_t n = runSeqs.size();
  uint64_t max = 0;
  for (const auto& se : series)
    for (const auto& v : se.Values)
      if (v) max = std::max(max, *v);
  // When the values are all zero or missing the scale becomes 1, which avoids dividing by zero in
  // y. The axis label still prints max, so it reads 0.
  const double ymax = max ? double(max) : 1.0;
  // Spreads the runs over the full width: three runs sit at 56, 233 and 410. A single run goes to
  // the middle, as n - 1 would be a zero divisor.
  auto x = [&](size_t i) { return n <= 1 ? left + pw / 2 : left + pw * double(i) / double(n - 1); };
  // SVG's y grows downwards, so a value is subtracted from the base line at 108. With a maximum of
  // 200, the value 50 lands at 108 - 24.5 = 83.5.
  auto y = [&](uint64_t v) { return top + ph - ph * double(v) / ymax; };
  std::string svg = "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(uint64_t(w)) +
                    "\" height=\"" + Num(uint64_t(h)) + "\" viewBox=\"0 0 " + Num(uint64_t(w)) + " " +
                    Num(uint64_t(h)) + "\" role=\"img\" aria-label=\"" + Html(title) + "\">";
  svg += "<title>" + Html(title) + "</title>";
  svg += "<line class=\"axis\" x1=\"" + Fixed(left) + "\" y1=\"" + Fixed(top + ph) + "\" x2=\"" + Fixed(left + pw) +
         "\" y2=\"" + Fixed(top + ph) + "\"/>";
  svg += "<line class=\"axis\" x1=\"" + Fixed(left) + "\" y1=\"" + Fixed(top) + "\" x2=\"" + Fixed(left) + "\" y2=\"" +
         Fixed(top + ph) + "\"/>";
  svg += "<text x=\"" + Fixed(left - 4) + "\" y=\"" + Fixed(top + 8) + "\" text-anchor=\"end\">" + Num(max) + "</text>";
  svg += "<text x=\"" + Fixed(left - 4) + "\" y=\"" + Fixed(top + ph) + "\" text-anchor=\"end\">0</text>";
  svg += "<text x=\"" + Fixed(left - 4) + "\" y=\"" + Fixed(top + ph / 2 + 4) + "\" text-anchor=\"end\">" + Html(unit) +
         "</text>";
  // Guards front and back, which must not be called on an empty list. With one run just the left
  // label is written, so the same text doesn't appear twice.
  if (n) {
    svg += "<text x=\"" + Fixed(x(0)) + "\" y=\"" + Fixed(h - 6) + "\" text-anchor=\"start\">" + Html(runLabels.front()) +
           "</text>";
    if (n > 1)
      svg += "<text x=\"" + Fixed(x(n - 1)) + "\" y=\"" + Fixed(h - 6) + "\" text-anchor=\"end\">" +
             Html(runLabels.back()) + "</text>";
  }
  for (const auto& se : series) {
    // A run without a value breaks the line.
    std::string pts;
    auto flush = [&] {
      // Points are joined with spaces, so a space means at least two of them. A lone point draws
      // no line and shows just as its circle.
      if (pts.find(' ') != std::string::npos) svg += "<polyline class=\"" + se.Class + "\" points=\"" + pts + "\"/>";
      pts.clear();
    };
    for (size_t i = 0; i < n; ++i) {
      // A series shorter than the run list is read as having no value for the remaining runs.
      const auto v = i < se.Values.size() ? se.Values[i] : std::nullopt;
      if (!v) {
        flush();
        continue;
      }
      if (!pts.empty()) pts += ' ';
      pts += Fixed(x(i)) + "," + Fixed(y(*v));
    }
    // Inside the loop only a gap writes out the collected points, so the stretch that reaches the
    // last run is written here.
    flush();
    // A second pass puts the circles after the lines in the SVG, and later elements are painted on
    // top. A missing run gets its circle on the base line with an empty data-value, so it differs
    // from a real zero, which has the same position.
    for (size_t i = 0; i < n; ++i) {
      // A plain flag and value: g++ 12 takes an optional's value read here
      // for a possibly uninitialised one.
      const bool has = i < se.Values.size() && se.Values[i].has_value();
      const uint64_t val = has ? se.Values[i].value() : 0;
      const std::string label = runLabels[i] + " " + se.Label + ": " + (has ? Num(val) + " " + unit : "no delta");
      svg += "<circle class=\"point " + se.Class + (has ? "" : " missing") + "\" data-series=\"" + Html(se.Label) +
             "\" data-run=\"" + Num(runSeqs[i]) + "\" data-value=\"" + (has ? Num(val) : "") + "\" cx=\"" +
             Fixed(x(i)) + "\" cy=\"" + Fixed(has ? y(val) : top + ph) + "\" r=\"3\"><title>" + Html(label) +
             "</title></circle>";
    }
  }
  return svg + "</svg>";
}

WebPage::WebPage(fs::path out, std::function<std::optional<json::Value>()> document)
    : out_(std::move(out)), document_(std::move(document)) {}

// Reads everything anew, so a page shows the state at the time of its request. Without a document
// function, or when it returns nothing, LoadSnapshot gets a null pointer. The pointer refers to a
// local, so it is valid just for the duration of that call.
Snapshot WebPage::Load() const {
  const auto doc = document_ ? document_() : std::nullopt;
  return LoadSnapshot(out_, doc ? &*doc : nullptr);
}

std::string WebPage::DeviceList(const Snapshot& s) const {
  std::string b = "<h1>Devices</h1>\n";
  if (s.Devices.empty()) return b + "<p class=\"muted\">No device documents stored yet.</p>\n";
  b += "<table id=\"devices\"><thead><tr><th>Name</th><th>Address</th><th>Vendor description</th><th>Uptime</th>"
       "<th>Interfaces</th><th>Credential id</th><th>Last imported</th><th>From</th></tr></thead><tbody>\n";
  for (const auto& d : s.Devices) {
    std::string addrs;
    for (const auto& a : d.Addresses) addrs += (addrs.empty() ? "" : ", ") + a;
    const json::Value* names = Map(d.Doc, "interfaces", "ifName");
    const json::Value* descrs = Map(d.Doc, "interfaces", "ifDescr");
    // Counts the rows of ifName when that column is an object, even an empty one, and falls back
    // to ifDescr otherwise. With neither the count is 0.
    const size_t ifs = names && names->IsObject() ? names->AsObject().size()
                       : descrs && descrs->IsObject() ? descrs->AsObject().size() : 0;
    const auto up = s.UptimeSec(d);
    // The name cell is written by hand because it holds a link; the other cells are plain text and
    // go through Cell.
    b += "<tr class=\"device\"><td class=\"name\"><a href=\"/device/" + d.Id + "\">" + Html(d.Name) + "</a></td>" +
         Cell(addrs) + Cell(TextOf(Map(d.Doc, "deviceInfo", "sysDescr"))) + Cell(up ? Duration(*up) : "-", "nowrap") +
         Cell(std::to_string(ifs), "num") + Cell(d.CredentialId.empty() ? "-" : d.CredentialId, "num") +
         Cell(TimeText(d.ImportedMs), "nowrap") + Cell(d.Source, "nowrap") + "</tr>\n";
  }
  return b + "</tbody></table>\n";
}

// Builds the page from lookups collected first: the interface indices, the addresses and the
// aggregate of a port, each keyed by ifIndex text. The interface table then joins them row by row,
// and the aggregation section reads the same map again.
std::string WebPage::DevicePage(const Snapshot& s, const Device& d) const {
  std::string b = "<h1>" + Html(d.Name) + "</h1>\n<dl class=\"facts\">";
  std::string addrs;
  for (const auto& a : d.Addresses) addrs += (addrs.empty() ? "" : ", ") + a;
  const auto up = s.UptimeSec(d);
  const std::pair<const char*, std::string> facts[] = {
      {"Address", addrs},
      {"Vendor description", TextOf(Map(d.Doc, "deviceInfo", "sysDescr"))},
      {"Object id", TextOf(Map(d.Doc, "deviceInfo", "sysObjectId"))},
      {"Uptime", up ? Duration(*up) : "-"},
      {"Credential id", d.CredentialId.empty() ? "-" : d.CredentialId},
      {"Last imported", TimeText(d.ImportedMs)},
      {"From", d.Source}};
  for (const auto& [k, v] : facts) b += std::string("<dt>") + k + "</dt><dd>" + Html(v) + "</dd>";
  // Adds the remaining non-empty strings and numbers of deviceInfo, so new fields show up without
  // a change here. The description and object id are already in the fixed list, and sysName is
  // left out.
  if (const json::Value* info = Member(&d.Doc, "deviceInfo"); info && info->IsObject())
    for (const auto& [k, v] : info->AsObject())
      if ((v.IsString() || v.IsNumber()) && k != "sysDescr" && k != "sysObjectId" && k != "sysName" && !v.Text().empty())
        b += "<dt>" + Html(k) + "</dt><dd>" + Html(v.Text()) + "</dd>";
  b += "</dl>\n";

  // Interfaces: every ifIndex any column names.
  const json::Value* ifs = Member(&d.Doc, "interfaces");
  // The comparison function has to be passed to the constructor, because a default-made set of
  // this type would hold a null function pointer. With it, indices 2, 10 and 101 come out in that
  // order.
  std::set<std::string, decltype(&NumericLess)> indices(&NumericLess);
  if (ifs && ifs->IsObject())
    for (const auto& [col, m] : ifs->AsObject())
      if (m.IsObject())
        for (const auto& [k, v] : m.AsObject()) indices.insert(k);
  // Two tables feed this map. The first is keyed by ifIndex and gives a netmask; the second is
  // keyed by address and names the ifIndex and prefix length in its row. Both add to the list, so
  // an address reported in both appears in both forms.
  std::map<std::string, std::vector<std::string>> addrsOf;
  if (const json::Value* ip = Map(d.Doc, "addresses", "ipAddress"); ip && ip->IsObject())
    for (const auto& [k, v] : ip->AsObject()) {
      std::string mask = TextOf(Map(d.Doc, "addresses", "netmask") ? Member(Map(d.Doc, "addresses", "netmask"), k) : nullptr);
      addrsOf[k].push_back(v.Text() + (mask.empty() ? "" : "/" + mask));
    }
  if (const json::Value* ip = Map(d.Doc, "ipAddressTable", "ipAddresses"); ip && ip->IsObject())
    for (const auto& [addr, row] : ip->AsObject()) {
      std::string prefix = TextOf(Member(&row, "prefixLength"));
      addrsOf[TextOf(Member(&row, "ifIndex"))].push_back(addr + (prefix.empty() ? "" : "/" + prefix));
    }
  // Maps a port's ifIndex to that of its aggregate. An aggregate of 0 means the port is attached
  // to none, so it is skipped.
  std::map<std::string, std::string> aggOf;
  if (const json::Value* lag = Map(d.Doc, "lags", "dot3adAggPortAttachedAggId"); lag && lag->IsObject())
    for (const auto& [port, agg] : lag->AsObject())
      if (agg.Text() != "0") aggOf[port] = agg.Text();
  // Gives an interface's text in one column, looked up by column first and ifIndex second, because
  // the document stores the table by columns.
  auto col = [&](const char* c, const std::string& k) { return TextOf(ifs ? Member(Member(ifs, c), k) : nullptr); };
  // Prefers ifName and uses ifDescr when that is empty. The index follows in brackets, so that
  // ports with equal names can be told apart.
  auto ifLabel = [&](const std::string& k) {
    const std::string n = col("ifName", k);
    return (n.empty() ? col("ifDescr", k) : n) + " (" + k + ")";
  };
  b += "<h2>Interfaces</h2>\n";
  if (indices.empty()) {
    b += "<p class=\"muted\">No interfaces reported.</p>\n";
  } else {
    b += "<table id=\"interfaces\"><thead><tr><th>ifIndex</th><th>Name</th><th>Alias</th><th>Description</th>"
         "<th>Type</th><th>Speed</th><th>MAC</th><th>Admin</th><th>Oper</th><th>Addresses</th><th>LAG</th></tr>"
         "</thead><tbody>\n";
    for (const auto& k : indices) {
      // An absent column yields empty text, atoll makes that 0 and IfStatus makes it empty again,
      // which is what the test below looks for.
      std::string admin = IfStatus(std::atoll(col("ifAdminStatus", k).c_str()));
      std::string oper = IfStatus(std::atoll(col("ifOperStatus", k).c_str()));
      // Only when the document has neither status are both taken from the snapshot's interface
      // state. One present status is enough to keep the document's values, so the two sources are
      // not mixed in a row.
      if (admin.empty() && oper.empty())
        if (auto st = s.IfState(d, static_cast<uint32_t>(std::strtoul(k.c_str(), nullptr, 10)))) {
          admin = IfStatus(st->Admin);
          oper = IfStatus(st->Oper);
        }
      std::string addrs2;
      for (const auto& a : addrsOf[k]) addrs2 += (addrs2.empty() ? "" : ", ") + a;
      // ifHighSpeed counts in units of 1,000,000 bits per second, so six zeros are appended: 1000
      // becomes 1000000000 and shows as 1 Gb/s. It takes precedence over the column in bits per
      // second.
      std::string speed = col("ifHighSpeed", k).empty() ? Speed(col("ifSpeedBps", k))
                                                         : Speed(col("ifHighSpeed", k) + "000000");
      // The count check comes before indexing aggOf, because operator[] would insert an empty
      // entry for an unaggregated interface, and the link aggregation section below lists the
      // entries of that map.
      b += "<tr>" + Cell(k, "num") + Cell(col("ifName", k)) + "<td class=\"alias\">" + Html(col("ifAlias", k)) +
           "</td>" + Cell(col("ifDescr", k)) + Cell(col("ifType", k).empty() ? "" : IfTypeName(col("ifType", k))) +
           Cell(speed, "num") + Cell(col("ifPhysAddress", k)) + Cell(admin) + Cell(oper) + Cell(addrs2) +
           Cell(aggOf.count(k) ? ifLabel(aggOf[k]) : "") + "</tr>\n";
    }
    b += "</tbody></table>\n";
  }

  b += "<h2>Neighbours</h2>\n";
  if (d.Neighbours.empty()) {
    b += "<p class=\"muted\">No LLDP or CDP neighbours reported.</p>\n";
  } else {
    b += "<table id=\"neighbours\"><thead><tr><th>Protocol</th><th>Local port</th><th>Neighbour</th><th>Its port</th>"
         "</tr></thead><tbody>\n";
    // The neighbour's name links to its own page if that device was imported too.
    for (const auto& n : d.Neighbours)
      b += "<tr>" + Cell(n.Protocol) + Cell(n.LocalPort) + "<td>" + DeviceLink(s, n.Name) + "</td>" + Cell(n.Port) +
           "</tr>\n";
    b += "</tbody></table>\n";
  }

  // VLANs from whichever table the device answered.
  std::map<std::string, std::pair<std::string, std::string>, decltype(&NumericLess)> vlans(&NumericLess);
  // The tables are read one after another and assigned by VLAN id, so an id found in more than one
  // keeps the name and origin of the last table read.
  const json::Value* v = Member(&d.Doc, "vlans");
  if (const json::Value* m = Member(Member(v, "selvikVlanState"), "vlanNames"); m && m->IsObject())
    for (const auto& [id, name] : m->AsObject()) vlans[id] = {name.Text(), "vendor VLAN table"};
  if (const json::Value* m = Member(Member(v, "juniperVlanState"), "jnxExVlanName"); m && m->IsObject())
    for (const auto& [id, name] : m->AsObject()) vlans[id] = {name.Text(), "Juniper EX VLAN table"};
  if (const json::Value* m = Member(&d.Doc, "dot1qVlans"); m && m->IsObject())
    for (const auto& [id, row] : m->AsObject()) vlans[id] = {TextOf(Member(&row, "name")), "Q-BRIDGE-MIB"};
  b += "<h2>VLANs</h2>\n";
  if (vlans.empty()) {
    b += "<p class=\"muted\">No VLANs reported.</p>\n";
  } else {
    b += "<table id=\"vlans\"><thead><tr><th>VLAN</th><th>Name</th><th>From</th></tr></thead><tbody>\n";
    for (const auto& [id, nv] : vlans) b += "<tr>" + Cell(id, "num") + Cell(nv.first) + Cell(nv.second) + "</tr>\n";
    b += "</tbody></table>\n";
  }

  b += "<h2>Link aggregation</h2>\n";
  if (aggOf.empty()) {
    b += "<p class=\"muted\">No aggregated ports reported.</p>\n";
  } else {
    b += "<table id=\"lags\"><thead><tr><th>Port</th><th>Aggregate</th></tr></thead><tbody>\n";
    for (const auto& [port, agg] : aggOf) b += "<tr>" + Cell(ifLabel(port)) + Cell(ifLabel(agg)) + "</tr>\n";
    b += "</tbody></table>\n";
  }
  // The link appears only if the snapshot has traffic for this device. Its fragment is the id that
  // TrafficPage puts on the heading.
  bool traffic = false;
  for (const auto& t : s.Traffic) traffic = traffic || t.DeviceId == d.Id;
  if (traffic) b += "<p><a href=\"/traffic#" + d.Id + "\">Interface traffic of this device</a></p>\n";
  return b;
}

// Describes the graph as dot text, lets dot lay it out and returns the SVG element. On failure it
// returns an empty string and sets why. The dot text also serves as the cache key: as long as it
// is the same, the stored drawing is returned and no process is started.
std::string WebPage::TopologySvg(const Snapshot& s, std::string& why) {
  std::map<std::string, std::string> nodeId;
  std::string dot =
      "graph topology {\n  rankdir=LR;\n  node [shape=box, style=rounded, fontname=\"Helvetica\", fontsize=11];\n"
      "  edge [fontname=\"Helvetica\", fontsize=9];\n";
  for (size_t i = 0; i < s.Nodes.size(); ++i) {
    // Nodes are named n0, n1 and so on, so device names appear only inside quoted labels and can't
    // affect the syntax of the graph.
    const std::string id = "n" + std::to_string(i);
    nodeId[s.Nodes[i]] = id;
    // An imported device gets a URL, which dot turns into a link around the box. A neighbour known
    // just by name is dashed and has none.
    if (const Device* d = s.FindByName(s.Nodes[i]))
      dot += "  " + id + " [label=" + DotString(d->Name) + ", tooltip=" + DotString(d->Name) + ", URL=\"/device/" +
             d->Id + "\", class=\"device\"];\n";
    else
      dot += "  " + id + " [label=" + DotString(s.Nodes[i]) + ", style=\"rounded,dashed\", class=\"neighbour\"];\n";
  }
  // Both ends of a link must be in s.Nodes: for an unknown name operator[] would give an empty id
  // and the line would not be a valid edge.
  for (const auto& l : s.Links)
    dot += "  " + nodeId[l.A] + " -- " + nodeId[l.B] + " [label=" + DotString(l.Label) + ", class=\"link\"];\n";
  dot += "}\n";

  // Held to the end of the function, because the lock covers the two files as well as the cached
  // strings. Two requests running dot at once would overwrite each other's input and output; the
  // second one waits instead and usually finds the result cached.
  std::lock_guard lk(dotMu_);
  if (dot == lastDot_) return lastSvg_;
  const fs::path dir = out_ / "web";
  // With an error code these calls don't throw. The code isn't examined here; a directory that
  // can't be written shows up later as a missing drawing.
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path dotFile = dir / "topology.dot", svgFile = dir / "topology.svg";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before dot opens it.
  std::ofstream(dotFile) << dot;
  // Without this, an old drawing could be read back as the result of a run that wrote nothing.
  fs::remove(svgFile, ec);
  // Named strings, because argv keeps pointers into them until the process has been started.
  const std::string dotPath = dotFile.string(), svgPath = svgFile.string();
  // The arguments go straight to the program without a shell, so spaces or special characters in
  // the path need no quoting. The null marks the end of the list.
  const char* argv[] = {"dot", "-Tsvg", "-o", svgPath.c_str(), dotPath.c_str(), nullptr};
  pid_t pid = 0;
  // The server's threads block SIGINT and SIGTERM; dot must not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The empty signal mask takes effect only with this flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // Searches PATH for dot. The error number is the return value, so errno is not consulted.
  const int spawned = posix_spawnp(&pid, "dot", nullptr, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    why = "Graphviz (dot) is not installed";
    return "";
  }
  int status = 0;
  // Waits until the SVG is completely written, and collects the child so that it doesn't remain as
  // a zombie.
  waitpid(pid, &status, 0);
  std::ifstream in(svgFile);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string svg = ss.str();
  // dot writes an XML declaration and a document type ahead of the element. Those can't stand
  // inside an HTML page, so the text is cut at the opening tag.
  const size_t start = svg.find("<svg");
  // Covers a dot that was killed by a signal, one that reported an error and one that left no
  // drawing.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || start == std::string::npos) {
    why = "dot failed on " + dotPath;
    return "";
  }
  // Key and drawing are stored together and only after success, so a failed layout is tried again
  // on the next request.
  lastDot_ = dot;
  lastSvg_ = svg.substr(start);
  return lastSvg_;
}

// Without nodes it returns early and dot isn't run. If the drawing fails, the reason takes its
// place and the table of links still follows.
std::string WebPage::TopologyPage(const Snapshot& s) {
  std::string b = "<h1>Topology</h1>\n";
  if (s.Nodes.empty()) return b + "<p class=\"muted\">No device documents stored yet.</p>\n";
  std::string why;
  const std::string svg = TopologySvg(s, why);
  b += "<p class=\"muted\">Devices and their LLDP and CDP neighbour links, labelled with the ports at both ends; "
       "dashed boxes are neighbours that were not imported. Click a device for its page.</p>\n";
  // The SVG goes in unescaped because it is markup; DotString has escaped the names in it before
  // dot saw them.
  b += svg.empty() ? "<p class=\"muted\">" + Html(why) + "</p>\n" : "<div class=\"topology\">" + svg + "</div>\n";
  b += "<h2>Links</h2>\n<table id=\"links\"><thead><tr><th>Device</th><th>Neighbour</th><th>Ports</th></tr></thead>"
       "<tbody>\n";
  for (const auto& l : s.Links)
    b += "<tr><td>" + DeviceLink(s, l.A) + "</td><td>" + DeviceLink(s, l.B) + "</td>" + Cell(l.Label) + "</tr>\n";
  return b + "</tbody></table>\n";
}

// Draws two charts per interface, octets and errors, under one heading per task, item and target.
// The early return for no traffic also ensures that the closing tag at the end has a group to
// close.
std::string WebPage::TrafficPage(const Snapshot& s) const {
  std::string b = "<h1>Interface traffic</h1>\n";
  if (s.Traffic.empty()) return b + "<p class=\"muted\">No interface_metrics results stored yet.</p>\n";
  b += "<p class=\"muted\">Differences of the counters since the previous run, for every interface an "
       "interface_metrics item polls, over the last " +
       std::to_string(kMaxChartRuns) + " runs at most. A hollow point is a run without a difference (the first run, "
       "or a counter the device does not have).</p>\n";
  // Empty until the first group is opened; a group key holds two slashes and so is not empty
  // itself. A heading is written whenever the key changes, so the entries of a group must be
  // adjacent in s.Traffic to share one.
  std::string lastGroup;
  for (const auto& t : s.Traffic) {
    const std::string group = t.Task + "/" + t.Item + "/" + t.Target;
    if (group != lastGroup) {
      if (!lastGroup.empty()) b += "</div>\n";
      // The device id serves as the anchor for the link on the device page. A target without a
      // known device gets a heading without anchor or link.
      b += "<h2" + (t.DeviceId.empty() ? std::string() : " id=\"" + t.DeviceId + "\"") + ">" +
           (t.DeviceId.empty() ? Html(t.Target) : "<a href=\"/device/" + t.DeviceId + "\">" + Html(t.DeviceName) + "</a>") +
           " <span class=\"muted\">" + Html(t.Target + ", " + t.Task + "/" + t.Item) + "</span></h2>\n<div class=\"charts\">\n";
      lastGroup = group;
    }
    std::vector<uint64_t> seqs;
    std::vector<std::string> labels;
    // Octets and errors go to separate charts, each with its own scale, since a few errors would
    // be invisible next to millions of octets.
    ChartSeries inO{"in", "in", {}}, outO{"out", "out", {}}, inE{"in", "in", {}}, outE{"out", "out", {}};
    // Each point adds one entry to every list, present or not, so the lists keep equal length and
    // position i means the same run in all of them.
    for (const auto& p : t.Points) {
      seqs.push_back(p.Seq);
      labels.push_back(TimeText(p.TimeMs, "%H:%M:%S"));
      inO.Values.push_back(p.InOctets);
      outO.Values.push_back(p.OutOctets);
      inE.Values.push_back(p.InErrors);
      outE.Values.push_back(p.OutErrors);
    }
    // The index is added even when there is a name, giving for example Gi1/0/1 (ifIndex 1).
    const std::string name = (t.IfName.empty() ? "ifIndex " + std::to_string(t.IfIndex) : t.IfName) + " (ifIndex " +
                             std::to_string(t.IfIndex) + ")";
    b += "<div class=\"iface\" data-if-index=\"" + std::to_string(t.IfIndex) + "\" data-target=\"" + Html(t.Target) +
         "\"><h3>" + Html(name) + "</h3><div class=\"legend\"><span class=\"in\">in</span><span class=\"out\">out</span>"
         "</div>" +
         "<div class=\"octets\">" + ChartSvg(name + ": octets per run", "octets", seqs, labels, {inO, outO}) + "</div>" +
         "<div class=\"errors\">" + ChartSvg(name + ": errors per run", "errors", seqs, labels, {inE, outE}) +
         "</div></div>\n";
  }
  return b + "</div>\n";
}

// Shows the last pushed counters in one table per group, then the error events, then one row per
// task item. A section without data prints a note, so the others still appear.
std::string WebPage::AgentPage(const Snapshot& s) const {
  std::string b = "<h1>The agent</h1>\n<h2>Last stats push</h2>\n";
  if (!s.Stats || !s.Stats->IsArray()) {
    b += "<p class=\"muted\">No stats pushed yet.</p>\n";
  } else {
    // The agent names a counter <vector>_<group>_<counter>; these are its groups.
    static const char* groups[] = {"inventory_agent", "config_fetcher", "stats_pusher", "sentry",
                                   "tasks_publisher", "tasks",          "snmp_collector"};
    // A vector of pairs instead of a map keeps the groups, and the counters in them, in the order
    // of their first appearance in the push.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> byGroup;
    for (const auto& m : s.Stats->AsArray()) {
      std::string name = TextOf(Member(&m, "name"));
      const std::string value = TextOf(Member(&m, "value"));
      // Strips the 16 characters of the common prefix, so that stats_pusher or another group name
      // comes first.
      if (name.rfind("inventory_agent_", 0) == 0) name = name.substr(16);
      std::string group = "other";
      // The first match wins, so tasks_publisher has to stand before tasks in the list: its
      // counters start with tasks_ as well and would land in the wrong group. A name that matches
      // no group goes to other.
      for (const char* g : groups)
        if (name.rfind(std::string(g) + "_", 0) == 0) {
          group = g;
          name = name.substr(std::string(g).size() + 1);
          break;
        }
      auto it = std::find_if(byGroup.begin(), byGroup.end(), [&](const auto& e) { return e.first == group; });
      // insert may move the vector's elements, so the iterator it returns replaces the old one.
      if (it == byGroup.end()) it = byGroup.insert(byGroup.end(), {group, {}});
      it->second.push_back({name, value});
    }
    b += "<p class=\"muted\">stats/" + Html(s.StatsFile) + "</p>\n<div class=\"charts\">\n";
    for (const auto& [g, counters] : byGroup) {
      b += "<table class=\"stats\"><thead><tr><th colspan=\"2\">" + Html(g) + "</th></tr></thead><tbody>";
      for (const auto& [n, v] : counters) b += "<tr>" + Cell(n) + Cell(v, "num") + "</tr>";
      b += "</tbody></table>\n";
    }
    b += "</div>\n";
  }
  b += "<h2>Recent error events</h2>\n";
  if (s.Events.empty()) {
    b += "<p class=\"muted\">No events reported.</p>\n";
  } else {
    b += "<table id=\"events\"><thead><tr><th>Time</th><th>Type</th><th>Severity</th><th>Component</th><th>Message</th>"
         "</tr></thead><tbody>\n";
    for (const auto& [file, e] : s.Events)
      b += "<tr>" + Cell(TextOf(Member(&e, "timestamp"))) + Cell(TextOf(Member(&e, "eventType"))) +
           Cell(TextOf(Member(&e, "severity"))) + Cell(TextOf(Member(&e, "component"))) +
           Cell(TextOf(Member(&e, "message"))) + "</tr>\n";
    b += "</tbody></table>\n";
  }
  b += "<h2>Tasks</h2>\n";
  if (s.Tasks.empty()) return b + "<p class=\"muted\">No results stored yet.</p>\n";
  b += "<table id=\"tasks\"><thead><tr><th>Task</th><th>Name</th><th>Type</th><th>Item</th><th>Last outcome</th>"
       "<th>At</th><th>Runs</th><th>Error</th></tr></thead><tbody>\n";
  for (const auto& t : s.Tasks)
    for (const auto& i : t.Items) {
      // The status becomes part of a class name, so any character that isn't a letter or digit
      // turns into an underscore: NOT FOUND gives status-NOT_FOUND. The cast keeps negative char
      // values out of isalnum, for which they are undefined.
      std::string cls = "status-";
      for (char c : i.Status) cls += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      b += "<tr>" + Cell(t.Id) + Cell(t.Name) + Cell(t.Type) + Cell(i.Item) + "<td class=\"" + cls + "\">" +
           Html(i.Status) + "</td>" + Cell(TimeText(i.TimeMs)) + Cell(std::to_string(i.Runs), "num") + Cell(i.Error) +
           "</tr>\n";
    }
  return b + "</tbody></table>\n";
}

// port must be the one the server is reached on, since it is part of the accepted Host values. The
// handlers keep this, so the page object has to outlive the server's use of them.
void WebPage::Routes(httplib::Server& srv, int port) {
  const std::set<std::string> hosts = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port),
                                       "127.0.0.1", "localhost"};
  // Runs before any route is matched. The headers are set first so that refusals carry them too,
  // and returning Handled ends the request there. The host set is captured by value because the
  // handler outlives this function.
  srv.set_pre_routing_handler([hosts](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    // Everything but GET is refused here, HEAD included, so the routes below deal with reads
    // alone.
    if (req.method != "GET") {
      res.status = 405;
      res.set_header("Allow", "GET");
      res.set_content("only GET is served here\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A page of another site that resolves its name to 127.0.0.1 must not read this one.
    if (!hosts.count(req.get_header_value("Host"))) {
      res.status = 403;
      res.set_content("this page answers to 127.0.0.1 and localhost only\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The handlers copy this pointer; a string literal exists for the whole run, so it stays valid.
  const char* html = "text/html; charset=utf-8";
  srv.Get("/", [this, html](const httplib::Request&, httplib::Response& res) {
    res.set_content(Page("Devices", DeviceList(Load())), html);
  });
  // Matches just 16 lowercase hex digits; any other path under /device/ finds no route.
  srv.Get(R"(/device/([0-9a-f]{16}))", [this, html](const httplib::Request& req, httplib::Response& res) {
    // Kept in a local variable because FindById returns a pointer that is used after the call,
    // while the page is built.
    const Snapshot s = Load();
    if (const Device* d = s.FindById(req.matches[1])) {
      res.set_content(Page(d->Name, DevicePage(s, *d)), html);
    } else {
      res.status = 404;
      res.set_content(Page("Not found", "<h1>No such device</h1>\n<p><a href=\"/\">All devices</a></p>\n"), html);
    }
  });
  srv.Get("/topology", [this, html](const httplib::Request&, httplib::Response& res) {
    res.set_content(Page("Topology", TopologyPage(Load())), html);
  });
  srv.Get("/traffic", [this, html](const httplib::Request&, httplib::Response& res) {
    res.set_content(Page("Interface traffic", TrafficPage(Load())), html);
  });
  srv.Get("/agent", [this, html](const httplib::Request&, httplib::Response& res) {
    res.set_content(Page("The agent", AgentPage(Load())), html);
  });
  srv.Get("/style.css", [](const httplib::Request&, httplib::Response& res) { res.set_content(kStyle, "text/css"); });
  srv.Get("/favicon.svg", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFavicon, "image/svg+xml");
  });
  // Gives an unmatched GET an HTML page. The condition leaves the plain-text bodies of the 403 and
  // 405 replies as they are.
  srv.set_error_handler([html](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404 && req.method == "GET")
      res.set_content(Page("Not found", "<h1>Not found</h1>\n<p><a href=\"/\">All devices</a></p>\n"), html);
  });
}

}  // namespace zv::devweb
