#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <stop_token>

#include <fmt/format.h>
#include <zip.h>

#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/leftovers.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/sanitizers.hpp"

using namespace zarvo;
using namespace zarvo::fixtures;
namespace ar = zarvo::archive;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zarvo-archive-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)ar::remove_tree(path); }
  fs::path path;
};

// Every path under root (links not followed), relative.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(it->path().lexically_relative(root).string());
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string unique_outside() { return "/tmp/zarvo-archive-escape-" + std::to_string(::getpid()); }

}  // namespace

TEST(Archive, TarGzUnpacksWithMaskedModesAndInnerLinks) {
  TempDir t;
  auto entries = jre_entries("jre");
  entries.push_back({TarEntry::Dir, "jre/shared/", "", "", 01777});
  entries.push_back({TarEntry::File, "jre/lib/setgid", "g", "", 02644});
  entries.push_back({TarEntry::Hardlink, "jre/lib/modules-again", "", "jre/lib/modules"});
  entries.push_back({TarEntry::Dir, "jre/locked/", "", "", 0500});
  entries.push_back({TarEntry::File, "jre/locked/inside", "in", "", 0444});
  ASSERT_TRUE(write_file_atomic(t.path / "a.tar.gz", tar_gz(entries)));

  auto listed = ar::list(t.path / "a.tar.gz");
  ASSERT_TRUE(listed) << listed.error().render();
  ASSERT_EQ(listed->size(), entries.size());
  EXPECT_EQ((*listed)[2].name, "jre/bin/java");
  EXPECT_EQ((*listed)[2].mode, 04755u);
  EXPECT_EQ((*listed)[7].type, ar::EntryType::symlink);
  EXPECT_EQ((*listed)[7].link_target, "../release");

  auto r = ar::extract(t.path / "a.tar.gz", t.path / "out");
  ASSERT_TRUE(r) << r.error().render();
  const fs::path out = t.path / "out/jre";
  EXPECT_EQ(mode_of(out / "bin/java"), 0755u);
  EXPECT_EQ(mode_of(out / "lib/setgid"), 0644u);
  // An archive's 0777 takes the umask, as the program's own files do.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(out / "shared"), 0777u & ~static_cast<unsigned>(mask));
  // The owner keeps access to what was unpacked, whatever the archive said.
  EXPECT_EQ(mode_of(out / "locked"), 0700u);
  EXPECT_EQ(mode_of(out / "locked/inside"), 0644u);
  EXPECT_EQ(*read_file(out / "locked/inside"), "in");
  EXPECT_EQ(fs::read_symlink(out / "legal/RELEASE"), "../release");
  EXPECT_EQ(fs::hard_link_count(out / "lib/modules"), 2u);
  // Only the target folder beside the archive: the staging folder is gone.
  EXPECT_EQ(tree(t.path).count("out/jre/bin/java"), 1u);
  for (const auto& e : fs::directory_iterator(t.path))
    EXPECT_TRUE(e.path().filename() == "out" || e.path().filename() == "a.tar.gz") << e.path();
  // The target must not exist yet.
  EXPECT_FALSE(ar::extract(t.path / "a.tar.gz", t.path / "out"));
}

TEST(Archive, ZipUnpacksFilesFoldersAndInnerLinks) {
  TempDir t;
  ASSERT_TRUE(write_file_atomic(t.path / "a.zip", zip_bytes({{"dir/", "", 040755},
                                                             {"dir/file.txt", "hello"},
                                                             {"dir/run.sh", "#!/bin/sh\n", 0104755},
                                                             {"dir/link", "file.txt", 0120777},
                                                             {"plain.bin", "xyz"}})));
  auto listed = ar::list(t.path / "a.zip");
  ASSERT_TRUE(listed) << listed.error().render();
  ASSERT_EQ(listed->size(), 5u);
  EXPECT_EQ((*listed)[3].type, ar::EntryType::symlink);
  EXPECT_EQ((*listed)[3].link_target, "file.txt");
  auto r = ar::extract(t.path / "a.zip", t.path / "out");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*read_file(t.path / "out/dir/link"), "hello");
  EXPECT_EQ(mode_of(t.path / "out/dir/run.sh"), 0755u);
  EXPECT_EQ(*read_file(t.path / "out/plain.bin"), "xyz");
}

TEST(Archive, FolderEntryWithFileAttributesIsAFolder) {
  TempDir t;
  ASSERT_TRUE(write_file_atomic(t.path / "n.jar", zip_bytes({{"linux/", "", 0100644},
                                                             {"linux/x64/", ""},
                                                             {"linux/x64/liblwjgl.so", "so"}})));
  auto listed = ar::list(t.path / "n.jar");
  ASSERT_TRUE(listed) << listed.error().render();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].type, ar::EntryType::dir);
  EXPECT_EQ((*listed)[1].type, ar::EntryType::dir);
  auto r = ar::extract(t.path / "n.jar", t.path / "out");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*read_file(t.path / "out/linux/x64/liblwjgl.so"), "so");
}

