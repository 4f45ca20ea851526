// The shell's schemes: app:// serves the embedded page, ipc:// carries the
// page's commands, asset:// serves the local files the page may show.
#include <gio/gunixinputstream.h>
#include <unistd.h>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "logger/log.hpp"
#include "platform/assets.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/ipc_intake.hpp"
#include "platform/local_files.hpp"
#include "platform/mime.hpp"
#include "platform/shell_internal.hpp"
#include "settings/settings.hpp"

namespace zarvo::platform::shell {

namespace {

// A command's arguments come from the page; this is far above any real one
// (a saved picture as a list of numbers) and keeps a runaway page from
// exhausting memory.
constexpr size_t kMaxBody = 256u << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------- responses

GRef<GInputStream> stream_of(std::string bytes) {
  auto* holder = new std::string(std::move(bytes));
  GBytes* b = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                         [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  auto s = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(b));
  g_bytes_unref(b);
  return s;
}

void finish(WebKitURISchemeRequest* req, guint status, const char* content_type, std::string body,
            const Headers& headers = {}) {
  ZARVO_ASSERT_MAIN_THREAD();
  const gint64 size = static_cast<gint64>(body.size());
  auto stream = stream_of(std::move(body));
  auto resp = GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(resp.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp.get(), content_type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp.get(), h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

void finish_error(WebKitURISchemeRequest* req, GIOErrorEnum code, const std::string& text) {
  ZARVO_ASSERT_MAIN_THREAD();
  GErrorPtr err(g_error_new(G_IO_ERROR, code, "%s", text.c_str()));
  webkit_uri_scheme_request_finish_error(req, err.get());
}

const Headers& ipc_headers() {
  static const Headers h = {
      {"Access-Control-Allow-Origin", kAppOrigin},
      {"Access-Control-Allow-Methods", "POST"},
      {"Access-Control-Allow-Headers", "Content-Type"},
      {"Cache-Control", "no-store"},
  };
  return h;
}

// Finishes an ipc request: 200 with the JSON value, or 400 with the error text
// as a JSON string.
void answer_ipc(WebKitURISchemeRequest* req, bool ok, std::string json) {
  finish(req, ok ? 200 : 400, "application/json", std::move(json), ipc_headers());
}

void reject_ipc(WebKitURISchemeRequest* req, std::string_view text) {
  answer_ipc(req, false, dump_json(Json(std::string(text))));
}

// The request, held from any thread; the last reference is dropped on the
// main thread, where the request belongs.
using SharedRequest = std::shared_ptr<WebKitURISchemeRequest>;
SharedRequest share_request(WebKitURISchemeRequest* req) {
  g_object_ref(req);
  return SharedRequest(req, [](WebKitURISchemeRequest* r) {
    if (is_main_thread()) g_object_unref(r);
    else on_main_thread([r] { g_object_unref(r); });
  });
}

// A responder whose answer, from whatever thread, finishes the request on the
// main thread.
Responder responder_for(SharedRequest req) {
  return Responder([req = std::move(req)](bool ok, std::string json) {
    on_main_thread([req, ok, json = std::move(json)]() mutable { answer_ipc(req.get(), ok, std::move(json)); });
  });
}

// ---------------------------------------------------------------- trust

enum class OriginRule {
  Required,  // commands: the browser always names the origin of a cross-scheme POST
  IfSent,    // pictures: plain loads carry no origin
};

// The request came from one of our windows showing the program's own page,
// and (as the browser reports it) from the program's own origin: a frame of
// another or an opaque origin inside our window is not the page.
WindowRec* trusted_caller(WebKitURISchemeRequest* req, OriginRule rule) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  WindowRec* rec = window_of_view(view);
  if (!rec || !is_app_uri(webkit_web_view_get_uri(view))) return nullptr;
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  const char* origin = h ? soup_message_headers_get_one(h, "Origin") : nullptr;
  if (!origin) return rule == OriginRule::IfSent ? rec : nullptr;
  return std::string_view(origin) == kAppOrigin ? rec : nullptr;
}

// ---------------------------------------------------------------- app://

std::string security_policy() {
  std::string csp = state()->ctx.content_security_policy;
#ifdef ZARVO_WINDOW_TEST_BUILD
  // The window tests' program hosts a sandboxed frame of its own page, to
  // show that a request from an opaque origin is refused.
  for (std::string_view d : {"frame-src 'none'", "child-src 'none'"}) {
    if (auto at = csp.find(d); at != std::string::npos)
      csp.replace(at, d.size(), std::string(d.substr(0, d.find(' '))) + " app://localhost");
  }
#endif
  return csp;
}

void serve_app(WebKitURISchemeRequest* req, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  const char* path = webkit_uri_scheme_request_get_path(req);
  const AssetEntry* entry = state()->ctx.assets.resolve(path ? path : "");
  if (!entry) return finish_error(req, G_IO_ERROR_NOT_FOUND, fmt::format("{} not found", path ? path : ""));
  auto bytes = decompress_asset(*entry);
  if (!bytes) {
    log_error(kTarget, "{}", bytes.error().render());
    return finish_error(req, G_IO_ERROR_INVALID_DATA, bytes.error().render());
  }
  Headers headers;
  if (std::string_view(entry->mime) == "text/html") headers.emplace_back("Content-Security-Policy", security_policy());
  finish(req, 200, entry->mime, std::move(*bytes), headers);
  page_asks_for(webkit_uri_scheme_request_get_web_view(req), webkit_uri_scheme_request_get_uri(req));
}

// ---------------------------------------------------------------- ipc://

// Requests go on in the order they arrived, whenever their bodies finish
// reading; their arguments are decoded off the main thread. Made once, never
// destroyed: work of it may be queued on the pools until the process ends.
IpcIntake& intake() {
  static IpcIntake* const made = new IpcIntake(IntakeHooks{
      .dispatch = [](Invocation&& inv) { dispatch_to_app(std::move(inv)); },
      .builtin =
          [](Invocation&& inv) {
            on_main_thread([inv = std::make_shared<Invocation>(std::move(inv))] {
              ZARVO_ASSERT_MAIN_THREAD();
              WindowRec* caller = find_window(inv->window);
              if (!caller) return inv->responder.reject("window closed");
              builtin_operation(caller, inv->name, inv->args, std::move(inv->responder));
            });
          },
      // The page's first paint takes its window's cover away; the report is
      // dispatched (and logged) once the window shows the page, or after 2 s
      // for a window that draws nothing.
      .first_paint =
          [](const std::string& label, std::function<void()> shown) {
            on_main_thread([label, shown = std::move(shown)] {
              ZARVO_ASSERT_MAIN_THREAD();
              auto once = std::make_shared<std::function<void()>>(shown);
              auto fire = [once] {
                if (!*once) return;
                auto run = std::move(*once);
                *once = nullptr;
                run();
              };
              uncover_now(label, fire);
              auto* limit = new std::function<void()>(fire);
              g_timeout_add_full(
                  G_PRIORITY_DEFAULT, 2000,
                  [](gpointer data) -> gboolean {
                    (*static_cast<std::function<void()>*>(data))();
                    return G_SOURCE_REMOVE;
                  },
                  limit, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
            });
          },
  });
  return *made;
}

// Reads a request's body in chunks on the main loop, without blocking it.
struct BodyReader {
  SharedRequest req;
  GRef<GInputStream> stream;
  std::string body;
  std::string name;
  std::string label;
  uint64_t ticket = 0;

  static void start(std::unique_ptr<BodyReader> reader) { reader.release()->read_more(); }

  void read_more() {
    g_input_stream_read_bytes_async(stream.get(), 64 * 1024, G_PRIORITY_DEFAULT, nullptr, on_chunk, this);
  }

  static void on_chunk(GObject* src, GAsyncResult* res, gpointer data) {
    ZARVO_ASSERT_MAIN_THREAD();
    std::unique_ptr<BodyReader> self(static_cast<BodyReader*>(data));
    GErrorPtr err;
    GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, out(err));
    if (!chunk)
      return intake().fail(self->ticket, responder_for(std::move(self->req)), message_of(err, "cannot read the request"));
    gsize n = 0;
    const char* p = static_cast<const char*>(g_bytes_get_data(chunk, &n));
    if (n == 0) {
      g_bytes_unref(chunk);
      return intake().complete(self->ticket, std::move(self->name), std::move(self->label), std::move(self->body),
                               responder_for(std::move(self->req)));
    }
    if (self->body.size() + n > kMaxBody) {
      g_bytes_unref(chunk);
      return intake().fail(self->ticket, responder_for(std::move(self->req)),
                           tr("Požadavek je příliš velký", "The request is too large"));
    }
    self->body.append(p, n);
    g_bytes_unref(chunk);
    self.release()->read_more();
  }
};

void serve_ipc(WebKitURISchemeRequest* req, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  WindowRec* caller = trusted_caller(req, OriginRule::Required);
  if (!caller) {
    log_warn(kTarget, "command from a foreign page refused: {}", webkit_uri_scheme_request_get_uri(req));
    reject_ipc(req, tr("Příkazy přijímá program jen od své vlastní stránky",
                       "Commands are accepted only from the program's own page"));
    return;
  }
  if (method && std::string_view(method) == "OPTIONS") {
    finish(req, 204, "text/plain", "", ipc_headers());
    return;
  }
  if (!method || std::string_view(method) != "POST") {
    reject_ipc(req, tr("Příkazy se posílají metodou POST", "Commands are sent with POST"));
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  std::string name = percent_decode(raw_path && raw_path[0] == '/' ? raw_path + 1 : (raw_path ? raw_path : ""));
  // Numbered now, as it arrives: handed on in this order however long its body takes.
  const uint64_t ticket = intake().arrive();
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(req);
  if (!stream) {
    intake().complete(ticket, std::move(name), caller->label, "", responder_for(share_request(req)));
    return;
  }
  BodyReader::start(std::unique_ptr<BodyReader>(new BodyReader{
      share_request(req), GRef<GInputStream>::adopt(stream), {}, std::move(name), caller->label, ticket}));
}

// ---------------------------------------------------------------- asset://

// asset://localhost/<percent-encoded absolute path>: a local file the page may show.
void serve_local_file(WebKitURISchemeRequest* req, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  if (!trusted_caller(req, OriginRule::IfSent)) return finish_error(req, G_IO_ERROR_PERMISSION_DENIED, "refused");
  // The raw address keeps the page's own encoding; decoded exactly once here.
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  std::string rest = uri.substr(std::min(uri.size(), std::string("asset://localhost").size()));
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path = local_path_from_uri_path(rest);
  auto shared_req = share_request(req);
  bool started = run_off_main([req = shared_req, path] {
    auto opened = local_file_access().open(path);
    if (!opened) {
      const std::string failure = opened.error().render();
      log_warn(kTarget, "local file {} not served: {}", path, failure);
      on_main_thread([req, failure] { finish_error(req.get(), G_IO_ERROR_PERMISSION_DENIED, failure); });
      return;
    }
    char head[64];
    const ssize_t n = pread(opened->fd.get(), head, sizeof head, 0);
    std::string mime(
        mime_type_for(opened->path.string(), std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0)));
    const auto size = static_cast<gint64>(opened->size);
    // The stream closes the descriptor.
    auto stream = std::make_shared<GRef<GInputStream>>(
        GRef<GInputStream>::adopt(g_unix_input_stream_new(opened->fd.release(), TRUE)));
    on_main_thread([req, stream, size, mime] {
      ZARVO_ASSERT_MAIN_THREAD();
      auto resp = GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream->get(), size));
      webkit_uri_scheme_response_set_content_type(resp.get(), mime.c_str());
      webkit_uri_scheme_request_finish_with_response(req.get(), resp.get());
    });
  });
  if (!started) finish_error(req, G_IO_ERROR_CANCELLED, "stopping");
}

}  // namespace

void register_schemes(WebKitWebContext* web) {
  ZARVO_ASSERT_MAIN_THREAD();
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  for (const char* scheme : {"app", "ipc", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
  }
  webkit_web_context_register_uri_scheme(web, "app", serve_app, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(web, "ipc", serve_ipc, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(web, "asset", serve_local_file, nullptr, nullptr);
}

}  // namespace zarvo::platform::shell
