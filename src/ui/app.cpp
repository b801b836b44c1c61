#include "ui/app.h"

#include "base/paths.h"
#include "imgui.h"
#include "shell/shell.h"
#include "ui/model/label.h"

namespace nimbrel::ui {

namespace {

model::Colour statusColour(int status) {
  auto c = icons::StatusColour(status);
  if (!c) c = icons::StatusColour(icons::kStatusStarting);
  if (!c) return {160, 160, 160, 255};
  return {c->r, c->g, c->b, 255};
}

constexpr int kWidth = 960;
constexpr int kHeight = 680;
// How long a program with neither a window nor a tray waits for a tray.
constexpr std::chrono::seconds kNoWindowNoTrayGrace{10};
// The latest start of the tasks that wait for the window's first frame.
constexpr std::chrono::seconds kStartLaterAtMost{2};

// The single-instance name: one copy per user and settings folder.
std::string instanceKey() {
  std::string key(shell::kAppID);
  if (auto path = config::Path()) key += ":" + PathText(*path);
  return key;
}

}  // namespace

Result<bool> App::AskToQuit(std::chrono::milliseconds wait) { return tk::AskToQuit(instanceKey(), wait); }

App::App(std::string version_text, std::shared_ptr<Logger> logger, config::Config settings)
    : version(std::move(version_text)), log(std::move(logger)), cfg(std::move(settings)) {
  if (!log) log = DefaultLogger();
  // The application context exists from the start, so that tasks and
  // shutdown work the same with or without a window.
  auto [c, cancel_fn] = WithCancel(Context::Background());
  ctx = c;
  cancel = cancel_fn;
  netDot = statusColour(icons::kStatusStarting);
  netText = "Network: starting";
  for (const model::NavButton& b : model::NavButtons()) navBtns[std::string(b.key)] = {};
  DriveSessions::Callbacks cb;
  cb.settings = [this] {
    std::lock_guard<std::mutex> lock(mu);
    return cfg;
  };
  cb.mount = [this](const Context& start_ctx, const config::Profile& p) { return mountProfile(start_ctx, p); };
  cb.retry = [this](const config::Profile& p) { go([this, p] { remount(true, p); }); };
  cb.changed = [this] { onUi([this] { refreshDrives(); }); };
  sessions = std::make_unique<DriveSessions>(&hooks, log, std::move(cb), ctx);
  wireAccounts();
  wireWizard();
  wireWelcome();
  wireUpdates();
  wireSettings();
}

void App::wireAccounts() {
  AccountsWiring w;
  w.log = log;
  w.ctx = ctx;
  w.go = [this](std::function<void()> fn) { go(std::move(fn)); };
  w.on_ui = [this](std::function<void()> fn) { onUi(std::move(fn)); };
  w.with_settings = [this](const std::function<void(config::Config&)>& fn) {
    std::lock_guard<std::mutex> lock(mu);
    fn(cfg);
  };
  w.stop_drives_of = [this](const std::string& id) { stopSessionsFor(id); };
  w.forget_token = [this](const std::string& remote) { forgetToken(remote); };
  w.show_error = [this](const Error& err) { showError(err); };
  w.accounts_changed = [this] { wizard->RefreshAccounts(); };
  w.drives_changed = [this] { refreshDrives(); };
  // After a new account: the wizard with it chosen.
  w.account_added = [this](const std::string& id) {
    wizard->RefreshAccounts();
    navigate(model::kAdd);
    wizard->ChooseAccount(id, true);
  };
  w.redraw = [this] {
    if (fy) fy->Redraw();
  };
  accounts = std::make_unique<AccountsService>(std::move(w));

  AccountsPageWiring page_w;
  page_w.accounts = accounts.get();
  page_w.drives_of = [this](const std::string& account_id) {
    std::lock_guard<std::mutex> lock(mu);
    return cfg.DrivesFor(account_id);
  };
  page_w.show_error = [this](const Error& err) { showError(err); };
  accountsPage = std::make_unique<AccountsPage>(std::move(page_w));
}

void App::wireWelcome() {
  WelcomeWiring w;
  w.card = [this]() -> const model::SignInCard& { return accounts->Card(); };
  w.navigate = [this](std::string_view key) { navigate(key); };
  w.sign_in = [this](std::string_view kind) { accountsPage->SignIn(std::string(kind)); };
  w.add_s3 = [this] { accountsPage->AddS3(); };
  welcome = std::make_unique<WelcomePage>(std::move(w));
}

void App::wireUpdates() {
  UpdatesWiring w;
  w.log = log;
  w.ctx = ctx;
  w.version = version;
  w.go = [this](std::function<void()> fn) { go(std::move(fn)); };
  w.on_ui = [this](std::function<void()> fn) { onUi(std::move(fn)); };
  w.auto_install = [this] {
    std::lock_guard<std::mutex> lock(mu);
    return !cfg.NoAutoUpdate;
  };
  w.save_auto_install = [this](bool on) {
    std::lock_guard<std::mutex> lock(mu);
    cfg.NoAutoUpdate = !on;
    return config::Save(cfg);
  };
  w.show_error = [this](const Error& err) { showError(err); };
  w.tray_changed = [this] { buildTray(); };
  w.redraw = [this] {
    if (fy) fy->Redraw();
  };
  w.show_window = [this] { showWindow(); };
  w.quit = [this] {
    shutdown();
    if (fy) fy->Quit();
  };
  updates = std::make_unique<UpdatesUi>(std::move(w), UpdateHooks::System());
}

void App::wireWizard() {
  WizardWiring w;
  w.log = log;
  w.ctx = ctx;
  w.go = [this](std::function<void()> fn) { go(std::move(fn)); };
  w.on_ui = [this](std::function<void()> fn) { onUi(std::move(fn)); };
  w.accounts = [this] {
    std::lock_guard<std::mutex> lock(mu);
    return cfg.Accounts;
  };
  w.account = [this](const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    return cfg.Account(id);
  };
  w.validate_label = [this](std::string_view name) { return validateLabel(name, ""); };
  w.save_drive = [this](const config::Profile& record) {
    std::lock_guard<std::mutex> lock(mu);
    if (!cfg.Profiles) cfg.Profiles = std::vector<config::Profile>{};
    cfg.Profiles->push_back(record);
    return config::Save(cfg);
  };
  w.drive_added = [this](const config::Profile& record) {
    refreshDrives();
    accounts->RefreshRows();
    refreshWelcomeNav();
    navigate(model::kDrives);
    ensureProviderReady([this, record] { go([this, record] { startSession(false, record); }); });
  };
  w.graph_client = [this](const std::string& account_id) { return clientFor(account_id); };
  w.navigate = [this](std::string_view key) { navigate(key); };
  w.show_error = [this](const Error& err) { showError(err); };
  w.redraw = [this] {
    if (fy) fy->Redraw();
  };
  w.dark = [this] { return fy && fy->CurrentVariant() == model::Variant::kDark; };
  wizard = std::make_unique<AddWizard>(std::move(w));
}

void App::wireSettings() {
  SettingsPageWiring w;
  w.log = log;
  w.version = version;
  w.go = [this](std::function<void()> fn) { go(std::move(fn)); };
  w.on_ui = [this](std::function<void()> fn) { onUi(std::move(fn)); };
  w.windowed = [this] { return fy != nullptr; };
  w.with_settings = [this](const std::function<void(config::Config&)>& fn) {
    std::lock_guard<std::mutex> lock(mu);
    fn(cfg);
  };
  w.sessions = sessions.get();
  // Read at each call: tests replace the hooks after the App is made.
  w.service_installed = [this] { return hooks.service_installed && hooks.service_installed(); };
  w.stop_drive = [this](const std::string& label) { stopSessionByLabel(label); };
  w.remount = [this](const config::Profile& p) { remount(true, p); };
  w.auto_mount = [this] { autoMount(); };
  w.drives_changed = [this] { refreshDrives(); };
  w.draw_updates_card = [this] { updates->DrawCard(); };
  w.show_error = [this](const Error& err) { showError(err); };
  w.redraw = [this] {
    if (fy) fy->Redraw();
  };
  w.stop_tasks = [this] { cancel(); };
  w.quit = [this] {
    cancel();
    if (fy) fy->Quit();
  };
  settingsPage = std::make_unique<SettingsPage>(std::move(w));
}

Status App::validateLabel(std::string_view name, std::string_view current) {
  std::vector<std::string> labels;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (cfg.Profiles) {
      for (const config::Profile& p : *cfg.Profiles) labels.push_back(p.Label);
    }
  }
  return model::ValidateLabel(name, current, labels);
}