// Each case twice: through openat2, and one component at a time as on
// kernels without it.
class ArchiveRefusal : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Resolution, ArchiveRefusal, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Openat2"; });

TEST_P(ArchiveRefusal, RefusedArchivesWriteNothingAnywhere) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;  // part of the rendered error
    ar::Limits limits = {};
  };
  const std::string outside = unique_outside();
  std::string zeros(4 << 20, '\0');
  std::vector<TarEntry> many;
  for (int i = 0; i < 12; ++i) many.push_back({TarEntry::File, "f" + std::to_string(i), "x"});
  const std::string good_tar = tar_gz(jre_entries("jre"));
  const std::string good_zip = zip_bytes({{"a/b.txt", std::string(5000, 'b')}, {"c.txt", "c"}});
  ar::Limits small_ratio;
  small_ratio.ratio_floor = 1 << 20;
  ar::Limits few;
  few.max_entries = 10;
  ar::Limits small_total;
  small_total.max_total_bytes = 1000;

  std::vector<Case> cases = {
      {"link chain out",
       tar_gz({{TarEntry::Dir, "top/y/", "", "", 0755},
               {TarEntry::Symlink, "top/y/z", "", "."},
               {TarEntry::Symlink, "top/x", "", "y/z/z/z/../../../.."}}),
       "points outside the folder"},
      {"write through a link chain",
       tar_gz({{TarEntry::Dir, "top/y/", "", "", 0755},
               {TarEntry::Symlink, "top/y/z", "", "."},
               {TarEntry::Symlink, "top/x", "", "y/z/z/z/../../../.."},
               {TarEntry::File, "top/x/" + outside.substr(5), "owned"}}),
       "passes through a link"},
      {"write through an inner link", tar_gz({{TarEntry::Symlink, "top/dir", "", "."}, {TarEntry::File, "top/dir/f", "x"}}),
       "passes through a link"},
      {"absolute name", tar_gz({{TarEntry::File, outside, "x"}}), "unsafe entry path"},
      {"dot-dot name", tar_gz({{TarEntry::File, "top/../../" + outside.substr(5), "x"}}), "unsafe entry path"},
      {"absolute link", tar_gz({{TarEntry::Symlink, "top/link", "", "/etc/passwd"}}), "unsafe link target"},
      {"dot-dot link", tar_gz({{TarEntry::Symlink, "top/link", "", "../../outside"}}), "points outside"},
      {"dangling link", tar_gz({{TarEntry::Symlink, "top/link", "", "missing/../../.."}}), "points to nothing"},
      {"hard link out", tar_gz({{TarEntry::Hardlink, "top/hl", "", "../victim"}}), "unsafe link target"},
      {"hard link through a link",
       tar_gz({{TarEntry::Symlink, "top/up", "", "../.."}, {TarEntry::Hardlink, "top/hl", "", "top/up/victim"}}),
       "unsafe link target"},
      {"device", tar_gz({{TarEntry::Device, "top/null"}}), "unsupported entry type"},
      {"fifo", tar_gz({{TarEntry::Fifo, "top/fifo"}}), "unsupported entry type"},
      {"file over a folder", tar_gz({{TarEntry::Dir, "top/d/"}, {TarEntry::File, "top/d", "x"}}), "replace a folder"},
      {"too many entries", tar_gz(many), "more than 10 entries", few},
      {"too many bytes", tar_gz({{TarEntry::File, "big", std::string(2000, 'b')}}), "more than 1000 bytes", small_total},
      {"tar ratio bomb", tar_gz({{TarEntry::File, "zeros", zeros}}), "compressed more than 200 to 1", small_ratio},
      {"zip ratio bomb", zip_bytes({{"zeros", zeros}}), "compressed more than 200 to 1", small_ratio},
      {"truncated tar.gz", good_tar.substr(0, good_tar.size() / 2), ""},
      {"truncated zip", good_zip.substr(0, good_zip.size() - 30), "unreadable zip archive"},
      {"zip dot-dot name", zip_bytes({{"../escape", "x"}}), "unsafe entry path"},
      {"zip absolute name", zip_bytes({{outside, "x"}}), "unsafe entry path"},
      {"zip link out", zip_bytes({{"l", "../../..", 0120777}}), "points outside"},
      {"zip device", zip_bytes({{"dev", "", 020644}}), "unsupported entry type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    ASSERT_TRUE(write_file_atomic(t.path / "victim", "precious"));
    ASSERT_TRUE(write_file_atomic(t.path / "a.archive", c.bytes));
    auto before = tree(t.path);
    ar::Limits limits = c.limits;
    limits.portable_resolution = GetParam();
    auto r = ar::extract(t.path / "a.archive", t.path / "work/out", limits);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().render().find(c.error), std::string::npos) << r.error().render();
    // No half folder, no staging folder, nothing beside them or outside.
    auto after = tree(t.path);
    after.erase("work");
    EXPECT_EQ(after, before);
    EXPECT_EQ(*read_file(t.path / "victim"), "precious");
    EXPECT_EQ(fs::hard_link_count(t.path / "victim"), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.path / "outside")));
  }
  // The same resolution lets an archive's inner links through.
  TempDir t;
  ASSERT_TRUE(write_file_atomic(t.path / "ok.tar.gz", good_tar));
  ASSERT_TRUE(ar::extract(t.path / "ok.tar.gz", t.path / "out", ar::Limits{.portable_resolution = GetParam()}));
  EXPECT_EQ(*read_file(t.path / "out/jre/legal/RELEASE"), "JAVA_VERSION=\"21.0.5\"\n");
}

