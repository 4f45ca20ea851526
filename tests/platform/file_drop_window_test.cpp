// Files dragged from the desktop onto the real program's window. The test is
// the drag's source itself, speaking the X drag-and-drop protocol to the
// window as a file manager would: it offers a URI list, answers the window's
// request for it, drops once the window accepts, and waits for the window to
// finish. The page then gets the local files as its "file-drop" event.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <array>
#include <cctype>
#include <cstring>

#include "window_harness.hpp"

namespace {

using namespace std::chrono_literals;
using zarvo::testing::Child;
using zarvo::testing::Desktop;
using zarvo::testing::read_text;
using zarvo::testing::WindowSession;
namespace fs = std::filesystem;

constexpr long kXdndVersion = 5;

// One drag from an invisible window of this process onto a window of the
// display, carried through step by step; every wait is for the window's reply.
class DragSource {
 public:
  explicit DragSource(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    root_ = DefaultRootWindow(dpy_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    src_ = XCreateWindow(dpy_, root_, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                         CWOverrideRedirect, &attrs);
    for (auto [atom, name] : {std::pair{&aware_, "XdndAware"}, {&enter_, "XdndEnter"}, {&position_, "XdndPosition"},
                              {&status_, "XdndStatus"}, {&leave_, "XdndLeave"}, {&drop_, "XdndDrop"},
                              {&finished_, "XdndFinished"}, {&selection_, "XdndSelection"},
                              {&copy_, "XdndActionCopy"}, {&uri_list_, "text/uri-list"},
                              {&net_name_, "_NET_WM_NAME"}, {&utf8_, "UTF8_STRING"}})
      *atom = XInternAtom(dpy_, name, False);
  }
  ~DragSource() {
    if (!dpy_) return;
    XDestroyWindow(dpy_, src_);
    XCloseDisplay(dpy_);
  }
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

  bool ok() const { return dpy_ != nullptr; }

  // The top-level window titled `title` that takes drops.
  Window find_target(const std::string& title) { return find_under(root_, title); }

  // Drags `uris` onto the middle of `target`, moving over it as a hand does
  // until the window accepts and `ready` holds (its page has seen the drag),
  // and drops them there: true when the window finished the drop in time.
  bool drop(Window target, const std::vector<std::string>& uris, const std::function<bool()>& ready,
            std::string* why) {
    std::string list;
    for (const auto& u : uris) list += u + "\r\n";
    XWindowAttributes wa{};
    XGetWindowAttributes(dpy_, target, &wa);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, target, root_, wa.width / 2, wa.height / 2, &x, &y, &child);
    XSetSelectionOwner(dpy_, selection_, src_, CurrentTime);
    send(target, enter_, {static_cast<long>(src_), kXdndVersion << 24, static_cast<long>(uri_list_), 0, 0});
    auto position = [&](int dx) {
      send(target, position_, {static_cast<long>(src_), 0, ((x + dx) << 16) | y, CurrentTime, static_cast<long>(copy_)});
    };
    position(0);
    int moves = 0;
    bool dropped = false;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      XEvent ev;
      if (!next_event(&ev, end)) break;
      if (ev.type == SelectionRequest) {
        answer(ev.xselectionrequest, list);
      } else if (ev.type == ClientMessage && ev.xclient.message_type == status_ && !dropped) {
        // Accepted, and the page has seen the drag: drop. Not yet: move on by
        // a pixel and ask again.
        if ((ev.xclient.data.l[1] & 1) && ready()) {
          send(target, drop_, {static_cast<long>(src_), 0, CurrentTime, 0, 0});
          dropped = true;
        } else {
          position(++moves % 2);
        }
      } else if (ev.type == ClientMessage && ev.xclient.message_type == finished_) {
        return dropped;
      }
    }
    send(target, leave_, {static_cast<long>(src_), 0, 0, 0, 0});
    XFlush(dpy_);
    *why = dropped ? "the drop was never finished" : "the window never accepted the drag";
    return false;
  }