App::~App() {
  cancel();
  // A task may start another while the others end (the service switch's
  // mount after a slow prompt, the watcher's re-mount): they are joined until
  // none is left, so that none outlives the application.
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard<std::mutex> lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (Task& t : tasks) t.thread.join();
  }
}

void App::go(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(tasks_mu_);
  // Finished tasks are joined here, so that short ones (a login-item read on
  // each visit of the settings page) do not pile up.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    }),
                    done});
}

void App::onUi(std::function<void()> fn) {
  if (fy) {
    fy->RunOnUi(std::move(fn));
  } else {
    std::lock_guard<std::mutex> lock(headless_ui_mu_);
    fn();
  }
}

Status App::Run(std::string version, std::shared_ptr<Logger> log, std::string show) {
  // The start's steps with their times (-v), up to the first frame.
  const auto started = std::chrono::steady_clock::now();
  auto trace = [&log, started](const char* step) {
    log->Debug("start", {{"step", step}, {"after", std::chrono::steady_clock::now() - started}});
  };
  // 1. Settings; a failure is returned before anything shows.
  NIMBREL_ASSIGN_OR_RETURN(config::Config cfg, config::Load());
  trace("settings");

  // Logout and kill end the application through shutdown. Blocked before
  // any thread starts, so that every thread inherits the mask.
  std::atomic<App*> running{nullptr};
  std::atomic<bool> stop_asked{false};
  auto onStop = [](App* a) {
    a->fy->RunOnUi([a] {
      a->shutdown();
      a->fy->Quit();
    });
  };
  auto requestStop = [&running, &stop_asked, onStop] {
    stop_asked.store(true);
    if (App* a = running.load()) onStop(a);
  };
  auto signals = tk::WatchStopSignals(requestStop);
  if (!signals) log->Warn("stop signals", {{"err", signals.error()}});

  // 2. The application object with its empty maps.
  auto app = std::make_unique<App>(version, log, cfg);

  // One copy per user and settings folder: a later start hands over its page.
  const std::string key = instanceKey();
  App* self = app.get();
  // A later start's request may arrive before the window exists: it waits
  // in `early` and is served once the window is built.
  struct EarlyShows {
    std::mutex mu;
    bool ready = false;
    std::vector<std::string> pages;
  };
  auto early = std::make_shared<EarlyShows>();
  auto serveShow = [self](const std::string& page) {
    if (!page.empty()) self->navigateTo(page);
    self->showWindow();
  };
  // A later start's request to quit (the installer's, before it replaces
  // the program) ends the application like a stop signal. While this copy
  // closes, later starts are told so and wait for it to end.
  auto claim = tk::ClaimInstance(
      key, show, [self, early, serveShow, requestStop](tk::InstanceRequest request, const std::string& page) {
        if (self->closing()) return false;
        if (request == tk::InstanceRequest::kQuit) {
          self->log->Info("asked to quit by another start");
          requestStop();
          return true;
        }
        std::lock_guard<std::mutex> lock(early->mu);
        if (!early->ready) {
          early->pages.push_back(page);
          return true;
        }
        self->fy->RunOnUi([serveShow, page] { serveShow(page); });
        return true;
      });
  if (!claim) {
    log->Warn("single instance", {{"err", claim.error()}});
  } else if (claim->handed_over) {
    log->Info("another copy is running; it shows the window", {{"page", show}});
    return Ok();
  } else if (claim->held) {
    // Never a second copy beside one that holds the drives.
    return Fail("another copy of Nimbrel is running but does not answer");
  }
  trace("single instance");

  // 3. The toolkit application under the product's identifier.
  NIMBREL_ASSIGN_OR_RETURN(std::unique_ptr<tk::Application> fy, tk::Application::Create(std::string(shell::kAppID)));
  app->fy = fy.get();
  running.store(app.get());
  // Whatever way Run ends, the signal watcher lets go of the App before the
  // toolkit and the App go.
  struct Unhook {
    std::atomic<App*>& running;
    ~Unhook() { running.store(nullptr); }
  } unhook{running};
  if (stop_asked.load()) onStop(app.get());
  trace("toolkit");

  // 5./6. The health monitor on the application context.
  health::Config hc;
  hc.Logger = log;
  app->mon = health::New(hc);
  app->go([self] { self->mon->Run(self->ctx); });
  // The other services' monitors, made as drives need them. Tests may set
  // their intervals ("ONLINE,OFFLINE" in seconds, as the update schedule).
  health::Config sc;
  sc.Logger = log;
  if (auto text = Getenv("NIMBREL_SERVICE_PROBE_INTERVALS"); text && !text->empty()) {
    if (auto intervals = ParseUpdateSchedule(*text)) {
      sc.OnlineInterval = intervals->first;
      sc.OfflineInterval = intervals->second;
    }
  }
  app->services = std::make_unique<health::Services>(
      sc, app->ctx, [self](std::function<void()> fn) { self->go(std::move(fn)); },
      [self] { self->onUi([self] { self->refreshDrives(); }); });

  // 7. The window, made when first shown and released while hidden. When
  // none can be made (no display, no OpenGL) the tray, the background tasks
  // and the drives still run.
  app->win = true;
  fy->DefineWindow("Nimbrel", kWidth, kHeight);
  // With no tray either, nothing would show that the program runs: after a
  // grace period for a tray on its way (its panel answers late), the
  // program ends with the window's error.
  fy->OnWindowFailed([self, log](const Error& err) {
    log->Error("no window; the tray and the drives run without it", {{"err", err}});
    if (self->desk && self->desk->Shown()) return;
    self->fy->After(kNoWindowNoTrayGrace, [self, err] {
      if (self->fy->Window() || (self->desk && self->desk->Shown())) return;
      self->log->Error("no window and no tray; ending", {{"err", err}});
      self->ended_by = err;
      self->fy->Quit();
    });
  });
  fy->OnWindowMade([log, f = fy.get()](const std::string& gl) {
    const tk::Application::MakeTimes& t = f->LastMakeTimes();
    log->Info(
        "window",
        {{"opengl", gl}, {"system", t.system}, {"context", t.context}, {"renderer", t.renderer}, {"fonts", t.fonts}});
  });
  fy->SetContent([self] { self->drawContent(); });
  // The window's icon is scaled on a task, off the way to the first frame;
  // the window takes it when it comes.
  app->go([self] {
    std::vector<tk::Application::IconImage> icon;
    for (int size : {16, 32, 48, 64, 128}) {
      icons::Picture p = icons::scale(icons::AppLogo(), size).Straight();
      icon.push_back({size, std::move(p.pixels)});
    }
    self->onUi([self, icon = std::move(icon)] { self->fy->SetIcon(icon); });
  });
  trace("window");
  app->buildContent();
  trace("pages");

  // 4./8. The tray. While there is none (no panel yet, or none at all) the
  // window stays available and closing it quits; once the panel's tray is
  // there, closing hides it again.
  // The tray's changes are heard from its start: a panel that comes or goes
  // meanwhile is not missed.
  auto tray = tk::NewTray(
      *fy, std::string(shell::kAppID), "Nimbrel", [self] { self->showWindow(); },
      [self](bool shown) {
        self->fy->SetCloseHides(shown);
        self->log->Info(shown ? "system tray is back; closing the window hides it"
                              : "system tray went away; closing the window quits");
      });
  if (tray) app->desk = std::move(*tray);
  const bool tray_shown = app->desk && app->desk->Shown();
  fy->SetCloseHides(tray_shown);
  if (!tray_shown) {
    log->Warn("no system tray; closing the window quits",
              {{"err", tray ? std::string("no StatusNotifierWatcher yet; waiting for one") : tray.error().Message()}});
  }
  app->buildTray();
  trace("tray");

  // The desktop's theme while running, and (Windows) the session's end: the
  // drives are stopped before the session goes.
  tk::DesktopEvents desktop_events;
  desktop_events.variant_changed = [self](tk::Variant v) {
    if (v == self->fy->CurrentVariant()) return;
    self->log->Info("theme follows the desktop", {{"variant", v == tk::Variant::kDark ? "dark" : "light"}});
    self->fy->SetVariant(v);
  };
  desktop_events.session_ending = [self] {
    self->log->Info("session ends; stopping the drives");
    self->shutdown();
    self->fy->Quit();
  };
  auto desktop = tk::WatchDesktop(*fy, std::move(desktop_events));
  if (!desktop) log->Warn("desktop events", {{"err", desktop.error()}});
  trace("desktop events");

  // 9. The toolkit's stop handler.
  fy->OnStopped([self] { self->shutdown(); });

  // 10. Background tasks.
  app->go([self] { self->watchHealth(); });
  app->go([self] { self->watchMounts(); });
  app->go([self] { self->refreshProviderTokens(); });
  // What can wait for the window runs programs (rclone for the accounts'
  // check, the desktop database refresh for the Office verb) that would
  // take the cores its first frame needs: it starts after that frame (at the
  // latest after kStartLaterAtMost, as when no window can be made), or at
  // once when no window shows at start.
  auto later = std::make_shared<std::once_flag>();
  auto startLater = [self, log, later] {
    std::call_once(*later, [self, log] {
      self->go([self] { self->accounts->CheckAll(); });
      self->go([self] { self->settingsPage->EnsureLoginItem(); });
      self->go([self] { self->updates->Loop(); });
      // 11. The Office verb.
      self->go([log] {
        if (auto st = shell::RegisterOpenLive(); !st) log->Warn("context menu", {{"err", st.error()}});
      });
    });
  };

  // 12. Automatic mounting; with the file-provider integration, after the
  // driver check.
  bool any_drive;
  {
    std::lock_guard<std::mutex> lock(app->mu);
    any_drive = app->cfg.Profiles && !app->cfg.Profiles->empty();
  }
  if (app->useProvider() && any_drive) {
    fy->After(std::chrono::milliseconds(300),
              [self] { self->ensureProviderReady([self] { self->go([self] { self->autoMount(); }); }); });
  } else {
    app->go([self] { self->autoMount(); });
  }

  // 13. The page asked for.
  if (!show.empty()) {
    app->navigateTo(show);
    app->showWindow();
  }
  // 14. First start: the window, with focus a moment later (after the
  // window manager has placed it).
  bool no_drives;
  {
    std::lock_guard<std::mutex> lock(app->mu);
    no_drives = !app->cfg.Profiles || app->cfg.Profiles->empty();
  }
  if (no_drives) {
    app->showWindow();
    fy->After(std::chrono::milliseconds(600), [f = fy.get()] { f->RequestFocus(); });
  } else if (!tray_shown) {
    // Drives run, but nothing in the tray would say so: the window shows.
    app->showWindow();
  }
  // Requests of later starts that came while the window was being built.
  {
    std::lock_guard<std::mutex> lock(early->mu);
    early->ready = true;
    for (const std::string& page : early->pages) fy->RunOnUi([serveShow, page] { serveShow(page); });
    early->pages.clear();
  }
  trace("loop");
  fy->OnFirstFrame([trace, startLater] {
    trace("first frame");
    startLater();
  });
  fy->After(kStartLaterAtMost, startLater);
  if (!fy->ShowWanted()) startLater();

  // 15. The event loop.
  fy->Run();
  // The X server ending under a shown window ends the loop like a quit.
  if (fy->DisplayLost()) log->Warn("the display went away; the drives stop and the program quits");
  app->shutdown();
  // The signal watcher goes first: it may reach the application until then.
  running.store(nullptr);
  if (signals) signals->reset();
  if (desktop) desktop->reset();
  // So does the single-instance listener (it reaches App::fy).
  {
    std::lock_guard<std::mutex> lock(early->mu);
    early->ready = false;
  }
  if (claim) claim->server.reset();
  // Tasks end with the application context; the tray and the toolkit go
  // after them.
  std::optional<Error> ended_by = app->ended_by;
  app.reset();
  fy.reset();
  if (ended_by) return Fail(*ended_by);
  return Ok();
}

