/*
 * Runs a private D-Bus daemon and puts media players on it for tests. PrivateBus forks the daemon
 * and reads its address from a pipe. Each FakeMprisPlayer connects to such an address on a thread
 * of its own, registers its objects, takes its name and serves calls from a GLib loop until its
 * destructor stops it. Test threads reach the player's state through a mutex, while a message
 * filter on GDBus's worker thread counts fetches and drops calls through separately shared data.
 */
#include "support/fake_mpris.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace zarvo::test {

namespace {

// GDBus checks incoming calls against this text, so a member not listed here never reaches the
// callbacks. Positions and offsets are of type x, a 64-bit integer, and values given to set must
// have the types declared here.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="Identity" type="s" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="PlayPause"/>
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Seek"><arg name="Offset" type="x" direction="in"/></method>
    <method name="SetPosition">
      <arg name="TrackId" type="o" direction="in"/>
      <arg name="Position" type="x" direction="in"/>
    </method>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
  </interface>
</node>)";

// Reads the line the daemon prints (its address) within the limit.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  // Returns an empty string when time runs out or the pipe closes before a full line; a partial
  // line is dropped, so half an address is never used.
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the limit is checked between them and overrun by no more
    // than about one slice.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    // End of file means the daemon exited without printing its address, so there is no point in
    // waiting out the limit. This works only because the parent closes its own copy of the write
    // end first.
    if (n <= 0) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

// Filters run on GDBus's own thread, which GLib hands work to with futexes
// ThreadSanitizer does not see. A player's thread passes this gate once it
// has made the filter's data, each filter call holds it, and so does the
// freeing of that data, so the order is visible. Static: its memory belongs
// to no test's thread.
std::mutex filter_gate;

}  // namespace

PrivateBus::PrivateBus() {
  int fds[2];
  // Without a pipe no daemon is started and address_ is not set here.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The arguments are built before the fork, because allocating memory in the child could deadlock
  // on a lock another thread held at that moment. The daemon prints its address on descriptor 3,
  // which the child connects to the pipe.
  std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's death signal is tied to the thread that forks, not to the whole process. A
  // PrivateBus must therefore be made on a thread that lives as long as the bus is needed.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe after fork in a threaded process. The daemon
    // ends with the test (even one that crashes) and keeps off its output.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::dup2(fds[1], 3);  // clears close-on-exec
    ::execvp("dbus-daemon", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // After a failed fork there is nothing to read or to stop later, so pid_ is left alone.
  if (pid > 0) {
    pid_ = pid;
    address_ = read_line(fds[0], std::chrono::seconds(20));
  }
  ::close(fds[0]);
}

// Waits until the daemon has really ended, so the bus is gone when this returns and no zombie
// stays behind. Resetting pid_ makes a second call, such as the destructor's after a test's own,
// do nothing.
void PrivateBus::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

PrivateBus::~PrivateBus() { kill(); }

// Held by shared_ptr from both the player and the filter, because GDBus's worker thread may still
// be in a filter call while the player is being taken down. The flag and counter are atomic;
// get_all needs the mutex.
struct FakeMprisPlayer::Filtered {
  std::atomic<bool> silent{false};
  std::atomic<int> swallowed{0};
  std::mutex mutex;
  std::map<std::string, int> get_all;
};

// The mutex guards properties, calls and act, which test threads and the player's thread both use.
// The connection, node and registrations are touched only by the player's thread.
struct FakeMprisPlayer::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::vector<guint> registrations;
  guint filter = 0;
  mutable std::mutex mutex;
  std::map<std::string, GVariant*> properties;
  std::vector<std::string> calls;
  std::function<void(const std::string&)> act;

  // Needs no lock: the player's destructor has joined the thread before its members are destroyed.
  ~Impl() {
    for (auto& [k, v] : properties) g_variant_unref(v);
  }

  // Runs on the player's thread. Calls to the Player interface are recorded; Raise and Quit are
  // answered but leave no trace in calls.
  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (std::string(interface) == "org.mpris.MediaPlayer2.Player") {
      // Printed with type annotations, so a Seek by five seconds is recorded as "Seek(int64
      // 5000000,)" and a call without arguments as "PlayPause()". Tests compare against exactly
      // this form.
      gchar* text = g_variant_print(params, TRUE);
      const std::string call = std::string(method) + text;
      g_free(text);
      // The handler is copied under the lock and run outside it, so it may itself call set or
      // calls without deadlocking.
      std::function<void(const std::string&)> act;
      {
        std::lock_guard lock(self->mutex);
        self->calls.push_back(call);
        act = self->act;
      }
      // Before the answer, as a player that has acted when its call returns.
      if (act) act(call);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // A property that was never set, or was unset, answers an error, as with a player that lacks it.
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->mutex);
    auto it = self->properties.find(name);
    if (it == self->properties.end()) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "property %s is not available", name);
      return nullptr;
    }
    // GDBus releases the value it is given, so it gets a reference of its own. A later set or
    // unset cannot free it while the answer is being built.
    return g_variant_ref(it->second);
  }

  // Counts fetches of all properties; swallows every call to the player's
  // object while the player is silent. Runs on GDBus's worker thread.
  static GDBusMessage* filter_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    std::lock_guard gate(filter_gate);
    Filtered& f = **static_cast<std::shared_ptr<Filtered>*>(data);
    // Returning the message passes it on unchanged. The player's own traffic and the replies it
    // receives must get through, or its calls to the bus would hang.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* path = g_dbus_message_get_path(message);
    if (!path || std::string(path) != "/org/mpris/MediaPlayer2") return message;
    const char* member = g_dbus_message_get_member(message);
    // Counted before the silence check, so a fetch that is swallowed still counts.
    if (member && std::string(member) == "GetAll") {
      GVariant* body = g_dbus_message_get_body(message);
      const char* iface = nullptr;
      // The interface name is borrowed from the body, not copied, so it is used before the message
      // can be released below.
      if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) g_variant_get(body, "(&s)", &iface);
      std::lock_guard lock(f.mutex);
      ++f.get_all[iface ? iface : ""];
    }
    // The filter owns the message it is handed, so dropping it means releasing it and returning
    // null. The caller gets no error and waits until its own timeout.
    if (f.silent) {
      ++f.swallowed;
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }
};

