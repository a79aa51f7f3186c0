#pragma once
// An application with its Shared state in a temporary data root, a real HTTPS
// server whose authority the install client trusts, and a recorder of the
// "install-progress" events.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/app/app.h"
#include "src/install.h"
#include "src/install_request.h"
#include "src/shared.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace karvo::test {

struct InstallArgs {
  std::string game_id = "game";
  std::string slug = "game";
  std::string title = "A Game";
  std::string version = "1.0";
  std::string url = "https://karvo.gg/game.zip";
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  std::optional<std::string> launch;
};

inline std::string to_string(const JobStatus& s) {
  return s.game_id + " " + phase_text(s.phase) + " " + std::to_string(s.received) + "/" +
         std::to_string(s.total) + (s.error ? " " + *s.error : "");
}

}  // namespace karvo::test

namespace karvo {
inline void PrintTo(const JobStatus& status, std::ostream* out) { *out << test::to_string(status); }
}  // namespace karvo

namespace karvo::test {

class InstallFixture : public ::testing::Test {
 protected:
  InstallFixture() {
    shared = std::make_shared<Shared>(root.path(), LibraryState{});
    app.manage(shared);
    auto environment = std::make_shared<InstallEnvironment>();
    environment->adjust_client = [this](http::ClientOptions& options) {
      server.apply(options);
      if (read_timeout.count() > 0) options.read_timeout = read_timeout;
    };
    app.manage(environment);
    app.listen("install-progress", [this](std::string_view payload) {
      const auto json = nlohmann::json::parse(payload);
      JobStatus status{json["gameId"], JobPhase::Downloading, json["received"], json["total"], std::nullopt};
      const std::string phase = json["phase"];
      for (int p = 0; p <= 5; ++p)
        if (phase == phase_text(static_cast<JobPhase>(p))) status.phase = static_cast<JobPhase>(p);
      if (!json["error"].is_null()) status.error = json["error"];
      // All under the lock: once a waiter has seen the last event, this
      // listener no longer touches the fixture, which may then go.
      std::lock_guard lock(mutex);
      if (on_event) on_event(status);
      events.push_back(status);
      changed.notify_all();
    });
  }

  ~InstallFixture() override {
    // Tasks hold the app: let every one of them end before it goes.
    std::vector<std::string> active;
    {
      auto jobs = shared->jobs.lock();
      for (auto& [id, job] : *jobs)
        if (is_active(job.phase)) {
          job.cancel->store(true);
          active.push_back(id);
        }
    }
    for (const auto& id : active) wait_for_end(id);
  }

  // Starts an install; the events of the game seen from here on belong to it.
  Result<> install(const InstallArgs& a) {
    {
      std::lock_guard lock(mutex);
      first_event[a.game_id] = events.size();
    }
    return validate_install_request(app, a.game_id, a.slug, a.title, a.version, a.url, a.size, a.sha256,
                                    a.launch);
  }

  // The events of the latest install of one game, in order.
  std::vector<JobStatus> events_of(const std::string& game_id) {
    std::lock_guard lock(mutex);
    return events_since_start(game_id);
  }

  // Waits for an event of `game_id` that satisfies `test`, and returns it.
  JobStatus wait_for_event(const std::string& game_id, const std::function<bool(const JobStatus&)>& test,
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex);
    std::optional<JobStatus> found;
    const bool seen = changed.wait_for(lock, limit, [&] {
      for (const auto& e : events_since_start(game_id))
        if (test(e)) {
          found = e;
          return true;
        }
      return false;
    });
    if (!seen) {
      ADD_FAILURE() << "no such event for " << game_id;
      return {};
    }
    return *found;
  }

  // The final status of the install of `game_id` (its last event).
  JobStatus wait_for_end(const std::string& game_id) {
    return wait_for_event(game_id, [](const JobStatus& s) { return !is_active(s.phase); });
  }

  JobStatus job_of(const std::string& game_id) {
    auto jobs = shared->jobs.lock();
    return job_status(jobs->at(game_id));
  }

  void cancel(const std::string& game_id) {
    auto jobs = shared->jobs.lock();
    jobs->at(game_id).cancel->store(true);
  }

  std::vector<JobStatus> events_since_start(const std::string& game_id) const {
    std::vector<JobStatus> out;
    const auto start = first_event.find(game_id);
    for (std::size_t i = start == first_event.end() ? 0 : start->second; i < events.size(); ++i)
      if (events[i].game_id == game_id) out.push_back(events[i]);
    return out;
  }

  std::filesystem::path partial_of(const std::string& game_id) const {
    return root.path() / "tmp" / (game_id + ".part");
  }
  std::filesystem::path game_folder(const std::string& game_id) const {
    return root.path() / "games" / game_id;
  }

  TempDir root;
  HttpsServer server;
  std::chrono::milliseconds read_timeout{0};
  App app;
  std::shared_ptr<Shared> shared;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<JobStatus> events;
  std::map<std::string, std::size_t> first_event;  // per game: index of its latest install's first event
  std::function<void(const JobStatus&)> on_event;  // runs on the publishing thread, under `mutex`
};

}  // namespace karvo::test

namespace karvo::test {

struct ZipEntry {
  std::string name;
  std::string content;
  unsigned mode = 0644;
};

// A ZIP archive made by Info-ZIP zip from files written in a scratch folder.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  TempDir scratch;
  const auto tree = scratch / "tree";
  std::filesystem::create_directories(tree);
  for (const auto& e : entries) {
    write_file(tree / e.name, e.content);
    std::filesystem::permissions(tree / e.name, static_cast<std::filesystem::perms>(e.mode));
  }
  const auto archive = scratch / "out.zip";
  EXPECT_EQ(run_command("cd '" + tree.string() + "' && zip -q -r -X '" + archive.string() + "' ."), 0);
  return read_file(archive);
}

// An entry exactly as an archiver on another system may write it: the system
// it names (3 Unix, 0 MS-DOS) and its external attributes, a Unix mode
// shifted left by 16 or MS-DOS attribute bits.
struct RawZipEntry {
  std::string name;
  unsigned system;
  unsigned attributes;
  std::string content;
};

// A ZIP archive made by Python's zipfile from `entries`, in order.
inline std::string make_raw_zip(const std::vector<RawZipEntry>& entries) {
  TempDir scratch;
  nlohmann::json spec = nlohmann::json::array();
  for (const auto& e : entries)
    spec.push_back(
        {{"name", e.name}, {"system", e.system}, {"attributes", e.attributes}, {"content", e.content}});
  write_file(scratch / "spec.json", spec.dump());
  write_file(scratch / "make.py", R"(import json, sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w") as z:
    for e in json.load(open(sys.argv[1])):
        info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 1, 0, 0, 0))
        info.create_system = e["system"]
        info.external_attr = e["attributes"]
        z.writestr(info, e["content"])
)");
  EXPECT_EQ(run_command("/usr/bin/python3 '" + (scratch / "make.py").string() + "' '" +
                        (scratch / "spec.json").string() + "' '" + (scratch / "out.zip").string() + "'"),
            0);
  return read_file(scratch / "out.zip");
}

// The SHA-256 of `bytes` as the sha256sum tool prints it.
inline std::string sha256_of(const std::string& bytes) {
  TempDir scratch;
  write_file(scratch / "f", bytes);
  const auto out = scratch / "sum";
  EXPECT_EQ(run_command("sha256sum '" + (scratch / "f").string() + "' > '" + out.string() + "'"), 0);
  return read_file(out).substr(0, 64);
}

}  // namespace karvo::test
