// A small Java program that stands in for a Forge or NeoForge client installer
// in loader tests, and the main class of a stand-in loader library.
//
// Building: CMake compiles it with javac at test time (the test
// `standin_installer_build`, fixture `standin_installer`) into
// <build>/tests/standin_installer; tests pack the classes into installer jars
// together with the entries below.
//
// Run as `java -jar <installer.jar> --installClient <folder>`, as a real
// installer is. It reads from its own jar:
//   version.json                   the version document to install
//   standin-installer.properties   what to do:
//     id=<version id>              where the document goes: versions/<id>/<id>.json
//     library=<relative path>      where the entry loader.jar goes under libraries/
//     stdout=N, stderr=N           N numbered lines on each stream before the end
//     mode=ok | fail | hang | nodoc
//       ok    writes the document and the library, exits 0
//       fail  writes the document (as a half-done run may), exits 1
//       hang  sleeps until it is killed
//       nodoc exits 0 without writing the document
// Like a real installer it refuses a folder without launcher_profiles.json,
// and it refuses any other arguments (exit 2, text on stderr).
//
// StandinLoaderMain is the main class a loader's version document names: it
// prints "LOADER StandinLoaderMain" and hands over to StandinGame (found on
// the class path at run time).

import java.io.InputStream;
import java.io.PrintStream;
import java.io.FileOutputStream;
import java.io.FileDescriptor;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Properties;

public class StandinInstaller {
  static final PrintStream out = new PrintStream(new FileOutputStream(FileDescriptor.out), true, StandardCharsets.UTF_8);
  static final PrintStream err = new PrintStream(new FileOutputStream(FileDescriptor.err), true, StandardCharsets.UTF_8);

  static byte[] resource(String name) throws Exception {
    try (InputStream in = StandinInstaller.class.getResourceAsStream("/" + name)) {
      if (in == null) return null;
      return in.readAllBytes();
    }
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 2 || !args[0].equals("--installClient")) {
      err.println("usage: --installClient <folder>, got " + String.join(" ", args));
      System.exit(2);
    }
    Path target = Paths.get(args[1]);
    Properties p = new Properties();
    byte[] props = resource("standin-installer.properties");
    if (props != null) p.load(new java.io.ByteArrayInputStream(props));
    String mode = p.getProperty("mode", "ok");
    int outLines = Integer.parseInt(p.getProperty("stdout", "0"));
    int errLines = Integer.parseInt(p.getProperty("stderr", "0"));

    out.println("Installing into " + target + " from " + Paths.get("").toAbsolutePath());
    if (!Files.exists(target.resolve("launcher_profiles.json"))) {
      err.println("There is no launcher profile in " + target);
      System.exit(3);
    }
    if (mode.equals("hang")) {
      out.println("hanging");
      while (true) Thread.sleep(60000);
    }
    String id = p.getProperty("id");
    byte[] doc = resource("version.json");
    if (!mode.equals("nodoc") && id != null && doc != null) {
      Path dir = target.resolve("versions").resolve(id);
      Files.createDirectories(dir);
      Files.write(dir.resolve(id + ".json"), doc);
    }
    String lib = p.getProperty("library");
    byte[] libBytes = resource("loader.jar");
    if (mode.equals("ok") && lib != null && libBytes != null) {
      Path file = target.resolve("libraries").resolve(lib);
      Files.createDirectories(file.getParent());
      Files.write(file, libBytes);
    }
    for (int i = 1; i <= outLines; i++) out.println("out line " + i);
    for (int i = 1; i <= errLines; i++) err.println("err line " + i);
    System.exit(mode.equals("fail") ? 1 : 0);
  }
}

class StandinLoaderMain {
  public static void main(String[] args) throws Exception {
    System.out.println("LOADER StandinLoaderMain");
    System.out.flush();
    Class.forName("StandinGame").getMethod("main", String[].class).invoke(null, (Object) args);
  }
}