 private:
  std::string title_of(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy_, w, net_name_, 0, 1024, False, utf8_, &type, &format, &n, &left, &data) ==
            Success && data) {
      out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return out;
  }

  bool takes_drops(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty(dpy_, w, aware_, 0, 1, False, AnyPropertyType, &type, &format, &n, &left,
                                        &data) == Success && type != None;
    if (data) XFree(data);
    return has;
  }

  Window find_under(Window w, const std::string& title) {
    Window root_ret = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, w, &root_ret, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) {
      if (title_of(children[i]) == title && takes_drops(children[i])) found = children[i];
      else found = find_under(children[i], title);
    }
    if (children) XFree(children);
    return found;
  }

  void send(Window to, Atom type, std::array<long, 5> l) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.display = dpy_;
    ev.xclient.window = to;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    for (int i = 0; i < 5; ++i) ev.xclient.data.l[i] = l[static_cast<size_t>(i)];
    XSendEvent(dpy_, to, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

  void answer(const XSelectionRequestEvent& r, const std::string& list) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy_;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = None;
    if (r.selection == selection_ && r.target == uri_list_ && r.property != None) {
      XChangeProperty(dpy_, r.requestor, r.property, uri_list_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.xselection.property = r.property;
    }
    XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
    XFlush(dpy_);
  }

  bool next_event(XEvent* ev, std::chrono::steady_clock::time_point end) {
    while (!XPending(dpy_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
    XNextEvent(dpy_, ev);
    return true;
  }

  Display* dpy_ = nullptr;
  Window root_ = 0, src_ = 0;
  Atom aware_ = 0, enter_ = 0, position_ = 0, status_ = 0, leave_ = 0, drop_ = 0, finished_ = 0, selection_ = 0,
       copy_ = 0, uri_list_ = 0, net_name_ = 0, utf8_ = 0;
};

// A path as a file:// address spells it: bytes other than letters, digits,
// "-._~" and "/" percent-encoded.
std::string uri_path(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || std::strchr("-._~/", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(FileDropWindow, DroppedFilesReachThePageAsLocalAddresses) {
  WindowSession session("zarvo-drop");
  ASSERT_TRUE(session.ok()) << "Xvfb or dbus-daemon did not start";
  Desktop& desktop = session.desktop();
  const fs::path& home = session.home();

  // Files outside every place the page may read: a picture and a jar, under
  // names that need encoding.
  const fs::path dir = home / "Stažené soubory";
  fs::create_directories(dir);
  const fs::path picture = dir / "obrázek #1.png";
  const fs::path jar = dir / "můj mod.jar";
  { std::ofstream(picture, std::ios::binary) << read_text(fs::path(ZARVO_FIXTURE_DIR) / "pic.png"); }
  { std::ofstream(jar, std::ios::binary) << "PK"; }

  Child app;
  ASSERT_TRUE(app.start({ZARVO_CLIENT}, desktop.env(), -1, home / "out.txt"));
  ASSERT_TRUE(desktop.wait_for_log({"fixture[main] ready"}, 60s))
      << read_text(desktop.log_file()) << read_text(home / "out.txt");

  DragSource source(desktop.display());
  ASSERT_TRUE(source.ok());
  Window target = 0;
  ASSERT_TRUE(zarvo::testing::wait_until([&] { return (target = source.find_target("Zarvo Client")) != 0; }, 30s));

  // Each drag is dropped once the page has seen it.
  auto page_saw = [&](const std::string& line, size_t n) {
    return [&desktop, line, n] { return count_of(read_text(desktop.log_file()), line) >= n; };
  };

  // A drop holding no local file reaches the page as nothing.
  std::string why;
  ASSERT_TRUE(source.drop(target, {"https://example.com/a.jar", "file://otherhost/home/u/b.jar"},
                          page_saw("fixture[main] page drag ", 1), &why))
      << why;
  ASSERT_TRUE(desktop.wait_for_log({"held no local file; ignored"}, 30s)) << read_text(desktop.log_file());

  // Local files with others: only the local ones, in order, in one event.
  ASSERT_TRUE(source.drop(target,
                          {"file://" + uri_path(picture), "https://example.com/c.jar", "file://localhost" + uri_path(jar)},
                          page_saw("fixture[main] page drag ", 2), &why))
      << why;
  const std::string expected = "fixture[main] event file-drop [\"file://" + uri_path(picture) + "\",\"file://" +
                               uri_path(jar) + "\"]";
  ASSERT_TRUE(desktop.wait_for_log({expected}, 30s)) << expected << "\n" << read_text(desktop.log_file());
  // The page's own drop went on too, and the dropped picture (outside the
  // data folder) is now one the page may load.
  ASSERT_TRUE(desktop.wait_for_log({"fixture[main] dropped obrázek #1.png loaded 2x2"}, 30s))
      << read_text(desktop.log_file());
  // The page's own drop of each drag comes as well.
  EXPECT_TRUE(zarvo::testing::wait_until(
      [&] { return count_of(read_text(desktop.log_file()), "fixture[main] page drop") == 2; }, 30s))
      << read_text(desktop.log_file());
  const std::string log = read_text(desktop.log_file());
  EXPECT_EQ(count_of(log, "event file-drop"), 1u) << log;
  // The page's own drag events name no files, only an address list, which
  // the real page takes for files coming.
  EXPECT_EQ(count_of(log, "fixture[main] page drag types=text/uri-list"), 2u) << log;
  EXPECT_NE(log.find("2 file(s) dropped on window main"), std::string::npos) << log;
  // Only the main window got the event.
  EXPECT_EQ(log.find("fixture[logs] event file-drop"), std::string::npos) << log;
  app.stop();
}

}  // namespace