TEST(Archive, RemoveTreeOpensLockedFolders) {
  TempDir t;
  ASSERT_TRUE(write_file_atomic(t.path / "x/a/b/f", "1"));
  fs::create_symlink("/etc", t.path / "x/a/etc-link");
  ::chmod((t.path / "x/a/b").c_str(), 0);
  ::chmod((t.path / "x/a").c_str(), 0500);
  ASSERT_TRUE(ar::remove_tree(t.path / "x"));
  EXPECT_FALSE(fs::exists(t.path / "x"));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_TRUE(ar::remove_tree(t.path / "missing"));
}

TEST(Leftovers, NamesOfOurTemporaries) {
  // What temp_name makes is ours; names a player or a mod might choose that
  // merely look alike are not.
  EXPECT_TRUE(leftovers::is_temporary_name(temp_name("settings.json", "tmp")));
  EXPECT_TRUE(leftovers::is_temporary_name(part_path_for("/x/lib-1.0.jar").filename().string()));
  EXPECT_TRUE(leftovers::is_temporary_name("." + temp_name("New World", "restore")));
  const std::pair<const char*, bool> cases[] = {
      {"settings.json.tmp.zarvo-1a2b-3-0000ffee", true},
      {"lib-1.0.jar.part.zarvo-1a2b-0-abcdef01", true},
      {".17.unpack.zarvo-1a2b-0-abcdef01", true},
      {".17.old.zarvo-1a2b-0-abcdef01", true},
      {"1.21.json.incoming.zarvo-1a-2-00000003", true},
      {".New World.restore.zarvo-1a2b-0-abcdef01", true},
      {".minecraft.restore.zarvo-1a2b-0-abcdef01", true},
      {".New World.copy.zarvo-1a2b-0-abcdef01", true},
      {".New World__2026.zip.part.zarvo-1a2b-0-abcdef01", true},
      // A player's or a mod's names.
      {"Castle.part-2", false},
      {"Map.tmp-1", false},
      {"notes.tmp-2", false},
      {"notes.tmp-1a2b-3-ffee", false},
      {"lib-1.0.jar.part-1a2b-0-abc", false},
      {".New World.restore-1a2b-0-abc", false},
      {".restore-1a2b-0-abc", false},
      {"1.21.incoming-1a-2-3.json", false},
      {".part.zarvo-1a2b-0-abcdef01", false},
      {"x.part.zarvo-1a2b-0-abcdef0", false},
      {"x.part.zarvo-1a2b-0-ABCDEF01", false},
      {"x.draft.zarvo-1a2b-0-abcdef01", false},
      {"x.part.zarvo-1a2b-abcdef01", false},
      {"settings.json", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(leftovers::is_temporary_name(name), want) << name;
  // What earlier versions left beside their backups (their part file and
  // libzip's temporary of it), looked for only in the backups' folders.
  const std::pair<const char*, bool> former[] = {
      {".W__2026-01-01_00-00-00.zip.part-1a2b-0-abc", true},
      {".W__2026-01-01_00-00-00.zip.part-1a2b-0-abc.Xy12Zq", true},
      {".W__2026-01-01_00-00-00.zip.part-1a2b-0-abc.Xy1", false},
      {"W__2026-01-01_00-00-00.zip.part-1a2b-0-abc", false},
      {".W.zip", false},
  };
  for (const auto& [name, want] : former) EXPECT_EQ(leftovers::is_former_backup_temporary(name), want) << name;
}

TEST(Leftovers, SweepRemovesOnlyOldTemporaries) {
  TempDir t;
  const fs::path config = t.path / "config", data = t.path / "data";
  const auto start = leftovers::process_start();
  ASSERT_LT(start, std::chrono::system_clock::now());
  auto age = [](const fs::path& p) {
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(24 * 365 * 30));
  };
  auto plant = [&](const fs::path& p, bool old) {
    ASSERT_TRUE(write_file_atomic(p, "x"));
    if (old) age(p);
  };
  const auto sfx = [](int n) { return fmt::format("1a2b-{}-0000abcd", n); };
  const fs::path lib = data / "meta/libraries/a/b/1/b-1.jar";
  const fs::path saves = data / "instances/1/minecraft/saves";
  plant(config / "settings.json", true);
  plant(config / ("settings.json.tmp.zarvo-" + sfx(1)), true);
  plant(config / ("settings.json.tmp.zarvo-" + sfx(2)), false);  // a writer of this run
  plant(lib, true);
  plant(lib.string() + ".part.zarvo-" + sfx(3), true);
  plant(lib.string() + ".part.zarvo-" + sfx(4), false);
  plant(data / ("meta/assets/objects/ab/abcd.part.zarvo-" + sfx(5)), true);
  plant(data / ("cache/java-17.tar.gz.part.zarvo-" + sfx(6)), true);
  plant(data / ("meta/versions/1.21/1.21.json.incoming.zarvo-" + sfx(7)), true);
  // An unpack staging folder its owner can't enter any more.
  const fs::path staging = data / ("java/.17.unpack.zarvo-" + sfx(8));
  plant(staging / "jre/bin/java", false);
  ::chmod((staging / "jre/bin").c_str(), 0);
  ::chmod((staging / "jre").c_str(), 0555);
  age(staging);
  plant(data / ("java/.21.unpack.zarvo-" + sfx(9)) / "x", false);  // an unpack of this run
  // Staging of an instance's restores, copies and backups.
  const fs::path restore = data / ("instances/1/.minecraft.restore.zarvo-" + sfx(10));
  plant(restore / "mods/a.jar", true);
  age(restore);
  plant(saves / (".W.copy.zarvo-" + sfx(11)), true);
  plant(saves / "W/level.dat", true);
  plant(data / ("instances/1/minecraft/mods/x.jar.part.zarvo-" + sfx(12)), true);
  plant(data / ("backups/1/worlds/.W__1.zip.part.zarvo-" + sfx(13)), true);
  // Copies of whole instances stage beside them; removed ones are set aside there.
  const fs::path instance_copy = data / ("instances/.2.copy.zarvo-" + sfx(16));
  plant(instance_copy / "minecraft/options.txt", true);
  age(instance_copy);
  const fs::path removed_instance = data / ("instances/.3.old.zarvo-" + sfx(17));
  plant(removed_instance / "instance.json", true);
  age(removed_instance);
  plant(data / ("instances/.4.copy.zarvo-" + sfx(18)) / "instance.json", false);  // a copy of this run
  // What an earlier version left beside a killed backup.
  plant(data / "backups/1/worlds/.W__2.zip.part-7-7-7", true);
  plant(data / "backups/1/worlds/.W__2.zip.part-7-7-7.aB3xYz", true);
  // A player's files and worlds that only look like temporaries stay, old or not.
  const char* theirs[] = {"Castle.part-2", "Map.tmp-1", ".W.restore-1a2b-0-abc", "r.0.0.mca.part-1a2b-0-abc"};
  for (const char* name : theirs) plant(saves / name / "level.dat", true), age(saves / name);
  plant(data / "instances/1/minecraft/notes.tmp-2", true);
  plant(data / "instances/1/minecraft/config/mod.cfg.tmp-1a2b-0-abc", true);
  plant(data / "meta/libraries/x.jar.part-1a2b-0-abc", true);
  // Ours, but where we never write: not looked at.
  plant(data / ("instances/1/minecraft/resourcepacks/p.zip.part.zarvo-" + sfx(14)), true);
  // A link named like a temporary is never followed nor its target removed.
  fs::create_directories(t.path / "elsewhere");
  fs::create_symlink(t.path / "elsewhere", data / ("meta/link.part.zarvo-" + sfx(15)));

  std::vector<std::string> logged;
  const size_t removed =
      leftovers::sweep_at_start(config, data, [&](const fs::path& p) { logged.push_back(p.lexically_relative(t.path)); });
  EXPECT_EQ(removed, 14u);
  EXPECT_EQ(logged.size(), removed);
  auto left = tree(t.path);
  std::set<std::string> ours_left;
  for (const auto& p : left)
    if (leftovers::is_temporary_name(fs::path(p).filename().string()) ||
        leftovers::is_former_backup_temporary(fs::path(p).filename().string()))
      ours_left.insert(p);
  EXPECT_EQ(ours_left, (std::set<std::string>{
                           "config/settings.json.tmp.zarvo-" + sfx(2),
                           "data/meta/libraries/a/b/1/b-1.jar.part.zarvo-" + sfx(4),
                           "data/java/.21.unpack.zarvo-" + sfx(9),
                           "data/instances/1/minecraft/resourcepacks/p.zip.part.zarvo-" + sfx(14),
                           "data/meta/link.part.zarvo-" + sfx(15),
                           "data/instances/.4.copy.zarvo-" + sfx(18),
                       }));
  for (const char* name : theirs) EXPECT_TRUE(left.count("data/instances/1/minecraft/saves/" + std::string(name) + "/level.dat")) << name;
  for (const char* kept : {"data/instances/1/minecraft/notes.tmp-2", "data/instances/1/minecraft/config/mod.cfg.tmp-1a2b-0-abc",
                           "data/meta/libraries/x.jar.part-1a2b-0-abc", "config/settings.json",
                           "data/instances/1/minecraft/saves/W/level.dat", "elsewhere"})
    EXPECT_TRUE(left.count(kept)) << kept;

  // Before a download: only the target's own old part files, also those an
  // earlier version named "<target>.part-<suffix>".
  plant(lib.string() + ".part.zarvo-" + sfx(20), true);
  plant(lib.string() + ".part-7-7-7", true);
  plant(lib.string() + "x.part.zarvo-" + sfx(21), true);
  EXPECT_EQ(leftovers::sweep_parts_of(lib, start), 2u);
  EXPECT_TRUE(fs::exists(lib.string() + "x.part.zarvo-" + sfx(21)));
  EXPECT_TRUE(fs::exists(lib.string() + ".part.zarvo-" + sfx(4)));
}

namespace {

struct Written {
  std::string name;
  int method;
  unsigned mode;
  std::string data;
};

// Every entry of a zip as libzip reads it back (CRCs checked).
std::vector<Written> read_back(const fs::path& p) {
  std::vector<Written> out;
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_TRUE(z) << p;
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(z, idx, 0, &st);
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(z, idx, 0, &os, &attr);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, idx, 0);
    EXPECT_TRUE(f);
    if (f) {
      EXPECT_EQ(zip_fread(f, data.data(), data.size()), static_cast<zip_int64_t>(data.size()));
      EXPECT_EQ(zip_fclose(f), 0) << st.name;
    }
    out.push_back({st.name, st.comp_method, attr >> 16, data});
  }
  zip_discard(z);
  return out;
}

