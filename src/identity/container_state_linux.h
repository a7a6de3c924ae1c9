// A container's name and image from its runtime's local state, read as root from the files the
// runtime keeps (never by asking the runtime over a socket or the network):
//   Docker  <root>/docker/containers/<id>/config.v2.json: "Name" ("/web"), "Config"."Image"
//   Podman  <root>/containers/storage/overlay-containers/containers.json (containers/storage's
//           list, of root's containers): "names"[0], and "image-name" in its "metadata" text
// Podman's own database (bolt or sqlite) says the same but is not read. containerd and CRI-O
// keep theirs in databases too: their containers stay without a name.
#ifndef VANTREL_IDENTITY_CONTAINER_STATE_LINUX_H_
#define VANTREL_IDENTITY_CONTAINER_STATE_LINUX_H_

#include <string>
#include <unordered_map>
#include <utility>

#include "model/app.h"

namespace vantrel::identity {

// The folder holding the runtimes' state folders: $VANTREL_CONTAINER_STATE when set (tests),
// else /var/lib.
std::string ContainerStateRoot();

// Not thread-safe; remembers each container it was asked about (at most kMaxRemembered).
class ContainerState {
 public:
  static constexpr std::size_t kMaxRemembered = 4096;

  explicit ContainerState(std::string root = ContainerStateRoot()) : root_(std::move(root)) {}

  // Fills in `container`'s name and image where its runtime's state (by its runtime, or
  // Docker's and then Podman's when the path named none) says them; leaves them otherwise.
  void Describe(model::Container& container);

 private:
  struct Described {
    std::string name;
    std::string image;
  };
  Described Docker(const std::string& id) const;
  Described Podman(const std::string& id) const;

  const std::string root_;
  std::unordered_map<std::string, Described> known_;  // by "<runtime>/<id>"
};

}  // namespace vantrel::identity

#endif  // VANTREL_IDENTITY_CONTAINER_STATE_LINUX_H_
