// The optimiser's rules on small inputs: tiers and texts, the memory rule,
// the video option rules and their descriptions, options.txt kept line for
// line, the loaded-version rule, the hardware probe's parsers and thread
// count, Sodium's threads, backup.json and the change ids.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "optimizer/apply.hpp"
#include "optimizer/hardware.hpp"
#include "optimizer/options.hpp"
#include "optimizer/plan.hpp"

namespace zarvo::optimizer {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed at the end.
struct Scratch {
  // mkdtemp writes the last six characters of the template in place, so it needs the string's own
  // writable buffer. The folder it makes is new, so tests running side by side don't share one.
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "zarvo-opt-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // ASSERT_TRUE returns from put alone, not from the test that called it. Nested names such as
  // fs/a/b/cpu.max are passed without making the folders first, so the helper leans on
  // write_file_atomic to make them.
  void put(const fs::path& rel, const std::string& bytes) { ASSERT_TRUE(write_file_atomic(dir / rel, bytes)); }
  fs::path dir;
};

TEST(OptimizerRules, TierAndHardwareText) {
  struct Case {
    unsigned threads;
    uint64_t mb;
    const char* tier;
  };
  // The rows sit on the edges, and the weaker part decides: 16 threads with 8192 MiB is low by its
  // memory, 4 threads with 65536 MiB is low by its threads, and high starts at 9 threads together
  // with 16385 MiB, one MiB past 16 GiB.
  for (const Case& c : std::vector<Case>{{16, 8192, "low"},
                                         {8, 65536, "mid"},
                                         {9, 16384, "mid"},
                                         {9, 16385, "high"},
                                         {4, 65536, "low"},
                                         {5, 8193, "mid"}})
    EXPECT_EQ(machine_tier(c.threads, c.mb), c.tier) << c.threads << " " << c.mb;
}

// The two memory rows around 15.5 GB show the rounding: 15871 MiB / 1024 is 15.499 and gives 15,
// 16000 MiB / 1024 is 15.625 and gives 16.
TEST(OptimizerRules, HardwareTextTakesTheCountsFormAndRoundsTheMemory) {
  struct Case {
    unsigned threads;
    uint64_t mb;
    const char* cs;
    const char* en;
  };
  // Czech: 1, then 2 to 4, then everything else (0 and 22 too); memory to the nearest GB.
  for (const Case& c : {Case{1, 2048, "1 vlákno CPU, 2 GB RAM", "1 CPU thread, 2 GB RAM"},
                        Case{2, 4096, "2 vlákna CPU, 4 GB RAM", "2 CPU threads, 4 GB RAM"},
                        Case{4, 8192, "4 vlákna CPU, 8 GB RAM", "4 CPU threads, 8 GB RAM"},
                        Case{5, 8192, "5 vláken CPU, 8 GB RAM", "5 CPU threads, 8 GB RAM"},
                        Case{12, 16000, "12 vláken CPU, 16 GB RAM", "12 CPU threads, 16 GB RAM"},
                        Case{12, 15871, "12 vláken CPU, 15 GB RAM", "12 CPU threads, 15 GB RAM"},
                        Case{22, 65536, "22 vláken CPU, 64 GB RAM", "22 CPU threads, 64 GB RAM"},
                        Case{0, 0, "0 vláken CPU, 0 GB RAM", "0 CPU threads, 0 GB RAM"}}) {
    EXPECT_EQ(hardware_text(c.threads, c.mb, false), c.cs) << c.threads;
    EXPECT_EQ(hardware_text(c.threads, c.mb, true), c.en) << c.threads;
  }
}

TEST(OptimizerRules, InstallModsTitleTakesTheCountsForm) {
  struct Case {
    size_t count;
    const char* cs;
    const char* en;
  };
  // Czech: 1, then 2 to 4, then everything else (22 too).
  for (const Case& c : {Case{1, "Doinstalovat 1 výkonový mod", "Install 1 performance mod"},
                        Case{2, "Doinstalovat 2 výkonové mody", "Install 2 performance mods"},
                        Case{4, "Doinstalovat 4 výkonové mody", "Install 4 performance mods"},
                        Case{5, "Doinstalovat 5 výkonových modů", "Install 5 performance mods"},
                        Case{11, "Doinstalovat 11 výkonových modů", "Install 11 performance mods"},
                        Case{22, "Doinstalovat 22 výkonových modů", "Install 22 performance mods"}}) {
    EXPECT_EQ(install_mods_title(c.count, false), c.cs) << c.count;
    EXPECT_EQ(install_mods_title(c.count, true), c.en) << c.count;
  }
}

TEST(OptimizerRules, MemoryRuleAndTexts) {
  // MiB are divided by 1024 and shown with one decimal, which is dropped when it is zero: 2500 is
  // 2.44 and gives 2.4, 8150 is 7.96, rounds to 8.0 and reads 8 GB, 10000 is 9.77 and gives 9.8.
  EXPECT_EQ(memory_text(8192), "8 GB");
  EXPECT_EQ(memory_text(2500), "2.4 GB");
  EXPECT_EQ(memory_text(8150), "8 GB");
  EXPECT_EQ(memory_text(10000), "9.8 GB");

  // Too much: C = 10000 on 16 GiB with 50 mods.
  auto high = memory_change(10000, 16384, 50, true);
  ASSERT_TRUE(high);
  // The id carries the new size in MiB, the form that ram_of_ids reads back in the RamIds test, so
  // the two have to change together.
  EXPECT_EQ(high->id, "ram:6144");
  EXPECT_EQ(high->group, "memory");
  EXPECT_EQ(high->title, "Memory for the game");
  EXPECT_EQ(high->from, "9.8 GB");
  EXPECT_EQ(high->to, "6 GB");
  EXPECT_EQ(high->detail, "More memory than the game needs takes RAM from the system and the game stutters.");
  // Too little on 16 GiB with 130 mods: the tier asks 6144 MiB, the mods
  // only 4096, so the text names the machine, in Czech.
  auto low = memory_change(2048, 16384, 130, false);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->id, "ram:6144");
  EXPECT_EQ(low->title, "Paměť pro hru");
  EXPECT_EQ(low->detail, "Na počítač s 16 GB RAM je to málo, hra by čistila paměť příliš často.");
  // Too little for 130 mods where the mods ask the most (6000 MiB machine, capped at 3600).
  auto mods = memory_change(2048, 6000, 130, false);
  ASSERT_TRUE(mods);
  EXPECT_EQ(mods->id, "ram:3600");
  EXPECT_EQ(mods->detail, "Na 130 modů je to málo, hra by čistila paměť příliš často.");
  EXPECT_EQ(memory_change(2048, 6000, 130, true)->detail,
            "Too little for 130 mods; the game would collect garbage too often.");
  // Close enough, and a value near the 32-bit limit that must not wrap around.
  EXPECT_FALSE(memory_change(5700, 16384, 50, true));
  auto huge = memory_change(4294967295u, 16384, 10, true);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->id, "ram:6144");
  // The cap wins on a small machine: 6/10 of 4000 MiB.
  EXPECT_EQ(memory_change(1024, 4000, 200, true)->id, "ram:2400");
  // Too little where the machine's tier, not the mod count, asks for more:
  // 16 GiB asks 8192 MiB, 30 mods only 2048.
  auto tier = memory_change(4096, 32768, 30, true);
  ASSERT_TRUE(tier);
  EXPECT_EQ(tier->id, "ram:8192");
  EXPECT_EQ(tier->detail, "Too little for a computer with 32 GB RAM; the game would collect garbage too often.");
  EXPECT_EQ(memory_change(4096, 32768, 30, false)->detail,
            "Na počítač s 32 GB RAM je to málo, hra by čistila paměť příliš často.");
  // Mods and tier asking the same: the mods are named.
  EXPECT_EQ(memory_change(2048, 10000, 150, true)->detail,
            "Too little for 150 mods; the game would collect garbage too often.");
}

