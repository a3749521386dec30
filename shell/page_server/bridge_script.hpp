#pragma once
// The script the page server serves at /vardel-bridge.js, loaded before the page's own
// scripts. It installs window.vardelBridge as the window's bridge does: invoke(command,
// args) posts the call to the server (same origin, with the session cookie and the bridge
// header) and settles from the answer {"ok":true,"value":...} or {"ok":false,"error":"..."};
// onLink hands over the links that arrive on the page's event stream, which also tells the
// server that a page is open. The secret leaves the address bar at once.
#include <string_view>

namespace vardel::shell::page_server {

inline constexpr std::string_view kBridgeScript = R"js((() => {
  if (Object.prototype.hasOwnProperty.call(window, 'vardelBridge')) return;
  const address = new URL(window.location.href);
  if (address.searchParams.has('token')) {
    address.searchParams.delete('token');
    const path = address.pathname === '/' ? '/index.html' : address.pathname;
    history.replaceState(history.state, '', path + address.search + address.hash);
  }
  const describe = (error) => (error && error.message) ? String(error.message) : String(error);
  const invoke = async (command, args) => {
    let body;
    try {
      body = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      throw describe(error);
    }
    let response;
    try {
      response = await fetch('/invoke', {
        method: 'POST', body, credentials: 'same-origin', cache: 'no-store',
        headers: { 'Content-Type': 'application/json', 'X-Vardel-Bridge': '1' },
      });
    } catch (error) {
      throw 'the desktop bridge is not available';
    }
    let reply;
    try { reply = await response.json(); } catch (error) {
      throw 'the desktop bridge answered ' + response.status;
    }
    if (reply && reply.ok === true) return reply.value;
    throw (reply && typeof reply.error === 'string') ? reply.error : JSON.stringify(reply && reply.error);
  };
  // Links handed to the program wait here until the page takes them.
  const arrived = [];
  let takeLink = null;
  const events = new EventSource('/events');
  events.addEventListener('link', (event) => {
    if (typeof event.data !== 'string') return;
    if (takeLink) takeLink(event.data);
    else arrived.push(event.data);
  });
  const onLink = (listener) => {
    takeLink = typeof listener === 'function' ? listener : null;
    while (takeLink && arrived.length > 0) takeLink(arrived.shift());
  };
  Object.defineProperty(window, 'vardelBridge', {
    value: Object.freeze({ invoke, onLink }), enumerable: true, configurable: false, writable: false,
  });
})();
)js";

}  // namespace vardel::shell::page_server