archive::ZipWriteOptions backup_like() {
  archive::ZipWriteOptions o;
  o.stored = [](std::string_view n) { return n.ends_with(".mca"); };
  o.skip = [](std::string_view n) { return n == "session.lock"; };
  return o;
}

}  // namespace

TEST(ArchiveWrite, EntriesKeepTheirModesAndReadBackWhole) {
  TempDir t;
  const fs::path w = t.path / "World";
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_TRUE(write_file_atomic(w / "level.dat", "level", 0644));
  ASSERT_TRUE(write_file_atomic(w / "region/r.0.0.mca", big, 0640));
  ASSERT_TRUE(write_file_atomic(w / "secret.json", "{}", 0600));
  ASSERT_TRUE(write_file_atomic(w / "run.sh", "#!/bin/sh", 04755));
  ASSERT_TRUE(write_file_atomic(w / "session.lock", "lock"));
  ASSERT_TRUE(write_file_atomic(w / "empty", ""));
  fs::create_directories(w / "no-files-here");
  fs::create_symlink("/etc/passwd", w / "link");
  fs::create_directory_symlink(t.path, w / "loop");
  ::mkfifo((w / "fifo").c_str(), 0644);
  // The source itself is looked at through its link.
  fs::create_directory_symlink(w, t.path / "Shared");

  auto r = archive::write_zip(t.path / "out.zip", {{t.path / "Shared", "W"}, {t.path / "missing", "gone"}},
                              backup_like());
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->entries, 5u);
  EXPECT_TRUE(r->vanished.empty());
  EXPECT_EQ(mode_of(t.path / "out.zip"), 0600u);
  std::map<std::string, Written> got;
  for (auto& e : read_back(t.path / "out.zip")) got[e.name] = e;
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got["W/level.dat"].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(got["W/level.dat"].mode, 0100644u);
  EXPECT_EQ(got["W/region/r.0.0.mca"].method, ZIP_CM_STORE);
  EXPECT_EQ(got["W/region/r.0.0.mca"].data, big);
  EXPECT_EQ(got["W/region/r.0.0.mca"].mode, 0100640u);
  EXPECT_EQ(got["W/secret.json"].mode, 0100600u);
  EXPECT_EQ(got["W/run.sh"].mode, 0100755u);  // no set-id bits
  EXPECT_EQ(got["W/empty"].data, "");

  // Unpacked again: the same bytes and modes, the owner keeping access.
  ASSERT_TRUE(archive::extract(t.path / "out.zip", t.path / "back"));
  EXPECT_EQ(*read_file(t.path / "back/W/region/r.0.0.mca"), big);
  EXPECT_EQ(mode_of(t.path / "back/W/secret.json"), 0600u);
  EXPECT_EQ(mode_of(t.path / "back/W/run.sh"), 0755u);

  // Nothing to add is still a valid, empty archive; an existing path is never replaced.
  auto empty = archive::write_zip(t.path / "empty.zip", {{t.path / "missing", "x"}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(archive::list(t.path / "empty.zip"));
  EXPECT_FALSE(archive::write_zip(t.path / "empty.zip", {{w, "W"}}));
  EXPECT_TRUE(archive::list(t.path / "empty.zip"));
}

TEST(ArchiveWrite, FilesThatVanishMidWriteAreLeftOutAndNamed) {
  TempDir t;
  const fs::path w = t.path / "World";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(write_file_atomic(w / fmt::format("f{}.dat", i), "data"));
  fs::create_directories(w / "sub");
  ASSERT_TRUE(write_file_atomic(w / "sub/inner.dat", "data"));
  // The game saves during the backup: the first file read removes all the
  // others (and their folder), after the walk has listed them.
  auto options = backup_like();
  bool first = true;
  std::string kept;
  options.skip = [&](std::string_view name) {
    if (first) {
      first = false;
      kept = std::string(name);
      for (auto& e : fs::directory_iterator(w))
        if (e.path().filename() != kept) fs::remove_all(e.path());
    }
    return false;
  };
  auto r = archive::write_zip(t.path / "out.zip", {{w, "W"}}, options);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->entries, 1u);
  EXPECT_EQ(r->vanished.size(), 5u);  // four files and the folder
  auto entries = read_back(t.path / "out.zip");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "W/" + kept);
}

