// Crash analysis on small excerpts in the shapes real crash logs and reports
// have: which rule explains a crash, who is suspected, which lines are shown,
// and which crash report is read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "crash/analysis.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;
using namespace zarvo::crash;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

// Puts a line break between lines but none after the last, so an empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Sets both access and modification time, splitting the time into whole seconds and leftover
// nanoseconds: 1800000000 s becomes {1800000000, 0}. It works by path without opening the file, so
// it can also be used on a pipe, where opening might block. A failed ASSERT leaves only this
// helper; the calling test goes on.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

}  // namespace

// One excerpt per rule, in the shapes game logs, Fabric/Forge loader errors
// and JVM crash files have. The first matching rule wins, so each case also
// shows that the rules before it did not claim the text.
TEST(CrashRules, EachRuleExplainsItsCrash) {
  // Near neighbours in the table show where rules part. "requires version 0.5.0 or later of mod"
  // means an incompatible set, while "requires mod fabric-api, which is missing" means a missing
  // dependency. Both are Fabric messages about one mod needing another, so a looser pattern in the
  // earlier rule would claim the second text too.
  struct Case {
    const char* name;
    std::string text;
    const char* en_title;
    const char* cs_title;
  } cases[] = {
      {"heap", "[12:01:07] [Render thread/ERROR]: Reported exception thrown!\njava.lang.OutOfMemoryError: Java heap space",
       "Out of memory (RAM)", "Došla paměť (RAM)"},
      {"class version",
       "Exception in thread \"main\" java.lang.UnsupportedClassVersionError: net/fabricmc/loader/impl/launch/knot/"
       "KnotClient has been compiled by a more recent version of the Java Runtime (class file version 61.0)",
       "Wrong Java version", "Špatná verze Javy"},
      {"newer runtime only",
       "Error: LinkageError occurred while loading main class net.minecraft.client.main.Main\n\tjava.lang.Error: "
       "main has been compiled by a more recent version of the Java Runtime (class file version 65.0)",
       "Wrong Java version", "Špatná verze Javy"},
      {"fabric incompatible set",
       "[main/ERROR]: Incompatible mods found!\nnet.fabricmc.loader.impl.FormattedException: Some of your mods are "
       "incompatible with the game or each other!",
       "Incompatible mods", "Nekompatibilní mody"},
      {"requires version of",
       " - Mod 'Sodium Extra' (sodium-extra) 0.5.1 requires version 0.5.0 or later of mod 'Sodium' (sodium), but "
       "only the wrong version is present: 0.4.10!",
       "Incompatible mods", "Nekompatibilní mody"},
      {"duplicate", "net.fabricmc.loader.impl.discovery.ModResolutionException: Found duplicate mods: sodium",
       "The same mod is installed twice", "Stejný mod je tam dvakrát"},
      {"forge duplicate",
       "net.minecraftforge.fml.loading.moddiscovery.DuplicateModsFoundException: Duplicate mods found",
       "The same mod is installed twice", "Stejný mod je tam dvakrát"},
      {"forge missing",
       "Missing or unsupported mandatory dependencies:\n\tMod ID: 'architectury', Requested by: 'rei', Expected "
       "range: '[9.1.12,)', Actual version: '[MISSING]'",
       "Missing dependency", "Chybí závislost"},
      {"fabric requires mod", " - Mod 'Mod Menu' (modmenu) 7.2.2 requires mod fabric-api, which is missing!",
       "Missing dependency", "Chybí závislost"},
      {"mixin apply",
       "Mixin apply for mod sodium failed sodium.mixins.json:features.render.MixinWorldRenderer from mod sodium -> "
       "net.minecraft.class_761: org.spongepowered.asm.mixin.injection.throwables.InvalidInjectionException",
       "Mod conflict (Mixin)", "Konflikt modů (Mixin)"},
      {"mixin apply error",
       "Caused by: org.spongepowered.asm.mixin.throwables.MixinApplyError: Mixin [iris.mixins.json:MixinGameRenderer] "
       "from phase [DEFAULT] in config [iris.mixins.json] FAILED during APPLY",
       "Mod conflict (Mixin)", "Konflikt modů (Mixin)"},
      {"pixel format",
       "[Render thread/ERROR]: GLFW error 65542: WGL: The driver does not appear to support OpenGL.",
       "Graphics driver problem", "Problém s grafickým ovladačem"},
      {"driver module on the same line",
       "# A fatal error has been detected by the Java Runtime Environment:\n#  EXCEPTION_ACCESS_VIOLATION "
       "(0xc0000005) at pc=0x00007ffb4c2d1d2a, pid=1234, tid=5678 in nvoglv64.dll",
       "Graphics driver crash", "Pád grafického ovladače"},
      // The fatal error header names the driver a few lines below the violation.
      {"driver module on another line of the header",
       "#  EXCEPTION_ACCESS_VIOLATION (0xc0000005) at pc=0x00007ffb4c2d1d2a, pid=1234, tid=5678\n# Problematic "
       "frame:\n# C  [atio6axx.dll+0x1d1d2a]",
       "Graphics driver crash", "Pád grafického ovladače"},
      {"hs_err header of an nvidia crash",
       "[14:03:11] [Render thread/INFO]: Loaded 1268 recipes\n#\n# A fatal error has been detected by the Java "
       "Runtime Environment:\n#\n#  EXCEPTION_ACCESS_VIOLATION (0xc0000005) at pc=0x00007ffd5e3b7c10, pid=9164, "
       "tid=10412\n#\n# JRE version: OpenJDK Runtime Environment Microsoft-8035246 (17.0.8+7) (build "
       "17.0.8+7-LTS)\n# Java VM: OpenJDK 64-Bit Server VM Microsoft-8035246 (17.0.8+7-LTS, mixed mode, tiered, "
       "compressed oops, compressed class ptrs, g1 gc, windows-amd64)\n# Problematic frame:\n# C  "
       "[nvoglv64.dll+0xd87c10]\n#",
       "Graphics driver crash", "Pád grafického ovladače"},
      // A driver library elsewhere in the log is no part of the header.
      {"driver outside the header",
       "[main/INFO]: OpenGL vendor: NVIDIA, renderer nvoglv64\n#  EXCEPTION_ACCESS_VIOLATION (0xc0000005)\n# "
       "Problematic frame:\n# C  [jvm.dll+0x3c1a4b]\n#",
       "Native game crash", "Nativní pád hry"},
      {"sodium", "java.lang.RuntimeException: Failed to initialize Sodium: OpenGL context is not supported",
       "Sodium / Iris failed to start", "Sodium / Iris se nespustil"},
      {"iris", "[Render thread/ERROR]: Failed to create the Iris shader pipeline", "Sodium / Iris failed to start",
       "Sodium / Iris se nespustil"},
      {"session", "[Server thread/INFO]: Disconnected: Failed to login: Invalid session (Try restarting your game)",
       "Invalid session", "Neplatné přihlášení"},
      {"session only", "Invalid session (Try restarting your game and the launcher)", "Invalid session",
       "Neplatné přihlášení"},
      // The first rule is case-sensitive; nothing else names this crash.
      {"lower-case oom", "caught outofmemoryerror somewhere", "The game crashed", "Hra spadla"},
      {"nothing known", "Exception in thread \"main\" java.lang.IllegalStateException: boom", "The game crashed",
       "Hra spadla"},
      // The first rule wins over every later one.
      {"oom before all", "Found duplicate mods\nEXCEPTION_ACCESS_VIOLATION\nOutOfMemoryError", "Out of memory (RAM)",
       "Došla paměť (RAM)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text is analysed once per language. Language must change only the wording, so both
    // titles have to belong to the same rule.
    CrashInfo en = analyze_text(c.text, true);
    CrashInfo cs = analyze_text(c.text, false);
    EXPECT_EQ(en.title, c.en_title);
    EXPECT_EQ(cs.title, c.cs_title);
    EXPECT_FALSE(en.detail.empty());
    // Equal details would mean that one language was answered with the other's advice.
    EXPECT_NE(en.detail, cs.detail);
  }
  // The loop only checks that advice exists and differs by language; here two answers are pinned
  // word for word. "nothing" matches no rule and gets the general advice, and the bare word
  // "OutOfMemoryError" is enough for the memory rule, without package name or message.
  EXPECT_EQ(analyze_text("nothing", true).detail,
            "I couldn't tell the exact cause. Try disabling the most recently added mods, or share the log (Copy "
            "log button).");
  EXPECT_EQ(analyze_text("OutOfMemoryError", false).detail,
            "Hře nestačí přidělená RAM. Přidej jí víc v nastavení instance (6–8 GB pro velké modpacky), nebo ubírej "
            "shadery / Distant Horizons.");
}

TEST(CrashRules, SuspectComesFromTheFirstPatternThatMatches) {
  // What is kept of a match depends on the pattern. The list of suspected mods gives its first
  // entry, cut at the comma, trimmed and with the id in brackets; the jar line gives the file name
  // without its folders; the failure message gives the name without the id. An absent suspect
  // means that nobody is blamed.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> suspect;
  } cases[] = {
      {"report's list, first of two", "-- Head --\nSuspected Mods:  Sodium (sodium) , Iris (iris)\r\nStacktrace:",
       "Sodium (sodium)"},
      {"one suspected mod", "Suspected Mod: Create (create)", "Create (create)"},
      {"jar of a forge report", "\tMod File: /home/steve/.minecraft/mods/create-1.20.1-0.5.1.f.jar\n",
       "create-1.20.1-0.5.1.f.jar"},
      {"forge failure message", "\tFailure message: Create (create) has failed to load correctly", "Create"},
      {"mixin from mod",
       "Mixin apply for mod lithium failed lithium.mixins.json:ai.MixinBrain from mod lithium -> net.minecraft.X",
       "lithium"},
      {"mixin config", "Mixin [iris.mixins.json:MixinGameRenderer from mod iris] failed", "iris"},
      {"fabric mod name", "net.fabricmc.loader.impl.FormattedException: Mod 'Sodium Extra' (sodium-extra) crashed",
       "Sodium Extra"},
      // Pattern order beats text order: the list at the end wins over the
      // mixin line at the start.
      {"order of patterns", "Mixin apply for mod foo failed x from mod foo -> a.B\nmore\nSuspected Mods: Bar (bar)",
       "Bar (bar)"},
      {"none", "java.lang.IllegalStateException: boom", std::nullopt},
      // A harmless warning before the crash names no suspect: the crash's own
      // section does.
      {"warning before a mixin failure",
       "[12:00:01] [main/WARN]: @Mixin target net.minecraft.class_1234 was not found "
       "supplementaries.mixins.json:compat.XMixin from mod supplementaries\n"
       "[12:00:05] [main/ERROR]: Mixin apply for mod polymc failed polymc.mixins.json:PacketMixin from mod polymc -> "
       "net.minecraft.class_2535: org.spongepowered.asm.mixin.injection.throwables.InvalidInjectionException",
       "polymc"},
      {"warning before a stack trace without a mod",
       "[12:00:01] [main/WARN]: Reference map 'lithium.refmap.json' for lithium.mixins.json:ai.Mixin from mod "
       "lithium could not be read\n[12:00:09] [Render thread/INFO]: Stopping!\nException in thread \"main\" "
       "java.lang.IllegalStateException: boom\n\tat net.minecraft.client.main.Main.main(Main.java:239)",
       std::nullopt},
      {"warning before a forge loading error",
       "[12:00:01] [main/WARN] [mixin/]: Error loading class: dev/emi/trinkets/Slot from mod trinkets\n"
       "[12:00:04] [main/ERROR] [net.minecraftforge.fml.loading.ModSorter/LOADING]: Missing or unsupported mandatory "
       "dependencies:\n\tMod ID: 'kotlinforforge', Requested by: 'create_sa', Expected range: '[4.3,)', Actual "
       "version: '[MISSING]'\n\tFailure message: Create Stuff & Additions (create_sa) has failed to load correctly",
       "Create Stuff & Additions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Optionals are compared, so an empty name would not pass for "no suspect".
    EXPECT_EQ(analyze_text(c.text, true).suspect, c.suspect);
  }
}

// The advice on a missing dependency names the libraries of the instance's
// loader, and says when the missing "mod" is a loader or the game itself.
TEST(CrashRules, MissingDependencyAdviceFollowsTheLoader) {
  // The Fabric and Forge texts are each analysed under more than one loader, so a change in the
  // advice between those rows can only come from the loader argument, not from the log.
  const std::string fabric = " - Mod 'Mod Menu' (modmenu) 7.2.2 requires mod fabric-api, which is missing!";
  const std::string forge =
      "[main/ERROR] [net.minecraftforge.fml.loading.ModSorter/LOADING]: Missing or unsupported mandatory "
      "dependencies:\n\tMod ID: 'architectury', Requested by: 'rei', Expected range: '[9.1.12,)', Actual version: "
      "'[MISSING]'";
  // In this text and the next the missing mod ID is itself a loader, so advice to look in the mod
  // browser would lead nowhere.
  const std::string neoforge_missing =
      "[main/ERROR] [net.neoforged.fml.loading.ModSorter/LOADING]: Missing or unsupported mandatory dependencies:\n"
      "\tMod ID: 'neoforge', Requested by: 'sodium', Expected range: '[20.4.200,)', Actual version: '[MISSING]'";
  // The log line comes from NeoForge's own loader, yet the missing ID is "forge". The advice must
  // therefore take the name from the mod ID and not from the logger's package.
  const std::string forge_missing =
      "[main/ERROR] [net.neoforged.fml.loading.ModSorter/LOADING]: Missing or unsupported mandatory dependencies:\n"
      "\tMod ID: 'forge', Requested by: 'jei', Expected range: '[49,)', Actual version: '[MISSING]'";
  // In the last two rows the loader argument is the opposite of the missing one: NeoForge is
  // missing from a Forge instance, and Forge from a NeoForge one. Advice that named the instance's
  // own loader would fail both.
  struct Case {
    const char* name;
    std::string text;
    const char* loader;
    const char* en;
    const char* cs;
  } cases[] = {
      {"fabric", fabric, "fabric",
       "A mod needs another mod. Find it in the mod browser (usually Fabric API, Architectury, Cloth Config).",
       "Některý mod potřebuje další mod. Najdi ho v prohlížeči modů (typicky Fabric API, Architectury, Cloth "
       "Config)."},
      {"unknown loader", fabric, "",
       "A mod needs another mod. Find it in the mod browser (usually Fabric API, Architectury, Cloth Config).",
       "Některý mod potřebuje další mod. Najdi ho v prohlížeči modů (typicky Fabric API, Architectury, Cloth "
       "Config)."},
      {"quilt", fabric, "quilt",
       "A mod needs another mod. Find it in the mod browser (usually Quilted Fabric API, Architectury, Cloth "
       "Config).",
       "Některý mod potřebuje další mod. Najdi ho v prohlížeči modů (typicky Quilted Fabric API, Architectury, "
       "Cloth Config)."},
      {"forge", forge, "forge",
       "A mod needs another mod. Find it in the mod browser (usually Architectury, Cloth Config, Kotlin for Forge).",
       "Některý mod potřebuje další mod. Najdi ho v prohlížeči modů (typicky Architectury, Cloth Config, Kotlin for "
       "Forge)."},
      {"neoforge", forge, "neoforge",
       "A mod needs another mod. Find it in the mod browser (usually Architectury, Cloth Config, Kotlin for Forge).",
       "Některý mod potřebuje další mod. Najdi ho v prohlížeči modů (typicky Architectury, Cloth Config, Kotlin for "
       "Forge)."},
      {"the neoforge loader itself", neoforge_missing, "forge",
       "A mod is made for another loader or game version: it needs NeoForge, which this instance doesn't have. "
       "Install the mod's version made for this instance's loader and game version.",
       "Některý mod je pro jiný loader nebo verzi hry: potřebuje NeoForge, který tahle instance nemá. Nainstaluj "
       "verzi modu pro loader a verzi hry téhle instance."},
      {"the forge loader itself", forge_missing, "neoforge",
       "A mod is made for another loader or game version: it needs Forge, which this instance doesn't have. "
       "Install the mod's version made for this instance's loader and game version.",
       "Některý mod je pro jiný loader nebo verzi hry: potřebuje Forge, který tahle instance nemá. "
       "Nainstaluj verzi modu pro loader a verzi hry téhle instance."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The title stays the same whatever the loader; only the detail depends on it.
    EXPECT_EQ(analyze_text(c.text, true, c.loader).title, "Missing dependency");
    EXPECT_EQ(analyze_text(c.text, true, c.loader).detail, c.en);
    EXPECT_EQ(analyze_text(c.text, false, c.loader).detail, c.cs);
  }
}

TEST(CrashRules, ExcerptKeepsTheFirstTwelveTellingLinesCut) {
  std::vector<std::string> lines;
  lines.push_back("[main/INFO]: Loading 120 mods");  // no telling word
  // All 20 lines qualify, but the excerpt stops at 12, so failures 13 to 20 are dropped. The first
  // errors are kept because later ones often just follow from them.
  for (int i = 1; i <= 20; ++i) lines.push_back("[main/ERROR]: failure " + std::to_string(i));
  auto excerpt = analyze_text(joined(lines), true).excerpt;
  ASSERT_EQ(excerpt.size(), 12u);
  EXPECT_EQ(excerpt.front(), "[main/ERROR]: failure 1");
  EXPECT_EQ(excerpt.back(), "[main/ERROR]: failure 12");

  // A long line is cut after 300 characters, not bytes; a carriage return
  // before the line break goes; lines are not trimmed; case does not matter.
  std::string wide;
  // "č" takes two bytes in UTF-8, so counting bytes instead of characters would cut this line
  // after 147 of them, and an odd limit could even split one in half.
  for (int i = 0; i < 500; ++i) wide += "č";
  // Of these four lines "ok line" has no telling word and is left out, so three remain. The last
  // one qualifies through "REQUIRES" in capitals.
  std::string text = "  Caused by: x\r\nok line\nERROR " + wide + "\nthe end REQUIRES more";
  excerpt = analyze_text(text, true).excerpt;
  ASSERT_EQ(excerpt.size(), 3u);
  EXPECT_EQ(excerpt[0], "  Caused by: x");
  std::string cut = "ERROR ";
  // "ERROR " is 6 characters, and 294 more make the 300 that are kept.
  for (int i = 0; i < 294; ++i) cut += "č";
  EXPECT_EQ(excerpt[1], cut);
  EXPECT_EQ(excerpt[2], "the end REQUIRES more");
  EXPECT_TRUE(analyze_text("", true).excerpt.empty());
}

// Gives each test a temporary home, with the game folder inside it, and a fixed clock. Reports are
// dated relative to that clock and the same clock is passed to the analysis, so ages are exact to
// the second however long the test runs.
class CrashReports : public ::testing::Test {
 protected:
  fs::path game() const { return home.root() / "minecraft"; }
  fs::path reports() const { return game() / "crash-reports"; }
  // Writes the report first and sets its time afterwards, because writing would move the
  // modification time to the real clock. The unnamed stream is closed at the end of its own
  // statement, so nothing is flushed after the time is set. A negative age puts the report in the
  // future.
  fs::path report(const std::string& name, const std::string& text, seconds age) {
    fs::create_directories(reports());
    fs::path p = reports() / name;
    std::ofstream(p, std::ios::binary) << text;
    set_mtime(p, now - age);
    return p;
  }
  // The default log line matches no rule and names no suspect, so a specific title or suspect in
  // the result has to come from the report.
  CrashInfo analyze(const std::vector<std::string>& lines = {"[main/INFO]: started"}) {
    return analyze_crash_report(lines, game(), now, true);
  }
  test::TempHome home;
  // The limit of 600 s can be tested right at its edge only because this time never moves.
  const std::chrono::system_clock::time_point now{seconds(1'800'000'000)};
};

// Age on the given clock: 600 s counts, 601 s and the future do not.
TEST_F(CrashReports, OnlyARecentReportIsRead) {
  struct Case {
    seconds age;
    bool used;
  } cases[] = {{seconds(0), true}, {seconds(600), true}, {seconds(601), false}, {seconds(-5), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    // The rows share one home and one file name, so each turn overwrites the previous report and
    // exactly one is there to be found.
    fs::path p = report("crash-2026-12-16_12.00.00-client.txt",
                        "---- Minecraft Crash Report ----\njava.lang.OutOfMemoryError: Java heap space\n", c.age);
    CrashInfo info = analyze();
    // A report outside the window must leave no trace: no path in the result, and a generic title
    // although its text names a known cause.
    EXPECT_EQ(info.crashFile, c.used ? std::optional<std::string>(p.string()) : std::nullopt);
    EXPECT_EQ(info.title, c.used ? "Out of memory (RAM)" : "The game crashed");
  }
}

TEST_F(CrashReports, TheNewestTxtReportIsTheOne) {
  // Modification time decides, not the name: "crash-old-client.txt" sorts after
  // "crash-new-server.txt", so picking the last name would choose the wrong report.
  report("crash-old-client.txt", "Suspected Mods: Old (old)\n", seconds(300));
  fs::path newest = report("crash-new-server.txt", "Suspected Mods: New (new)\n", seconds(100));
  // Not ".txt" reports: newer, and never read.
  report("crash-newer.TXT", "Suspected Mods: Caps (caps)\n", seconds(10));
  // For std::filesystem a name that is just ".txt" is a stem without an extension, so this counts
  // as a hidden file and not as a text report.
  report(".txt", "Suspected Mods: Hidden (hidden)\n", seconds(10));
  report("crash-newer.txt.bak", "Suspected Mods: Bak (bak)\n", seconds(10));
  fs::create_directories(reports() / "folder.txt");
  // Without this the folder would carry the real time of its creation, which has no fixed relation
  // to the test's clock.
  set_mtime(reports() / "folder.txt", now - seconds(200));
  CrashInfo info = analyze({"[main/ERROR]: the game stopped"});
  EXPECT_EQ(info.crashFile, newest.string());
  EXPECT_EQ(info.suspect, "New (new)");
  // The log comes first, then the report's lines.
  EXPECT_EQ(info.excerpt, (std::vector<std::string>{"[main/ERROR]: the game stopped"}));
}

TEST_F(CrashReports, AReportThatIsNotTextIsLeftOut) {
  // The length 19 covers the word, the space and the two bytes 0xff and 0xfe, which never occur in
  // valid UTF-8. The word alone would trigger the memory rule, so the generic title below proves
  // that the whole report was dropped and not merely its bad bytes.
  report("crash-binary.txt", std::string("OutOfMemoryError \xff\xfe\n", 19), seconds(5));
  CrashInfo info = analyze();
  EXPECT_EQ(info.crashFile, std::nullopt);
  EXPECT_EQ(info.title, "The game crashed");
}

TEST_F(CrashReports, NoFolderNoLogGivesTheGenericAnswer) {
  // With no log lines and no report there is nothing to match, and the answer must still be
  // complete: title and advice in Czech, with suspect, path and excerpt empty. The whole struct is
  // compared, so no field can be filled in unnoticed.
  CrashInfo info = analyze_crash_report({}, game(), now, false);
  EXPECT_EQ(info, (CrashInfo{"Hra spadla",
                             "Nepoznal jsem přesnou příčinu. Zkus vypnout naposledy přidané mody, nebo pošli log "
                             "(tlačítko Kopírovat log).",
                             std::nullopt, std::nullopt, {}}));
  // The field form yields a name and value without braces, ready to be placed inside a larger
  // object; the info form yields a whole object. Comparing exact strings pins the order of the
  // keys, the escaped quote, and null for a missing suspect instead of leaving the key out.
  EXPECT_EQ(serialize_crash_field(std::nullopt), R"("crash":null)");
  EXPECT_EQ(serialize_crash_info(CrashInfo{"T", "D\"", std::nullopt, "/a/b.txt", {"x", "y"}}),
            R"({"title":"T","detail":"D\"","suspect":null,"crashFile":"/a/b.txt","excerpt":["x","y"]})");
}

// A fifo named like a report must not hold the analysis (the exit watcher
// waits for it).
TEST_F(CrashReports, AFifoIsNoReport) {
  fs::create_directories(reports());
  fs::path p = reports() / "crash-fifo.txt";
  ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  // At one second old it would be both recent and the newest, so only its being a pipe can rule it
  // out.
  set_mtime(p, now - seconds(1));
  CrashInfo info = analyze();
  EXPECT_EQ(info.crashFile, std::nullopt);
}

TEST(CrashMasking, EveryTextGoesThroughTheMask) {
  // The word ERROR brings the first line into the excerpt, and the second line supplies the
  // suspect, so two different fields carry something to mask.
  CrashInfo info = analyze_text("Session ID is token:abc:def, ERROR\nSuspected Mods: token:x", true);
  // Replaces up to three characters after each "token:" with "***". "token:abc:def" becomes
  // "token:***:def"; in "token:x" just one character is left, so the length is capped at 1 and the
  // result is "token:***". The search resumes one character further on, since "token:" itself
  // stays in the text and would otherwise be found again forever.
  auto mask = [](std::string_view s) {
    std::string out(s);
    for (auto at = out.find("token:"); at != std::string::npos; at = out.find("token:", at + 1))
      out.replace(at + 6, std::min<size_t>(3, out.size() - at - 6), "***");
    return out;
  };
  // The mask is applied to the finished result, so it cannot change which rule or suspect pattern
  // matched.
  CrashInfo m = masked(info, mask);
  EXPECT_EQ(m.excerpt, (std::vector<std::string>{"Session ID is token:***:def, ERROR"}));
  EXPECT_EQ(m.suspect, "token:***");
}

// The log and the report are one text: the earlier rule and the earlier
// suspect pattern win wherever they are, and the report's lines follow the
// log's in the excerpt.
TEST_F(CrashReports, LogAndReportAreOneText) {
  // The report stands after the log but holds the text for the earlier rule and the earlier
  // suspect pattern. The log offers a duplicate mod and a mixin line naming sodium; both have to
  // lose, which they would not if the log were analysed on its own first.
  report("crash-now.txt", "java.lang.OutOfMemoryError: Java heap space\nSuspected Mods: Iris (iris)\n", seconds(1));
  CrashInfo info = analyze({"Found duplicate mods: x", "Mixin x from mod sodium failed"});
  EXPECT_EQ(info.title, "Out of memory (RAM)");
  EXPECT_EQ(info.suspect, "Iris (iris)");
  // "Found duplicate mods: x" and the line with the suspected mods have no telling word, so one
  // line from each source remains, the log's first.
  EXPECT_EQ(info.excerpt, (std::vector<std::string>{"Mixin x from mod sodium failed",
                                                    "java.lang.OutOfMemoryError: Java heap space"}));
}