// Returns a value, so ASSERT, which leaves with a bare return, can't be used here. A failed parse
// is recorded by EXPECT_TRUE, and the caller goes on with an empty file instead of reading an
// empty result.
OptionsFile options(const std::string& text) {
  auto f = parse_options(text);
  EXPECT_TRUE(f);
  return f ? *f : OptionsFile{};
}

// Flattens a change into one line such as "maxFps=260 120 FPS -> Unlimited", so a single vector
// comparison checks the key, the raw value to write, both shown texts and the order of the
// changes.
std::vector<std::string> ids_of(const std::vector<VideoChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.key + "=" + c.target + " " + c.from + " -> " + c.to);
  return out;
}

TEST(OptimizerRules, VideoRulesPerTier) {
  using V = std::vector<std::string>;
  struct Case {
    const char* tier;
    const char* file;
    V want;
  };
  // Limits are the last value left alone: on mid 12 chunks stay and 13 becomes 12. Numbers are
  // compared as numbers but shown as written, so +7 is over 6 and reads "+7 chunks"; far and the
  // 20-digit value don't give a usable number and are left alone. A frame limit of 120 is raised,
  // while 240, 260 and 0 stay.
  for (const Case& c : std::vector<Case>{
           {"low", "graphicsMode:1\n", V{"graphicsMode=0 Fancy -> Fast"}},
           // Rule 1 claims the key on the low tier, so Fabulous stays.
           {"low", "graphicsMode:2\n", V{}},
           {"low", "graphicsMode:\"fabulous\"\n", V{}},
           {"mid", "graphicsMode:1\n", V{}},
           {"mid", "graphicsMode:2\n", V{"graphicsMode=1 Fabulous -> Fancy"}},
           {"low", "renderClouds:\"true\"\n", V{"renderClouds=\"fast\" On -> Fast"}},
           {"mid", "renderClouds:\"true\"\n", V{}},
           {"low", "particles:0\n", V{"particles=1 All -> Decreased"}},
           {"high", "entityShadows:true\n", V{}},
           {"mid", "entityShadows: true \n", V{"entityShadows=false On -> Off"}},
           {"high", "maxFps:120\n", V{"maxFps=260 120 FPS -> Unlimited"}},
           {"high", "maxFps:260\nenableVsync:false\n", V{}},
           {"high", "maxFps:240\n", V{}},
           {"high", "maxFps:0\n", V{}},
           {"high", "enableVsync:true\n", V{"enableVsync=false On -> Off"}},
           {"high", "biomeBlendRadius:2\n", V{}},
           {"high", "biomeBlendRadius:5\n", V{"biomeBlendRadius=1 5 -> 1"}},
           {"mid", "renderDistance:12\n", V{}},
           {"mid", "renderDistance:13\n", V{"renderDistance=12 13 chunks -> 12 chunks"}},
           {"high", "renderDistance:16\n", V{}},
           {"low", "simulationDistance:far\n", V{}},
           {"low", "simulationDistance:+7\n", V{"simulationDistance=6 +7 chunks -> 6 chunks"}},
           {"low", "simulationDistance:99999999999999999999\n", V{}},
           // Keys are exact and only the first line of a key counts.
           {"high", " maxFps:30\nmaxFps:260\nmaxFps:30\n", V{}},
           // Rule order, not file order.
           {"low", "renderDistance:32\nmaxFps:60\nparticles:0\n",
            V{"particles=1 All -> Decreased", "maxFps=260 60 FPS -> Unlimited", "renderDistance=8 32 chunks -> 8 chunks"}},
           {"low", "", V{}},
       })
    EXPECT_EQ(ids_of(plan_option_changes(c.tier, options(c.file), true)), c.want) << c.tier << " " << c.file;
}

