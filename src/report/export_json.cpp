/*
 * Turns applications, their destinations and groups of applications into JSON values, and writes
 * such lists to a stream. AppJson builds one application's object from DestinationJson and
 * AppendIdentity, and both output paths share it: ToJSON gathers the objects into one value in
 * memory, while JSONDocument serialises and writes them one by one, so only one application's text
 * is held at a time. A JSONDocument takes any number of Add calls and then one Finish, which
 * closes the list. Its first write error is kept and returned by every later call. Grouped output
 * takes the in-memory path through ToJSON.
 */
#include "report/export_json.h"

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace vantrel::report {
namespace {

// The "processes" and "destinations" keys are present even without data, as null, while the host,
// bundle id, executables and Linux facts are dropped when empty. A reader can rely on the first
// two keys but must test for the others.
json::Value AppJson(const ExportApp& app, const store::Window& window) {
  json::Value object = json::Value::object();
  object.get_ref<json::Value::object_t&>().reserve(10);
  json::Append(object, "name", app.name);
  json::AppendIfNotEmpty(object, "host", app.host);
  json::AppendIfNotEmpty(object, "bundle_id", app.bundle_id);
  json::Append(object, "platform", app.platform);
  json::Append(object, "processes",
               app.processes.empty() ? json::Value() : json::Value(app.processes));
  if (!app.executables.empty()) json::Append(object, "executables", json::Value(app.executables));
  AppendIdentity(object, app);
  json::Value dests;  // null unless the application holds a list
  // A list that is held but empty becomes [], so it stays distinct from the null of an application
  // that holds none.
  if (app.destinations) {
    dests = json::Value::array();
    auto& list = dests.get_ref<json::Value::array_t&>();
    list.reserve(app.destinations->size());
    for (const auto& d : *app.destinations) list.push_back(DestinationJson(d, {.is_new = std::nullopt, .window = window}));
  }
  json::Append(object, "destinations", std::move(dests));
  return object;
}

// The list "[...]" as one application at a time: each object as it stands inside the list
// serialised whole (indented: at the list's first level, so its lines after the first
// indented by two), with the separators the library writes between them.
class JSONDocument : public Document {
 public:
  JSONDocument(std::ostream& out, const store::Window& window, json::Layout layout, bool newline)
      : out_(out), window_(window), layout_(layout), newline_(newline) {}

  Status Add(const ExportApp& app) override {
    if (err_) return Fail(*err_);
    // A serialisation failure returns before anything is written and before first_ changes. Unlike
    // a write error it is not kept in err_, so the text already in the stream stays a valid start
    // of the list.
    std::string text = TRY(json::Serialize(AppJson(app, window_), layout_));
    if (layout_ == json::Layout::kIndented) {
      // Outside strings the library writes no line break but its own, and inside them every
      // one is escaped: each raw one starts a line of the object.
      std::string nested;
      // The extra eighth covers two added spaces per line when lines average sixteen bytes: 800
      // bytes in 50 lines grow by 100. Shorter lines only cost a reallocation.
      nested.reserve(text.size() + text.size() / 8);
      // The separator goes before each object because Add cannot know whether another follows. Two
      // applications give "[\n  {…}", then ",\n  {…}", and Finish adds "\n]".
      nested += first_ ? "[\n  " : ",\n  ";
      for (const char c : text) {
        nested += c;
        if (c == '\n') nested += "  ";
      }
      text = std::move(nested);
    } else {
      text.insert(0, first_ ? "[" : ",");
    }
    first_ = false;
    return Write(text);
  }

  // Must come once, after the last Add, since each call writes a closing bracket.
  Status Finish() override {
    if (err_) return Fail(*err_);
    // first_ is still true when no application was added, so the opening bracket was never written
    // and the whole list is "[]", on one line in either layout.
    std::string text = first_ ? "[]" : layout_ == json::Layout::kIndented ? "\n]" : "]";
    if (newline_) text += '\n';
    return Write(text);
  }

 private:
  Status Write(std::string_view text) {
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    // The stream's state is tested after the write, so a failure from before this call is caught
    // here too.
    if (!out_) {
      err_ = WriteError();
      return Fail(*err_);
    }
    return Ok();
  }

  // Held by reference: the stream must outlive the document.
  std::ostream& out_;
  store::Window window_;
  json::Layout layout_;
  bool newline_;
  bool first_ = true;
  std::optional<Error> err_;
};

}  // namespace

// A container with no fields set gives {}, so the callers here test empty() first and leave the
// key out or write null instead.
json::Value ContainerJson(const model::Container& container) {
  json::Value object = json::Value::object();
  json::AppendIfNotEmpty(object, "runtime", container.runtime);
  json::AppendIfNotEmpty(object, "id", container.id);
  json::AppendIfNotEmpty(object, "name", container.name);
  json::AppendIfNotEmpty(object, "image", container.image);
  json::AppendIfNotEmpty(object, "pod_uid", container.pod_uid);
  return object;
}

void AppendIdentity(json::Value& object, const ExportApp& app) {
  AppendIdentity(object, app.units, app.package, app.package_checked, app.container);
}

void AppendIdentity(json::Value& object, const std::vector<std::string>& units,
                    const std::string& package, bool package_checked,
                    const model::Container& container) {
  if (!units.empty()) json::Append(object, "units", json::Value(units));
  // A package name is written whatever package_checked says; the flag matters only when the name
  // is empty, where it separates null from a missing key.
  if (!package.empty()) {
    json::Append(object, "package", package);
  } else if (package_checked) {
    json::Append(object, "package", json::Value());
  }
  if (!container.empty()) json::Append(object, "container", ContainerJson(container));
}

json::Value DestinationJson(const ExportDest& d, const DestinationMarks& marks) {
  json::Value object = json::Value::object();
  object.get_ref<json::Value::object_t&>().reserve(18);
  json::AppendIfNotEmpty(object, "domain", d.domain);
  json::AppendIfNotEmpty(object, "registrable_domain", d.registrable_domain);
  json::AppendIfNotEmpty(object, "ip", d.ip);
  json::Append(object, "port", d.port);
  json::Append(object, "protocol", d.protocol);
  json::AppendIfNotEmpty(object, "l7", d.l7);
  json::Append(object, "attribution", d.attribution);
  json::Append(object, "first_seen", d.first_seen);
  json::Append(object, "last_seen", d.last_seen);
  json::Append(object, "count", d.count);
  json::Append(object, "bytes_out", d.bytes_out);
  json::Append(object, "bytes_in", d.bytes_in);
  // Tests whether a mark was given, not its value: a mark of false still writes "new": false.
  if (marks.is_new) json::Append(object, "new", *marks.is_new);
  if (d.ech) json::Append(object, "ech", true);
  // Zero stands for an unknown number here, unlike port, count and the byte totals, which are
  // written even when zero.
  if (d.asn != 0) json::Append(object, "asn", d.asn);
  json::AppendIfNotEmpty(object, "as_org", d.as_org);
  json::AppendIfNotEmpty(object, "country_code", d.country_code);
  if (marks.window.kind != store::Window::Kind::kAll) {
    json::Append(object, "window", WindowKindName(marks.window));
    json::Append(object, "window_start", marks.window.start);
  }
  return object;
}

json::Value ToJSON(const std::vector<ExportApp>& apps, const store::Window& window) {
  json::Value list = json::Value::array();
  auto& items = list.get_ref<json::Value::array_t&>();
  items.reserve(apps.size());
  for (const auto& app : apps) items.push_back(AppJson(app, window));
  return list;
}

std::unique_ptr<Document> NewJSONDocument(std::ostream& out, const store::Window& window,
                                          json::Layout layout, bool newline) {
  return std::make_unique<JSONDocument>(out, window, layout, newline);
}

Status WriteWindowJSON(std::ostream& out, const std::vector<ExportApp>& apps,
                       const store::Window& window) {
  JSONDocument doc(out, window, json::Layout::kIndented, true);
  return WriteEach(doc, apps);
}

json::Value GroupedJSON(GroupBy by, const std::vector<AppGroup>& groups,
                        const store::Window& window) {
  json::Value list = json::Value::array();
  for (const AppGroup& group : groups) {
    json::Value object = json::Value::object();
    if (by == GroupBy::kContainer) {
      json::Append(object, "container",
                   group.container.empty() ? json::Value() : ContainerJson(group.container));
    } else {
      json::Append(object, "unit", group.unit.empty() ? json::Value() : json::Value(group.unit));
    }
    json::Append(object, "applications", ToJSON(group.apps, window));
    list.push_back(std::move(object));
  }
  return list;
}

Status WriteGroupedJSON(std::ostream& out, GroupBy by, const std::vector<AppGroup>& groups,
                        const store::Window& window) {
  // The whole text exists before the first byte is written, so a failed serialisation leaves the
  // stream untouched.
  std::string text = TRY(json::Serialize(GroupedJSON(by, groups, window), json::Layout::kIndented));
  text += '\n';
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) return Fail(WriteError());
  return Ok();
}

Status WriteJSON(std::ostream& out, const std::vector<ExportApp>& apps) {
  return WriteWindowJSON(out, apps, {});
}


}  // namespace vantrel::report