void App::buildContent() {
  pages[std::string(model::kWelcome)] = {[this] { welcome->Draw(); }};
  buildDrivesPage();
  pages[std::string(model::kAdd)] = {[this] { wizard->Draw(); }};
  wizard->Build();
  pages[std::string(model::kAccounts)] = {[this] { accountsPage->Draw(); }};
  accountsPage->Build();
  pages[std::string(model::kSettings)] = {[this] { settingsPage->Draw(); }};
  settingsPage->Build();
  buildSidebar();
  updates->Build();
  refreshWelcomeNav();
  std::string first;
  {
    std::lock_guard<std::mutex> lock(mu);
    first = model::FirstPage(cfg);
  }
  navigate(first);
}

void App::buildSidebar() {
  for (const model::NavButton& b : model::NavButtons()) {
    navBtns[std::string(b.key)].importance = model::NavImportance(b.key, page);
  }
}

void App::navigate(std::string_view key) {
  if (pages.find(key) == pages.end()) return;
  page = std::string(key);
  if (key == model::kSettings) settingsPage->Shown();
  for (auto& [k, nav] : navBtns) nav.importance = model::NavImportance(k, key);
  if (fy) fy->Redraw();
}

void App::navigateTo(std::string_view text) {
  size_t drives = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    drives = cfg.Profiles ? cfg.Profiles->size() : 0;
  }
  const auto target = model::NavigateTo(text, drives);
  if (!target) return;
  navigate(target->page);
  if (target->step >= 0) wizard->ShowStep(target->step);
  if (target->open_first_drive && fy) {
    fy->After(std::chrono::milliseconds(800), [this] {
      config::Profile first;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!cfg.Profiles || cfg.Profiles->empty()) return;
        first = cfg.Profiles->front();
      }
      driveSettings(first);
    });
  }
}