// The values are raw text from options.txt. Quotes and outer spaces come off before the lookup,
// and a value or key without a text of its own is shown as it stands: particles 2 stays 2, gamma
// just loses its quotes, and x still gets the word chunks.
TEST(OptimizerRules, OptionDescriptionsInBothLanguages) {
  struct Case {
    const char* key;
    const char* value;
    const char* en;
    const char* cs;
  };
  for (const Case& c : std::vector<Case>{{"maxFps", "260", "Unlimited", "Neomezený"},
                                         {"maxFps", " 90 ", "90 FPS", "90 FPS"},
                                         {"particles", "0", "All", "Všechny"},
                                         {"particles", "1", "Decreased", "Omezené"},
                                         {"particles", "2", "2", "2"},
                                         {"enableVsync", "true", "On", "Zapnuto"},
                                         {"entityShadows", "false", "Off", "Vypnuto"},
                                         {"graphicsMode", "fast", "Fast", "Rychlá"},
                                         {"graphicsMode", "1", "Fancy", "Pěkná"},
                                         {"graphicsMode", "\"fabulous\"", "Fabulous", "Úžasná"},
                                         {"renderClouds", "\"true\"", "On", "Zapnuto"},
                                         {"renderClouds", "\"fast\"", "Fast", "Rychlé"},
                                         {"renderClouds", "false", "Off", "Vypnuto"},
                                         {"renderDistance", "12", "12 chunks", "12 chunků"},
                                         {"simulationDistance", "x", "x chunks", "x chunků"},
                                         {"biomeBlendRadius", "5", "5", "5"},
                                         {"gamma", "\"0.5\"", "0.5", "0.5"}}) {
    EXPECT_EQ(describe_option_value(c.key, c.value, true), c.en) << c.key << c.value;
    EXPECT_EQ(describe_option_value(c.key, c.value, false), c.cs) << c.key << c.value;
  }
  // The index is in range because the same input gives exactly one change in VideoRulesPerTier;
  // the language changes the texts, not which rules apply.
  EXPECT_EQ(plan_option_changes("low", options("graphicsMode:1\n"), false)[0].label, "Grafika");
}