TEST(ArchiveWrite, AStopRequestRemovesWhatWasWritten) {
  TempDir t;
  const fs::path w = t.path / "World";
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(write_file_atomic(w / fmt::format("f{}.dat", i), std::string(1 << 20, 'x')));
  for (int when : {0, 2}) {
    std::stop_source stop;
    auto options = backup_like();
    int seen = 0;
    options.skip = [&](std::string_view) {
      if (seen++ == when) stop.request_stop();
      return false;
    };
    if (when == 0) stop.request_stop();
    auto r = archive::write_zip(t.path / "out.zip", {{w, "W"}}, options, stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().canceled);
    EXPECT_FALSE(fs::exists(t.path / "out.zip"));
  }
  // An unpack stopped half-way leaves nothing either.
  ASSERT_TRUE(archive::write_zip(t.path / "whole.zip", {{w, "W"}}, backup_like()));
  std::stop_source stop;
  stop.request_stop();
  Status s = archive::extract(t.path / "whole.zip", t.path / "unpacked", {}, stop.get_token());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().canceled);
  for (auto& e : fs::directory_iterator(t.path))
    EXPECT_TRUE(e.path().filename() == "World" || e.path().filename() == "whole.zip") << e.path();
}

TEST(ArchiveWrite, ReadEntryHonoursItsCap) {
  TempDir t;
  ASSERT_TRUE(write_file_atomic(t.path / "a.jar", fixtures::zip_bytes({{"fabric.mod.json", "{\"id\":\"x\"}"},
                                                                       {"big.bin", std::string(5000, 'b')}})));
  auto small = archive::read_entry(t.path / "a.jar", "fabric.mod.json", 100);
  ASSERT_TRUE(small && *small);
  EXPECT_EQ(**small, "{\"id\":\"x\"}");
  auto missing = archive::read_entry(t.path / "a.jar", "quilt.mod.json", 100);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(archive::read_entry(t.path / "a.jar", "big.bin", 4999));
  EXPECT_TRUE(archive::read_entry(t.path / "a.jar", "big.bin", 5000));
  ASSERT_TRUE(write_file_atomic(t.path / "not.jar", "not a zip"));
  EXPECT_FALSE(archive::read_entry(t.path / "not.jar", "x", 10));
}