void App::refreshWelcomeNav() {
  bool visible;
  {
    std::lock_guard<std::mutex> lock(mu);
    visible = model::WelcomeNavVisible(cfg);
  }
  navBtns[std::string(model::kWelcome)].visible = visible;
  if (fy) fy->Redraw();
}

void App::buildTray() {
  const model::UpdateView view = updates->Tray();
  if (desk) {
    std::vector<tk::TrayItem> items;
    for (const model::MenuItem& m : model::TrayMenu(version, view)) {
      tk::TrayItem item;
      item.separator = m.kind == model::MenuItem::Kind::kSeparator;
      item.label = m.label;
      item.enabled = m.enabled;
      item.is_quit = m.is_quit;
      if (m.id == "open") item.action = [this] { showWindow(); };
      if (m.id == "update") {
        item.action = [this] {
          showWindow();
          updates->Update();
        };
      }
      if (m.id == "quit") {
        item.action = [this] {
          shutdown();
          if (fy) fy->Quit();
        };
      }
      items.push_back(std::move(item));
    }
    desk->SetMenu("Nimbrel", std::move(items));
  }
  if (!trayStatus) setTrayIcon(icons::kStatusStarting);
}

void App::setTrayIcon(int status) {
  trayStatus = status;
  if (!desk) return;
  // Painted on a task (the first one decodes the logo, which the window's
  // first frame need not wait for); of several on their way, the one asked
  // last is shown.
  const uint64_t asked = ++trayIconAsked;
  go([this, status, asked] {
    icons::Picture pic = icons::Badge(icons::AppLogo(), status, 64).Straight();
    onUi([this, status, asked, pic = std::move(pic)]() mutable {
      if (asked < trayIconShown || !desk) return;
      trayIconShown = asked;
      desk->SetIcon(Sprintf("tray-%d.png", status), pic.width, pic.height, std::move(pic.pixels));
    });
  });
}