TEST(OptimizerRules, OptionsFileKeepsUnchangedLines) {
  // A Windows line end, a "key:" line, a line without ':' and no final newline.
  const std::string text = "version:3465\r\nlastServer:\nrenderDistance:8\r\nnot an option\nmaxFps:60";
  OptionsFile f = options(text);
  EXPECT_EQ(options_text(f), text);
  // A key that isn't in the file is reported with false and not appended: the final text below has
  // no line for it.
  EXPECT_FALSE(set_option(f, "missing", "1"));
  EXPECT_TRUE(set_option(f, "maxFps", "60"));  // the same value changes nothing
  EXPECT_FALSE(any_changed(f));
  EXPECT_TRUE(set_option(f, "renderDistance", "12"));
  EXPECT_TRUE(set_option(f, "lastServer", "a=b"));
  EXPECT_TRUE(any_changed(f));
  EXPECT_EQ(options_text(f), "version:3465\r\nlastServer:a=b\nrenderDistance:12\r\nnot an option\nmaxFps:60");
  EXPECT_FALSE(parse_options("key:\xff\n"));  // not UTF-8
  EXPECT_TRUE(parse_options("")->lines.empty());
}

TEST(OptimizerRules, OptionIdsThatCouldAddLinesAreIgnored) {
  using P = std::pair<std::string, std::string>;
  // The id is cut at the first equals sign, so a=b survives whole as a value, and k= is accepted
  // with an empty value.
  EXPECT_EQ(option_change_of_id("opt:renderDistance=12"), P("renderDistance", "12"));
  EXPECT_EQ(option_change_of_id("opt:lastServer=a=b"), P("lastServer", "a=b"));
  EXPECT_EQ(option_change_of_id("opt:k="), P("k", ""));
  // The value of an id ends up in a line of options.txt, where a line break would start a second
  // option, so CR, LF and NUL are refused. The length 10 is given because a string built from the
  // bare pointer would end at the embedded NUL and become the valid opt:a=1.
  for (std::string bad : {std::string("opt:renderDistance"), std::string("renderDistance=1"), std::string("opt:a:b=1"),
                          std::string("opt:a=1\nevil:1"), std::string("opt:a\r=1"), std::string("opt:a=1\0x", 10)})
    EXPECT_FALSE(option_change_of_id(bad)) << bad;
}

