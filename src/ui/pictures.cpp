// Drive pictures: the built-in icon of a drive in its colour, or the user's
// own picture, with a status badge. Users' pictures are read once and kept.
#include "base/paths.h"
#include "ui/app.h"

namespace nimbrel::ui {

icons::Picture App::profileImage(int status, int size, const config::Profile& record) {
  if (auto custom = loadCustomIcon(record.IconFile)) return icons::Badge(custom->picture, status, size);
  return icons::Image(record.Icon, icons::ColourNamed(record.Colour), status, size);
}

std::shared_ptr<const customIcon> App::loadCustomIcon(const std::string& path) {
  if (path.empty()) return nullptr;
  // Held while the file loads: iconMu is the innermost lock, so nothing
  // waits on it while holding another.
  std::lock_guard<std::mutex> lock(iconMu);
  if (auto it = iconCache.find(path); it != iconCache.end()) return it->second;
  auto loaded = icons::LoadIconFile(PathFromText(path));
  if (!loaded) {
    log->Warn("custom icon unusable; using the built-in one",
              {{"file", std::string_view(path)}, {"err", loaded.error()}});
    iconCache[path] = nullptr;
    return nullptr;
  }
  auto icon = std::make_shared<customIcon>();
  icon->icns = std::move(loaded->icns);
  // Drive pictures are drawn at 64 pixels or less and written into icons of
  // at most 512: a photo of many megapixels is kept at that size, not whole.
  icons::Picture& pic = loaded->picture;
  if (pic.width > kCustomIconMax || pic.height > kCustomIconMax) {
    icon->picture = icons::scale(pic, kCustomIconMax);
  } else {
    icon->picture = std::move(pic);
  }
  iconCache[path] = icon;
  return icon;
}

void App::forgetCustomIcon(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(iconMu);
    iconCache.erase(path);
  }
  if (fy) tk::ForgetPictures(customIconKey(path));
}

}  // namespace nimbrel::ui