FakeMprisPlayer::FakeMprisPlayer(const std::string& bus_address, const std::string& suffix)
    : name_("org.mpris.MediaPlayer2." + suffix),
      filtered_(std::make_shared<Filtered>()),
      impl_(std::make_unique<Impl>()) {
  // A context of its own keeps the player's callbacks off the test's main loop, so the player
  // answers even while the test thread blocks.
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  std::promise<bool> ready;
  auto started = ready.get_future();
  // ready is captured by reference, which relies on the constructor waiting for the result before
  // it returns.
  thread_ = std::thread([this, bus_address, &ready] {
    Impl& im = *impl_;
    // Must come before the connection and the registrations, because GDBus delivers callbacks to
    // the context that is the thread's default when they are made.
    g_main_context_push_thread_default(im.context);
    GError* error = nullptr;
    // Opens a connection for this player alone instead of GLib's shared one, so several players
    // can sit on one bus with separate names and filters.
    im.conn = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bool fine = im.conn != nullptr;
    if (error) g_error_free(error);
    if (fine) {
      // The bus going away, as PrivateBus::kill makes it, must not end the test process.
      g_dbus_connection_set_exit_on_close(im.conn, FALSE);
      // GLib frees the filter's data once no call of it runs any more.
      auto* filter_data = new std::shared_ptr<Filtered>(filtered_);
      { std::lock_guard gate(filter_gate); }
      im.filter = g_dbus_connection_add_filter(im.conn, &Impl::filter_message, filter_data, [](gpointer data) {
        std::lock_guard gate(filter_gate);
        delete static_cast<std::shared_ptr<Filtered>*>(data);
      });
      im.node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      // Both interfaces share these callbacks. There is no setter, which fits the properties all
      // being read-only.
      static const GDBusInterfaceVTable vtable = {&Impl::method_call, &Impl::get_property, nullptr, {}};
      for (GDBusInterfaceInfo** i = im.node->interfaces; *i; ++i) {
        guint id = g_dbus_connection_register_object(im.conn, "/org/mpris/MediaPlayer2", *i, &vtable, &im, nullptr,
                                                     nullptr);
        if (id) im.registrations.push_back(id);
      }
      // The name is requested after the objects are registered, so a client that sees the name
      // finds them there. Calls arriving before the loop runs wait in the context.
      GVariant* reply = g_dbus_connection_call_sync(
          im.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          10000, nullptr, nullptr);
      guint32 result = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      // With the no-queue flag a name already taken gives another result, so the player reports
      // failure instead of waiting for its turn.
      fine = result == 1;  // primary owner
    }
    ready.set_value(fine);
    // Runs even when setup failed, so the destructor can stop every player the same way.
    g_main_loop_run(im.loop);
    if (im.conn) {
      // Released with an answer, so a listing made after the player is gone
      // no longer holds its name (a closed connection's names go later).
      GVariant* released = g_dbus_connection_call_sync(
          im.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (released) g_variant_unref(released);
      for (guint id : im.registrations) g_dbus_connection_unregister_object(im.conn, id);
      if (im.filter) g_dbus_connection_remove_filter(im.conn, im.filter);
      g_dbus_connection_close_sync(im.conn, nullptr, nullptr);
      g_object_unref(im.conn);
    }
    if (im.node) g_dbus_node_info_unref(im.node);
    // Callbacks still queued for this context end here.
    while (g_main_context_iteration(im.context, FALSE)) {
    }
    g_main_context_pop_thread_default(im.context);
  });
  // Blocks until the name is owned or setup has failed, so a test can use the player right after
  // construction.
  ok_ = started.get();
}

FakeMprisPlayer::~FakeMprisPlayer() {
  // A source of the player's context, dispatched once its loop runs (even if
  // it has not started yet).
  GSource* quit = g_idle_source_new();
  // A direct g_main_loop_quit made before the loop starts would be forgotten when it does start,
  // and the join below would never return.
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(quit, impl_->context);
  g_source_unref(quit);
  // The thread uses the loop and context until its end, so both are released only after the join.
  thread_.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

// Takes GVariant text whose type must match the introspection: "int64 5000000" suits Position,
// while a bare 5000000 would parse as a 32-bit integer. No change signal is sent, so clients see
// the value on their next fetch.
void FakeMprisPlayer::set(const std::string& property, const std::string& gvariant_text) {
  GError* error = nullptr;
  GVariant* v = g_variant_parse(nullptr, gvariant_text.c_str(), nullptr, nullptr, &error);
  if (!v) {
    std::string why = error ? error->message : "?";
    if (error) g_error_free(error);
    throw std::invalid_argument("bad GVariant text " + gvariant_text + ": " + why);
  }
  g_variant_ref_sink(v);
  std::lock_guard lock(impl_->mutex);
  // A new entry starts as null, so only a replaced value is released.
  auto& slot = impl_->properties[property];
  if (slot) g_variant_unref(slot);
  slot = v;
}

// Later reads of the property fail until it is set again; unsetting one that is absent does
// nothing.
void FakeMprisPlayer::unset(const std::string& property) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->properties.find(property);
  if (it == impl_->properties.end()) return;
  g_variant_unref(it->second);
  impl_->properties.erase(it);
}

std::vector<std::string> FakeMprisPlayer::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

// Counts the GetAll calls that named this interface, 0 if there were none. Reads of single
// properties are not included.
int FakeMprisPlayer::get_all_count(const std::string& interface) const {
  std::lock_guard lock(filtered_->mutex);
  auto it = filtered_->get_all.find(interface);
  return it == filtered_->get_all.end() ? 0 : it->second;
}

// Replaces the previous handler, and an empty function removes it. A call already in progress may
// still run the old one.
void FakeMprisPlayer::on_call(std::function<void(const std::string& call)> act) {
  std::lock_guard lock(impl_->mutex);
  impl_->act = std::move(act);
}

// Affects only calls to the player's object that arrive from now on. The player keeps its name on
// the bus, so it looks present but does not answer.
void FakeMprisPlayer::set_silent(bool silent) { filtered_->silent = silent; }

int FakeMprisPlayer::swallowed() const { return filtered_->swallowed; }

}  // namespace zarvo::test
