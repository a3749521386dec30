/*
 * Carries command calls from the page to the command service and the answers back. Messages reach
 * a handler registered in the bridge's own script world, pass an origin check and a decoder, and
 * then become jobs. The WebKit reply and its JavaScript context travel with the job in one
 * Settlement, handed on by move until the main loop settles it. Refused or undecodable calls skip
 * the job and are answered at once, in the same encoding.
 */
#include "shell/gtk/bridge.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "platform/linux/glib_handle.hpp"
#include "shell/gtk/app_origin.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/page/bridge_protocol.hpp"
#include "shell/page/bridge_scripts.hpp"

namespace vardel::shell::gtk {

namespace glib = platform::glib;

namespace {

using ReplyPtr = glib::Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using ScriptPtr = glib::Handle<WebKitUserScript, webkit_user_script_unref>;

// A finished call waiting for the main thread.
struct Settlement {
  // Holds a reference of its own, because the signal handler returns before the job has an answer.
  ReplyPtr reply;
  glib::ObjectPtr<JSCContext> context;
  std::string answer;
};

// The signal handler's user data. It owns neither the view nor the command service.
struct BridgeContext {
  WebKitWebView* view;
  CommandService& commands;
};

// Uses WebKit and JavaScriptCore objects, so it must run on the main thread: directly from
// on_message, or through the main loop once a job has answered.
void settle_now(const Settlement& settlement) {
  auto value = glib::adopt_object(jsc_value_new_string(settlement.context.get(), settlement.answer.c_str()));
  webkit_script_message_reply_return_value(settlement.reply.get(), value.get());
}

// Hands the settlement to the main loop, which owns it from here on.
void settle_on_main_thread(std::unique_ptr<Settlement> settlement) {
  on_main_loop([settlement = std::move(settlement)] { settle_now(*settlement); });
}

// The call runs as a job of the command service; its answer goes back to the main thread.
void start_job(const BridgeContext& bridge, page::BridgeCall call, std::unique_ptr<Settlement> settlement) {
  bridge.commands.submit(std::move(call.command), std::move(call.args),
                         [settlement = std::move(settlement)](CommandAnswer answer) mutable {
                           // Only text is produced here; the WebKit objects are merely passed
                           // along. The move empties the captured pointer, so this callback can
                           // serve one answer only.
                           settlement->answer = page::encode_bridge_answer(answer);
                           settle_on_main_thread(std::move(settlement));
                         });
}

// Returning TRUE tells WebKit that the reply is taken care of, also when it is settled later by a
// job.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  const auto& bridge = *static_cast<BridgeContext*>(data);
  auto settlement = std::make_unique<Settlement>(
      Settlement{ReplyPtr{webkit_script_message_reply_ref(reply)},
                 glib::share_object(jsc_value_get_context(message)), {}});

  // Read anew for each message, since the view may have navigated after the bridge was installed.
  const char* page_uri = webkit_web_view_get_uri(bridge.view);
  if (page_uri == nullptr || !is_page_uri(page_uri)) {
    settlement->answer = page::encode_bridge_answer(std::unexpected(std::string{page::kForeignOriginRefusal}));
    settle_now(*settlement);
    return TRUE;
  }
  // A message without a JSON form is decoded as empty text, so the null pointer never reaches the
  // decoder.
  glib::TextPtr json_text{jsc_value_to_json(message, 0)};
  auto call = page::decode_bridge_call(json_text ? json_text.get() : "");
  if (!call) {
    settlement->answer = page::encode_bridge_answer(std::unexpected(call.error()));
    settle_now(*settlement);
    return TRUE;
  }
  start_job(bridge, std::move(*call), std::move(settlement));
  return TRUE;
}

// The search resumes behind the inserted value, so a value that contains its own placeholder is
// not expanded again. With "a%X%b" and "cd" for "%X%", the text becomes "acdb" and the search goes
// on at 3. The placeholder must not be empty, or the loop would not end.
std::string fill_in(std::string_view script, std::string_view placeholder, std::string_view value) {
  std::string text{script};
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

// A null world means the page's own script world.
void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  ScriptPtr script{world == nullptr
                       ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
                       : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                          nullptr, nullptr)};
  webkit_user_content_manager_add_script(content, script.get());
}

}  // namespace

void install_bridge(WebKitUserContentManager* content, WebKitWebView* view, CommandService& commands) {
  const std::string handler{page::kBridgeHandler};
  const std::string world{page::kBridgeWorld};
  // The relay must listen before the page's world dispatches its first call.
  std::string relay = fill_in(page::kBridgeWorldScript, "%HANDLER%", handler);
  relay = fill_in(relay, "%ORIGIN%", kPageOrigin);
  relay = fill_in(relay, "%REFUSAL%", page::kForeignOriginRefusal);
  add_script(content, relay, world.c_str());
  add_script(content, page::window_page_world_script(), nullptr);

  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), world.c_str());
  // The part after "::" is the signal's detail: it limits on_message to messages sent to this
  // handler name.
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_message),
                        new BridgeContext{view, commands},
                        [](gpointer data, GClosure*) { delete static_cast<BridgeContext*>(data); },
                        GConnectFlags{});
}

}  // namespace vardel::shell::gtk
