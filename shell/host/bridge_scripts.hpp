#pragma once
// The two scripts injected at document start in every frame.
//
// The page's world gets window.vardelBridge (invoke, and onLink for the links
// that the host hands over, see link_inbox.hpp). It hands each call to the bridge
// world through a DOM event; only that world sees the script message handler,
// so a frame can reach the host only through the relay, and the relay reads
// the frame's real origin (which the page's scripts cannot fake) before it
// forwards anything.
#include <string_view>

namespace vardel::shell::host {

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

}  // namespace vardel::shell::host
