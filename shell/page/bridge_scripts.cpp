/*
 * Builds the two JavaScript texts that put window.vardelBridge on a page, one for the window and
 * one for the page server. Each is a single function put together from an optional preamble, a
 * shared start, a transport and a shared end. The pieces run in one scope and lean on each other's
 * names: a transport takes describe and deliver from the start, and the end publishes the invoke
 * that the transport defined. Renaming one of these in one piece breaks the others, and that shows
 * only when the script runs.
 */
#include "shell/page/bridge_scripts.hpp"

namespace vardel::shell::page {

namespace {

// What installs window.vardelBridge in either way of showing the page: once per
// window, invoke and onLink frozen on it. Between the two halves the transport
// defines invoke(command, args) and hands each link that arrives to deliver(link).
constexpr std::string_view kInstallationStart = R"js(  if (Object.prototype.hasOwnProperty.call(window, 'vardelBridge')) return;
  const describe = (error) => (error && error.message) ? String(error.message) : String(error);
  // Links handed to the program wait here until the page takes them.
  const arrived = [];
  let takeLink = null;
  const deliver = (link) => {
    if (takeLink) takeLink(link);
    else arrived.push(link);
  };
)js";

// Registering a listener hands it the waiting links in the order they arrived. The loop looks at
// takeLink again before each one, so a listener may stop the hand-over: with a and b waiting, one
// that calls onLink(null) while it takes a leaves b in the queue. Anything but a function makes
// later links wait again, and a second listener replaces the first. The property can be neither
// redefined nor overwritten, so running defineProperty twice would throw; the check at the start
// of the installation returns before that.
constexpr std::string_view kInstallationEnd = R"js(  const onLink = (listener) => {
    takeLink = typeof listener === 'function' ? listener : null;
    while (takeLink && arrived.length > 0) takeLink(arrived.shift());
  };
  Object.defineProperty(window, 'vardelBridge', {
    value: Object.freeze({ invoke, onLink }), enumerable: true, configurable: false, writable: false,
  });
)js";

// The window: each call goes to the bridge world as a DOM event and is settled by the
// answer event with its id; links arrive as DOM events from the host.
constexpr std::string_view kWindowTransport = R"js(  const pending = new Map();
  let nextId = 1;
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
  // Links that other starts handed to the window.
  document.addEventListener('vardel-bridge:link', (event) => {
    if (typeof event.detail !== 'string') return;
    deliver(event.detail);
  });
)js";

// The page server, before the bridge: the landing page keeps its key and the refused
// page renews the cookie; neither installs the bridge.
constexpr std::string_view kServedPagePreamble = R"js(  const keyName = 'vardel-key';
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
)js";

// The page server: each call is posted with the tab's key; links arrive on the event
// stream.
constexpr std::string_view kServedTransport = R"js(  const noKey = 'this page holds no key of its own: open the address that desktop-shell printed';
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
)js";

// The arrow function keeps the script's names out of the page's globals and makes the bare return
// statements in the pieces legal. The preamble has to come first, because its return must end the
// script before anything is installed or any stream is opened. The served transport also calls
// key(), which only the served preamble defines, so these two go together.
std::string installer(std::string_view preamble, std::string_view transport) {
  std::string script = "(() => {\n";
  script += preamble;
  script += kInstallationStart;
  script += transport;
  script += kInstallationEnd;
  script += "})();\n";
  return script;
}

}  // namespace

const std::string& window_page_world_script() {
  // The transport files a call in pending before it dispatches the event, since the bridge world
  // may answer while dispatchEvent is still running, as it does when it refuses an origin. The
  // bridge world cancels each call event it takes, so a true result from dispatchEvent means that
  // nobody took it, and the promise is rejected at once. The text is built on the first call and
  // the same string is returned from then on.
  static const std::string script = installer({}, kWindowTransport);
  return script;
}

const std::string& page_server_bridge_script() {
  // The preamble stores the time of a renewal before it asks for one, so a page that is refused
  // again after the reload does not loop: after a renewal at 50000 ms the next can start at 60000
  // ms. The transport collects stream text until a blank line ends an event, so "event: link",
  // "data: x" and an empty line deliver x. It opens a broken or ended stream again after two
  // seconds, and gives up when the tab has no key or the server answers 403.
  static const std::string script = installer(kServedPagePreamble, kServedTransport);
  return script;
}

}  // namespace vardel::shell::page
