#pragma once
// window.vardelBridge, as each way of showing the page installs it: invoke(command, args)
// answers with the snapshot or rejects with the error text, onLink takes the links handed
// to the program.
//
// In the GTK window (installed by gtk/bridge.cpp):
//   The two scripts injected at document start in every frame.
//
//   The page's world gets window.vardelBridge (invoke, and onLink for the links
//   that the host hands over, see link_inbox.hpp). It hands each call to the bridge
//   world through a DOM event; only that world sees the script message handler,
//   so a frame can reach the host only through the relay, and the relay reads
//   the frame's real origin (which the page's scripts cannot fake) before it
//   forwards anything.
//
// From the page server (served by page_server/page_server.cpp):
//   The script the page server serves at /vardel-bridge.js, loaded before the page's own
//   scripts.
//   - On the landing page (the answer to a traded secret) it keeps the key that page holds
//     in sessionStorage, where no other origin can read it, and replaces the landing page
//     with the page itself, so that no history entry holds the trade.
//   - On the refused page (the page asked for without its cookie, which a page on another
//     port can overwrite) it renews the cookie with the tab's key and loads the page again,
//     once in a while at the most.
//   - On the page it installs window.vardelBridge as the window's bridge does: invoke(command,
//     args) posts the call to the server with the key in its header and settles from the
//     answer {"ok":true,"value":...} or {"ok":false,"error":"..."}; onLink hands over the
//     links that arrive on the page's event stream (read with the key too), which also
//     tells the server that a page is open.
#include <string>
#include <string_view>

namespace vardel::shell::page {

// The GTK window's script for the page's world.
const std::string& window_page_world_script();

// %HANDLER% and %ORIGIN% and %REFUSAL% are filled in by the host.
inline constexpr std::string_view kBridgeWorldScript = R"js((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers['%HANDLER%'];
  if (!handler) return;
  const answer = (id, replyJson) => {
    document.dispatchEvent(new CustomEvent('vardel-bridge:answer', {
      detail: '{"id":' + id + ',"reply":' + replyJson + '}',
    }));
  };
  const failure = (text) => JSON.stringify({ ok: false, error: text });
  document.addEventListener('vardel-bridge:call', (event) => {
    if (typeof event.detail !== 'string') return;
    event.preventDefault();
    let call;
    try { call = JSON.parse(event.detail); } catch (error) { return; }
    const id = Number.isSafeInteger(call.id) ? call.id : 0;
    if (self.origin !== '%ORIGIN%' || !sameOriginTop()) {
      answer(id, failure('%REFUSAL%'));
      return;
    }
    handler.postMessage({ command: call.command, args: call.args })
      .then((text) => answer(id, String(text)),
            (error) => answer(id, failure((error && error.message) ? String(error.message) : String(error))));
  });
  function sameOriginTop() {
    try { return window.top.origin === '%ORIGIN%'; } catch (error) { return false; }
  }
})();)js";

// The page server's script at /vardel-bridge.js.
const std::string& page_server_bridge_script();

}  // namespace vardel::shell::page
