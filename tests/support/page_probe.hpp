// The script the test host and the bare benchmark window inject before any page script: it marks,
// through the bridge, when the page's own script first runs (it installs window.__talvex, the event
// entry point, as its transport starts) and the first frame painted after load.
#pragma once

namespace test_support {

inline constexpr const char* kPageProbeScript = R"JS(
(() => {
  const mark = (name) => window.webkit.messageHandlers.bridge.postMessage(JSON.stringify({cmd: 'probe_mark', args: {name}}));
  let entry;
  Object.defineProperty(window, '__talvex', {
    configurable: true,
    get: () => entry,
    set: (value) => { if (entry === undefined) mark('first_script'); entry = value; },
  });
  addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() => mark('first_paint'))));
})();
)JS";

}  // namespace test_support
