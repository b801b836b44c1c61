// The tray on Linux: a StatusNotifierItem with a com.canonical.dbusmenu menu
// on the session bus. sd-bus objects are used from one thread only: the bus
// thread owns the connection, and changes from the UI thread reach it through
// a queue and an eventfd.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/tray.h"

namespace nimbrel::ui::tk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// How long the start waits for the panel's first answer.
constexpr uint64_t kFirstAnswerWithinUs = 500 * 1000;

class SniTray : public Tray {
 public:
  SniTray(Application& app, std::string id, std::string title, std::function<void()> activate)
      : app_(app), id_(std::move(id)), title_(std::move(title)), activate_(std::move(activate)) {}

  // Stops the bus thread before freeing anything it uses: stop_ is set, wake() breaks it out of
  // poll(), and join() waits until no sd-bus callback can still run. Only then are the slots
  // released (which unhooks the vtables, the signal match and any pending registration) and the
  // bus flushed and closed. A Start() that failed early leaves thread_ unjoinable and null slots,
  // so the same path cleans up a half-built tray.
  ~SniTray() override {
    stop_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(item_slot_);
    sd_bus_slot_unref(menu_slot_);
    sd_bus_slot_unref(owner_slot_);
    sd_bus_slot_unref(register_slot_);
    if (bus_) sd_bus_flush_close_unref(bus_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  // Runs on the calling thread before the bus thread exists, which is why it may touch bus_
  // directly. The order matters: the objects exist before the name is taken, so a watcher that
  // looks them up finds them, and the NameOwnerChanged match is in place before the first
  // registration, so a watcher that appears in between is not missed. Only a failure to open the
  // session bus is reported as kNoTray; the later failures are plain errors.
  Status Start() {
    int r = sd_bus_open_user(&bus_);
    if (r < 0) return Fail(Wrap(Error(kNoTray), Sprintf("session bus: %s", strerror(-r))));
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return Fail(Sprintf("tray: eventfd: %s", strerror(errno)));
    r = sd_bus_add_object_vtable(bus_, &item_slot_, kItemPath, kItemInterface, itemVtable(), this);
    if (r < 0) return Fail(Sprintf("tray: item object: %s", strerror(-r)));
    r = sd_bus_add_object_vtable(bus_, &menu_slot_, kMenuPath, kMenuInterface, menuVtable(), this);
    if (r < 0) return Fail(Sprintf("tray: menu object: %s", strerror(-r)));
    // The name the item is known by; the watcher is told it.
    service_ = Sprintf("org.kde.StatusNotifierItem-%d-1", static_cast<int>(getpid()));
    r = sd_bus_request_name(bus_, service_.c_str(), 0);
    if (r < 0) return Fail(Sprintf("tray: bus name %s: %s", service_.c_str(), strerror(-r)));
    // The watcher belongs to the panel: when the panel restarts, a new
    // watcher owns the name and the item registers with it again; when no
    // panel runs yet, the item waits for one.
    r = sd_bus_match_signal(bus_, &owner_slot_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", &SniTray::ownerChanged, this);
    if (r < 0) return Fail(Sprintf("tray: watch the watcher: %s", strerror(-r)));
    // A panel that answers at once has the icon before the window's first
    // frame; one still starting is not waited for (sd-bus would wait 25 s):
    // the item registers in the background and shows when it answers.
    bool answered = false;
    sd_bus_message* call = nullptr;
    r = sd_bus_message_new_method_call(bus_, &call, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem");
    if (r >= 0) r = sd_bus_message_append(call, "s", service_.c_str());
    if (r >= 0) {
      sd_bus_error err = SD_BUS_ERROR_NULL;
      // The call returns after at most kFirstAnswerWithinUs. A timeout means the watcher may still
      // answer later, so registration is retried asynchronously on the bus thread. An error reply
      // (for example, no watcher owns the name) counts as answered, and the item then waits for
      // ownerChanged instead. shown_ is stored directly here, so no callback fires for this first
      // result.
      r = sd_bus_call(bus_, call, kFirstAnswerWithinUs, &err, nullptr);
      answered = r != -ETIMEDOUT;
      // Without a watcher yet the item waits for one (ownerChanged).
      if (r >= 0) shown_.store(true);
      sd_bus_error_free(&err);
    }
    sd_bus_message_unref(call);
    // From here on every use of bus_ and of the menu and icon state belongs to this thread; the UI
    // thread only reaches it through post() and the next_icon_* fields.
    thread_ = std::thread([this] { loop(); });
    // Posted rather than called because registerItem uses bus_, which the thread now owns.
    if (!answered) post([this] { registerItem(); });
    return Ok();
  }

  bool Shown() const override { return shown_.load(); }

  void OnShownChanged(std::function<void(bool)> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    on_shown_ = std::move(fn);
  }

  // items_ and title_ are read by the bus callbacks, so the swap happens on the bus thread.
  // revision_ is raised each time, and LayoutUpdated(revision, 0) tells hosts that the layout
  // under the root (item 0) changed. NewTitle makes them re-read Title.
  void SetMenu(const std::string& title, std::vector<TrayItem> items) override {
    post([this, title, items = std::move(items)]() mutable {
      title_ = title;
      items_ = std::move(items);
      ++revision_;
      sd_bus_emit_signal(bus_, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision_, 0);
      sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewTitle", "");
    });
  }

  void SetIcon(const std::string& name, int width, int height, std::vector<uint8_t> rgba) override {
    // Only the latest picture waits for the bus thread: pictures asked
    // faster than it sends them replace each other.
    {
      // Dropped once the bus is lost, so a dead tray does not keep the last picture in memory.
      std::lock_guard<std::mutex> lock(mu_);
      if (bus_lost_) return;
      next_icon_name_ = name;
      next_icon_w_ = width;
      next_icon_h_ = height;
      next_icon_ = std::move(rgba);
      icon_pending_ = true;
    }
    wake();
  }

 private:
  // Sends the latest picture asked for (bus thread).
  void applyIcon() {
    // The picture is swapped out under mu_ and converted outside it, so SetIcon is never blocked
    // by the conversion. With nothing pending it returns at once; loop() calls it on every pass.
    std::vector<uint8_t> rgba;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!icon_pending_) return;
      icon_pending_ = false;
      icon_name_ = next_icon_name_;
      icon_w_ = next_icon_w_;
      icon_h_ = next_icon_h_;
      rgba.swap(next_icon_);
    }
    // ARGB32 in network byte order.
    icon_argb_.resize(rgba.size());
    // Reorders each whole 4-byte pixel from R,G,B,A to A,R,G,B. For example, bytes {10,20,30,255}
    // become {255,10,20,30}. The ARGB32 byte order on the bus is network (big-endian), so alpha
    // comes first.
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
      icon_argb_[i] = rgba[i + 3];
      icon_argb_[i + 1] = rgba[i];
      icon_argb_[i + 2] = rgba[i + 1];
      icon_argb_[i + 3] = rgba[i + 2];
    }
    // The signals carry no data; hosts re-read IconPixmap and ToolTip from the properties.
    sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewIcon", "");
    sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewToolTip", "");
  }

  void setShown(bool shown) {
    // exchange() makes repeated reports of the same state fire nothing; only a real change reaches
    // the callback. The callback is copied under mu_ and run through RunOnUi, so it always runs on
    // the UI thread and never under the lock.
    if (shown_.exchange(shown) == shown) return;
    std::function<void(bool)> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn = on_shown_;
    }
    if (fn) app_.RunOnUi([fn, shown] { fn(shown); });
  }

