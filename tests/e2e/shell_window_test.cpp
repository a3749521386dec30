// The real desktop-shell window driven through WebKitWebDriver in a virtual display.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/page/bridge_protocol.hpp"
#include "tests/e2e/shell_fixture.hpp"

namespace vardel::e2e {
namespace {

using nlohmann::json;

// Looks at the page from the inside, by running scripts in it and calling the host through its
// bridge. The fixture supplies the session and the driver; invoke() gives back an object whose
// "ok" tells whether "value" or "error" holds the answer. The first tests cover loading and the
// bridge's answers, also for bad and overlapping calls. The next ones try to leave the page's
// origin, with local listeners recording any connection, and to call the bridge from a foreign
// frame. The last ones check the clipboard from outside the window and repeat the basic check with
// a changed environment.
TEST_F(ShellWindowTest, OpensTheWindowOnTheEmbeddedPage) {
  // rfind with position 0 is a prefix test: it returns 0 only if the URL starts with this text.
  EXPECT_EQ(session_->url().rfind("vardel://app/", 0), 0u) << session_->url();
  const auto rect = session_->window_rect();
  EXPECT_EQ(rect["width"], 1120);
  EXPECT_EQ(rect["height"], 760);
  // The module script from the custom scheme ran (the page rendered, or the
  // placeholder marked itself) and every style sheet was accepted as CSS.
  EXPECT_TRUE(session_->wait_until(
      "document.querySelector('script[type=module]') && (document.documentElement.dataset.moduleLoaded === 'true'"
      " || (document.getElementById('root') && document.getElementById('root').childElementCount > 0))"));
  // The length check is needed because every() is true for an empty list, so a page without style
  // sheets would pass.
  EXPECT_TRUE(session_->execute("return document.styleSheets.length > 0 && Array.from(document.styleSheets)"
                                ".every((sheet) => sheet.cssRules.length > 0);")
                  .get<bool>());
  EXPECT_EQ(session_->execute("return self.origin;"), "vardel://app");
  EXPECT_TRUE(session_->execute("return window.isSecureContext;").get<bool>());
  screenshot("loaded");
}

TEST_F(ShellWindowTest, BridgeSettlesWithSnapshotOrErrorText) {
  const auto snapshot = session_->invoke("load_snapshot");
  ASSERT_TRUE(snapshot["ok"].get<bool>()) << snapshot.dump();
  ASSERT_TRUE(snapshot["value"].is_object());
  EXPECT_TRUE(snapshot["value"]["profiles"].is_array()) << snapshot.dump();
  EXPECT_EQ(snapshot["value"]["connection"]["phase"], "disconnected") << snapshot.dump();

  // Only the start of the error is compared, since the detail after "for command ...: " may vary.
  struct Case {
    std::string command;
    json args;
    std::string error_prefix;
  };
  // The cases are an unknown name, a missing argument, a mode in the wrong letter case, a value of
  // the wrong type and nesting that is too deep. The last one sends 100 arrays inside an object,
  // well over the 64 levels allowed; load_snapshot without arguments worked above, so the depth
  // alone causes the refusal.
  const Case cases[] = {
      {"no_such_command", json::object(), "unknown command `no_such_command`"},
      {"save_profile", json::object(), "invalid args `profile` for command `save_profile`: "},
      {"set_connection_mode", json{{"mode", "TUNNEL"}}, "invalid args `mode` for command `set_connection_mode`: "},
      {"save_share", json{{"share", 7}}, "invalid args `share` for command `save_share`: "},
      // Nested deeper than any record: refused while the host reads the call.
      {"load_snapshot", json{{"a", json::parse(std::string(100, '[') + std::string(100, ']'))}},
       "request refused: arrays and objects are nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    const auto answer = session_->invoke(c.command, c.args);
    // Fatal, because the fields read next belong to a refused call.
    ASSERT_FALSE(answer["ok"].get<bool>()) << c.command << ": " << answer.dump();
    EXPECT_EQ(answer["type"], "string") << c.command << ": rejects with a plain string";
    EXPECT_EQ(answer["error"].get<std::string>().rfind(c.error_prefix, 0), 0u)
        << c.command << ": " << answer["error"];
  }

  // A command that changes a record answers with the whole new snapshot.
  const auto changed = session_->invoke("set_connection_mode", json{{"mode", "system"}});
  ASSERT_TRUE(changed["ok"].get<bool>()) << changed.dump();
  EXPECT_EQ(changed["value"]["connectionMode"], "system");
}

TEST_F(ShellWindowTest, OverlappingCallsEachSettle) {
  // Both outcomes are turned into strings, so Promise.all cannot reject and done is called once
  // all twelve calls have settled. Promise.all keeps the order of the calls, not of their
  // completion, so answers[i] belongs to call i: 0, 3, 6 and 9 are errors, the other eight are
  // snapshots.
  const auto answers = session_->execute_async(R"js(
    const done = arguments[arguments.length - 1];
    const calls = [];
    for (let i = 0; i < 12; i++) {
      calls.push(window.vardelBridge.invoke(i % 3 === 0 ? 'nope' : 'load_snapshot', {}).then(
        (value) => 'snapshot:' + value.connection.phase, (error) => 'error:' + error));
    }
    Promise.all(calls).then(done);
  )js");
  ASSERT_EQ(answers.size(), 12u);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i], i % 3 == 0 ? "error:unknown command `nope`" : "snapshot:disconnected") << i;
  }
}