TEST(ArchiveWrite, BackupLimitsTakeWhatBackupsHold) {
  // 200,001 entries read one by one: a minute of CPU under AddressSanitizer
  // for the same few functions the small archives here already take through
  // it. The release stage runs this program too.
  if (zarvo::test::kAddressSanitizer) GTEST_SKIP() << "too large for AddressSanitizer; runs in the release stage";
  TempDir t;
  // 9 GiB stored in one entry and more entries than a download may have: a
  // backup's size, not a bomb. (Stored zeros are holes: nothing is written.)
  std::vector<fixtures::SparseZipEntry> entries{{"W/region/r.0.0.mca", uint64_t{9} << 30}};
  for (int i = 0; i < 200'001; ++i) entries.push_back({fmt::format("W/d/{}", i)});
  fixtures::write_sparse_zip(t.path / "big.zip", entries);
  EXPECT_FALSE(archive::list(t.path / "big.zip"));
  uint64_t total = 0, count = 0;
  ASSERT_TRUE(archive::for_each_entry(t.path / "big.zip", archive::backup_limits(), [&](const archive::Entry& e) {
    total += e.size;
    ++count;
    return Status{};
  }));
  EXPECT_EQ(total, uint64_t{9} << 30);
  EXPECT_EQ(count, entries.size());

  // Deflated entries beyond what deflate can reach: entries sharing their
  // data. Stored zeros never count against the ratio.
  std::vector<fixtures::SparseZipEntry> bomb{{"W/a", uint64_t{64} << 20, true}};
  for (int i = 0; i < 40; ++i) bomb.push_back({fmt::format("W/b{}", i), uint64_t{64} << 20, true, 0});
  fixtures::write_sparse_zip(t.path / "bomb.zip", bomb);
  EXPECT_FALSE(archive::list(t.path / "bomb.zip", archive::backup_limits()));
  fixtures::write_sparse_zip(t.path / "honest.zip", {{"W/a", uint64_t{64} << 20, true}});
  EXPECT_TRUE(archive::list(t.path / "honest.zip", archive::backup_limits()));
}

namespace {

// What a read of a bundled jar gave: "partial:<text>" when the local headers
// were believed, "whole:<text>" when the jar was read whole and its directory
// found the entry, "whole:-" when it did not, "none" when it didn't open.
std::string nested_outcome(const std::string& outer_bytes, uint64_t cap = 1 << 20) {
  TempDir t;
  if (!write_file_atomic(t.path / "outer.jar", outer_bytes)) return "write failed";
  auto outer = ar::ZipEntries::open(t.path / "outer.jar");
  if (!outer) return "outer: " + outer.error().render();
  int calls = 0;
  auto read = outer->read_nested(
      "META-INF/jars/inner.jar", cap, 4096, [](std::string_view n) { return n == "fabric.mod.json"; },
      [&calls](const std::map<std::string, std::string>& texts) {
        ++calls;
        return texts.contains("fabric.mod.json") ? ar::NestedStep::stop : ar::NestedStep::more;
      });
  if (!read) return "error";
  if (!*read) return "absent";
  if ((*read)->partial) {
    if (calls != 1 || (*read)->texts.size() != 1) return "partial with " + std::to_string(calls) + " calls";
    return "partial:" + (*read)->texts.at("fabric.mod.json");
  }
  if (!(*read)->texts.empty()) return "whole with texts";
  if (!(*read)->whole) return "none";
  auto text = (*read)->whole->read("fabric.mod.json", 4096);
  if (!text) return "whole: " + text.error().render();
  return "whole:" + (*text ? **text : std::string("-"));
}

std::string classes(int n, size_t size) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(size, static_cast<char>('a' + i % 26)) + std::to_string(i);
  return out;
}

}  // namespace

