// The real desktop-shell window driven through WebKitWebDriver in a virtual display.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/host/bridge_protocol.hpp"
#include "tests/e2e/shell_fixture.hpp"

namespace vardel::e2e {
namespace {

using nlohmann::json;

TEST_F(ShellWindowTest, OpensTheWindowOnTheEmbeddedPage) {
  EXPECT_EQ(session_->url().rfind("vardel://app/", 0), 0u) << session_->url();
  const auto rect = session_->window_rect();
  EXPECT_EQ(rect["width"], 1120);
  EXPECT_EQ(rect["height"], 760);
  // Module scripts from the custom scheme ran; no remote or inline script is needed.
  EXPECT_TRUE(session_->wait_until(
      "document.querySelector('script[type=module]') && performance.getEntriesByType('resource')"
      ".filter(e => e.initiatorType === 'script').length > 0"));
  EXPECT_TRUE(session_->execute("return window.isSecureContext;").get<bool>());
  screenshot("loaded");
}

TEST_F(ShellWindowTest, BridgeSettlesWithSnapshotOrErrorText) {
  const auto snapshot = session_->invoke("load_snapshot");
  ASSERT_TRUE(snapshot["ok"].get<bool>()) << snapshot.dump();
  ASSERT_TRUE(snapshot["value"].is_object());
  EXPECT_TRUE(snapshot["value"]["profiles"].is_array()) << snapshot.dump();
  EXPECT_EQ(snapshot["value"]["connection"]["phase"], "disconnected") << snapshot.dump();

  struct Case {
    std::string command;
    json args;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"no_such_command", json::object(), "unknown command `no_such_command`"},
      {"save_profile", json::object(), "invalid args `profile` for command `save_profile`: "},
      {"set_connection_mode", json{{"mode", "TUNNEL"}}, "invalid args `mode` for command `set_connection_mode`: "},
      {"save_share", json{{"share", 7}}, "invalid args `share` for command `save_share`: "},
  };
  for (const auto& c : cases) {
    const auto answer = session_->invoke(c.command, c.args);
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
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int accepted() {
    for (int client; (client = accept(fd_, nullptr, nullptr)) >= 0;) {
      close(client);
      ++accepted_;
    }
    return accepted_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int accepted_ = 0;
};

TEST_F(ShellWindowTest, NothingFromOtherOriginsIsLoaded) {
  LoopbackListener remote;
  const auto start = session_->url();

  try {
    session_->navigate(remote.url());
  } catch (const WebDriverError&) {
    // A refused navigation may be reported as an error; the page must stay either way.
  }
  EXPECT_EQ(session_->url(), start);

  const auto attempts = session_->execute_async(R"js(
    const done = arguments[arguments.length - 1];
    const url = arguments[0];
    const opened = window.open(url);
    const image = new Image();
    image.src = url + 'image.png';
    const frame = document.createElement('iframe');
    frame.src = url + 'frame.html';
    document.body.appendChild(frame);
    fetch(url + 'data.json').then(() => 'loaded', (error) => 'refused').then((fetched) =>
      setTimeout(() => done({ opened: opened === null, fetched }), 300));
  )js",
                                                json::array({remote.url()}));
  EXPECT_TRUE(attempts["opened"].get<bool>()) << "new windows are refused";
  EXPECT_EQ(attempts["fetched"], "refused");
  session_->execute("window.location.href = arguments[0];", json::array({remote.url()}));
  EXPECT_TRUE(session_->wait_until("window.vardelBridge"));
  EXPECT_EQ(session_->url(), start);
  EXPECT_EQ(remote.accepted(), 0) << "the window connected to another origin";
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
  session_->switch_to_frame(session_->find("#foreign"));
  ASSERT_TRUE(session_->wait_until("document.readyState === 'complete' && window.vardelBridge"));
  EXPECT_EQ(session_->execute("return self.origin;"), "null");
  EXPECT_EQ(session_->execute("return typeof (window.webkit && window.webkit.messageHandlers"
                              " && window.webkit.messageHandlers.vardel);"),
            "undefined")
      << "the page's scripts never see the host's message handler";

  const auto refused = session_->invoke("set_connection_mode", json{{"mode", "tunnel"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], std::string{vardel::shell::host::kForeignOriginRefusal});

  session_->switch_to_frame(nullptr);
  const auto snapshot = session_->invoke("load_snapshot");
  ASSERT_TRUE(snapshot["ok"].get<bool>()) << snapshot.dump();
  EXPECT_EQ(snapshot["value"]["connectionMode"], "proxy") << "the refused call changed nothing";
}

TEST_F(ShellWindowTest, CopyButtonWritesTheClipboard) {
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
  session_->click(session_->find("#copy-check"));
  ASSERT_TRUE(session_->wait_until("document.getElementById('copy-check').dataset.result"));
  EXPECT_EQ(session_->execute("return document.getElementById('copy-check').dataset.result;"), "copied");

  // Read the X clipboard of the same display as another program would.
  setenv("DISPLAY", display_->name().c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "cannot open " << display_->name();
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "vardel-clipboard-check");
  g_free(text);
}

}  // namespace
}  // namespace vardel::e2e
