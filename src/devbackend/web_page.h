#pragma once
// The development backend's read-only web page: the devices, interfaces,
// neighbours, topology and interface traffic of the results it stored, and
// the agent's last stats, events and task outcomes. Served on its own port
// of 127.0.0.1, GET only, under a Content-Security-Policy that allows no
// script at all: every page is plain HTML with inline SVG and one style
// sheet. Everything a device said is outside input and is escaped.
#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devbackend/web_store.h"
#include "json/json.h"

namespace zv::devweb {

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; img-src 'self'; style-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Text for HTML and XML content and double-quoted attributes; control
// characters other than tab and newline become U+FFFD.
std::string Html(std::string_view text);

// A double-quoted DOT string for label-like attributes. Graphviz copies
// entities it finds into its SVG as they are and escapes the rest, so the
// text is HTML-escaped first: dot never sees a bare '<', '&' or quote.
std::string DotString(std::string_view text);

// One line of a chart: a value (or none) per run.
struct ChartSeries {
  std::string Class;  // a CSS class: "in" or "out"
  std::string Label;
  std::vector<std::optional<uint64_t>> Values;
};

// A small line chart, one point per run (a run without a value is a hollow
// point on the axis). runSeqs and runLabels name the runs.
std::string ChartSvg(const std::string& title, const std::string& unit, const std::vector<uint64_t>& runSeqs,
                     const std::vector<std::string>& runLabels, const std::vector<ChartSeries>& series);

class WebPage {
 public:
  // document: the configuration document as the backend serves it now.
  WebPage(std::filesystem::path out, std::function<std::optional<json::Value>()> document);

  // Installs the pages, the GET-only rule and the Host check on srv, which
  // listens on 127.0.0.1:port.
  void Routes(httplib::Server& srv, int port);

 private:
  Snapshot Load() const;
  std::string DeviceList(const Snapshot& s) const;
  std::string DevicePage(const Snapshot& s, const Device& d) const;
  std::string TopologyPage(const Snapshot& s);
  std::string TrafficPage(const Snapshot& s) const;
  std::string AgentPage(const Snapshot& s) const;
  // The topology as Graphviz draws it, or "" (with why) when dot fails.
  std::string TopologySvg(const Snapshot& s, std::string& why);

  std::filesystem::path out_;
  std::function<std::optional<json::Value>()> document_;
  std::mutex dotMu_;
  std::string lastDot_, lastSvg_;
};

}  // namespace zv::devweb