TEST(OptimizerRules, LoadedVersionFromTheLog) {
  // The lines probe the list's rules: entries after the Loading line with a dash or a branch mark
  // count, while the indented sodium 0.7.0 without a mark doesn't replace 0.6.0, and the bare
  // lithium doesn't end the list. From the last line the second word, 1.2.3, is the version and
  // the rest is dropped.
  const std::string log =
      "[main/INFO]: sodium 0.1.0 is mentioned before the list\n"
      "[main/INFO]: Loading 5 mods:\r\n"
      "\t- fabricloader 0.16.9\n"
      "\t- sodium 0.6.0+mc1.21.1\r\n"
      "\t   |-- sodium-extra 0.5\n"
      "\t   \\-- reeses-sodium-options 1.7.2\n"
      "   sodium 0.7.0\n"
      "lithium\n"
      "\t- lithium   1.2.3 trailing\n";
  // feed gets one line at a time without its line end, so LF and CR are cut off here first. An id
  // that never turns up, iris here, has no entry in the result.
  auto found = [&](std::set<std::string> ids) {
    LoadedVersions scan(std::move(ids));
    std::string_view rest = log;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!scan.feed(line)) break;
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return scan.found();
  };
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(found({"sodium", "lithium", "sodium-extra", "reeses-sodium-options", "iris"}),
            (M{{"lithium", "1.2.3"},
               {"reeses-sodium-options", "1.7.2"},  // the last nested child
               {"sodium", "0.6.0+mc1.21.1"},
               {"sodium-extra", "0.5"}}));
  // Before the list has opened nothing counts.
  EXPECT_TRUE(LoadedVersions({"sodium"}).found().empty());

  struct Case {
    const char* version;
    const char* loaded;
    bool match;
  };
  // The part from the plus sign on is build data and doesn't count on either side, so 0.6.0+mc1.20
  // matches 0.6.0+mc1.21.1. A part after a dash does count: 0.6.0-beta is not 0.6.0.
  for (const Case& c : std::vector<Case>{{"0.6.0", "0.6.0+mc1.21.1", true},
                                         {"0.6.0+mc1.20", "0.6.0+mc1.21.1", true},
                                         {"0.5.3", "0.6.0+mc1.21.1", false},
                                         {"0.6.0-beta", "0.6.0", false},
                                         {"1.0", "1.0", true}})
    EXPECT_EQ(matches_loaded(c.version, c.loaded), c.match) << c.version << " " << c.loaded;

  // From a file, in chunks; a missing file finds nothing.
  Scratch s;
  // 3 MiB without a line break put the list far behind the start, so a reader that looks at the
  // head alone, or that needs a whole line per chunk, would find nothing.
  std::string big(3 << 20, 'x');
  big += "\nLoading 300 mods:\n";
  for (int i = 0; i < 300; ++i) big += "\t- mod" + std::to_string(i) + " 1." + std::to_string(i) + "\n";
  s.put("latest.log", big);
  EXPECT_EQ(loaded_versions(s.dir / "latest.log", {"mod7", "mod299"}), (M{{"mod299", "1.299"}, {"mod7", "1.7"}}));
  EXPECT_TRUE(loaded_versions(s.dir / "none.log", {"mod7"}).empty());
}

