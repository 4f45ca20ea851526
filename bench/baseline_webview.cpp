// The start-up benchmark's reference: the least a WebKitGTK program does to
// show a page. One window, one web view, a small page in the program's own
// background colour that reports its first paint two animation frames on,
// as the real page does. Prints "first frame" when the window first draws
// and "first paint" when the page reports, each on its own line.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset='utf-8'><style>"
    "html,body{margin:0;height:100%;background:#08080a;color:#f0661f;font-family:sans-serif}"
    "#splash{display:flex;align-items:center;justify-content:center;height:100%;font-size:32px}"
    "</style></head><body><div id='splash'>Zarvo Client</div><script>"
    "requestAnimationFrame(()=>requestAnimationFrame(()=>"
    "window.webkit.messageHandlers.paint.postMessage('first paint')));"
    "</script></body></html>";

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1180, 720);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect_after(win, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer) -> gboolean {
                           static bool once = false;
                           if (!once) say("first frame");
                           once = true;
                           (void)w;
                           return FALSE;
                         }),
                         nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "paint");
  g_signal_connect(content, "script-message-received::paint",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) { say("first paint"); }),
                   nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  GdkRGBA bg{8 / 255.0, 8 / 255.0, 10 / 255.0, 1};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