  // Registers with the watcher without waiting on the bus thread.
  void registerItem() {
    // Releasing the slot of an earlier, still-unanswered registration cancels it, so only the
    // newest call's reply reaches registered().
    sd_bus_slot_unref(register_slot_);
    register_slot_ = nullptr;
    const int r =
        sd_bus_call_method_async(bus_, &register_slot_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                                 &SniTray::registered, this, "s", service_.c_str());
    // A call that cannot even be queued counts as not shown; a later watcher owner change tries
    // again.
    if (r < 0) setShown(false);
  }

  static int registered(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // Any non-error reply from the watcher means the icon is in the tray.
    self(userdata)->setShown(!sd_bus_message_is_method_error(m, nullptr));
    return 0;
  }

  // NameOwnerChanged carries (name, old owner, new owner) and fires for every name on the bus;
  // only the watcher's name matters here. A non-empty new owner means a watcher, new or restarted,
  // is there to register with. An empty one means the watcher left and the icon left with it.
  static int ownerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (!name || std::strcmp(name, kWatcher) != 0) return 0;
    SniTray* t = self(userdata);
    if (new_owner && *new_owner) {
      t->registerItem();
    } else {
      t->setShown(false);
    }
    return 0;
  }

  // Work for the bus thread. Once the bus is gone nothing runs it: the work
  // is dropped instead of piling up.
  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checked under the same lock that busLost() takes, so no work can be queued after the
      // thread has stopped draining the queue.
      if (bus_lost_) return;
      pending_.push_back(std::move(fn));
    }
    wake();
  }

  // The session bus went away (the session ends, or its daemon died): the
  // icon is gone with it, for good.
  void busLost() {
    {
      // Clears the queue and the waiting picture, and sets bus_lost_ so that post() and SetIcon()
      // drop later changes; Shown() then stays false.
      std::lock_guard<std::mutex> lock(mu_);
      bus_lost_ = true;
      pending_.clear();
      icon_pending_ = false;
      next_icon_.clear();
    }
    setShown(false);
  }

  // The eventfd adds 1 to its counter; any non-zero count wakes poll() in loop(), so several wakes
  // before one read collapse into one pass. Before Start() creates the fd, this does nothing.
  void wake() {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }

  // Each pass first runs the posted work, then sends any new picture, then lets sd-bus dispatch
  // until it reports nothing left (a return of 0). Only then does it sleep in poll() on both the
  // bus socket and the eventfd. A negative result from sd_bus_process means the connection broke,
  // and the thread ends for good.
  void loop() {
    while (!stop_.load()) {
      std::vector<std::function<void()>> run;
      {
        std::lock_guard<std::mutex> lock(mu_);
        run.swap(pending_);
      }
      for (auto& fn : run) fn();
      applyIcon();
      int r;
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) {
        busLost();
        return;
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {wake_fd_, POLLIN, 0}};
      uint64_t usec = UINT64_MAX;
      // sd-bus gives an absolute CLOCK_MONOTONIC deadline in microseconds, or UINT64_MAX for none.
      // That deadline becomes a relative poll timeout in milliseconds.
      sd_bus_get_timeout(bus_, &usec);
      int timeout = -1;
      if (usec != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
        // Rounds up so poll does not return just before the deadline and spin. For example, a
        // deadline 500 µs away gives (500+999)/1000 = 1 ms; a passed deadline gives 0.
        timeout = usec > now_us ? static_cast<int>((usec - now_us + 999) / 1000) : 0;
      }
      poll(fds, 2, timeout);
      // Reading resets the eventfd counter to zero. The fd is non-blocking, so a read with nothing
      // pending fails without stalling the loop.
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        (void)!read(wake_fd_, &v, sizeof(v));
      }
    }
  }

  // ---- org.kde.StatusNotifierItem ----

  static SniTray* self(void* userdata) { return static_cast<SniTray*>(userdata); }

  // Serves several string properties. IconName and every name not matched here (OverlayIconName,
  // AttentionIconName, AttentionMovieName) answer with an empty string, so hosts fall back to the
  // pixmaps.
  static int propString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
    SniTray* t = self(userdata);
    std::string v;
    const std::string p = property;
    if (p == "Category") v = "ApplicationStatus";
    if (p == "Id") v = t->id_;
    if (p == "Title") v = t->title_;
    if (p == "Status") v = "Active";
    if (p == "IconName") v = "";
    return sd_bus_message_append(reply, "s", v.c_str());
  }

  // Always writes an a(iiay) array: one (width, height, ARGB bytes) entry when the picture is
  // wanted and one has been set, otherwise an empty array. Before the first SetIcon, IconPixmap is
  // empty too.
  static int appendPixmaps(sd_bus_message* reply, const SniTray* t, bool with_icon) {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    if (r < 0) return r;
    if (with_icon && !t->icon_argb_.empty()) {
      r = sd_bus_message_open_container(reply, 'r', "iiay");
      if (r < 0) return r;
      r = sd_bus_message_append(reply, "ii", t->icon_w_, t->icon_h_);
      if (r < 0) return r;
      r = sd_bus_message_append_array(reply, 'y', t->icon_argb_.data(), t->icon_argb_.size());
      if (r < 0) return r;
      r = sd_bus_message_close_container(reply);
      if (r < 0) return r;
    }
    return sd_bus_message_close_container(reply);
  }

  static int propPixmap(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
    // Only IconPixmap carries the picture; the overlay and attention pixmaps are always empty.
    return appendPixmaps(reply, self(userdata), std::strcmp(property, "IconPixmap") == 0);
  }

  static int propToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                         sd_bus_error*) {
    // The tooltip structure is (icon name, pixmaps, title, description). Here only the title is
    // filled: the name is empty, the pixmap list is empty and the description is empty.
    SniTray* t = self(userdata);
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r < 0) return r;
    r = sd_bus_message_append(reply, "s", "");
    if (r < 0) return r;
    r = appendPixmaps(reply, t, false);
    if (r < 0) return r;
    r = sd_bus_message_append(reply, "ss", t->title_.c_str(), "");
    if (r < 0) return r;
    return sd_bus_message_close_container(reply);
  }

  static int propWindowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
  }

  static int propItemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                            sd_bus_error*) {
    // A click on the icon opens the window; the menu is on the other button.
    return sd_bus_message_append(reply, "b", 0);
  }

  static int propMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "o", kMenuPath);
  }

  static int methodActivate(sd_bus_message* m, void* userdata, sd_bus_error*) {
    SniTray* t = self(userdata);
    // Both Activate and SecondaryActivate land here, and the click coordinates are not read. The
    // callback runs on the UI thread while the bus reply goes out at once.
    if (t->activate_) t->app_.RunOnUi(t->activate_);
    return sd_bus_reply_method_return(m, "");
  }

  // Accepts ContextMenu and Scroll with an empty reply and does nothing else; the menu reaches
  // hosts through the Menu property instead.
  static int methodNothing(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  static const sd_bus_vtable* itemVtable() {
    // Function-local static, so sd-bus gets a table that outlives every object registered with it.
    // Properties without PROPERTY_CONST may change, and the New* signals tell hosts when to
    // re-read them.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Category", "s", propString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Id", "s", propString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Title", "s", propString, 0, 0),
        SD_BUS_PROPERTY("Status", "s", propString, 0, 0),
        SD_BUS_PROPERTY("WindowId", "i", propWindowId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconName", "s", propString, 0, 0),
        SD_BUS_PROPERTY("IconPixmap", "a(iiay)", propPixmap, 0, 0),
        SD_BUS_PROPERTY("OverlayIconName", "s", propString, 0, 0),
        SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", propPixmap, 0, 0),
        SD_BUS_PROPERTY("AttentionIconName", "s", propString, 0, 0),
        SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", propPixmap, 0, 0),
        SD_BUS_PROPERTY("AttentionMovieName", "s", propString, 0, 0),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", propToolTip, 0, 0),
        SD_BUS_PROPERTY("ItemIsMenu", "b", propItemIsMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Menu", "o", propMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("ContextMenu", "ii", "", methodNothing, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Activate", "ii", "", methodActivate, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SecondaryActivate", "ii", "", methodActivate, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Scroll", "is", "", methodNothing, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("NewTitle", "", 0),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
        SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL("NewStatus", "s", 0),
        SD_BUS_VTABLE_END,
    };
    return vtable;
  }

  // ---- com.canonical.dbusmenu ----
  // Item 0 is the root; items 1..n are the menu's entries in order.

  static int appendProps(sd_bus_message* reply, const SniTray* t, int id) {
    // Builds the a{sv} map for one menu item. Item 0 (the root) says its children form a submenu.
    // A separator gets only a type, and other entries get a label and an enabled flag; all entries
    // are visible. An id outside 0..n yields an empty map.
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (r < 0) return r;
    auto prop_s = [&](const char* k, const std::string& v) {
      int q = sd_bus_message_open_container(reply, 'e', "sv");
      if (q >= 0) q = sd_bus_message_append(reply, "s", k);
      if (q >= 0) q = sd_bus_message_append(reply, "v", "s", v.c_str());
      if (q >= 0) q = sd_bus_message_close_container(reply);
      return q;
    };
    auto prop_b = [&](const char* k, bool v) {
      int q = sd_bus_message_open_container(reply, 'e', "sv");
      if (q >= 0) q = sd_bus_message_append(reply, "s", k);
      if (q >= 0) q = sd_bus_message_append(reply, "v", "b", v ? 1 : 0);
      if (q >= 0) q = sd_bus_message_close_container(reply);
      return q;
    };
    if (id == 0) {
      r = prop_s("children-display", "submenu");
    } else if (id >= 1 && id <= static_cast<int>(t->items_.size())) {
      const TrayItem& item = t->items_[id - 1];
      if (item.separator) {
        r = prop_s("type", "separator");
      } else {
        r = prop_s("label", item.label);
        if (r >= 0) r = prop_b("enabled", item.enabled);
      }
      if (r >= 0) r = prop_b("visible", true);
    }
    if (r < 0) return r;
    return sd_bus_message_close_container(reply);
  }

  // Writes one (id, props, children) node. Only the root has children, each wrapped in a variant.
  // depth counts the levels below the node: -1 means all, and 0 means the node alone. For example,
  // with two entries, GetLayout(0, -1) returns the root with children 1 and 2, while GetLayout(0,
  // 0) returns the root with no children.
  static int appendItem(sd_bus_message* reply, const SniTray* t, int id, int depth) {
    int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
    if (r < 0) return r;
    r = sd_bus_message_append(reply, "i", id);
    if (r < 0) return r;
    r = appendProps(reply, t, id);
    if (r < 0) return r;
    r = sd_bus_message_open_container(reply, 'a', "v");
    if (r < 0) return r;
    if (id == 0 && depth != 0) {
      for (int i = 1; i <= static_cast<int>(t->items_.size()); ++i) {
        r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
        if (r < 0) return r;
        r = appendItem(reply, t, i, depth - 1);
        if (r < 0) return r;
        r = sd_bus_message_close_container(reply);
        if (r < 0) return r;
      }
    }
    r = sd_bus_message_close_container(reply);
    if (r < 0) return r;
    return sd_bus_message_close_container(reply);
  }

  // Valid parents are 0..n, and anything else is an argument error. The reply is built by hand
  // because the nested layout is written container by container. It starts with revision_, so a
  // host can match it against the LayoutUpdated it saw.
  static int methodGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    SniTray* t = self(userdata);
    int32_t parent = 0, depth = -1;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    if (parent < 0 || parent > static_cast<int>(t->items_.size())) {
      return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_append(reply, "u", t->revision_);
    if (r >= 0) r = appendItem(reply, t, parent, depth);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int methodGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    SniTray* t = self(userdata);
    const int32_t* ids = nullptr;
    size_t size = 0;
    // size is in bytes; n below turns it into a count of ids.
    int r = sd_bus_message_read_array(m, 'i', reinterpret_cast<const void**>(&ids), &size);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    const size_t n = size / sizeof(int32_t);
    // An empty list asks for every item.
    std::vector<int32_t> wanted(ids, ids + n);
    if (wanted.empty()) {
      for (int i = 0; i <= static_cast<int>(t->items_.size()); ++i) wanted.push_back(i);
    }
    for (int32_t id : wanted) {
      if (r < 0) break;
      // Unknown ids are skipped instead of failing the whole request.
      if (id < 0 || id > static_cast<int>(t->items_.size())) continue;
      r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply, "i", id);
      if (r >= 0) r = appendProps(reply, t, id);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int methodGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    SniTray* t = self(userdata);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    // Only real entries (1..n) have properties here; asking for the root is rejected like any
    // unknown id.
    if (id < 1 || id > static_cast<int>(t->items_.size())) {
      return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    }
    const TrayItem& item = t->items_[id - 1];
    const std::string p = name;
    if (p == "label") return sd_bus_reply_method_return(m, "v", "s", item.label.c_str());
    if (p == "enabled") return sd_bus_reply_method_return(m, "v", "b", item.enabled ? 1 : 0);
    if (p == "type") return sd_bus_reply_method_return(m, "v", "s", item.separator ? "separator" : "standard");
    if (p == "visible") return sd_bus_reply_method_return(m, "v", "b", 1);
    return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such property");
  }

  // Only "clicked" events act; other dbusmenu events (such as opening or hovering) are ignored.
  // Separators, disabled entries and entries without an action do nothing, and the action itself
  // runs on the UI thread.
  void clicked(int32_t id, const std::string& event) {
    if (event != "clicked") return;
    if (id < 1 || id > static_cast<int>(items_.size())) return;
    const TrayItem& item = items_[id - 1];
    if (item.separator || !item.enabled || !item.action) return;
    app_.RunOnUi(item.action);
  }

  static int methodEvent(sd_bus_message* m, void* userdata, sd_bus_error*) {
    SniTray* t = self(userdata);
    int32_t id = 0;
    const char* event = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &event);
    if (r < 0) return r;
    t->clicked(id, event);
    return sd_bus_reply_method_return(m, "");
  }

  static int methodEventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
    SniTray* t = self(userdata);
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0) return r;
    // Each (id, event, data, timestamp) record is read for id and event; the variant data and the
    // timestamp are skipped. The loop ends when entering the next record returns 0 at the array's
    // end.
    while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int32_t id = 0;
      const char* event = nullptr;
      r = sd_bus_message_read(m, "is", &id, &event);
      if (r < 0) return r;
      const std::string ev = event;
      r = sd_bus_message_skip(m, "vu");
      if (r < 0) return r;
      r = sd_bus_message_exit_container(m);
      if (r < 0) return r;
      t->clicked(id, ev);
    }
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    // An empty array: no id in the group is reported as failing.
    if (r >= 0) r = sd_bus_message_append(reply, "ai", 0);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int methodAboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
    // false tells the host that nothing needs refreshing before the menu opens.
    return sd_bus_reply_method_return(m, "b", 0);
  }

  static int methodAboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    // Two empty arrays: no item needs an update and none had an error.
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }

  static int propVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 3u);
  }
  static int propMenuString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                            sd_bus_error*) {
    // Shared by TextDirection ("ltr") and Status ("normal").
    return sd_bus_message_append(reply, "s", std::strcmp(property, "TextDirection") == 0 ? "ltr" : "normal");
  }
  static int propThemePath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
  }

  static const sd_bus_vtable* menuVtable() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Version", "u", propVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("TextDirection", "s", propMenuString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", propMenuString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "as", propThemePath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", methodGetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", methodGetGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetProperty", "is", "v", methodGetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Event", "isvu", "", methodEvent, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", methodEventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShow", "i", "b", methodAboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", methodAboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
        SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
        SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
        SD_BUS_VTABLE_END,
    };
    return vtable;
  }

  Application& app_;
  std::string id_;
  std::string title_;
  std::function<void()> activate_;
  std::string service_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* item_slot_ = nullptr;
  sd_bus_slot* menu_slot_ = nullptr;
  sd_bus_slot* owner_slot_ = nullptr;
  sd_bus_slot* register_slot_ = nullptr;
  std::atomic<bool> shown_{false};
  std::function<void(bool)> on_shown_;  // guarded by mu_
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::function<void()>> pending_;  // guarded by mu_, as are the next_icon_* and bus_lost_
  bool bus_lost_ = false;
  bool icon_pending_ = false;
  std::string next_icon_name_;
  int next_icon_w_ = 0, next_icon_h_ = 0;
  std::vector<uint8_t> next_icon_;

  // Owned by the bus thread once it runs.
  std::vector<TrayItem> items_;
  // Starts at 1 and grows by one with each SetMenu. It is sent with LayoutUpdated and in every
  // GetLayout reply.
  uint32_t revision_ = 1;
  std::string icon_name_;
  int icon_w_ = 0, icon_h_ = 0;
  std::vector<uint8_t> icon_argb_;
};

}  // namespace

// The callback is set before Start() so that changes reported by the bus thread, which Start()
// launches, already find it. If Start() fails, the unique_ptr destroys the half-built tray on
// return.
Result<std::unique_ptr<Tray>> NewTray(Application& app, const std::string& id, const std::string& title,
                                      std::function<void()> activate, std::function<void(bool)> shown_changed) {
  auto tray = std::make_unique<SniTray>(app, id, title, std::move(activate));
  if (shown_changed) tray->OnShownChanged(std::move(shown_changed));
  NIMBREL_RETURN_IF_ERROR(tray->Start());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace nimbrel::ui::tk