TEST(NestedZip, BelievesOnlyLocalHeadersThatCheckOut) {
  const std::string meta = R"({"id":"inner","version":"1.0"})";
  using D = SizesAfterData;
  auto entries = [&](D descriptor, bool deflated, bool meta_last) {
    std::vector<RawZipEntry> e;
    e.push_back({"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n", deflated, descriptor});
    if (!meta_last) e.push_back({"fabric.mod.json", meta, deflated, descriptor});
    for (int i = 0; i < 40; ++i)
      e.push_back({"net/x/C" + std::to_string(i) + ".class", classes(3, 700 + i), deflated, descriptor});
    if (meta_last) e.push_back({"fabric.mod.json", meta, deflated, descriptor});
    return e;
  };
  auto with = [](std::vector<RawZipEntry> e, const std::function<void(std::vector<RawZipEntry>&)>& change) {
    change(e);
    return e;
  };
  auto at = [](std::vector<RawZipEntry>& e, std::string_view name) -> RawZipEntry& {
    return *std::find_if(e.begin(), e.end(), [&](const RawZipEntry& x) { return x.name == name; });
  };
  const std::string inner = raw_zip_bytes(entries(D::no, true, false));
  const std::string meta_last = raw_zip_bytes(entries(D::with_signature, true, true));
  struct Case {
    const char* name;
    std::string inner;
    std::string expect;
  } cases[] = {
      {"sizes in the headers", inner, "partial:" + meta},
      {"metadata last", raw_zip_bytes(entries(D::no, true, true)), "partial:" + meta},
      {"sizes after the data, signed", raw_zip_bytes(entries(D::with_signature, true, true)), "partial:" + meta},
      {"sizes after the data, unsigned", raw_zip_bytes(entries(D::without_signature, true, true)), "partial:" + meta},
      {"stored entries", raw_zip_bytes(entries(D::no, false, true)), "partial:" + meta},
      // A stored entry's end is known only from its header.
      {"stored with sizes after the data", raw_zip_bytes(entries(D::with_signature, false, true)), "whole:" + meta},
      {"no metadata", raw_zip_bytes(with(entries(D::no, true, true), [](auto& e) { e.pop_back(); })), "whole:-"},
      {"the header names it differently",
       raw_zip_bytes(with(entries(D::no, true, false),
                          [&](auto& e) { at(e, "fabric.mod.json").local_name = "x.json"; })),
       "whole:" + meta},
      // Only the directory knows, and it is not read: a header that checks
      // out is believed, as a reader of the stream (Java's ZipInputStream)
      // believes it.
      {"the directory names it differently",
       raw_zip_bytes(with(entries(D::no, true, true),
                          [&](auto& e) {
                            at(e, "fabric.mod.json").local_name = "fabric.mod.json";
                            at(e, "fabric.mod.json").name = "x.json";
                          })),
       "partial:" + meta},
      {"a wrong CRC in the header",
       raw_zip_bytes(with(entries(D::no, true, false), [&](auto& e) { at(e, "fabric.mod.json").local_crc = 1; })),
       "whole:" + meta},
      {"a wrong size in an earlier header",
       raw_zip_bytes(with(entries(D::no, true, true),
                          [&](auto& e) { at(e, "net/x/C3.class").local_compressed_size = 17; })),
       "whole:" + meta},
      {"a descriptor that disagrees",
       raw_zip_bytes(with(entries(D::with_signature, true, true),
                          [&](auto& e) { at(e, "net/x/C3.class").local_compressed_size = 1; })),
       "whole:" + meta},
      {"cut before the metadata", meta_last.substr(0, meta_last.find("fabric.mod.json") - 30), "none"},
      {"cut after the metadata", meta_last.substr(0, meta_last.find("fabric.mod.json") + 100), "partial:" + meta},
      {"not a zip", std::string(5000, 'x'), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nested_outcome(zip_bytes({{"META-INF/MANIFEST.MF", "x"}, {"META-INF/jars/inner.jar", c.inner}})),
              c.expect);
    // Stored in the outer jar instead of deflated.
    EXPECT_EQ(nested_outcome(raw_zip_bytes({{"META-INF/jars/inner.jar", c.inner, false}})), c.expect);
    // With a comment after the directory's end record.
    std::string commented = zip_bytes({{"META-INF/jars/inner.jar", c.inner}});
    const std::string comment = "built by hand; PK\x05\x06 is no record here";
    commented[commented.size() - 2] = static_cast<char>(comment.size());
    EXPECT_EQ(nested_outcome(commented + comment), c.expect);
    // Compressed by a method read only through libzip.
    EXPECT_EQ(nested_outcome(zip_bytes({{"META-INF/jars/inner.jar", c.inner, 0, ZIP_CM_BZIP2}})), c.expect);
  }
}

