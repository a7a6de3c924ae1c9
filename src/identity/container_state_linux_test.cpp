/*
 * Tests the lookup of container names and images against a small state folder that the fixture
 * writes anew for each test, with one Docker container and a Podman list of two. The first test
 * compares whole containers before and after Describe; the second spoils Docker's file and expects
 * no name.
 */
#include "identity/container_state_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vantrel::identity {
namespace {

namespace fs = std::filesystem;

const std::string kDockerId(64, 'd');
const std::string kPodmanId(64, 'e');

class ContainerStateTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vantrel-state-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "docker/containers" / kDockerId);
    std::ofstream(root_ / "docker/containers" / kDockerId / "config.v2.json")
        << R"({"ID":")" << kDockerId
        << R"(","Name":"/web","Config":{"Image":"nginx:1.25","Cmd":["nginx"]},"State":{}})";
    fs::create_directories(root_ / "containers/storage/overlay-containers");
    // The first entry belongs to another id, so taking the head of the list would give the name
    // other. The metadata is JSON inside a JSON string, which is why its quotes are escaped.
    std::ofstream(root_ / "containers/storage/overlay-containers/containers.json")
        << R"([{"id":")" << std::string(64, '1') << R"(","names":["other"]},)"
        << R"({"id":")" << kPodmanId << R"(","names":["db"],"image":"5f0c",)"
        << R"("metadata":"{\"image-name\":\"docker.io/library/postgres:16\",\"name\":\"db\"}"}])";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ContainerStateTest, NameAndImageFromEachRuntimesFiles) {
  ContainerState state(root_.string());
  const struct {
    model::Container in;
    model::Container want;
  } cases[] = {
      {{"docker", kDockerId, "", "", ""}, {"docker", kDockerId, "web", "nginx:1.25", ""}},
      {{"podman", kPodmanId, "", "", ""},
       {"podman", kPodmanId, "db", "docker.io/library/postgres:16", ""}},
      // A kubepods path names no runtime: both are asked.
      {{"", kPodmanId, "", "", "pod-1"},
       {"", kPodmanId, "db", "docker.io/library/postgres:16", "pod-1"}},
      // Each runtime's files only for its own containers.
      {{"podman", kDockerId, "", "", ""}, {"podman", kDockerId, "", "", ""}},
      {{"containerd", kDockerId, "", "", ""}, {"containerd", kDockerId, "", "", ""}},
      {{"docker", std::string(64, '9'), "", "", ""}, {"docker", std::string(64, '9'), "", "", ""}},
      {{}, {}},
  };
  // One state serves all rows, yet podman/<id> and /<id> are separate keys in its memory, so the
  // row without a runtime does its own search.
  for (const auto& c : cases) {
    model::Container got = c.in;
    state.Describe(got);
    EXPECT_EQ(got, c.want) << c.in.runtime << " " << c.in.id;
  }
}

TEST_F(ContainerStateTest, BrokenOrLinkedFilesSayNothing) {
  const fs::path config = root_ / "docker/containers" / kDockerId / "config.v2.json";
  // Opening the stream empties the old file. The name comes before the cut and is complete, but
  // the text as a whole does not parse, so none of it counts.
  std::ofstream(config) << R"({"Name":"/web","Config":{"Ima)";
  model::Container cut{"docker", kDockerId, "", "", ""};
  ContainerState(root_.string()).Describe(cut);
  EXPECT_EQ(cut.name, "");

  std::ofstream(root_ / "elsewhere.json") << R"({"Name":"/planted","Config":{"Image":"x"}})";
  fs::remove(config);
  // The link leads to a well-formed file with a name in it, so an empty name shows that the link
  // was not followed. A new ContainerState is used because the earlier one remembers its answer.
  fs::create_symlink(root_ / "elsewhere.json", config);
  model::Container linked{"docker", kDockerId, "", "", ""};
  ContainerState(root_.string()).Describe(linked);
  EXPECT_EQ(linked.name, "");
}

}  // namespace
}  // namespace vantrel::identity