TEST(OptimizerRules, LspciAndCpuinfo) {
  // A line counts when a display class name occurs anywhere in it, even in the device text, and
  // the name is what follows the second colon, as the first is part of the slot 00:02.0. So the
  // audio card is listed, later colons stay in the name, two equal cards stay two, and a blank
  // name is kept as an empty string.
  const std::string lspci =
      "00:02.0 VGA compatible controller: Intel Corporation UHD Graphics 630 (rev 02)\r\n"
      "00:14.0 USB controller: Intel Corporation Cannon Lake PCH USB 3.1 xHCI Host Controller\n"
      "01:00.0 3D controller: NVIDIA Corporation TU117M [GeForce GTX 1650 Mobile / Max-Q] (rev a1)\n"
      "02:00.0 Display controller: Advanced Micro Devices, Inc. [AMD/ATI] Device 1638: rev c1\n"
      "02:00.0 Display controller: Advanced Micro Devices, Inc. [AMD/ATI] Device 1638: rev c1\n"
      "03:00.0 Audio device: Card named VGA compatible controller: sound\n"
      "no colons here VGA compatible controller\n"
      "04:00.0 VGA compatible controller:   \n";
  EXPECT_EQ(parse_lspci_gpus(lspci),
            (std::vector<std::string>{"Intel Corporation UHD Graphics 630 (rev 02)",
                                      "NVIDIA Corporation TU117M [GeForce GTX 1650 Mobile / Max-Q] (rev a1)",
                                      "Advanced Micro Devices, Inc. [AMD/ATI] Device 1638: rev c1",
                                      "Advanced Micro Devices, Inc. [AMD/ATI] Device 1638: rev c1",
                                      "Card named VGA compatible controller: sound", ""}));
  // The byte 0xff can't occur in UTF-8 and is replaced by U+FFFD, whose three bytes are EF BF BD,
  // so the name can go into text that must be valid UTF-8.
  EXPECT_EQ(parse_lspci_gpus("00:02.0 VGA compatible controller: Bad \xff name\n")[0], "Bad \xEF\xBF\xBD name");
  EXPECT_TRUE(parse_lspci_gpus("").empty());

  // The first model name line decides, cut at its first colon and trimmed. When that line has no
  // colon the answer is empty, as the last case shows, and a later good line isn't tried.
  EXPECT_EQ(cpu_model_of("processor\t: 0\nmodel name\t: AMD Ryzen 7 5800X 8-Core Processor \nmodel name\t: other\n"),
            "AMD Ryzen 7 5800X 8-Core Processor");
  EXPECT_EQ(cpu_model_of("model name : Weird: CPU\n"), "Weird: CPU");
  EXPECT_EQ(cpu_model_of("processor : 0\nBogoMIPS : 50.00\nCPU implementer : 0x41\n"), "");  // ARM
  EXPECT_EQ(cpu_model_of("model name without colon\nmodel name : later\n"), "");
}