void App::showWindow() {
  if (!fy) return;
  fy->Show();
  fy->RequestFocus();
}

void App::watchHealth() {
  if (!mon) return;
  auto [queue, unsubscribe] = mon->Subscribe();
  // A change that came before the subscription is not delivered: start from
  // the state as it is now.
  if (const health::State now = mon->State(); now != health::State::kStarting) {
    onUi([this, now] {
      setTrayIcon(model::TrayStatusFor(static_cast<int>(now)));
      setNetwork(now);
      refreshDrives();
    });
  }
  while (auto change = queue->Take(ctx)) {
    const health::State to = change->To;
    onUi([this, to] {
      setTrayIcon(model::TrayStatusFor(static_cast<int>(to)));
      setNetwork(to);
      // The drive cards' dots and texts follow the health state.
      refreshDrives();
    });
  }
  unsubscribe();
}

void App::setNetwork(health::State state) {
  const model::NetworkIndicator shown = model::NetworkFor(state, usedServices);
  netDot = statusColour(shown.status);
  netText = shown.text;
  if (fy) fy->Redraw();
}

void App::lookUpS3Endpoints(const std::vector<std::string>& remotes) {
  for (const std::string& remote : remotes) {
    auto endpoint = rclone::S3Endpoint(ctx, remote);
    if (!endpoint) {
      // Its drives follow no service rather than stay "starting".
      log->Warn("cannot read the S3 endpoint of a remote", {{"remote", remote}, {"err", endpoint.error()}});
    }
    std::lock_guard<std::mutex> lock(svcMu);
    s3Endpoints[remote] = endpoint ? *endpoint : "";
    s3Looking.erase(remote);
  }
  onUi([this] { refreshDrives(); });
}

