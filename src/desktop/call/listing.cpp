#include "desktop/call/listing.hpp"

#include <boost/json/serialize.hpp>

#include "base/json_read.hpp"
#include "desktop/call/envelope.hpp"
#include "desktop/call/finish.hpp"

namespace qb::desktop {
namespace {

namespace json = boost::json;

// The envelope's `data`, when the first item is text holding a JSON object.
std::optional<json::value> dataOf(const std::vector<Content>& items) {
  std::optional<json::object> env = envelopeObject(items);
  if (!env) return std::nullopt;
  const json::value* d = env->if_contains("data");
  if (!d) return std::nullopt;
  return *d;
}

std::optional<double> number(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

}  // namespace

std::optional<std::vector<AppName>> listedApps(const std::vector<Content>& items) {
  const std::optional<json::value> data = dataOf(items);
  if (!data || !data->is_object()) return std::nullopt;
  const json::value* apps = data->as_object().if_contains("apps");
  if (!apps || !apps->is_array()) return std::nullopt;
  std::vector<AppName> out;
  for (const json::value& a : apps->as_array()) {
    if (!a.is_object()) return std::nullopt;
    base::JsonFields f;
    AppName n;
    f.read(&a.as_object(), "name", n.name);
    f.read(&a.as_object(), "bundle_id", n.bundleId);
    if (!f.ok) return std::nullopt;
    out.push_back(std::move(n));
  }
  return out;
}

std::optional<std::vector<WindowInfo>> listedWindows(const std::vector<Content>& items) {
  const std::optional<json::value> data = dataOf(items);
  if (!data) return std::nullopt;
  const json::array* list = windowList(*data);
  if (!list) return std::nullopt;
  std::vector<WindowInfo> out;
  for (const json::value& e : *list) {
    if (!e.is_object()) return std::nullopt;
    const json::object& o = e.as_object();
    base::JsonFields f;
    WindowInfo w;
    if (const json::value* id = o.if_contains("id"); id && id->is_number()) {
      w.id = json::serialize(*id);
    } else {
      f.read(&o, "id", w.id);
    }
    f.read(&o, "app_name", w.appName);
    if (std::optional<double> pid = number(o, "pid")) w.pid = static_cast<long long>(*pid);
    f.read(&o, "visible", w.visible);
    f.read(&o, "is_focused", w.focused);
    if (const json::object* b = f.obj(&o, "bounds")) {
      auto x = number(*b, "x");
      auto y = number(*b, "y");
      auto width = number(*b, "width");
      auto height = number(*b, "height");
      if (x && y && width && height) w.bounds = Bounds{*x, *y, *width, *height};
    }
    if (!f.ok) return std::nullopt;
    out.push_back(std::move(w));
  }
  return out;
}

void noteWindows(EngineBook& book, const std::vector<Content>& items) {
  const std::optional<json::value> data = dataOf(items);
  if (!data) return;
  if (const json::array* list = windowList(*data)) recordWindows(book, *list);
}

}  // namespace qb::desktop
