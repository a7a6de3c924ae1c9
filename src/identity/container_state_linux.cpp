/*
 * Looks up a container's name and image in the JSON files its runtime keeps, and remembers the
 * answer under runtime and id. Describe chooses the reader by runtime and copies over what was
 * found. Docker reads one file per container, while Podman searches one list of them all. A file
 * that is missing, unreadable or malformed ends as empty text, which leaves the caller's fields as
 * they were.
 */
#include "identity/container_state_linux.h"

#include <cstdlib>

#include "base/json.h"
#include "identity/process_info_linux.h"

namespace vantrel::identity {
namespace {

// Docker's file of one container is a few kilobytes; containers/storage's list grows by about
// one kilobyte a container.
constexpr std::size_t kMaxConfigSize = 4 * 1024 * 1024;
constexpr std::size_t kMaxListSize = 64 * 1024 * 1024;

// With exceptions off, malformed text gives a discarded value, which is neither object nor array,
// so the callers' type checks treat it like null.
json::Value ParseOrNull(const std::string& text) {
  if (text.empty()) return nullptr;
  return json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::string TextAt(const json::Value& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string ContainerStateRoot() {
  const char* root = std::getenv("VANTREL_CONTAINER_STATE");
  return root != nullptr && *root != '\0' ? std::string(root) : std::string("/var/lib");
}

void ContainerState::Describe(model::Container& container) {
  if (container.id.empty()) return;
  const std::string key = container.runtime + "/" + container.id;
  auto it = known_.find(key);
  if (it == known_.end()) {
    Described d;
    if (container.runtime.empty() || container.runtime == "docker") d = Docker(container.id);
    if (d.name.empty() && (container.runtime.empty() || container.runtime == "podman")) {
      d = Podman(container.id);
    }
    if (known_.size() >= kMaxRemembered) known_.clear();
    // An empty answer is kept too, so a container without state does not cost a file read at each
    // question.
    it = known_.emplace(key, std::move(d)).first;
  }
  if (!it->second.name.empty()) container.name = it->second.name;
  if (!it->second.image.empty()) container.image = it->second.image;
}

ContainerState::Described ContainerState::Docker(const std::string& id) const {
  const json::Value config = ParseOrNull(
      ReadRegularFile(root_ + "/docker/containers/" + id + "/config.v2.json", kMaxConfigSize));
  Described d;
  d.name = TextAt(config, "Name");
  if (d.name.starts_with('/')) d.name.erase(0, 1);
  // The contains check must come first: [] on a const object needs the key to exist.
  if (config.is_object() && config.contains("Config")) d.image = TextAt(config["Config"], "Image");
  return d;
}

ContainerState::Described ContainerState::Podman(const std::string& id) const {
  const json::Value list = ParseOrNull(ReadRegularFile(
      root_ + "/containers/storage/overlay-containers/containers.json", kMaxListSize));
  Described d;
  if (!list.is_array()) return d;
  for (const json::Value& c : list) {
    // An element that is no object gives an empty id here and is skipped, so the find below works
    // on an object.
    if (TextAt(c, "id") != id) continue;
    if (const auto names = c.find("names");
        names != c.end() && names->is_array() && !names->empty() && names->front().is_string()) {
      d.name = names->front().get<std::string>();
    }
    // The metadata is a string that itself holds JSON, hence the second parse.
    d.image = TextAt(ParseOrNull(TextAt(c, "metadata")), "image-name");
    break;
  }
  return d;
}

}  // namespace vantrel::identity
