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
#include <string_view>

namespace vardel::shell::page {

inline constexpr std::string_view kPageWorldScript = R"js((() => {
  if (Object.prototype.hasOwnProperty.call(window, 'vardelBridge')) return;
  const pending = new Map();
  let nextId = 1;
  const describe = (error) => (error && error.message) ? String(error.message) : String(error);
  document.addEventListener('vardel-bridge:answer', (event) => {
    let answer;
    try { answer = JSON.parse(event.detail); } catch (error) { return; }
    const entry = pending.get(answer.id);
    if (!entry) return;
    pending.delete(answer.id);
    const reply = answer.reply || {};
    if (reply.ok === true) entry.resolve(reply.value);
    else entry.reject(typeof reply.error === 'string' ? reply.error : JSON.stringify(reply.error));
  });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    let detail;
    try {
      detail = JSON.stringify({ id, command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      reject(describe(error));
      return;
    }
    pending.set(id, { resolve, reject });
    const call = new CustomEvent('vardel-bridge:call', { detail, cancelable: true });
    if (document.dispatchEvent(call)) {
      pending.delete(id);
      reject('the desktop bridge is not available');
    }
  });
  // Links that other starts handed to the window wait here until the page takes them.
  const arrived = [];
  let takeLink = null;
  document.addEventListener('vardel-bridge:link', (event) => {
    if (typeof event.detail !== 'string') return;
    if (takeLink) takeLink(event.detail);
    else arrived.push(event.detail);
  });
  const onLink = (listener) => {
    takeLink = typeof listener === 'function' ? listener : null;
    while (takeLink && arrived.length > 0) takeLink(arrived.shift());
  };
  Object.defineProperty(window, 'vardelBridge', {
    value: Object.freeze({ invoke, onLink }), enumerable: true, configurable: false, writable: false,
  });
})();)js";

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


inline constexpr std::string_view kBridgeScript = R"js((() => {
  const keyName = 'vardel-key';
  const handed = document.querySelector('meta[name="vardel-key"]');
  if (handed) {
    try { sessionStorage.setItem(keyName, handed.content); } catch (error) { /* no storage: no key */ }
    handed.remove();
    location.replace('/index.html');
    return;
  }
  const key = () => {
    try { return sessionStorage.getItem(keyName); } catch (error) { return null; }
  };
  if (document.querySelector('meta[name="vardel-renew"]')) {
    const held = key();
    let last = 0;
    try { last = Number(sessionStorage.getItem('vardel-renewed-at')) || 0; } catch (error) { /* none */ }
    if (!held || Date.now() - last < 10000) return;
    try { sessionStorage.setItem('vardel-renewed-at', String(Date.now())); } catch (error) { return; }
    fetch('/session', { method: 'POST', credentials: 'same-origin', cache: 'no-store', headers: { 'X-Vardel-Key': held } })
      .then((response) => { if (response.ok) location.reload(); }, () => {});
    return;
  }
  if (Object.prototype.hasOwnProperty.call(window, 'vardelBridge')) return;
  const noKey = 'this page holds no key of its own: open the address that desktop-shell printed';
  const describe = (error) => (error && error.message) ? String(error.message) : String(error);
  const invoke = async (command, args) => {
    let body;
    try {
      body = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      throw describe(error);
    }
    const held = key();
    if (!held) throw noKey;
    let response;
    try {
      response = await fetch('/invoke', {
        method: 'POST', body, credentials: 'omit', cache: 'no-store',
        headers: { 'Content-Type': 'application/json', 'X-Vardel-Key': held },
      });
    } catch (error) {
      throw 'the desktop bridge is not available';
    }
    if (response.status === 403) throw noKey;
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
  const deliver = (link) => {
    if (takeLink) takeLink(link);
    else arrived.push(link);
  };
  // One event of the stream: its "event:" and "data:" lines.
  const onEvent = (block) => {
    let name = 'message';
    const data = [];
    for (const line of block.split('\n')) {
      if (line.startsWith('event:')) name = line.slice(6).trim();
      else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
    }
    if (name === 'link' && data.length > 0) deliver(data.join('\n'));
  };
  const listen = async () => {
    for (;;) {
      const held = key();
      if (!held) return;
      try {
        const response = await fetch('/events', {
          credentials: 'omit', cache: 'no-store', headers: { 'X-Vardel-Key': held },
        });
        if (response.status === 403) return;
        if (response.ok && response.body) {
          const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
          let text = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            text += value.replace(/\r\n?/g, '\n');
            for (let end = text.indexOf('\n\n'); end >= 0; end = text.indexOf('\n\n')) {
              onEvent(text.slice(0, end));
              text = text.slice(end + 2);
            }
          }
        }
      } catch (error) { /* the stream broke: open it again */ }
      await new Promise((resume) => setTimeout(resume, 2000));
    }
  };
  listen();
  const onLink = (listener) => {
    takeLink = typeof listener === 'function' ? listener : null;
    while (takeLink && arrived.length > 0) takeLink(arrived.shift());
  };
  Object.defineProperty(window, 'vardelBridge', {
    value: Object.freeze({ invoke, onLink }), enumerable: true, configurable: false, writable: false,
  });
})();
)js";

}  // namespace vardel::shell::page