void App::shutdown() {
  // From here on later starts wait for this copy to end; the window goes at
  // once instead of freezing while the drives stop.
  closing_.store(true);
  if (fy && fy->IsUiThread()) fy->HideNow();
  std::call_once(stopped, [this] {
    shutdown_runs_.fetch_add(1);
    // The watcher stops and new starts are refused first; then every drive
    // stops, those still starting included.
    sessions->Shutdown(std::chrono::seconds(15));
    cancel();
  });
}

void App::showError(const Error& err) {
  log->Error("ui", {{"err", err}});
  if (fy) tk::ShowError(err.Message());
}

// ---- Drawing ----

void App::drawContent() {
  // The update banner across the top, the sidebar and the page below it.
  updates->DrawBanner();
  const float sidebar_w = tk::U(220);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const model::Palette& p = tk::Pal();
  dl->AddRectFilled(origin, ImVec2(origin.x + sidebar_w, origin.y + avail.y),
                    IM_COL32(p.sidebar.r, p.sidebar.g, p.sidebar.b, p.sidebar.a));
  dl->AddLine(ImVec2(origin.x + sidebar_w - 0.5f, origin.y), ImVec2(origin.x + sidebar_w - 0.5f, origin.y + avail.y),
              IM_COL32(p.separator.r, p.separator.g, p.separator.b, p.separator.a));

  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(tk::U(14), tk::U(18)));
  ImGui::BeginChild("##sidebar", ImVec2(sidebar_w, avail.y), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
  ImGui::PopStyleVar();
  drawSidebar();
  ImGui::EndChild();

  ImGui::SameLine(0, 0);
  ImGui::BeginChild("##page", ImVec2(avail.x - sidebar_w, avail.y), false, ImGuiWindowFlags_NoScrollbar);
  ImGui::PushID(page.c_str());
  drawPage(page);
  ImGui::PopID();
  ImGui::EndChild();
}