TEST(OptimizerRules, ThreadCountWithinTheCgroupQuota) {
  Scratch s;
  HardwareSources src;
  src.threads.proc_self_cgroup = s.dir / "cgroup";
  src.threads.cgroup_root = s.dir / "fs";
  src.threads.affinity = 12;
  // No cgroup file: the affinity alone.
  EXPECT_EQ(thread_count(src), 12u);
  struct Case {
    std::string cgroup;
    std::vector<std::pair<std::string, std::string>> files;
    unsigned want;
  };
  // The lowest quota on the way from the group up to the root applies, rounded up and capped by
  // the affinity: 150000 / 100000 is 1.5 and gives 2, 5000000 / 100000 is 50 and gives 12. Under
  // user.slice the parent's 3 wins over the child's max. A path with .. is refused whole, so not
  // even the root's limit of 1 applies.
  for (const Case& c : std::vector<Case>{
           {"0::/\n", {{"fs/cpu.max", "max 100000\n"}}, 12},
           {"0::/\n", {{"fs/cpu.max", "200000 100000\n"}}, 2},
           {"0::/\n", {{"fs/cpu.max", "150000 100000\n"}}, 2},  // part of a CPU counts whole
           {"0::/\n", {{"fs/cpu.max", "5000000 100000\n"}}, 12},
           {"0::/user.slice/app\n", {{"fs/user.slice/cpu.max", "300000 100000"}, {"fs/user.slice/app/cpu.max", "max 100000"}}, 3},
           {"0::/a/b\n", {{"fs/a/cpu.max", "600000 100000"}, {"fs/a/b/cpu.max", "100000 100000"}}, 1},
           {"0::/\n", {{"fs/cpu.max", "garbage"}}, 12},
           {"4:cpu,cpuacct:/docker/x\n", {{"fs/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "400000\n"},
                                          {"fs/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}}, 4},
           {"4:cpu,cpuacct:/docker/x\n", {{"fs/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "-1\n"},
                                          {"fs/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}}, 12},
           {"0::/../../etc\n", {{"fs/cpu.max", "100000 100000"}}, 12},
       }) {
    // A fresh folder per row, as a cpu.max left from an earlier row could lower the next result.
    Scratch case_dir;
    src.threads.proc_self_cgroup = case_dir.dir / "cgroup";
    src.threads.cgroup_root = case_dir.dir / "fs";
    case_dir.put("cgroup", c.cgroup);
    for (const auto& [rel, bytes] : c.files) case_dir.put(rel, bytes);
    EXPECT_EQ(thread_count(src), c.want) << c.cgroup;
  }
  src.threads.affinity = 0;  // unknown: the one default
  EXPECT_EQ(thread_count(src), kDefaultThreads);
  // Sodium's chunk builders for the count.
  for (auto [threads, want] : std::vector<std::pair<unsigned, unsigned>>{{1, 1}, {4, 1}, {5, 2}, {6, 2}, {8, 2}, {9, 3}, {12, 3}, {64, 3}})
    EXPECT_EQ(sodium_threads(threads), want) << threads;
  EXPECT_EQ(sodium_threads(kDefaultThreads), 1u);
}

TEST(OptimizerRules, BackupRecordIsReadStrictly) {
  // Filled by position: ramMb, hadOptions, hadSodium, installedFiles, disabledFiles. Two
  // neighbouring members of one type swapped in the struct would still compile here and change the
  // meaning.
  Backup b{std::nullopt, true, false, {"sodium-1.0.jar"}, {}};
  EXPECT_EQ(backup_text(b),
            "{\n  \"ramMb\": null,\n  \"hadOptions\": true,\n  \"hadSodium\": false,\n  \"installedFiles\": [\n"
            "    \"sodium-1.0.jar\"\n  ],\n  \"disabledFiles\": []\n}");
  EXPECT_EQ(*parse_backup(backup_text(b)), b);
  Backup full{4096, false, true, {"a.jar", "b.jar"}, {"c.jar"}};
  EXPECT_EQ(*parse_backup(backup_text(full)), full);
  // ramMb may be missing; other members are ignored.
  EXPECT_TRUE(parse_backup(R"({"hadOptions":true,"hadSodium":true,"installedFiles":[],"disabledFiles":[],"x":1})"));
  struct Case {
    const char* text;
    const char* names;
  };
  // names is text that the error must contain, so the message tells which member is wrong. ramMb
  // has to fit 32 unsigned bits, which rules out -1 and 5000000000; the number 1 isn't taken for
  // true; and a member given twice is refused instead of the last one winning silently.
  for (const Case& c : std::vector<Case>{
           {R"({"hadOptions":true,"installedFiles":[],"disabledFiles":[]})", "hadSodium"},
           {R"({"hadOptions":true,"hadSodium":1,"installedFiles":[],"disabledFiles":[]})", "hadSodium"},
           {R"({"hadOptions":true,"hadSodium":true,"installedFiles":[],"disabledFiles":[3]})", "disabledFiles"},
           {R"({"ramMb":-1,"hadOptions":true,"hadSodium":true,"installedFiles":[],"disabledFiles":[]})", "ramMb"},
           {R"({"ramMb":5000000000,"hadOptions":true,"hadSodium":true,"installedFiles":[],"disabledFiles":[]})", "ramMb"},
           {R"({"hadOptions":true,"hadOptions":false,"hadSodium":true,"installedFiles":[],"disabledFiles":[]})", "hadOptions"},
           {R"({"hadOptions":true,"hadSodium":true,"installedFiles":[],"disabledFiles":[]} x)", "backup.json"},
           {R"([])", "struct Backup"},
       }) {
    auto r = parse_backup(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().render().find(c.names), std::string::npos) << r.error().render();
  }
}

TEST(OptimizerRules, RamIds) {
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ram_of_ids(Ids{"ram:+2048"}), 2048u);
  // The first id with a usable number wins: ram:abc is passed over, 3072 is taken and 8192 no
  // longer counts.
  EXPECT_EQ(ram_of_ids(Ids{"ram:abc", "ram:3072", "ram:8192"}), 3072u);
  EXPECT_EQ(ram_of_ids(Ids{"ram:4294967295"}), 4294967295u);
  // After the prefix there must be digits up to the end, with at most a plus sign before them.
  // 4294967296 is one more than 32 bits hold and is refused, not wrapped to 0.
  for (const char* bad : {"ram:", "ram:+", "ram:-1", "ram:4294967296", "ram: 1", "ram:1x", "mods"})
    EXPECT_FALSE(ram_of_ids(Ids{bad})) << bad;
}

}  // namespace
}  // namespace zarvo::optimizer
