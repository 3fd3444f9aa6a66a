/*
 * Connects a WebKitGTK view to the shell in both directions. app_context() registers the app's
 * scheme, so page loads reach serve_app_request, and each AppWebView adds its settings, the bridge
 * script and its signal handlers. A page's call enters at on_script_call, goes to hooks().on_call,
 * and is answered through post_to_main and send_reply; events travel the other way through emit().
 * Navigations pass through on_decide_policy, which follows decide_navigation. Handlers hold the
 * AppWebView as a raw pointer, so it must stay in place while the view can still signal.
 */
#include "desktop/app/web_view.h"

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>

#include "desktop/app/bridge_script.h"
#include "desktop/app/log_targets.h"
#include "desktop/app/main_thread.h"
#include "desktop/app/navigation.h"
#include "desktop/web_assets/web_assets.h"
#include "zorvane/http/compression.h"
#include "zorvane/log/log.h"

namespace zorvane::desktop::app {
namespace {

// ---------------------------------------------------------------------------
// The app's scheme: the embedded assets by the serving rules of web_assets.h.

bool is_text_type(std::string_view mime) {
  // The types listed by name are text too, though they do not begin with "text/"; a match makes
  // serve_app_request add the charset.
  return mime.rfind("text/", 0) == 0 || mime == "application/json" || mime == "application/manifest+json" ||
         mime == "image/svg+xml" || mime.find("javascript") != std::string_view::npos;
}

// Hands the body over without copying its bytes again: the string moves to the heap, the GBytes
// points into it, and the string is deleted when the last reference to those bytes goes.
void respond(WebKitURISchemeRequest* request, unsigned status, std::string content_type, std::string body) {
  // Taken before the move, after which the size of body is unspecified.
  const gsize size = body.size();
  auto* holder = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  // The response takes ownership of the headers, so they are not released below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_app_request(WebKitURISchemeRequest* request, gpointer /*unused*/) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const web_assets::WebAssetAnswer answer =
      uri != nullptr && is_app_uri(uri) ? web_assets::serve_web_asset(path != nullptr && *path ? path : "/")
                                        : web_assets::WebAssetAnswer{};
  if (answer.status != 200 || answer.asset == nullptr) {
    respond(request, 404, "text/plain; charset=utf-8", "Not Found");
    return;
  }
  std::string body = http::brotli_decompress(answer.asset->brotli);
  // The size recorded with the asset is the check: a result of any other length ends as a 500
  // instead of a damaged page.
  if (body.size() != answer.asset->size) {
    log::error(kWebViewTarget, "Embedded asset does not decompress", {{"path", std::string(answer.asset->path)}});
    respond(request, 500, "text/plain; charset=utf-8", "Internal Server Error");
    return;
  }
  std::string type(answer.asset->mime_type);
  // So "text/html" goes out as "text/html; charset=utf-8", while "image/png" stays as it is.
  if (is_text_type(type)) type += "; charset=utf-8";
  respond(request, 200, std::move(type), std::move(body));
}

// ---------------------------------------------------------------------------
// Calls from the page.

struct PendingReply {
  // Both pointers are owned references, taken in on_script_call and dropped in send_reply. Copies
  // of the struct share them without counting, so send_reply must run exactly once per call.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Wraps the answer as {"ok":true,"value":...} or {"ok":false,"error":...}: a rejection also
// travels as an ordinary return value, and "ok" tells the two apart.
void send_reply(PendingReply pending, const CommandReply& answer) {
  nlohmann::json envelope;
  nlohmann::json value = nlohmann::json::parse(answer.json, nullptr, /*allow_exceptions=*/false);
  // Text that is not valid JSON, the empty string included, becomes null instead of raising an
  // exception.
  if (value.is_discarded()) value = nullptr;
  if (answer.ok) {
    envelope = {{"ok", true}, {"value", value}};
  } else {
    envelope = {{"ok", false}, {"error", value}};
  }
  const std::string text = envelope.dump();
  JSCValue* js = jsc_value_new_from_json(pending.context, text.c_str());
  webkit_script_message_reply_return_value(pending.reply, js);
  g_object_unref(js);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

gboolean on_script_call(WebKitUserContentManager* /*manager*/, JSCValue* message, WebKitScriptMessageReply* reply,
                        gpointer data) {
  auto* self = static_cast<AppWebView*>(data);
  WebKitWebView* view = WEBKIT_WEB_VIEW(self->widget());
  const char* shown = webkit_web_view_get_uri(view);
  // The references let the answer come after this handler has returned, when the borrowed
  // arguments may no longer be valid.
  PendingReply pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  // Judged by the page the view shows when the call arrives, before the message is read.
  if (shown == nullptr || !is_app_uri(shown)) {
    send_reply(pending, rejection("Shell commands are only available to the application's own pages"));
    return TRUE;
  }
  char* json = jsc_value_to_json(message, 0);
  // A value with no JSON form, such as undefined, yields null and is parsed as an empty text.
  Result<BridgeCall> call = parse_bridge_call(json != nullptr ? json : "");
  g_free(json);
  if (!call) {
    send_reply(pending, rejection(call.error().message()));
    return TRUE;
  }
  self->hooks().on_call(std::move(call).value(), [pending](CommandReply answer) {
    // Posting makes it irrelevant which thread the hook answers on; WebKit objects belong to the
    // main thread.
    post_to_main([pending, answer = std::move(answer)] { send_reply(pending, answer); });
  });
  // TRUE claims the message even though the answer may still be outstanding.
  return TRUE;
}

// ---------------------------------------------------------------------------
// Navigation, new windows and downloads.

gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* self = static_cast<AppWebView*>(data);
  // A response decision is of another type and carries no navigation action, so it is settled
  // before the cast below. Content that WebKit cannot display becomes a download.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_download(decision);
    }
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // For a new window the gesture is enough. In the same window it must also be a link click, so a
  // script that changes the location during some other click does not count as the user asking.
  const bool user_asked =
      webkit_navigation_action_is_user_gesture(action) &&
      (new_window || webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
  const std::string target = uri != nullptr ? uri : "";
  switch (decide_navigation(target, user_asked)) {
    case Navigation::Allow:
      // The application has one window: a new one is never opened.
      if (new_window) {
        webkit_policy_decision_ignore(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      break;
    case Navigation::Download:
      webkit_policy_decision_download(decision);
      break;
    case Navigation::OpenExternally:
      // Ignoring the decision keeps the view on its current page while the hook gets the URL.
      webkit_policy_decision_ignore(decision);
      self->hooks().open_externally(target);
      break;
    case Navigation::Refuse:
      log::warn(kWebViewTarget, "Navigation refused", {{"uri", target}});
      webkit_policy_decision_ignore(decision);
      break;
  }
  // Each branch has already settled the decision, so WebKit must not apply its default.
  return TRUE;
}

// Prefers the folder configured for the desktop user and falls back to "Downloads" in the home
// directory when none is set.
std::filesystem::path download_directory() {
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (special != nullptr && *special) return special;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer /*unused*/) {
  const std::filesystem::path dir = download_directory();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::filesystem::path file = download_destination(
      dir, suggested != nullptr ? suggested : "", [](const std::filesystem::path& p) {
        std::error_code exists_ec;
        // The overload with an error code does not throw, as an exception must not pass through
        // the C code calling this handler. On an error the name counts as free.
        return std::filesystem::exists(p, exists_ec);
      });
  // WebKit wants the destination as a file: URI, so "web-logs (1).log" has its space written as
  // %20. A path that cannot be converted cancels the download.
  gchar* file_uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  if (file_uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // Covers a file that appears between the exists check and the write: the download fails instead
  // of replacing it.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, file_uri);
  g_free(file_uri);
  log::info(kWebViewTarget, "Download saved", {{"path", file.string()}});
  return TRUE;
}

void on_download_started(WebKitWebContext* /*context*/, WebKitDownload* download, gpointer /*unused*/) {
  // Connected per download, because the destination is asked for on the download object, not on
  // the context.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// A null widget tells WebKit that no window was made for the request.
GtkWidget* on_create(WebKitWebView* /*view*/, WebKitNavigationAction* /*action*/, gpointer /*unused*/) {
  return nullptr;
}

// The context is set up once per process: the scheme, its security flags and
// the download handling.
WebKitWebContext* app_context() {
  // The initialiser of a static runs on the first call only, so a second AppWebView does not
  // register the scheme again.
  static WebKitWebContext* context = [] {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    const std::string scheme(app_scheme());
    webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), serve_app_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), nullptr);
    return ctx;
  }();
  return context;
}

}  // namespace

// The script, the message handler and the settings are ready before the view exists, so the first
// document loaded already finds the bridge.
AppWebView::AppWebView(WebViewHooks hooks) : hooks_(std::move(hooks)) {
  WebKitWebContext* context = app_context();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string pages = std::string(app_start_uri()) + "*";
  const gchar* allow[] = {pages.c_str(), nullptr};
  const std::string source(bridge_script());
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string handler(kMessageHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  // The part after "::" is the signal's detail, which limits on_script_call to messages sent to
  // this handler.
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_call), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The pages are plain documents (no 3D, no video, no canvas): painted on
  // the CPU with damage tracking, a second's new countdown text repaints only
  // its own few pixels. Composited through GL, every change recomposes the
  // whole window, which on a display without a GPU (software GL, a remote
  // or virtual display) costs a fifth of a core for a dashboard left open,
  // and loads the software rasteriser (about 50 MB) into both processes.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif

  // The context and the content manager can be set only at construction, hence g_object_new with
  // properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, nullptr));
  // The view holds its own references to both by now.
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), nullptr);
}

GtkWidget* AppWebView::widget() const { return GTK_WIDGET(view_); }

void AppWebView::load_start_page() { webkit_web_view_load_uri(view_, app_start_uri().c_str()); }

void AppWebView::emit(std::string_view event, std::string_view payload) {
  const char* shown = webkit_web_view_get_uri(view_);
  // Without a page of the app's own on show the event is dropped, not queued for later.
  if (shown == nullptr || !is_app_uri(shown)) return;
  const std::string script = event_delivery_script(event, payload);
  // The -1 means NUL-terminated text. With no callback given, neither the script's result nor an
  // error in it comes back.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace zorvane::desktop::app