TEST(NestedZip, CapsHoldForTheJarAndWhatIsUnpackedToSkipAnEntry) {
  const std::string meta = R"({"id":"inner"})";
  // A skipped entry that unpacks far past the cap, its end known only by
  // unpacking it: the walk gives up there and the jar is read whole instead.
  const std::string bomb = raw_zip_bytes(
      {{"zeros.bin", std::string(4 << 20, '\0'), true, SizesAfterData::with_signature}, {"fabric.mod.json", meta}});
  ASSERT_LT(bomb.size(), 64u << 10);
  EXPECT_EQ(nested_outcome(zip_bytes({{"META-INF/jars/inner.jar", bomb}}), 64 << 10), "whole:" + meta);
  // The metadata past its own cap is not read from the headers either.
  const std::string big = raw_zip_bytes({{"fabric.mod.json", std::string(5000, ' ') + meta}});
  EXPECT_EQ(nested_outcome(zip_bytes({{"META-INF/jars/inner.jar", big}})),
            "whole: " + std::string("entry \"fabric.mod.json\" is larger than 4096 bytes"));
  // A jar larger than its cap is refused, however early its metadata comes.
  const std::string padded = raw_zip_bytes({{"fabric.mod.json", meta}, {"pad.bin", classes(26, 4000), false}});
  EXPECT_EQ(nested_outcome(zip_bytes({{"META-INF/jars/inner.jar", padded}}), padded.size() - 1), "error");
  EXPECT_EQ(nested_outcome(zip_bytes({{"META-INF/jars/inner.jar", padded}}), padded.size()), "partial:" + meta);
  EXPECT_EQ(nested_outcome(zip_bytes({{"META-INF/jars/other.jar", padded}})), "absent");
}