// A listener that counts connections, to prove the window never reached it.
class LoopbackListener {
 public:
  LoopbackListener() {
    // Non-blocking, so that requests() can empty the queue and return instead of waiting for a
    // connection that should never come.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero here, so the kernel picks a free one and getsockname reads it back.
    // After listen() the kernel completes connections by itself, so an attempt is queued and found
    // later even though nobody is accepting yet.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Connections so far, with the first line each one sent.
  std::vector<std::string> requests() {
    // Runs until accept4 returns -1, which it does at once when nothing is queued.
    for (int client; (client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      // The accepted socket does block, so this limit of one second keeps a client that connects
      // and stays silent from hanging the test.
      timeval wait{1, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::array<char, 512> buffer{};
      const auto n = recv(client, buffer.data(), buffer.size(), 0);
      const std::string text(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
      // Keeps the request line, for example "GET /image.png HTTP/1.1". A client that sent nothing
      // is stored as an empty string and still counts as a connection.
      requests_.push_back(text.substr(0, text.find('\r')));
      close(client);
    }
    // The list keeps growing over the listener's life, so a repeated call also returns the earlier
    // entries.
    return requests_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::string> requests_;
};

TEST_F(ShellWindowTest, NothingFromOtherOriginsIsLoaded) {
  const auto start = session_->url();

  // The driver's own load request is refused by the window before anything connects.
  LoopbackListener driven;
  // WebDriver's standard page load limit is five minutes; three seconds keep a refused load from
  // holding up the test.
  driver_->call("POST", "/session/" + session_->id() + "/timeouts", json{{"pageLoad", 3000}});
  try {
    session_->navigate(driven.url());
  } catch (const WebDriverError&) {
    // A refused load never finishes, so the driver may report its time-out.
  }
  EXPECT_EQ(session_->url(), start);
  EXPECT_EQ(driven.requests(), std::vector<std::string>{}) << "the driven load reached another origin";

  // Whatever the page itself tries never even connects.
  struct Attempt {
    const char* name;
    const char* script;  // arguments[0] is the other origin's URL
  };
  const Attempt attempts[] = {
      {"window.open", "window.open(arguments[0]);"},
      {"image", "new Image().src = arguments[0] + 'image.png';"},
      {"frame", "const f = document.createElement('iframe'); f.src = arguments[0]; document.body.appendChild(f);"},
      {"script", "const s = document.createElement('script'); s.src = arguments[0] + 's.js'; document.head.appendChild(s);"},
      {"fetch", "fetch(arguments[0]).catch(() => {});"},
      {"location", "window.location.href = arguments[0];"},
      {"link", "const a = document.createElement('a'); a.href = arguments[0]; document.body.appendChild(a); a.click();"},
      {"link to a new window",
       "const a = document.createElement('a'); a.href = arguments[0]; a.target = '_blank';"
       "document.body.appendChild(a); a.click();"},
  };
  // Held by pointer because the listener's destructor closes its descriptor: if the vector copied
  // listeners while growing, destroying the old ones would close sockets still in use.
  std::vector<std::unique_ptr<LoopbackListener>> listeners;
  for (const auto& attempt : attempts) {
    // One listener for each attempt, at the same index, so a connection can be traced to the
    // attempt that made it.
    listeners.push_back(std::make_unique<LoopbackListener>());
    session_->execute(attempt.script, json::array({listeners.back()->url()}));
  }
  // Nothing needs to listen on this port, as only the return value matters: null means that no
  // window was made.
  EXPECT_EQ(session_->execute("return window.open('http://127.0.0.1:9/') === null;"), true) << "no new windows";
  EXPECT_TRUE(session_->wait_until("window.vardelBridge"));
  EXPECT_EQ(session_->url(), start);
  session_->execute_async("setTimeout(arguments[0], 500);");  // let any stray load start
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    EXPECT_EQ(listeners[i]->requests(), std::vector<std::string>{}) << attempts[i].name << " reached another origin";
  }
  EXPECT_EQ(session_->invoke("load_snapshot")["ok"], true) << "the page still works";
  screenshot("after-refusals");
}

TEST_F(ShellWindowTest, FrameOfAnotherOriginCannotCallTheBridge) {
  // A sandboxed frame has an opaque origin of its own although it shows the same file.
  session_->execute(R"js(
    const frame = document.createElement('iframe');
    frame.id = 'foreign';
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.src = '/index.html';
    document.body.appendChild(frame);
  )js");
  ASSERT_TRUE(session_->wait_until("document.getElementById('foreign').contentWindow !== null"));
  // From here on, scripts and invoke() run inside the frame, so the bridge awaited next is the
  // frame's own.
  session_->switch_to_frame(session_->find("#foreign"));
  ASSERT_TRUE(session_->wait_until("document.readyState === 'complete' && window.vardelBridge"));
  // An opaque origin is written as "null"; this confirms that the sandbox took effect before the
  // refusal is tested.
  EXPECT_EQ(session_->execute("return self.origin;"), "null");
  EXPECT_EQ(session_->execute("return typeof (window.webkit && window.webkit.messageHandlers"
                              " && window.webkit.messageHandlers.vardel);"),
            "undefined")
      << "the page's scripts never see the host's message handler";

  // Tunnel differs from the stored proxy mode, so a call that got through would show in the
  // snapshot below.
  const auto refused = session_->invoke("set_connection_mode", json{{"mode", "tunnel"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], std::string{vardel::shell::page::kForeignOriginRefusal});

  // Back to the top-level page, whose calls are accepted, to read the mode.
  session_->switch_to_frame(nullptr);
  const auto snapshot = session_->invoke("load_snapshot");
  ASSERT_TRUE(snapshot["ok"].get<bool>()) << snapshot.dump();
  EXPECT_EQ(snapshot["value"]["connectionMode"], "proxy") << "the refused call changed nothing";
}

TEST_F(ShellWindowTest, CopyButtonWritesTheClipboard) {
  // The fixed position and high z-index keep the button above the page's own content, where the
  // driver's click can reach it. Both outcomes set data-result, so a refused write shows up as its
  // error text and not as a time-out.
  session_->execute(R"js(
    const button = document.createElement('button');
    button.id = 'copy-check';
    button.textContent = 'Copy';
    button.style.cssText = 'position:fixed;left:20px;top:20px;z-index:99999;width:120px;height:40px';
    button.addEventListener('click', () => {
      navigator.clipboard.writeText('vardel-clipboard-check').then(
        () => { button.dataset.result = 'copied'; },
        (error) => { button.dataset.result = 'failed: ' + error; });
    });
    document.body.appendChild(button);
  )js");
  // A click made by the driver counts as a user gesture, which browsers ask for before a page may
  // write to the clipboard; a plain script call would not.
  session_->click(session_->find("#copy-check"));
  ASSERT_TRUE(session_->wait_until("document.getElementById('copy-check').dataset.result"));
  EXPECT_EQ(session_->execute("return document.getElementById('copy-check').dataset.result;"), "copied");

  // Read the X clipboard of the same display as another program would.
  setenv("DISPLAY", display_->name().c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "cannot open " << display_->name();
  // Waits for the clipboard's owner to hand over the text, so the window must still be running: X
  // keeps no copy of its own. The result is null if there is no text; otherwise the caller frees
  // it.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "vardel-clipboard-check");
  g_free(text);
}

// The documented way back to WebKit's own drawing policy still shows the page.
class AcceleratedWindowTest : public ShellWindowTest {
 protected:
  EnvironmentChanges extra_environment() const override { return {{"VARDEL_HARDWARE_ACCELERATION", "1"}}; }
};

TEST_F(AcceleratedWindowTest, ShowsThePageWithAccelerationBackOn) {
  // Either sign will do, the placeholder's mark or a filled platform line. If that element is
  // absent, ?. makes the whole chain undefined, and undefined > 0 is false, so the wait goes on.
  EXPECT_TRUE(session_->wait_until(
      "document.documentElement.dataset.moduleLoaded === 'true' ||"
      " document.querySelector('[data-testid=platform-line]')?.textContent.trim().length > 0"));
  EXPECT_EQ(session_->invoke("load_snapshot")["ok"], true);
  screenshot("loaded");
}

}  // namespace
}  // namespace vardel::e2e
