/*
 * Runs install_loader, the launch step that gets an instance's game version onto disk and records
 * it as installedId, against a served manifest and an instance store. A test creates an instance,
 * hands the copy it got back to the step, then loads the instance again to see what was saved.
 * Stub installers show whether the step got as far as the loader. The closing tests need no store:
 * they check the free-space limit and how a launch target is logged.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "instances/instance.hpp"
#include "launch/launch_command.hpp"
#include "launch/loader_step.hpp"
#include "launch/pipeline.hpp"
#include "support/fixtures/env.hpp"
#include "support/task_job.hpp"

using namespace zarvo;
using namespace zarvo::launch;
using namespace zarvo::fixtures;
using nlohmann::json;

namespace {

// Counts the loaders asked for and answers with a fixed version id.
class RecordingLoaders : public LoaderInstaller {
 public:
  explicit RecordingLoaders(std::string answer) : answer_(std::move(answer)) {}
  rt::Task<Result<std::string>> install(instances::Instance instance, const Job& job) override {
    // One string holds both halves of the request, as in "quilt@task-x", so a single comparison
    // shows that the right instance and the right job arrived.
    asked.push_back(instance.loader + "@" + job.task());
    co_return answer_;
  }
  std::vector<std::string> asked;

 private:
  std::string answer_;
};

}  // namespace

class LoaderStep : public ::testing::Test {
 protected:
  GameFilesEnv env;
  // Built after env and destroyed before it, because members follow declaration order.
  instances::InstanceStore store{[] { return zarvo::test::settings().data_dir(); }};

  // Returns the record the store created, since later patch and load calls take their id from it.
  // The check is an EXPECT because a fatal gtest assertion can't stand in a function that returns
  // a value.
  instances::Instance make(const std::string& loader, const std::string& installed = "") {
    instances::Instance inst;
    inst.name = "Pack " + loader;
    inst.mcVersion = "1.21.4";
    inst.loader = loader;
    inst.installedId = installed;
    auto made = store.create(inst);
    EXPECT_TRUE(made) << made.error().render();
    return *made;
  }
  // The comparison adds 0 or 1 per event. The sink belongs to the fixture, so the count includes
  // earlier loop passes of the same test.
  size_t progress_labelled(const std::string& label) {
    size_t n = 0;
    for (const auto& p : env.sink.named("progress")) n += p["label"] == label;
    return n;
  }
};

TEST_F(LoaderStep, VanillaRecordsTheGameVersionThroughPatch) {
  auto fx = modern_vanilla("1.21.4", env.base);
  env.serve_manifest({{"1.21.4", fx.doc}});
  // An empty loader is handled like "vanilla": the game version's own id becomes installedId.
  for (const std::string loader : {"vanilla", ""}) {
    SCOPED_TRACE(loader);
    auto inst = make(loader);
    // A change saved while the version is prepared survives the step's save.
    ASSERT_TRUE(store.patch(inst.id, [](instances::Instance& i) {
      i.name = "Renamed meanwhile";
      return Status{};
    }));
    UnavailableLoaderInstaller loaders;
    // inst was copied before the patch and still carries the old name. Saving it whole would undo
    // the rename, so the step has to change installedId on the stored record.
    auto r = run(install_loader(env.files, store, loaders, inst, *test::task_job(inst.id)));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->installedId, "1.21.4");
    auto saved = store.load(inst.id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->installedId, "1.21.4");
    EXPECT_EQ(saved->name, "Renamed meanwhile");
    EXPECT_TRUE(fs::exists(env.meta() / "versions/1.21.4/1.21.4.json"));
  }
  // One per pass. On the second pass the version document is already on disk, yet the step runs,
  // because the new instance's installedId is still empty.
  EXPECT_EQ(progress_labelled("Preparing version"), 2u);
}

TEST_F(LoaderStep, PresentVersionSkipsEverythingEvenOffline) {
  env.write_local_version("1.21.4", modern_vanilla("1.21.4", env.base).doc);
  auto inst = make("vanilla", "1.21.4");
  // No manifest is served and the server is stopped, so a step that tried to fetch something could
  // not succeed.
  env.server.stop();
  UnavailableLoaderInstaller loaders;
  auto r = run(install_loader(env.files, store, loaders, inst, *test::task_job(inst.id)));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->installedId, "1.21.4");
  EXPECT_EQ(progress_labelled("Preparing version"), 0u);
}

TEST_F(LoaderStep, DeletedVersionDocumentRunsTheStepAgain) {
  auto fx = modern_vanilla("1.21.4", env.base);
  env.serve_manifest({{"1.21.4", fx.doc}});
  // installedId names a version whose document is gone, or one that is no
  // path component at all: both count as never installed.
  for (const std::string installed : {"1.21.4-gone", "../escape"}) {
    SCOPED_TRACE(installed);
    auto inst = make("vanilla", installed);
    UnavailableLoaderInstaller loaders;
    auto r = run(install_loader(env.files, store, loaders, inst, *test::task_job(inst.id)));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(store.load(inst.id)->installedId, "1.21.4");
  }
}

TEST_F(LoaderStep, LoadersAndTheirFailures) {
  auto fx = modern_vanilla("1.21.4", env.base);
  env.serve_manifest({{"1.21.4", fx.doc}});
  struct Case {
    std::string loader;
    std::string en, cs;  // expected error, empty: success
  };
  // Names match by case: "fabric" gets as far as the installer, which refuses it, while "Fabric"
  // is rejected as unknown.
  const Case cases[] = {
      {"fabric", "Installing the fabric loader is not available yet", "Instalace loaderu fabric zatím není k dispozici"},
      {"neoforge", "Installing the neoforge loader is not available yet",
       "Instalace loaderu neoforge zatím není k dispozici"},
      {"Fabric", "Unknown loader Fabric", "Neznámý loader Fabric"},
      {"liteloader", "Unknown loader liteloader", "Neznámý loader liteloader"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loader);
    auto inst = make(c.loader);
    UnavailableLoaderInstaller loaders;
    env.set_language("en");
    auto en = run(install_loader(env.files, store, loaders, inst, *test::task_job(inst.id)));
    ASSERT_FALSE(en);
    EXPECT_EQ(en.error().render(), c.en);
    env.set_language("cs");
    auto cs = run(install_loader(env.files, store, loaders, inst, *test::task_job(inst.id)));
    ASSERT_FALSE(cs);
    EXPECT_EQ(cs.error().render(), c.cs);
    // A failed step leaves installedId as it was.
    EXPECT_EQ(store.load(inst.id)->installedId, "");
  }
  env.set_language("en");
  // An installed loader's version becomes installedId; the loader is asked with the task.
  auto inst = make("quilt");
  RecordingLoaders loaders("quilt-loader-0.27-1.21.4");
  // The task differs from inst.id, so the recorded "quilt@task-x" can only come from the job
  // passed in.
  auto r = run(install_loader(env.files, store, loaders, inst, *test::task_job("task-x")));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(store.load(inst.id)->installedId, "quilt-loader-0.27-1.21.4");
  EXPECT_EQ(loaders.asked, std::vector<std::string>{"quilt@task-x"});
  // A loader answering an id that is no path component is refused, never saved.
  auto bad = make("forge");
  RecordingLoaders escaping("../../outside");
  EXPECT_FALSE(run(install_loader(env.files, store, escaping, bad, *test::task_job(bad.id))));
  EXPECT_EQ(store.load(bad.id)->installedId, "");
}

TEST_F(LoaderStep, UnknownGameVersionFailsBeforeTheLoader) {
  env.serve_manifest({{"1.21.4", modern_vanilla("1.21.4", env.base).doc}});
  // Built by hand because make fixes mcVersion to 1.21.4. The loader is a known one, so the
  // refusal concerns the game version.
  instances::Instance inst;
  inst.name = "Nope";
  inst.mcVersion = "0.0.1";
  inst.loader = "fabric";
  auto made = store.create(inst);
  ASSERT_TRUE(made);
  RecordingLoaders loaders("x");
  auto r = run(install_loader(env.files, store, loaders, *made, *test::task_job(made->id)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "Version 0.0.1 doesn't exist");
  EXPECT_TRUE(loaders.asked.empty());
}

TEST(DiskCheck, Thresholds) {
  GameFilesEnv env;
  const uint64_t MiB = 1024 * 1024, GiB = 1024 * MiB;
  struct Case {
    std::optional<uint64_t> free;
    const char* en;  // nullptr: the launch goes on
  };
  // Less than 1 GiB free stops the launch, exactly 1 GiB doesn't, and an unknown amount lets it go
  // on. The figure is rounded down: GiB - 1 bytes is just under 1024 MiB and shows as 1023, where
  // rounding up would print the limit itself.
  const Case cases[] = {
      {std::nullopt, nullptr},
      {900 * MiB + 7,
       "Only 900 MB left on the launcher's data drive. Free up space, or move your data in Settings → Move data."},
      {0, "Only 0 MB left on the launcher's data drive. Free up space, or move your data in Settings → Move data."},
      {GiB - 1,
       "Only 1023 MB left on the launcher's data drive. Free up space, or move your data in Settings → Move data."},
      {GiB, nullptr},
      {5 * GiB, nullptr},
  };
  for (const auto& c : cases) {
    auto refused = disk_check(c.free);
    if (!c.en) {
      EXPECT_FALSE(refused) << (c.free ? *c.free : 0);
    } else {
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->render(), c.en);
    }
  }
  env.set_language("cs");
  EXPECT_EQ(disk_check(900 * MiB)->render(),
            "Na disku s daty launcheru zbývá jen 900 MB. Uvolni místo, nebo data přesuň v Nastavení → Přesunout data.");
}

TEST(LaunchLine, TargetAsLogged) {
  // Quotes, backslashes and line breaks come out escaped, so a target stays on one log line: the
  // real newline before c becomes the two characters \n.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "None"},
      {"mc.example.org:25570", R"(Some("mc.example.org:25570"))"},
      {"world:My \"best\" world", R"(Some("world:My \"best\" world"))"},
      {"a\\b\nc", R"(Some("a\\b\nc"))"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(describe_target(in), out);
}