void App::drawSidebar() {
  // Header: the logo, the title and the version.
  {
    static const icons::Picture logo = icons::scale(icons::AppLogo(), 96).Straight();
    const ImVec2 start = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(start.x + tk::U(4), start.y + tk::U(2)));
    tk::Picture("logo-96", logo.width, logo.height, logo.pixels.data(), 36);
    ImGui::SameLine(0, tk::U(10));
    ImGui::BeginGroup();
    ImGui::SetCursorPosY(start.y);
    tk::Label("Nimbrel", tk::kSubHeading);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - tk::U(10));
    tk::Label("v" + version, tk::kCaption);
    ImGui::EndGroup();
  }
  tk::VSpace(14);
  for (const model::NavButton& b : model::NavButtons()) {
    const NavState& nav = navBtns[std::string(b.key)];
    if (!nav.visible) continue;
    if (tk::NavButton(b.text, b.icon, nav.importance)) navigate(b.key);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - tk::U(6));
  }

  // Foot: the network indicator.
  const float foot_y = ImGui::GetWindowHeight() - tk::U(18) - tk::U(20);
  if (ImGui::GetCursorPosY() < foot_y) ImGui::SetCursorPosY(foot_y);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float line = tk::U(20);
  tk::FillCircle(ImVec2(pos.x + tk::U(10), pos.y + line / 2), tk::U(5), netDot);
  ImGui::SetCursorScreenPos(ImVec2(pos.x + tk::U(22), pos.y + (line - tk::U(model::kCaptionSize)) / 2 - tk::U(1)));
  tk::Label(netText, tk::kCaption);
}

void App::drawPage(std::string_view key) {
  auto it = pages.find(key);
  if (it != pages.end() && it->second.draw) it->second.draw();
}

}  // namespace nimbrel::ui
